// The strict decoder against protobuf. The first byte picks the message type;
// the rest is the message body. Whatever the decoder accepts must parse into
// the same message protobuf reads from its shortest form (every key and length
// rewritten in as few bytes as it takes, unknown fields left out); the parsed
// message, re-encoded, must decode to itself, also with every key, length and
// number written over-long.
// fuzz-sources: src/proto/wire.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "proto/wire.hpp"
#include "zorvan/device/v1/device_config.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/chassis.pb.h"
#include "zorvan/user/v1/chassis_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/i2c_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;
using pb::FieldDescriptorProto;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// A run-time message with a field of every kind: each scalar type singly, as
// repeated (packed) numbers and unpacked; messages, maps with message and
// scalar values, a oneof, and the highest field number.
class Everything {
 public:
  Everything() {
    pb::FileDescriptorProto file;
    file.set_name("everything.proto");
    file.set_syntax("proto3");
    auto* kind = file.add_enum_type();
    kind->set_name("Kind");
    for (int i = 0; i < 3; ++i) {
      auto* value = kind->add_value();
      value->set_name("KIND_" + std::to_string(i));
      value->set_number(i);
    }
    auto* msg = file.add_message_type();
    msg->set_name("Everything");
    const std::pair<const char*, FieldDescriptorProto::Type> scalars[] = {
        {"double", FieldDescriptorProto::TYPE_DOUBLE},     {"float", FieldDescriptorProto::TYPE_FLOAT},
        {"int32", FieldDescriptorProto::TYPE_INT32},       {"int64", FieldDescriptorProto::TYPE_INT64},
        {"uint32", FieldDescriptorProto::TYPE_UINT32},     {"uint64", FieldDescriptorProto::TYPE_UINT64},
        {"sint32", FieldDescriptorProto::TYPE_SINT32},     {"sint64", FieldDescriptorProto::TYPE_SINT64},
        {"fixed32", FieldDescriptorProto::TYPE_FIXED32},   {"fixed64", FieldDescriptorProto::TYPE_FIXED64},
        {"sfixed32", FieldDescriptorProto::TYPE_SFIXED32}, {"sfixed64", FieldDescriptorProto::TYPE_SFIXED64},
        {"bool", FieldDescriptorProto::TYPE_BOOL},         {"string", FieldDescriptorProto::TYPE_STRING},
        {"bytes", FieldDescriptorProto::TYPE_BYTES},       {"kind", FieldDescriptorProto::TYPE_ENUM},
    };
    int number = 1;
    for (const auto& [name, type] : scalars) {
      add(msg, std::string("one_") + name, number, type, false);
      add(msg, std::string("many_") + name, number + 20, type, true);
      ++number;
    }
    add(msg, "unpacked", 40, FieldDescriptorProto::TYPE_SINT64, true)->mutable_options()->set_packed(false);
    add(msg, "child", 41, FieldDescriptorProto::TYPE_MESSAGE, false);
    add(msg, "children", 42, FieldDescriptorProto::TYPE_MESSAGE, true);
    add_map(msg, "by_number", "ByNumberEntry", 43, FieldDescriptorProto::TYPE_INT32, FieldDescriptorProto::TYPE_MESSAGE);
    add_map(msg, "by_name", "ByNameEntry", 44, FieldDescriptorProto::TYPE_STRING, FieldDescriptorProto::TYPE_BYTES);
    add_map(msg, "flags", "FlagsEntry", 45, FieldDescriptorProto::TYPE_BOOL, FieldDescriptorProto::TYPE_ENUM);
    msg->add_oneof_decl()->set_name("choice");
    for (auto [name, n, type] : {std::tuple{"o_text", 50, FieldDescriptorProto::TYPE_STRING},
                                 std::tuple{"o_child", 51, FieldDescriptorProto::TYPE_MESSAGE},
                                 std::tuple{"o_number", 52, FieldDescriptorProto::TYPE_FIXED64}})
      add(msg, name, n, type, false)->set_oneof_index(0);
    add(msg, "last", 536870911, FieldDescriptorProto::TYPE_STRING, false);
    type_ = pool_.BuildFile(file)->FindMessageTypeByName("Everything");
    require(type_ != nullptr);
  }

  const pb::Message& prototype() { return *factory_.GetPrototype(type_); }

 private:
  static FieldDescriptorProto* add(pb::DescriptorProto* msg, const std::string& name, int number,
                                   FieldDescriptorProto::Type type, bool repeated) {
    auto* f = msg->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_type(type);
    f->set_label(repeated ? FieldDescriptorProto::LABEL_REPEATED : FieldDescriptorProto::LABEL_OPTIONAL);
    if (type == FieldDescriptorProto::TYPE_MESSAGE) f->set_type_name(".Everything");
    if (type == FieldDescriptorProto::TYPE_ENUM) f->set_type_name(".Kind");
    return f;
  }

  // A map field and its entry type (which protobuf wants named after the field).
  static void add_map(pb::DescriptorProto* msg, const std::string& name, const std::string& entry_name, int number,
                      FieldDescriptorProto::Type key, FieldDescriptorProto::Type value) {
    auto* entry = msg->add_nested_type();
    entry->set_name(entry_name);
    entry->mutable_options()->set_map_entry(true);
    add(entry, "key", 1, key, false);
    add(entry, "value", 2, value, false);
    auto* f = add(msg, name, number, FieldDescriptorProto::TYPE_MESSAGE, true);
    f->set_type_name(".Everything." + entry_name);
  }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* type_ = nullptr;
};

