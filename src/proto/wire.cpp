#include "proto/wire.hpp"

#include <cstdint>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

namespace zorvan::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : int { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

constexpr int kRecursionLimit = 100;

const char* wire_type_name(int wt) {
  switch (wt) {
    case Varint: return "Varint";
    case SixtyFourBit: return "SixtyFourBit";
    case LengthDelimited: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// Walks the wire bytes of one message against its descriptor. Every step reads
// against the end of the whole buffer; an embedded message is a stretch of it
// that its fields must end exactly on.
class Checker {
 public:
  explicit Checker(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool message_fields(const Descriptor& type, const std::uint8_t* stop, int budget) {
    while (p_ < stop) {
      std::uint32_t tag;
      int wt;
      if (!key(tag, wt)) return false;
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        saw_unknown = true;
        if (!skip(wt, tag, budget)) return false;
        continue;
      }
      if (!known_field(*field, wt, budget)) {
        const auto* oneof = field->real_containing_oneof();
        context.emplace_back(type.name(), oneof ? oneof->name() : field->name());
        return false;
      }
    }
    return true;
  }

  const std::uint8_t* end() const { return end_; }

  std::string problem;
  // (message, field) pieces, innermost first.
  std::vector<std::pair<std::string, std::string>> context;
  bool saw_unknown = false;

 private:
  bool fail(std::string text) {
    problem = std::move(text);
    return false;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return fail("invalid varint");
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, int& wt) {
    std::uint64_t k;
    if (!varint(k)) return false;
    if (k > 0xffffffffULL) return fail("invalid key value: " + std::to_string(k));
    wt = static_cast<int>(k & 7);
    if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect(int expected, int actual) {
    if (expected == actual) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " + wire_type_name(expected) + ")");
  }

  bool advance(std::uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  // Reads a length prefix and answers where the delimited stretch ends.
  bool delimited(const std::uint8_t*& stop) {
    std::uint64_t len;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    stop = p_ + len;
    return true;
  }

  bool ended_at(const std::uint8_t* stop) {
    if (p_ != stop) return fail("delimited length exceeded");
    return true;
  }

  static int scalar_wire_type(const FieldDescriptor& f) {
    switch (f.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64: return SixtyFourBit;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32: return ThirtyTwoBit;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
      case FieldDescriptor::TYPE_GROUP: return LengthDelimited;
      default: return Varint;
    }
  }

  bool scalar(int wt) {
    std::uint64_t ignored;
    switch (wt) {
      case Varint: return varint(ignored);
      case SixtyFourBit: return advance(8);
      default: return advance(4);
    }
  }

  bool embedded(const Descriptor& type, int wt, int budget) {
    if (!expect(LengthDelimited, wt)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const std::uint8_t* stop;
    if (!delimited(stop)) return false;
    if (!message_fields(type, stop, budget - 1)) return false;
    return ended_at(stop);
  }

  // A map entry: key 1, value 2, anything else skipped. The entry itself and
  // a message value each count as one level of nesting.
  bool map_entry(const FieldDescriptor& f, int wt, int budget) {
    if (!expect(LengthDelimited, wt)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const std::uint8_t* stop;
    if (!delimited(stop)) return false;
    const Descriptor& entry = *f.message_type();
    while (p_ < stop) {
      std::uint32_t tag;
      int ewt;
      if (!key(tag, ewt)) return false;
      if (tag == 1 || tag == 2) {
        if (!single_value(*entry.FindFieldByNumber(static_cast<int>(tag)), ewt, budget - 1)) return false;
      } else {
        saw_unknown = true;
        if (!skip(ewt, tag, budget - 1)) return false;
      }
    }
    return ended_at(stop);
  }

  bool single_value(const FieldDescriptor& f, int wt, int budget) {
    switch (f.type()) {
      case FieldDescriptor::TYPE_MESSAGE:
      case FieldDescriptor::TYPE_GROUP: return embedded(*f.message_type(), wt, budget);
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (!expect(LengthDelimited, wt)) return false;
        const std::uint8_t* stop;
        if (!delimited(stop)) return false;
        std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(stop - p_));
        p_ = stop;
        if (f.type() == FieldDescriptor::TYPE_STRING && !is_utf8(text))
          return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      }
      default:
        if (!expect(scalar_wire_type(f), wt)) return false;
        return scalar(wt);
    }
  }

  bool known_field(const FieldDescriptor& f, int wt, int budget) {
    if (f.is_map()) return map_entry(f, wt, budget);
    if (f.is_repeated() && wt == LengthDelimited && scalar_wire_type(f) != LengthDelimited) {
      // Packed numbers.
      const std::uint8_t* stop;
      if (!delimited(stop)) return false;
      int element = scalar_wire_type(f);
      while (p_ < stop)
        if (!scalar(element)) return false;
      return ended_at(stop);
    }
    return single_value(f, wt, budget);
  }

  bool skip(int wt, std::uint32_t tag, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    switch (wt) {
      case Varint:
      case SixtyFourBit:
      case ThirtyTwoBit: return scalar(wt);
      case LengthDelimited: {
        std::uint64_t len;
        if (!varint(len)) return false;
        return advance(len);
      }
      case StartGroup:
        for (;;) {
          std::uint32_t inner_tag;
          int inner_wt;
          if (!key(inner_tag, inner_wt)) return false;
          if (inner_wt == EndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_tag, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* e = s + text.size();
  while (s < e) {
    std::uint8_t c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    int n;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    else return false;
    if (e - s <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((s[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    s += n + 1;
  }
  return true;
}

namespace {

std::optional<std::string> check(const Descriptor& type, std::string_view bytes, bool& saw_unknown) {
  Checker c(bytes);
  bool ok = c.message_fields(type, c.end(), kRecursionLimit);
  saw_unknown = c.saw_unknown;
  if (ok) return std::nullopt;
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : c.context) text += message + "." + field + ": ";
  text += c.problem;
  return text;
}

}  // namespace

std::optional<std::string> check_encoding(const Descriptor& type, std::string_view bytes) {
  bool saw_unknown;
  return check(type, bytes, saw_unknown);
}

grpc::Status decode(std::string_view bytes, google::protobuf::Message& out) {
  bool saw_unknown = false;
  if (auto failure = check(*out.GetDescriptor(), bytes, saw_unknown))
    return {grpc::StatusCode::INTERNAL, *failure};
  out.Clear();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(4 * kRecursionLimit);
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage())
    return {grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid message"};
  if (saw_unknown) out.DiscardUnknownFields();
  return grpc::Status::OK;
}

}  // namespace zorvan::proto
