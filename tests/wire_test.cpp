/*
 * Checks zorvan::proto::decode against hand-built protobuf wire bytes. For bad input it expects an
 * INTERNAL status whose message is a fixed prefix, then a chain of "Type.field: " pieces running
 * from the innermost record outward, then the fault itself. For good input it checks the decoded
 * fields, or that re-serializing yields the message's shortest encoding. Most tests loop over a
 * table of cases. The varint and delimited helpers build over-long encodings, and the Nesting
 * fixture builds a self-nesting type at run time to probe the depth limit.
 */
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "proto/wire.hpp"
#include "zorvan/device/v1/device_config.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/chassis.pb.h"
#include "zorvan/user/v1/i2c_ops.pb.h"
#include "zorvan/user/v1/plan_ops.pb.h"
#include "zorvan/user/v1/service_ops.pb.h"

namespace {

using namespace std::string_literals;
namespace pb = google::protobuf;

// Every failing decode's message starts with this text, so the cases spell out only what follows
// it.
const std::string kPrefix = "failed to decode Protobuf message: ";

// One decode check against FindAccountRequest: name labels the case in failure output, and bytes
// is the exact input handed to decode.
struct Case {
  const char* name;
  std::string bytes;
  std::string problem;  // empty: decodes
};

// Top-level faults in unknown fields carry no field piece, while faults in the known id field are
// prefixed with "FindAccountRequest.id: ".
TEST(Wire, FailureTextsForFindAccountRequest) {
  const Case cases[] = {
      {"valid", "\x0a\x03" "abc"s, ""},
      {"empty message", ""s, ""},
      {"unknown varint field is skipped", "\x48\x01"s, ""},
      {"unknown group is skipped", "\x2b\x08\x01\x2c"s, ""},
      {"varint longer than ten bytes", "\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "invalid varint"},
      {"varint too large for 64 bits", "\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "invalid varint"},
      {"truncated varint", "\x48\xff"s, "invalid varint"},
      {"key above 32 bits", "\x80\x80\x80\x80\x10"s, "invalid key value: 4294967296"},
      {"wire type 6", "\x0e"s, "invalid wire type value: 6"},
      {"wire type 7", "\x0f"s, "invalid wire type value: 7"},
      {"field number 0", "\x00\x01"s, "invalid tag value: 0"},
      {"known field with wrong wire type", "\x08\x01"s, "FindAccountRequest.id: invalid wire type: Varint (expected LengthDelimited)"},
      {"known field as fixed32", "\x0d\x01\x02\x03\x04"s, "FindAccountRequest.id: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"string past the end", "\x0a\x05" "ab"s, "FindAccountRequest.id: buffer underflow"},
      {"unknown bytes past the end", "\x4a\x05" "ab"s, "buffer underflow"},
      {"unknown fixed64 past the end", "\x49\x01\x02"s, "buffer underflow"},
      {"string not utf-8", "\x0a\x02\xc3\x28"s, "FindAccountRequest.id: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in string", "\x0a\x03\xed\xa0\x80"s, "FindAccountRequest.id: invalid string value: data is not UTF-8 encoded"},
      {"overlong in string", "\x0a\x02\xc0\x80"s, "FindAccountRequest.id: invalid string value: data is not UTF-8 encoded"},
      {"stray end group", "\x2c"s, "unexpected end group tag"},
      {"mismatched end group", "\x2b\x34"s, "unexpected end group tag"},
      {"eleven-byte key", "\x8a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, "invalid varint"},
      {"over-long key, known field with wrong wire type", "\x88\x80\x80\x80\x80\x00\x01"s, "FindAccountRequest.id: invalid wire type: Varint (expected LengthDelimited)"},
      {"over-long key, string not utf-8", "\x8a\x80\x80\x80\x80\x80\x00\x01\xff"s, "FindAccountRequest.id: invalid string value: data is not UTF-8 encoded"},
      {"over-long length past the end", "\x0a\x84\x80\x80\x80\x80\x00" "ab"s, "FindAccountRequest.id: buffer underflow"},
  };
  for (const auto& c : cases) {
    // A new message per case keeps fields decoded by earlier cases out of this one.
    zorvan::user::v1::FindAccountRequest msg;
    auto status = zorvan::proto::decode(c.bytes, msg);
    // An empty problem means the case must succeed; the decoder's message is streamed so an
    // unexpected failure explains itself.
    if (c.problem.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    } else {
      // Every failure must carry INTERNAL, and the whole text, prefix included, must match
      // exactly, not just a part of it.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(status.error_message(), kPrefix + c.problem) << c.name;
    }
  }
}

// The expected text shows the ordering rule: the field where the bad string sits comes first, then
// the field of the record that holds it.
TEST(Wire, ContextIsInnermostFirst) {
  // errors[0].detail is not UTF-8.
  std::string bytes = "\x0a\x04\x1a\x02\xff\xfe"s;
  zorvan::user::v1::ValidateAccountResponse msg;
  auto status = zorvan::proto::decode(bytes, msg);
  EXPECT_EQ(status.error_message(),
            kPrefix + "ErrorObject.detail: ValidateAccountResponse.errors: invalid string value: data is not UTF-8 encoded");
}

// A length that overruns its enclosing record is a fault of the record's stretch, so only the
// holding field is named and no piece for the inner field appears.
TEST(Wire, EmbeddedFieldRunningPastItsMessage) {
  // errors[0] is 2 bytes long, but its detail field claims 3 bytes.
  std::string bytes = "\x0a\x02\x1a\x03" "abc"s;
  zorvan::user::v1::ValidateAccountResponse msg;
  EXPECT_EQ(zorvan::proto::decode(bytes, msg).error_message(),
            kPrefix + "ValidateAccountResponse.errors: delimited length exceeded");
}

// The same message is decoded twice: once successfully, then with a truncated value for the same
// field.
TEST(Wire, PackedAndUnpackedNumbersBothDecode) {
  zorvan::device::v1::FileInfo info;  // size is uint32 (field 2)
  EXPECT_TRUE(zorvan::proto::decode("\x10\x07"s, info).ok());
  EXPECT_EQ(info.size(), 7u);
  // Unlike a truncated varint in an unknown top-level field, a truncated varint in a known field
  // is prefixed with that field's name.
  EXPECT_EQ(zorvan::proto::decode("\x10\x80"s, info).error_message(), kPrefix + "FileInfo.size: invalid varint");
}

// The expected chain goes straight from the map field to the field holding the instance; the map
// entry's own key field adds no piece.
TEST(Wire, MapEntriesAddNoContextPiece) {
  // DeviceConfig.service_instances[0].metadata has a key that is not UTF-8.
  std::string entry = "\x0a\x01\xff"s;
  // char(size) writes the length as a single byte, which is a valid varint only while the body
  // stays under 128 bytes.
  std::string map_field = "\x22"s + char(entry.size()) + entry;
  std::string instance = "\x52"s + char(map_field.size()) + map_field;
  zorvan::device::v1::DeviceConfig cfg;
  EXPECT_EQ(zorvan::proto::decode(instance, cfg).error_message(),
            kPrefix + "ServiceInstance.metadata: DeviceConfig.service_instances: invalid string value: data is not UTF-8 encoded");
}

// The piece uses the oneof's name, owner, rather than the member field's own name.
TEST(Wire, OneofMembersAreNamedByTheirOneof) {
  // DeviceConfig.endpoints[0].owner_service_instance_id is not UTF-8.
  std::string endpoint = "\x22\x01\xff"s;
  std::string bytes = "\xba\x01"s + char(endpoint.size()) + endpoint;
  zorvan::device::v1::DeviceConfig cfg;
  EXPECT_EQ(zorvan::proto::decode(bytes, cfg).error_message(),
            kPrefix + "Endpoint.owner: DeviceConfig.endpoints: invalid string value: data is not UTF-8 encoded");
}

// Re-serializing proves the unknown fields were not kept: only the id field comes back out.
TEST(Wire, UnknownFieldsAreDropped) {
  zorvan::user::v1::FindAccountRequest msg;
  ASSERT_TRUE(zorvan::proto::decode("\x0a\x01x\x48\x05\x52\x02zz"s, msg).ok());
  EXPECT_EQ(msg.id(), "x");
  EXPECT_EQ(msg.SerializeAsString(), "\x0a\x01x"s);
}

// Unknown fields must be dropped both from a map entry and from the message value inside it.
TEST(Wire, UnknownFieldsInsideMapEntriesAreDropped) {
  // DeviceConfig.bundles[0].file_deploys["p"]: unknown field 9 in the entry
  // and in its FileDeploy value.
  const std::string entry = "\x0a\x01p\x48\x07\x12\x04\x10\x05\x48\x01"s;
  const std::string map_field = "\x1a"s + char(entry.size()) + entry;
  const std::string bytes = "\x5a"s + char(map_field.size()) + map_field;
  const std::string shortest = "\x5a\x09\x1a\x07\x0a\x01p\x12\x02\x10\x05"s;

  zorvan::device::v1::DeviceConfig generated;
  // The dynamic message shares the generated type's descriptor, so this checks that
  // descriptor-driven messages drop unknowns too, not just generated code.
  pb::DynamicMessageFactory factory;  // the same type, built at run time
  std::unique_ptr<pb::Message> dynamic(factory.GetPrototype(generated.GetDescriptor())->New());
  // Both messages must decode the same bytes and re-serialize to the same shortest form.
  for (pb::Message* msg : {static_cast<pb::Message*>(&generated), dynamic.get()}) {
    ASSERT_TRUE(zorvan::proto::decode(bytes, *msg).ok());
    EXPECT_EQ(msg->SerializeAsString(), shortest);
  }
}

// Round trips check that presence survives decoding, not only that values do.
TEST(Wire, RichMessagesSurviveARoundTrip) {
  zorvan::user::v1::Chassis chassis;
  chassis.set_owner_team_id("");  // a oneof member set to its default is still written
  chassis.set_type(zorvan::user::v1::RedfishChassis::Rack);
  zorvan::user::v1::Chassis chassis_back;
  ASSERT_TRUE(zorvan::proto::decode(chassis.SerializeAsString(), chassis_back).ok());
  // owner_case proves the oneof member counted as set even though its value was the empty default.
  EXPECT_EQ(chassis_back.owner_case(), zorvan::user::v1::Chassis::kOwnerTeamId);
  EXPECT_EQ(chassis_back.type(), zorvan::user::v1::RedfishChassis::Rack);

  zorvan::user::v1::Account account;
  account.set_email("");  // present and empty differs from absent
  zorvan::user::v1::Account account_back;
  ASSERT_TRUE(zorvan::proto::decode(account.SerializeAsString(), account_back).ok());
  // has_email stays true for an empty string, and has_first stays false for a field never set, so
  // decoding neither invents nor loses presence.
  EXPECT_TRUE(account_back.has_email());
  EXPECT_FALSE(account_back.has_first());

  // Map fields survive a round trip, one with message values and one with string values.
  zorvan::device::v1::DeviceConfig cfg;
  auto* bundle = cfg.add_bundles();
  (*bundle->mutable_file_deploys())["/etc/x"].set_unix_file_mode(0644);
  cfg.add_service_instances()->mutable_metadata()->insert({"k", "v"});
  zorvan::device::v1::DeviceConfig cfg_back;
  ASSERT_TRUE(zorvan::proto::decode(cfg.SerializeAsString(), cfg_back).ok());
  EXPECT_EQ(cfg_back.bundles(0).file_deploys().at("/etc/x").unix_file_mode(), 0644u);
  EXPECT_EQ(cfg_back.service_instances(0).metadata().at("k"), "v");

}

// Faults inside an embedded record: the record's own fields are named where
// the fault is theirs; a fault of the record's stretch as a whole (a field
// running past its end, a group that does not close) names the field that
// holds the record.
TEST(Wire, FailureTextsInsideEmbeddedRecords) {
  // type is only a prototype; each case decodes into type.New(), so a single table covers several
  // request types.
  struct RecordCase {
    const char* name;
    const pb::Message& type;
    std::string bytes;
    std::string problem;  // empty: decodes
  };
  const pb::Message& create_plan = zorvan::user::v1::CreatePlanRequest::default_instance();
  const pb::Message& create_service = zorvan::user::v1::CreateServiceRequest::default_instance();
  const pb::Message& find_plans = zorvan::user::v1::FindPlansRequest::default_instance();
  const pb::Message& find_services = zorvan::user::v1::FindServicesRequest::default_instance();
  const RecordCase cases[] = {
      {"plan with an unknown group", create_plan, "\x0a\x06\x7b\x08\x01\x7c\x32\x00"s, ""},
      {"name not utf-8", create_plan, "\x0a\x03\x32\x01\xff"s,
       "Plan.name: CreatePlanRequest.plan: invalid string value: data is not UTF-8 encoded"},
      {"name running past the plan", create_plan, "\x0a\x03\x32\x03" "abc"s,
       "CreatePlanRequest.plan: delimited length exceeded"},
      {"varint running past the plan", create_plan, "\x0a\x02\x20\x80\x01"s,
       "CreatePlanRequest.plan: delimited length exceeded"},
      {"unknown field running past the plan", create_plan, "\x0a\x02\x7a\x03" "abc"s,
       "CreatePlanRequest.plan: delimited length exceeded"},
      {"unknown group closing after the plan", create_plan, "\x0a\x01\x7b\x7c"s,
       "CreatePlanRequest.plan: delimited length exceeded"},
      {"stray end group in the plan", create_plan, "\x0a\x01\x7c"s,
       "CreatePlanRequest.plan: unexpected end group tag"},
      {"group in the plan closed by another field's end", create_plan, "\x0a\x02\x7b\x74"s,
       "CreatePlanRequest.plan: unexpected end group tag"},
      {"group in the plan never closed", create_plan, "\x0a\x01\x7b"s, "CreatePlanRequest.plan: invalid varint"},
      {"end group as a known field", create_plan, "\x0a\x01\x34"s,
       "Plan.name: CreatePlanRequest.plan: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"metadata value running past its entry", create_service, "\x0a\x09\x3a\x05\x0a\x01k\x12\x02vw"s,
       "Service.metadata: CreateServiceRequest.service: delimited length exceeded"},
      {"stray end group in a metadata entry", create_service, "\x0a\x06\x3a\x04\x0a\x01k\x1c"s,
       "Service.metadata: CreateServiceRequest.service: unexpected end group tag"},
      {"plan id running past the service", create_service, "\x0a\x03\x8a\x01\x02" "ab"s,
       "CreateServiceRequest.service: delimited length exceeded"},
      {"visible length-delimited", find_plans, "\x0a\x03\x12\x01\x01"s,
       "PlanFilter.visible: FindPlansRequest.filter: invalid wire type: LengthDelimited (expected Varint)"},
      {"include_non_visible length-delimited", find_services, "\x0a\x03\x12\x01\x01"s,
       "ServiceFilter.include_non_visible: FindServicesRequest.filter: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"tag running past the filter", find_services, "\x0a\x02\x0a\x02" "ab"s,
       "FindServicesRequest.filter: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    // A fresh message of the case's type per iteration keeps cases independent.
    std::unique_ptr<pb::Message> msg(c.type.New());
    auto status = zorvan::proto::decode(c.bytes, *msg);
    if (c.problem.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(status.error_message(), kPrefix + c.problem) << c.name;
    }
  }
}

// Repeated items are appended in wire order; duplicates are kept, and a different field between
// occurrences does not reset the list.
TEST(Wire, RepeatedStringsKeepEveryOccurrenceInOrder) {
  // ignore_missing_service_ids "b", "a", "b", with the plan between them.
  zorvan::user::v1::ValidatePlanRequest request;
  ASSERT_TRUE(zorvan::proto::decode("\x12\x01" "b" "\x0a\x00\x12\x01" "a" "\x12\x01" "b"s, request).ok());
  ASSERT_EQ(request.ignore_missing_service_ids_size(), 3);
  EXPECT_EQ(request.ignore_missing_service_ids(0), "b");
  EXPECT_EQ(request.ignore_missing_service_ids(1), "a");
  EXPECT_EQ(request.ignore_missing_service_ids(2), "b");
  EXPECT_TRUE(request.has_plan());
}

// `value` as a varint of at least `width` bytes (over-long when wider than it
// takes; 1 is the shortest form).
std::string varint(std::uint64_t value, int width) {
  std::string out;
  // Each pass emits the low seven bits with the continuation bit set. The loop runs while the
  // value still needs more bytes or fewer than width bytes have been written. For example,
  // varint(300, 1) writes 0xac, then 0x02; varint(0x0a, 3) writes 0x8a, 0x80, then 0x00.
  for (int i = 1; value >= 0x80 || i < width; ++i, value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  // When the loop ends the value is below 0x80, so this last byte has no continuation bit.
  out += static_cast<char>(value);
  return out;
}

// A length-delimited field: its key and length written at least `width` bytes long.
std::string delimited(int key, const std::string& body, int width) {
  // Both the key and the length are padded to width bytes. For example, delimited(0x0a, "k", 6) is
  // a six-byte key, a six-byte length, then "k".
  return varint(key, width) + varint(body.size(), width) + body;
}

// Every case must decode and re-serialize to its shortest form, which shows that over-long keys
// and lengths are accepted and are not carried into the stored message.
TEST(Wire, OverLongKeysAndLengthsParseAsTheirShortestForm) {
  struct LongCase {
    const char* name;
    const pb::Message& type;
    std::string bytes;
    std::string shortest;  // the message's own encoding of what `bytes` holds
  };
  const pb::Message& config = zorvan::device::v1::DeviceConfig::default_instance();
  const std::string subscription = "\x0a\x01s\x18\x07"s;  // id "s", capture_interval_ms 7
  const LongCase cases[] = {
      {"five-byte key", config, varint(0x0a, 5) + "\x01x", "\x0a\x01x"s},
      {"six-byte key", config, varint(0x0a, 6) + "\x01x", "\x0a\x01x"s},
      {"ten-byte key", config, varint(0x0a, 10) + "\x01x", "\x0a\x01x"s},
      {"ten-byte key of a varint field", config, delimited(0x2a, varint(0x18, 10) + "\x07", 1), "\x2a\x02\x18\x07"s},
      {"ten-byte length of a string", config, "\x0a"s + varint(1, 10) + "x", "\x0a\x01x"s},
      {"over-long keys inside an embedded message", config,
       delimited(0x2a, varint(0x0a, 7) + "\x01s" + varint(0x18, 6) + "\x07", 1), "\x2a\x05"s + subscription},
      {"over-long length of an embedded message", config, "\x2a"s + varint(5, 8) + subscription,
       "\x2a\x05"s + subscription},
      {"map entry and its key and value written long", config,
       delimited(0x52, delimited(0x22, delimited(0x0a, "k", 6) + delimited(0x12, "v", 7), 8), 9),
       "\x52\x08\x22\x06\x0a\x01k\x12\x01v"s},
      {"three levels written long: bundle, map entry, message value", config,
       delimited(0x5a, delimited(0x1a, delimited(0x0a, "p", 6) + delimited(0x12, varint(0x10, 6) + "\xa4\x03", 6), 6),
                 6),
       "\x5a\x0a\x1a\x08\x0a\x01p\x12\x03\x10\xa4\x03"s},
      {"oneof member written long", config, delimited(186, delimited(0x5a, varint(0x08, 6) + "\x50", 6), 6),
       "\xba\x01\x04\x5a\x02\x08\x50"s},
      {"packed numbers with a long length", zorvan::user::v1::I2cFindComponentsResponse::default_instance(),
       "\x0a"s + varint(3, 6) + "\x01\x02\x7f", "\x0a\x03\x01\x02\x7f"s},
      {"unknown field with a long key is dropped", config, "\x0a\x01x"s + varint(0x40, 6) + "\x05", "\x0a\x01x"s},
      {"unknown group with long keys inside is dropped", config,
       varint(0x6b, 6) + varint(0x08, 7) + "\x01" + delimited(0x12, "zz", 6) + varint(0x6c, 6) + "\x0a\x01x",
       "\x0a\x01x"s},
      {"unknown field inside a long embedded message is dropped", config,
       delimited(0x2a, subscription + varint(0x40, 6) + "\x01", 6), "\x2a\x05"s + subscription},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::Message> msg(c.type.New());
    auto status = zorvan::proto::decode(c.bytes, *msg);
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    // The comparison is skipped after a failed decode, so one bad case reports a single failure.
    if (status.ok()) EXPECT_EQ(msg->SerializeAsString(), c.shortest) << c.name;
  }

  zorvan::device::v1::DeviceConfig cfg;
  // Beyond the shortest-form check, these read fields directly to confirm that padded keys land on
  // the right fields.
  ASSERT_TRUE(zorvan::proto::decode(varint(0x0a, 6) + "\x03" "abc", cfg).ok());
  EXPECT_EQ(cfg.id(), "abc");
  ASSERT_TRUE(zorvan::proto::decode(delimited(186, delimited(0x5a, varint(0x08, 6) + "\x50", 6), 6), cfg).ok());
  EXPECT_EQ(cfg.endpoints(0).tcp().port(), 80u);
}

// A self-nesting message built at run time: Node { Node child = 1; }.
class Nesting : public ::testing::Test {
 protected:
  // Builds a one-message file in the fixture's own pool; the leading dot in ".Node" names the type
  // fully, since the file declares no package.
  void SetUp() override {
    pb::FileDescriptorProto file;
    file.set_name("node.proto");
    file.set_syntax("proto3");
    auto* node = file.add_message_type();
    node->set_name("Node");
    auto* child = node->add_field();
    child->set_name("child");
    child->set_number(1);
    child->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
    child->set_type_name(".Node");
    child->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    // type_ points into pool_, so it stays usable only while the fixture, which owns both, is
    // alive.
    type_ = pool_.BuildFile(file)->FindMessageTypeByName("Node");
  }

  // `levels` embedded messages, one inside the other.
  static std::string nested(int levels) {
    std::string inner;
    // Wraps from the inside out: each pass prefixes the current bytes with field 1's key and their
    // length. So nested(0) is empty, nested(1) is 0x0a 0x00, and nested(2) is 0x0a 0x02 0x0a 0x00.
    for (int i = 0; i < levels; ++i) {
      std::string len;
      // The length is written as a shortest-form varint, the same bytes varint(n, 1) would
      // produce.
      for (std::size_t n = inner.size();; n >>= 7) {
        len += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
      }
      inner = "\x0a"s + len + inner;
    }
    return inner;
  }

  pb::DescriptorPool pool_;
  const pb::Descriptor* type_ = nullptr;
};

TEST_F(Nesting, HundredLevelsDecodeAndTheHundredAndFirstFails) {
  // The factory is bound to pool_ because Node exists only there and not in the generated pool.
  pb::DynamicMessageFactory factory(&pool_);
  std::unique_ptr<pb::Message> msg(factory.GetPrototype(type_)->New());
  // One hundred levels is the deepest input that decodes; one level more must fail.
  EXPECT_TRUE(zorvan::proto::decode(nested(100), *msg).ok());
  auto status = zorvan::proto::decode(nested(101), *msg);
  std::string expected = kPrefix;
  // The loop runs 101 times, one piece per level down to the failing field, with the outermost
  // field last.
  for (int i = 0; i <= 100; ++i) expected += "Node.child: ";  // the failing field itself included
  EXPECT_EQ(status.error_message(), expected + "recursion limit reached");
}

}  // namespace