// Message types of the user API with maps (message, string and double
// values, Any), oneofs, nested and repeated messages, packed numbers.
std::vector<const pb::Message*> prototypes() {
  static Everything everything;
  return {
      &everything.prototype(),
      &zorvan::device::v1::DeviceConfig::default_instance(),
      &zorvan::user::v1::CreateDeviceRequest::default_instance(),
      &zorvan::user::v1::ImportRequest::default_instance(),
      &zorvan::user::v1::ValidateAccountResponse::default_instance(),
      &zorvan::user::v1::StreamChassisMetricsResponse::default_instance(),
      &zorvan::user::v1::I2cFindComponentsResponse::default_instance(),
      &zorvan::user::v1::Chassis::default_instance(),
      &zorvan::user::v1::FindAccountRequest::default_instance(),
  };
}

// Maps compare in key order.
std::string deterministic(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    require(m.SerializePartialToCodedStream(&coded));
  }
  return out;
}

bool protobuf_parse(std::string_view bytes, pb::Message& out) {
  out.Clear();
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  in.SetRecursionLimit(400);
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) return false;
  out.DiscardUnknownFields();
  return true;
}

// Rewrites a body the decoder accepted, writing each key, length and number
// in the number of bytes `width` picks (never fewer than it takes) and
// leaving out unknown fields.
class Recode {
 public:
  Recode(std::string_view bytes, std::function<int()> width)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()), width_(std::move(width)) {}

  std::string run(const pb::Descriptor& type) { return fields(type, end_); }

 private:
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }

  std::string put(std::uint64_t v) {
    std::string out;
    for (int n = width_(); v >= 0x80 || n > 1; --n, v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
    return out;
  }

  std::string raw(std::size_t n) {
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

  void skip(int wt) {
    switch (wt) {
      case 0: varint(); break;
      case 1: p_ += 8; break;
      case 2: {
        const std::uint64_t length = varint();
        p_ += length;
        break;
      }
      case 3:
        for (int inner; (inner = static_cast<int>(varint() & 7)) != 4;) skip(inner);
        break;
      default: p_ += 4;
    }
  }

  // The wire type of one packed number.
  static int element_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64: return 1;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32: return 5;
      default: return 0;
    }
  }

  std::string value(int wt) { return wt == 0 ? put(varint()) : raw(wt == 1 ? 8 : 4); }

  std::string fields(const pb::Descriptor& type, const std::uint8_t* stop) {
    std::string out;
    while (p_ < stop) {
      const std::uint64_t key = varint();
      const int wt = static_cast<int>(key & 7);
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(key >> 3));
      if (field == nullptr) {
        skip(wt);
        continue;
      }
      out += put(key);
      if (wt != 2) {
        out += value(wt);
        continue;
      }
      const std::uint64_t length = varint();
      const std::uint8_t* inner_stop = p_ + length;
      std::string body;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        body = fields(*field->message_type(), inner_stop);
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        body = raw(static_cast<std::size_t>(inner_stop - p_));
      } else {  // packed numbers
        const int element = element_wire_type(*field);
        while (p_ < inner_stop) body += value(element);
      }
      out += put(body.size()) + body;
    }
    return out;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::function<int()> width_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const pb::Message*> types = prototypes();
  if (size == 0) return 0;
  const pb::Message& prototype = *types[data[0] % types.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const pb::Descriptor& type = *prototype.GetDescriptor();

  auto failure = zorvan::proto::check_encoding(type, bytes);
  std::unique_ptr<pb::Message> decoded(prototype.New());
  grpc::Status status = zorvan::proto::decode(bytes, *decoded);
  require(status.ok() == !failure.has_value());
  if (failure) {
    require(status.error_code() == grpc::StatusCode::INTERNAL && status.error_message() == *failure);
    return 0;
  }
  const std::string result = deterministic(*decoded);

  // Protobuf reads the shortest form into the same message.
  std::unique_ptr<pb::Message> reference(prototype.New());
  require(protobuf_parse(Recode(bytes, [] { return 1; }).run(type), *reference));
  require(deterministic(*reference) == result);
  // Where protobuf reads the body as it is, it reads the same (for generated
  // types: DiscardUnknownFields() misses some inside maps of run-time types).
  if (type.file()->pool() == pb::DescriptorPool::generated_pool() && protobuf_parse(bytes, *reference))
    require(deterministic(*reference) == result);

  // Re-encoded, the message decodes to itself, plain and written over-long.
  const std::string encoded = decoded->SerializeAsString();
  std::unique_ptr<pb::Message> again(prototype.New());
  require(zorvan::proto::decode(encoded, *again).ok());
  require(deterministic(*again) == result);

  std::uint64_t state = std::hash<std::string_view>{}(bytes) | 1;
  auto width = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<int>(state % 10) + 1;
  };
  const std::string widened = Recode(encoded, width).run(type);
  status = zorvan::proto::decode(widened, *again);
  require(status.ok());
  require(deterministic(*again) == result);
  return 0;
}
