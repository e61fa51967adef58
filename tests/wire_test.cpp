#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "proto/wire.hpp"
#include "zorvan/device/v1/device_config.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/chassis.pb.h"

namespace {

using namespace std::string_literals;
namespace pb = google::protobuf;

const std::string kPrefix = "failed to decode Protobuf message: ";

struct Case {
  const char* name;
  std::string bytes;
  std::string problem;  // empty: decodes
};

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
  };
  for (const auto& c : cases) {
    zorvan::user::v1::FindAccountRequest msg;
    auto status = zorvan::proto::decode(c.bytes, msg);
    if (c.problem.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(status.error_message(), kPrefix + c.problem) << c.name;
    }
  }
}

TEST(Wire, ContextIsInnermostFirst) {
  // errors[0].detail is not UTF-8.
  std::string bytes = "\x0a\x04\x1a\x02\xff\xfe"s;
  zorvan::user::v1::ValidateAccountResponse msg;
  auto status = zorvan::proto::decode(bytes, msg);
  EXPECT_EQ(status.error_message(),
            kPrefix + "ErrorObject.detail: ValidateAccountResponse.errors: invalid string value: data is not UTF-8 encoded");
}

TEST(Wire, EmbeddedFieldRunningPastItsMessage) {
  // errors[0] is 2 bytes long, but its detail field claims 3 bytes.
  std::string bytes = "\x0a\x02\x1a\x03" "abc"s;
  zorvan::user::v1::ValidateAccountResponse msg;
  EXPECT_EQ(zorvan::proto::decode(bytes, msg).error_message(),
            kPrefix + "ValidateAccountResponse.errors: delimited length exceeded");
}

TEST(Wire, PackedAndUnpackedNumbersBothDecode) {
  zorvan::device::v1::FileInfo info;  // size is uint32 (field 2)
  EXPECT_TRUE(zorvan::proto::decode("\x10\x07"s, info).ok());
  EXPECT_EQ(info.size(), 7u);
  EXPECT_EQ(zorvan::proto::decode("\x10\x80"s, info).error_message(), kPrefix + "FileInfo.size: invalid varint");
}

TEST(Wire, MapEntriesAddNoContextPiece) {
  // DeviceConfig.service_instances[0].metadata has a key that is not UTF-8.
  std::string entry = "\x0a\x01\xff"s;
  std::string map_field = "\x22"s + char(entry.size()) + entry;
  std::string instance = "\x52"s + char(map_field.size()) + map_field;
  zorvan::device::v1::DeviceConfig cfg;
  EXPECT_EQ(zorvan::proto::decode(instance, cfg).error_message(),
            kPrefix + "ServiceInstance.metadata: DeviceConfig.service_instances: invalid string value: data is not UTF-8 encoded");
}

TEST(Wire, OneofMembersAreNamedByTheirOneof) {
  // DeviceConfig.endpoints[0].owner_service_instance_id is not UTF-8.
  std::string endpoint = "\x22\x01\xff"s;
  std::string bytes = "\xba\x01"s + char(endpoint.size()) + endpoint;
  zorvan::device::v1::DeviceConfig cfg;
  EXPECT_EQ(zorvan::proto::decode(bytes, cfg).error_message(),
            kPrefix + "Endpoint.owner: DeviceConfig.endpoints: invalid string value: data is not UTF-8 encoded");
}

TEST(Wire, UnknownFieldsAreDropped) {
  zorvan::user::v1::FindAccountRequest msg;
  ASSERT_TRUE(zorvan::proto::decode("\x0a\x01x\x48\x05\x52\x02zz"s, msg).ok());
  EXPECT_EQ(msg.id(), "x");
  EXPECT_EQ(msg.SerializeAsString(), "\x0a\x01x"s);
}

TEST(Wire, RichMessagesSurviveARoundTrip) {
  zorvan::user::v1::Chassis chassis;
  chassis.set_owner_team_id("");  // a oneof member set to its default is still written
  chassis.set_type(zorvan::user::v1::RedfishChassis::Rack);
  zorvan::user::v1::Chassis chassis_back;
  ASSERT_TRUE(zorvan::proto::decode(chassis.SerializeAsString(), chassis_back).ok());
  EXPECT_EQ(chassis_back.owner_case(), zorvan::user::v1::Chassis::kOwnerTeamId);
  EXPECT_EQ(chassis_back.type(), zorvan::user::v1::RedfishChassis::Rack);

  zorvan::user::v1::Account account;
  account.set_email("");  // present and empty differs from absent
  zorvan::user::v1::Account account_back;
  ASSERT_TRUE(zorvan::proto::decode(account.SerializeAsString(), account_back).ok());
  EXPECT_TRUE(account_back.has_email());
  EXPECT_FALSE(account_back.has_first());

  zorvan::device::v1::DeviceConfig cfg;
  auto* bundle = cfg.add_bundles();
  (*bundle->mutable_file_deploys())["/etc/x"].set_unix_file_mode(0644);
  cfg.add_service_instances()->mutable_metadata()->insert({"k", "v"});
  zorvan::device::v1::DeviceConfig cfg_back;
  ASSERT_TRUE(zorvan::proto::decode(cfg.SerializeAsString(), cfg_back).ok());
  EXPECT_EQ(cfg_back.bundles(0).file_deploys().at("/etc/x").unix_file_mode(), 0644u);
  EXPECT_EQ(cfg_back.service_instances(0).metadata().at("k"), "v");

}

// A self-nesting message built at run time: Node { Node child = 1; }.
class Nesting : public ::testing::Test {
 protected:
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
    type_ = pool_.BuildFile(file)->FindMessageTypeByName("Node");
  }

  // `levels` embedded messages, one inside the other.
  static std::string nested(int levels) {
    std::string inner;
    for (int i = 0; i < levels; ++i) {
      std::string len;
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
  pb::DynamicMessageFactory factory(&pool_);
  std::unique_ptr<pb::Message> msg(factory.GetPrototype(type_)->New());
  EXPECT_TRUE(zorvan::proto::decode(nested(100), *msg).ok());
  auto status = zorvan::proto::decode(nested(101), *msg);
  std::string expected = kPrefix;
  for (int i = 0; i <= 100; ++i) expected += "Node.child: ";  // the failing field itself included
  EXPECT_EQ(status.error_message(), expected + "recursion limit reached");
}

}  // namespace
