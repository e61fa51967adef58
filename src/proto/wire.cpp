#include "proto/wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

namespace zorvan::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : int { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

constexpr int kRecursionLimit = 100;

// The protobuf parser reads a key or a length prefix of at most five bytes;
// longer (over-long) forms of a valid value are refused there.
constexpr std::ptrdiff_t kParserPrefixBytes = 5;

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

// The name a failure gives a record: its message name, and for a record
// nested in another its name in upper camel case, an upper-case run kept as
// one word with its first letter in capitals ("DHCPv4" is "DhcPv4", "VLAN"
// is "Vlan"; "StatelessAddressAutoConfig" stays as it is).
std::string record_name(const Descriptor& type) {
  const std::string& name = type.name();
  if (type.containing_type() == nullptr) return name;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto to_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto to_upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string out;
  bool word_start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0 && upper(c)) {
      const char before = name[i - 1];
      const bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
      if (!upper(before) || next_lower) word_start = true;
    }
    out += word_start ? to_upper(c) : to_lower(c);
    word_start = false;
  }
  return out;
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
        context.emplace_back(record_name(type), oneof ? oneof->name() : field->name());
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
  // A key or length prefix is longer than the protobuf parser reads.
  bool saw_long_prefix = false;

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

  // A varint that the protobuf parser reads as a key or a length.
  bool prefix(std::uint64_t& out) {
    const std::uint8_t* start = p_;
    if (!varint(out)) return false;
    if (p_ - start > kParserPrefixBytes) saw_long_prefix = true;
    return true;
  }

  bool key(std::uint32_t& tag, int& wt) {
    std::uint64_t k;
    if (!prefix(k)) return false;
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
    if (!prefix(len)) return false;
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
        if (!prefix(len)) return false;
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

// Rewrites bytes the checker accepted into the form the protobuf parser reads:
// every key and length prefix in its shortest form, and unknown fields left
// out. Values are copied as they are. An embedded message's new length is
// known only after its fields, so a first pass measures every embedded message
// (in the order they start) and a second one writes.
class Canonical {
 public:
  explicit Canonical(std::string_view bytes)
      : begin_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(begin_ + bytes.size()) {}

  std::string rewrite(const Descriptor& type) {
    p_ = begin_;
    const std::size_t size = fields(type, end_);
    writing_ = true;
    out_.reserve(size);
    p_ = begin_;
    fields(type, end_);
    return std::move(out_);
  }

 private:
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }

  static std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  }

  // Each put answers how many bytes it writes (or would write).
  std::size_t put_varint(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7, ++n)
      if (writing_) out_ += static_cast<char>((v & 0x7f) | 0x80);
    if (writing_) out_ += static_cast<char>(v);
    return n;
  }
  std::size_t put_bytes(const std::uint8_t* from, const std::uint8_t* to) {
    if (writing_) out_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
    return static_cast<std::size_t>(to - from);
  }

  void skip_value(int wt) {
    switch (wt) {
      case Varint: varint(); return;
      case SixtyFourBit: p_ += 8; return;
      case ThirtyTwoBit: p_ += 4; return;
      case LengthDelimited: {
        std::uint64_t len = varint();
        p_ += len;
        return;
      }
      default:  // StartGroup: fields up to the matching end group
        for (;;) {
          int inner = static_cast<int>(varint() & 7);
          if (inner == EndGroup) return;
          skip_value(inner);
        }
    }
  }

  // The fields up to `stop`; answers their rewritten size. A map entry is an
  // embedded message of its entry type.
  std::size_t fields(const Descriptor& type, const std::uint8_t* stop) {
    std::size_t size = 0;
    while (p_ < stop) {
      const std::uint64_t k = varint();
      const int wt = static_cast<int>(k & 7);
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(k >> 3));
      if (field == nullptr) {
        skip_value(wt);
        continue;
      }
      size += put_varint(k);
      if (wt != LengthDelimited) {
        const std::uint8_t* from = p_;
        skip_value(wt);
        size += put_bytes(from, p_);
        continue;
      }
      const std::uint64_t len = varint();
      const std::uint8_t* inner_stop = p_ + len;
      if (field->type() == FieldDescriptor::TYPE_MESSAGE || field->type() == FieldDescriptor::TYPE_GROUP) {
        std::size_t inner;
        if (writing_) {
          inner = sizes_[next_++];
          put_varint(inner);
          fields(*field->message_type(), inner_stop);
        } else {
          const std::size_t slot = sizes_.size();
          sizes_.push_back(0);
          inner = fields(*field->message_type(), inner_stop);
          sizes_[slot] = inner;
        }
        size += varint_size(inner) + inner;
      } else {  // string, bytes or packed numbers
        size += put_varint(len) + put_bytes(p_, inner_stop);
        p_ = inner_stop;
      }
    }
    return size;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* p_ = nullptr;
  bool writing_ = false;
  std::string out_;
  std::vector<std::size_t> sizes_;  // embedded messages' rewritten sizes, in the order they start
  std::size_t next_ = 0;
};

struct Checked {
  std::optional<std::string> failure;
  bool saw_unknown = false;
  bool saw_long_prefix = false;
};

Checked check(const Descriptor& type, std::string_view bytes) {
  Checker c(bytes);
  bool ok = c.message_fields(type, c.end(), kRecursionLimit);
  Checked out{std::nullopt, c.saw_unknown, c.saw_long_prefix};
  if (ok) return out;
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : c.context) text += message + "." + field + ": ";
  text += c.problem;
  out.failure = std::move(text);
  return out;
}

}  // namespace

std::optional<std::size_t> count_listed_messages(const Descriptor& type, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto varint = [&](std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      const std::uint8_t b = *p++;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  std::size_t count = 0;
  while (p < end) {
    std::uint64_t key, length;
    if (!varint(key)) return std::nullopt;
    switch (key & 7) {
      case 0:
        if (!varint(length)) return std::nullopt;
        continue;
      case 1:
      case 5: {
        const std::size_t width = (key & 7) == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < width) return std::nullopt;
        p += width;
        continue;
      }
      case 2: {
        if (!varint(length) || length > static_cast<std::uint64_t>(end - p)) return std::nullopt;
        p += length;
        const FieldDescriptor* field = key >> 3 <= 0x1fffffff ? type.FindFieldByNumber(static_cast<int>(key >> 3)) : nullptr;
        if (field != nullptr && field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) ++count;
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  return count;
}

std::optional<std::string> check_encoding(const Descriptor& type, std::string_view bytes) {
  return check(type, bytes).failure;
}

grpc::Status decode(std::string_view bytes, google::protobuf::Message& out) {
  const Descriptor& type = *out.GetDescriptor();
  Checked checked = check(type, bytes);
  if (checked.failure) return {grpc::StatusCode::INTERNAL, *checked.failure};
  // Unknown fields are left out here rather than discarded after parsing:
  // DiscardUnknownFields() keeps those of map entries with message values in
  // messages built at run time.
  std::string canonical;
  if (checked.saw_long_prefix || checked.saw_unknown) {
    canonical = Canonical(bytes).rewrite(type);
    bytes = canonical;
  }
  out.Clear();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(4 * kRecursionLimit);
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage())
    return {grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid message"};
  return grpc::Status::OK;
}

}  // namespace zorvan::proto
