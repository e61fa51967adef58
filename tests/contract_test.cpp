// The contract every RPC of the User service keeps, driven by the RPC table:
// the table is the service as its schema declares it, and every call passes
// the real authentication stage and the strict decoder before any handler
// runs. A row added to the table is covered here without a new test.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "server/auth/authorize.hpp"
#include "server/transport/rpc_table.hpp"
#include "support/server_fixture.hpp"
#include "support/user_client.hpp"

namespace {

namespace pb = google::protobuf;
using namespace std::string_literals;
using zorvan::testing::Reply;
using zorvan::user_server::Kind;
using zorvan::user_server::Rpc;
using zorvan::user_server::rpc_table;
using Metadata = std::multimap<std::string, std::string>;

const std::string kPrefix = "/zorvan.user.v1.User/";
const std::string kDecodeFailure = "failed to decode Protobuf message: ";

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Unary: return "unary";
    case Kind::ServerStreaming: return "server streaming";
    case Kind::ClientStreaming: return "client streaming";
  }
  return "?";
}

std::string path_of(const Rpc& rpc) { return kPrefix + std::string(rpc.name); }

// ---- the table against the schema

TEST(RpcTable, IsTheUserServiceInDeclaredOrder) {
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName("zorvan.user.v1.User");
  ASSERT_NE(service, nullptr);
  const std::vector<Rpc>& table = rpc_table();
  ASSERT_EQ(service->method_count(), 174);
  ASSERT_EQ(table.size(), 174u);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor& method = *service->method(i);
    const Rpc& rpc = table[static_cast<std::size_t>(i)];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + method.name());
    EXPECT_EQ(rpc.name, method.name());

    ASSERT_FALSE(method.client_streaming() && method.server_streaming());
    const Kind kind = method.client_streaming()   ? Kind::ClientStreaming
                      : method.server_streaming() ? Kind::ServerStreaming
                                                  : Kind::Unary;
    EXPECT_EQ(kind_name(rpc.kind), kind_name(kind));

    ASSERT_NE(rpc.request, nullptr);
    EXPECT_EQ(rpc.request->GetDescriptor()->full_name(), method.input_type()->full_name());
    ASSERT_NE(rpc.response, nullptr);
    EXPECT_EQ(rpc.response->GetDescriptor()->full_name(), method.output_type()->full_name());

    // A handler sits only in the slot of its row's kind.
    EXPECT_TRUE(!rpc.unary || rpc.kind == Kind::Unary);
    EXPECT_TRUE(!rpc.stream || rpc.kind == Kind::ServerStreaming);
    EXPECT_TRUE(!rpc.client_stream || rpc.kind == Kind::ClientStreaming);
  }
}

TEST(RpcTable, PublicRowsAreTheOnesCallableWithoutCredentials) {
  const std::set<std::string> expected = {
      "AfterConfirmEmail", "CreateAccount", "FindChassisType", "FindChassisTypes", "FindDeviceType",
      "FindDeviceTypes",   "FindFileInfo",  "FindHatType",     "FindHatTypes",     "FindPlan",
      "FindPlans",         "FindRole",      "FindRoles",       "FindService",      "FindServices",
      "Noop",              "StreamDownloadedFile", "ValidateAccount"};
  std::set<std::string> marked;
  for (const Rpc& rpc : rpc_table())
    if (rpc.is_public) marked.emplace(rpc.name);
  EXPECT_EQ(marked, expected);
}

// The authentication stage runs before the exact path match, so a path is
// public when its last segment is a public row's name, whatever comes before.
TEST(RpcTable, IsPublicJudgesTheLastPathSegment) {
  for (const Rpc& rpc : rpc_table()) EXPECT_EQ(zorvan::user_server::authorize::is_public(path_of(rpc)), rpc.is_public) << rpc.name;

  const struct {
    std::string path;
    bool is_public;
  } cases[] = {
      {"/zorvan.user.v1.User/Extra/Noop", true},
      {"/other.Service/FindPlans", true},
      {"/Noop", true},
      {"Noop", false},
      {"", false},
      {"/zorvan.user.v1.User/XNoop", false},
      {"/zorvan.user.v1.User/Noop/", false},
      {"/zorvan.user.v1.User/noop", false},
      {"/zorvan.user.v1.User/FindPlansX", false},
      {"/zorvan.user.v1.User/FindChassisTypes", true},
      {"/zorvan.user.v1.User/FindChassisTypesX", false},
      {"/zorvan.user.v1.User/StreamUploadedFile", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvan::user_server::authorize::is_public(c.path), c.is_public) << c.path;
}

// ---- every RPC through one in-process server

// Field numbers no request message declares: the largest one allowed.
constexpr int kUnusedField = 536870911;

std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  return out + static_cast<char>(value);
}

// A length-delimited field of `number` that claims five bytes and holds two.
std::string truncated_field(int number) {
  return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(5) + "ab";
}

// Whether a field's value may be written length-delimited.
bool takes_delimited(const pb::FieldDescriptor& f) {
  return f.is_repeated() || f.type() == pb::FieldDescriptor::TYPE_STRING ||
         f.type() == pb::FieldDescriptor::TYPE_BYTES || f.type() == pb::FieldDescriptor::TYPE_MESSAGE;
}

