/*
 * Drives a running server over raw gRPC paths to pin down how requests are routed. The Router
 * fixture installs an authenticator that counts its calls, remembers the path it was given, and
 * admits any path ending in /Noop or any call with an authorization header. The tests show that
 * credentials are judged before the method is matched or the body decoded, that other services
 * never reach the authenticator, and how size and decode failures are reported. Reflection reuses
 * that fixture for the reflection service, and RealAuthentication swaps in the server's own
 * authenticate function to check which paths are public.
 */
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "reflection_v1.pb.h"
#include "support/calls.hpp"
#include "support/server_fixture.hpp"

namespace {

using namespace std::string_literals;
using zorvan::testing::padded;
using zorvan::testing::Reply;

class Router : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    // Admits any path ending in /Noop without credentials, which includes Extra/Noop, and
    // otherwise needs an authorization header; the counter and path let tests see whether the
    // authenticator ran and with what.
    start_server(zorvan::testing::plain_authenticator([this](zorvan::Call& call, std::string_view path) -> zorvan::Result<void> {
      ++authenticated;
      seen_path = std::string(path);
      if (path.ends_with("/Noop") || call.metadata.first("authorization")) return {};
      return zorvan::fail(grpc::StatusCode::UNAUTHENTICATED, "An authorization header is required");
    }));
  }

  // Calls a User method with a bearer header, so this authenticator always admits it and the test
  // looks past authentication.
  Reply user(const std::string& rpc, std::vector<std::string> messages) {
    return call("/zorvan.user.v1.User/" + rpc, messages, {{"authorization", "Bearer x"}});
  }

  int authenticated = 0;
  std::string seen_path;
};

TEST_F(Router, NoopAnswersAnEmptyReply) {
  Reply r = call("/zorvan.user.v1.User/Noop", {""});
  EXPECT_EQ(r.code, grpc::StatusCode::OK);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0], "");
}

TEST_F(Router, QueryIsNotPartOfThePath) {
  Reply r = user("Noop?x=1", {""});
  EXPECT_EQ(r.code, grpc::StatusCode::OK);
  // The authenticator was given the path without "?x=1".
  EXPECT_EQ(seen_path, "/zorvan.user.v1.User/Noop");
}

TEST_F(Router, UnmatchedPathsAreUnimplemented) {
  // Matching is exact: a lower-case name, a trailing slash, a percent-encoded letter, an extra
  // segment and an empty name all miss, each with an empty message and no reply body.
  for (const char* rpc : {"noop", "Noop/", "No%6Fp", "Nope", "Extra/Noop", ""}) {
    Reply r = user(rpc, {""});
    EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED) << rpc;
    EXPECT_EQ(r.message, "") << rpc;
    EXPECT_TRUE(r.bodies.empty()) << rpc;
  }
}

