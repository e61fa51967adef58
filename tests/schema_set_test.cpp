/*
 * Parses the embedded schema_set bytes as a protobuf FileDescriptorSet and checks its shape. It
 * checks the file count and order, that each file comes after its imports, proto3 syntax, kept
 * source comments, and go_package on every file whose package starts with "zorvan.". It also
 * checks the User service's method table and the counts of messages, nested types, map entries and
 * enums in the user package. Each test parses the set afresh through schema_set(), so no test
 * depends on another.
 */
#include <set>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "proto/schema_set.hpp"

namespace {

namespace pb = google::protobuf;

pb::FileDescriptorSet schema_set() {
  pb::FileDescriptorSet set;
  // ASSERT cannot be used in a function that returns a value, so a failed parse is only recorded
  // and the callers' count checks then fail.
  EXPECT_TRUE(set.ParseFromString(std::string(zorvan::proto::schema_set())));
  return set;
}

TEST(SchemaSet, HoldsTheEightyFilesInDependencyOrder) {
  auto set = schema_set();
  ASSERT_EQ(set.file_size(), 80);
  const char* first[] = {
      "google/protobuf/timestamp.proto", "zorvan/device/v1/file_info.proto", "zorvan/device/v1/device_config.proto",
      "google/protobuf/field_mask.proto", "zorvan/user/v1/account.proto",   "google/protobuf/any.proto",
      "zorvan/user/v1/error.proto",
  };
  for (int i = 0; i < 7; ++i) EXPECT_EQ(set.file(i).name(), first[i]) << i;
  EXPECT_EQ(set.file(79).name(), "zorvan/user/v1/user_service.proto");

  // Every file comes after the files it imports.
  std::set<std::string> seen;
  int user = 0, device = 0;
  for (const auto& file : set.file()) {
    // seen holds only the earlier files, so an import placed after its importer fails here.
    for (const auto& dep : file.dependency()) EXPECT_TRUE(seen.count(dep)) << file.name() << " before " << dep;
    seen.insert(file.name());
    EXPECT_EQ(file.syntax(), "proto3") << file.name();
    EXPECT_TRUE(file.has_source_code_info()) << file.name();
    if (file.package() == "zorvan.user.v1") ++user;
    if (file.package() == "zorvan.device.v1") ++device;
    if (file.package().starts_with("zorvan.")) {
      EXPECT_TRUE(file.options().has_go_package()) << file.name();
    }
  }
  EXPECT_EQ(user, 75);
  EXPECT_EQ(device, 2);
}

TEST(SchemaSet, UserServiceDeclaresTheRpcTable) {
  auto set = schema_set();
  // The User service file is the last in the set.
  const auto& file = set.file(set.file_size() - 1);
  ASSERT_EQ(file.service_size(), 1);
  const auto& service = file.service(0);
  EXPECT_EQ(service.name(), "User");
  ASSERT_EQ(service.method_size(), 174);
  int unary = 0, server_streaming = 0, client_streaming = 0;
  for (const auto& m : service.method()) {
    // The one method whose message names do not follow the Name + Request / Name + Response
    // pattern.
    if (m.name() == "DeviceTunnelPerformNetworkRequest") {
      EXPECT_EQ(m.input_type(), ".zorvan.user.v1.DeviceTunnelNetworkRequest");
      EXPECT_EQ(m.output_type(), ".zorvan.user.v1.DeviceTunnelNetworkResponse");
    } else {
      EXPECT_EQ(m.input_type(), ".zorvan.user.v1." + m.name() + "Request");
      EXPECT_EQ(m.output_type(), ".zorvan.user.v1." + m.name() + "Response");
    }
    // client_streaming is tested first, so a method streaming both ways counts as client
    // streaming; the three counts add up to 174.
    if (m.client_streaming()) ++client_streaming;
    else if (m.server_streaming()) ++server_streaming;
    else ++unary;
  }
  EXPECT_EQ(unary, 167);
  EXPECT_EQ(server_streaming, 6);
  EXPECT_EQ(client_streaming, 1);
  EXPECT_EQ(service.method(0).name(), "AfterAcceptInvite");
  EXPECT_EQ(service.method(173).name(), "ValidateTemplate");
}

TEST(SchemaSet, ErrorObjectKeepsItsDocumentation) {
  auto set = schema_set();
  for (const auto& file : set.file()) {
    if (file.name() != "zorvan/user/v1/error.proto") continue;
    std::string comments;
    for (const auto& loc : file.source_code_info().location()) comments += loc.leading_comments();
    EXPECT_NE(comments.find("Detail is a human-readable explanation specific to this occurrence of the problem. "
                            "Like title, this field\u2019s value can be localized."),
              std::string::npos);
    return;
  }
  // Reached only when no file is named error.proto.
  FAIL() << "error.proto missing";
}

}  // namespace

namespace {

struct Shape {
  int top = 0, nested = 0, map_entries = 0, enums = 0;
};

// Walks nested types recursively, counting map entry types apart from other nested messages and
// adding the enums declared at every depth.
void count(const pb::DescriptorProto& m, Shape& s) {
  s.enums += m.enum_type_size();
  for (const auto& n : m.nested_type()) {
    if (n.options().map_entry()) ++s.map_entries;
    else ++s.nested;
    count(n, s);
  }
}

TEST(SchemaSet, UserPackageHasItsMessagesAndEnums) {
  Shape s;
  auto set = schema_set();
  for (const auto& file : set.file()) {
    if (file.package() != "zorvan.user.v1") continue;
    s.top += file.message_type_size();
    s.enums += file.enum_type_size();
    // Top-level enums are added just above; count adds those inside messages.
    for (const auto& m : file.message_type()) count(m, s);
  }
  EXPECT_EQ(s.top, 421);
  EXPECT_EQ(s.nested, 25);
  EXPECT_EQ(s.map_entries, 39);
  EXPECT_EQ(s.enums, 9);
}

}  // namespace