struct Undecodable {
  std::string name;
  std::string body;
  std::string text;  // the decoder's failure text
};

// Bodies that do not decode as `type`, each with the decoder's text: a
// truncated unknown field, and a truncated first field that takes a
// length-delimited value (named by its message and field, or its oneof).
std::vector<Undecodable> undecodable(const pb::Descriptor& type) {
  EXPECT_EQ(type.FindFieldByNumber(kUnusedField), nullptr) << type.full_name();
  std::vector<Undecodable> out = {{"truncated unknown field", truncated_field(kUnusedField), kDecodeFailure + "buffer underflow"}};
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    if (!takes_delimited(field)) continue;
    const pb::OneofDescriptor* oneof = field.real_containing_oneof();
    out.push_back({"truncated " + field.name(), truncated_field(field.number()),
                   kDecodeFailure + type.name() + "." + (oneof ? oneof->name() : field.name()) + ": buffer underflow"});
    break;
  }
  return out;
}

// One server, with the real authentication stage, for every row of the table.
class Contract : public ::testing::Test {
 protected:
  struct World {
    zorvan::devstack::Stack stack;
    std::unique_ptr<zorvan::user_server::Server> server;
    std::shared_ptr<grpc::Channel> channel;
  };

  static void SetUpTestSuite() {
    world = new World;
    auto started = zorvan::user_server::Server::start("127.0.0.1:0", zorvan::testing::backends_of(world->stack),
                                                      &zorvan::user_server::authorize::authenticate, 2);
    ASSERT_TRUE(started.has_value()) << started.error();
    world->server = std::move(*started);
    world->channel = zorvan::testing::channel_to(world->server->port());
    zorvan::testing::sign_in(world->stack, "alice");
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(world != nullptr && world->server != nullptr); }

  // Calls `path` with `messages` and collects the backend calls it made.
  static Reply call(const std::string& path, const std::vector<std::string>& messages, const Metadata& metadata,
                    std::vector<std::string>& backend_calls) {
    world->stack.clear_calls();
    Reply reply = zorvan::testing::raw_call(world->channel, path, messages, metadata);
    backend_calls.clear();
    for (const auto& c : world->stack.calls()) backend_calls.push_back(c.path);
    return reply;
  }

  static World* world;
};

Contract::World* Contract::world = nullptr;

TEST_F(Contract, AnonymousCallsOfNonPublicRpcsAreRefusedBeforeAnyBackendCall) {
  for (const Rpc& rpc : rpc_table()) {
    if (rpc.is_public) continue;
    SCOPED_TRACE(std::string(rpc.name) + " (" + kind_name(rpc.kind) + ")");
    const std::vector<std::vector<std::string>> bodies = {{""s}, {truncated_field(kUnusedField)}, {}};
    for (const auto& messages : bodies) {
      std::vector<std::string> backend_calls;
      Reply r = call(path_of(rpc), messages, {}, backend_calls);
      EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << messages.size() << " message(s)";
      EXPECT_EQ(r.message, "An authorization header is required");
      EXPECT_TRUE(r.bodies.empty());
      EXPECT_EQ(backend_calls, std::vector<std::string>{});
    }
  }
}

// Public rows are called without credentials, the others with alice's API
// key; a client stream is sent the same messages on its stream. Whichever
// message does not decode, the call ends with the decoder's text and no
// handler runs: the backends see at most the authentication stage's calls.
TEST_F(Contract, UndecodableRequestsAnswerTheDecoderTextBeforeAnyHandler) {
  // What authenticating alice asks of the backends, seen on a path no row has.
  std::vector<std::string> authentication_calls;
  Reply probe = call(kPrefix + "NoSuchRpc", {""s}, zorvan::testing::bearer("alice"), authentication_calls);
  ASSERT_EQ(probe.code, grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_FALSE(authentication_calls.empty());

  for (const Rpc& rpc : rpc_table()) {
    SCOPED_TRACE(std::string(rpc.name) + " (" + kind_name(rpc.kind) + (rpc.is_public ? ", public)" : ")"));
    const Metadata credentials = rpc.is_public ? Metadata{} : zorvan::testing::bearer("alice");
    const std::vector<std::string> expected_calls = rpc.is_public ? std::vector<std::string>{} : authentication_calls;
    for (const Undecodable& u : undecodable(*rpc.request->GetDescriptor())) {
      const struct {
        std::string where;
        std::vector<std::string> messages;
      } placements[] = {
          {"first message", {u.body}},
          {"after a well-formed message", {""s, u.body}},
      };
      for (const auto& p : placements) {
        SCOPED_TRACE(u.name + ", " + p.where);
        std::vector<std::string> backend_calls;
        Reply r = call(path_of(rpc), p.messages, credentials, backend_calls);
        // The upload refuses a first message without a file's metadata
        // before it reads on (and before it calls the store).
        const bool refused_first = rpc.name == "StreamUploadedFile" && p.messages.size() > 1;
        EXPECT_EQ(r.code, refused_first ? grpc::StatusCode::INVALID_ARGUMENT : grpc::StatusCode::INTERNAL);
        EXPECT_EQ(r.message, refused_first ? "A file info was expected" : u.text);
        EXPECT_TRUE(r.bodies.empty());
        EXPECT_EQ(backend_calls, expected_calls);
      }
    }
  }
}

}  // namespace