TEST_F(Router, OtherServicesAreUnimplementedWithoutAuthentication) {
  for (const char* path : {"/other.Service/Noop", "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "/x"}) {
    Reply r = call(path, {""});
    EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(r.message, "") << path;
  }
  // None of these paths reached the authenticator, so only the User service's paths are
  // authenticated.
  EXPECT_EQ(authenticated, 0);
}

TEST_F(Router, CredentialsAreJudgedBeforeThePathAndTheBody) {
  // Without credentials, an unknown method, a real one and a malformed path are all refused the
  // same way, and the undecodable body is never reported.
  for (const char* rpc : {"Nope", "FindDevice", "Noop/"}) {
    Reply r = call("/zorvan.user.v1.User/"s + rpc, {"\x00"s});
    EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << rpc;
    EXPECT_EQ(r.message, "An authorization header is required");
  }
}

TEST_F(Router, RequestSizeLimit) {
  // 4194304 bytes (4 × 1024 × 1024) is the largest message accepted; one byte more is OUT_OF_RANGE
  // with the size in the message.
  EXPECT_EQ(user("Noop", {padded(4194304)}).code, grpc::StatusCode::OK);
  Reply r = user("Noop", {padded(4194305)});
  EXPECT_EQ(r.code, grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(r.message, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(Router, BodyProblems) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"undecodable", {"\x00"s}, grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid tag value: 0"},
      {"second message undecodable", {""s, "\x0e"s}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid wire type value: 6"},
      {"two good messages", {""s, ""s}, grpc::StatusCode::OK, ""},
  };
  // Every message in the stream is decoded, so an undecodable second message fails even after a
  // good first one, while two good ones pass.
  for (const auto& c : cases) {
    Reply r = user("Noop", c.messages);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST_F(Router, DecodeFailureNamesTheField) {
  // The decode error names the message type and field, FindAccountRequest.id, when a string field
  // holds bytes that are not UTF-8.
  Reply r = user("FindAccount", {"\x0a\x01\xff"s});
  EXPECT_EQ(r.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.message, "failed to decode Protobuf message: FindAccountRequest.id: invalid string value: data is not UTF-8 encoded");
}

class Reflection : public Router {
 protected:
  // Sends the requests as one stream on the v1 reflection path without credentials, and parses
  // each reply body as a response, in order.
  std::vector<grpc::reflection::v1::ServerReflectionResponse> ask(
      const std::vector<grpc::reflection::v1::ServerReflectionRequest>& requests) {
    std::vector<std::string> encoded;
    for (const auto& r : requests) encoded.push_back(r.SerializeAsString());
    Reply reply = call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", encoded);
    EXPECT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
    std::vector<grpc::reflection::v1::ServerReflectionResponse> out(reply.bodies.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i].ParseFromString(reply.bodies[i]);
    return out;
  }
};

TEST_F(Reflection, ListsExactlyTwoServicesWithoutCredentials) {
  grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("");
  auto answers = ask({list});
  ASSERT_EQ(answers.size(), 1u);
  const auto& services = answers[0].list_services_response().service();
  // The list holds the User service then the v1 reflection service, and listing needed no
  // authentication.
  ASSERT_EQ(services.size(), 2);
  EXPECT_EQ(services[0].name(), "zorvan.user.v1.User");
  EXPECT_EQ(services[1].name(), "grpc.reflection.v1.ServerReflection");
  EXPECT_EQ(authenticated, 0);
}

TEST_F(Reflection, ServesFilesBySymbolAndName) {
  grpc::reflection::v1::ServerReflectionRequest by_symbol, by_name, own, missing;
  by_symbol.set_file_containing_symbol("zorvan.user.v1.User");
  by_name.set_file_by_filename("zorvan/device/v1/device_config.proto");
  own.set_file_by_filename("reflection_v1.proto");
  missing.set_file_by_filename("nope.proto");
  auto answers = ask({by_symbol, by_name, own, missing});
  ASSERT_EQ(answers.size(), 4u);

  google::protobuf::FileDescriptorProto first;
  // Asking by the service symbol answers more than one file, the service's own file first; that
  // file declares 174 methods.
  ASSERT_GT(answers[0].file_descriptor_response().file_descriptor_proto_size(), 1);
  first.ParseFromString(answers[0].file_descriptor_response().file_descriptor_proto(0));
  EXPECT_EQ(first.name(), "zorvan/user/v1/user_service.proto");
  EXPECT_EQ(first.service(0).method_size(), 174);

  google::protobuf::FileDescriptorProto device;
  device.ParseFromString(answers[1].file_descriptor_response().file_descriptor_proto(0));
  EXPECT_EQ(device.name(), "zorvan/device/v1/device_config.proto");
  // Files asked by name keep their source comments.
  EXPECT_TRUE(device.has_source_code_info());

  google::protobuf::FileDescriptorProto reflection;
  reflection.ParseFromString(answers[2].file_descriptor_response().file_descriptor_proto(0));
  EXPECT_EQ(reflection.package(), "grpc.reflection.v1");

  // An unknown file name is answered inside the stream as an error response, not as a failed call.
  EXPECT_EQ(answers[3].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

}  // namespace

#include "server/auth/authorize.hpp"

namespace {

class RealAuthentication : public zorvan::testing::ServerFixture {
 protected:
  // Uses the server's own authenticate function instead of the counting one.
  void SetUp() override { start_server(&zorvan::user_server::authorize::authenticate); }
};

TEST_F(RealAuthentication, OnlyPublicPathsPassWithoutCredentials) {
  EXPECT_EQ(call("/zorvan.user.v1.User/Noop", {""}).code, grpc::StatusCode::OK);
  // Without credentials, Extra/Noop is unimplemented rather than unauthenticated, while the
  // look-alikes below, "noop" and "Noop/" included, are refused as unauthenticated.
  EXPECT_EQ(call("/zorvan.user.v1.User/Extra/Noop", {""}).code, grpc::StatusCode::UNIMPLEMENTED);
  for (const char* rpc : {"FindDevice", "Nope", "noop", "Noop/"}) {
    auto r = call(std::string("/zorvan.user.v1.User/") + rpc, {""});
    EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << rpc;
    EXPECT_EQ(r.message, "An authorization header is required") << rpc;
  }
}

}  // namespace
