#include <future>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "devstack/stack.hpp"
#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/store_service.pb.h"

namespace {

namespace pb = google::protobuf;
namespace store = zorvan::store::v1;
using zorvan::devstack::Stack;

// What a unary call answered: its status and, when one came, the reply bytes.
struct Answer {
  grpc::Status status;
  bool has_message = false;
  std::string bytes;

  template <class M>
  M as() const {
    M m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    return m;
  }
};

// A plain unary client on one loopback port.
class Client {
 public:
  explicit Client(int port)
      : stub_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())) {}

  Answer call(const std::string& path, const pb::Message& request) {
    grpc::ClientContext context;
    grpc::Slice slice(request.SerializeAsString());
    grpc::ByteBuffer out(&slice, 1);
    grpc::ByteBuffer in;
    std::promise<grpc::Status> done;
    stub_.UnaryCall(&context, path, grpc::StubOptions(), &out, &in, [&](grpc::Status s) { done.set_value(s); });
    Answer answer;
    answer.status = done.get_future().get();
    answer.has_message = in.Valid();
    if (answer.has_message) {
      std::vector<grpc::Slice> slices;
      EXPECT_TRUE(in.Dump(&slices).ok());
      for (const auto& s : slices) answer.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return answer;
  }

 private:
  grpc::GenericStub stub_;
};

const std::string kStore = "/zorvan.store.v1.Store/";

class DevstackTest : public testing::Test {
 protected:
  Stack stack;
  Client store_client{stack.ports().store};

  Answer store_call(const std::string& method, const pb::Message& request) {
    return store_client.call(kStore + method, request);
  }

  store::Account create_account(const std::string& email, const std::string& username) {
    store::CreateAccountRequest request;
    request.mutable_account()->set_email(email);
    request.mutable_account()->set_username(username);
    Answer answer = store_call("CreateAccount", request);
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
    return answer.as<store::CreateAccountResponse>().account();
  }
};

TEST_F(DevstackTest, PortsAndUrls) {
  auto ports = stack.ports();
  for (int port : {ports.store, ports.lambda, ports.reconfig, ports.agent}) EXPECT_GT(port, 0);
  EXPECT_NE(ports.store, ports.lambda);
  EXPECT_EQ(stack.store_url(), "http://127.0.0.1:" + std::to_string(ports.store));
  EXPECT_EQ(stack.agent_url(), "http://127.0.0.1:" + std::to_string(ports.agent));
}

TEST_F(DevstackTest, NoopOnEveryServiceAnswersAnEmptyReply) {
  auto ports = stack.ports();
  struct Case {
    int port;
    std::string path;
  } cases[] = {
      {ports.store, "/zorvan.store.v1.Store/Noop"},
      {ports.lambda, "/zorvan.lambda.v1.Lambda/Noop"},
      {ports.reconfig, "/zorvan.reconfig.v1.Reconfig/Noop"},
      {ports.agent, "/zorvan.agent.v2.Agent/Noop"},
  };
  for (const auto& c : cases) {
    Answer answer = Client(c.port).call(c.path, store::NoopRequest());
    EXPECT_TRUE(answer.status.ok()) << c.path << ": " << answer.status.error_message();
    EXPECT_TRUE(answer.has_message) << c.path;
    EXPECT_EQ(answer.bytes, "") << c.path;
  }
}

TEST_F(DevstackTest, UnservedMethodsAreUnimplemented) {
  auto ports = stack.ports();
  struct Case {
    int port;
    std::string path;
  } cases[] = {
      {ports.store, "/zorvan.store.v1.Store/NoSuchMethod"},
      {ports.store, "/zorvan.lambda.v1.Lambda/Noop"},  // another service's path
      {ports.store, "/zorvan.store.v1.Store/LocateDevice"},
      {ports.store, "/zorvan.store.v1.Store/StreamDeviceMetrics"},
      {ports.agent, "/zorvan.agent.v2.Agent/TunnelRpc"},  // not scripted
  };
  for (const auto& c : cases) {
    Answer answer = Client(c.port).call(c.path, store::NoopRequest());
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
    EXPECT_FALSE(answer.has_message) << c.path;
  }
}

TEST_F(DevstackTest, AccountCreateFindUpdateList) {
  store::Account created = create_account("ann@example.com", "ann");
  EXPECT_EQ(created.id().size(), 20u);
  EXPECT_EQ(created.id().find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_GT(created.created_at().seconds(), 0);
  EXPECT_EQ(created.email(), "ann@example.com");

  // A given id is kept; taking it again is refused.
  store::CreateAccountRequest given;
  given.mutable_account()->set_id("fixed-id");
  given.mutable_account()->set_username("bob");
  Answer answer = store_call("CreateAccount", given);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<store::CreateAccountResponse>().account().id(), "fixed-id");
  answer = store_call("CreateAccount", given);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::ALREADY_EXISTS);

  store::FindAccountRequest find;
  find.set_id(created.id());
  answer = store_call("FindAccount", find);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<store::FindAccountResponse>().account().SerializeAsString(), created.SerializeAsString());

  find.set_id("missing");
  answer = store_call("FindAccount", find);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(answer.status.error_message(), "Account not found");

  store::UpdateAccountRequest update;
  *update.mutable_account() = created;
  update.mutable_account()->set_first("Ann");
  answer = store_call("UpdateAccount", update);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.as<store::UpdateAccountResponse>().account().has_updated_at());
  auto stored = stack.store().get<store::Account>(created.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first(), "Ann");
  EXPECT_TRUE(stored->has_updated_at());

  update.mutable_account()->set_id("missing");
  EXPECT_EQ(store_call("UpdateAccount", update).status.error_code(), grpc::StatusCode::NOT_FOUND);

  // Listing without a filter answers every account, in creation order.
  answer = store_call("FindAccounts", store::FindAccountsRequest());
  ASSERT_TRUE(answer.status.ok());
  auto listed = answer.as<store::FindAccountsResponse>().accounts();
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].id(), created.id());
  EXPECT_EQ(listed[1].id(), "fixed-id");
}

TEST_F(DevstackTest, DeleteRemovesTheRecord) {
  store::Team team;
  team.set_name("ops");
  const std::string id = stack.store().put(team);

  store::DeleteTeamRequest remove;
  remove.set_id(id);
  EXPECT_TRUE(store_call("DeleteTeam", remove).status.ok());
  EXPECT_FALSE(stack.store().get<store::Team>(id));
  Answer again = store_call("DeleteTeam", remove);
  EXPECT_EQ(again.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.status.error_message(), "Team not found");
}

TEST_F(DevstackTest, FindAccountsFiltersByEmailAndUsername) {
  create_account("ann@example.com", "ann");
  create_account("bob@example.com", "bob");
  struct Case {
    std::optional<std::string> email, username;
    std::vector<std::string> expected;
  } cases[] = {
      {"bob@example.com", std::nullopt, {"bob"}},
      {std::nullopt, "ann", {"ann"}},
      {"ann@example.com", "bob", {}},
      {"nobody@example.com", std::nullopt, {}},
      {std::nullopt, std::nullopt, {"ann", "bob"}},  // an empty filter
  };
  for (const auto& c : cases) {
    store::FindAccountsRequest request;
    auto* filter = request.mutable_filter();
    if (c.email) filter->set_email(*c.email);
    if (c.username) filter->set_username(*c.username);
    Answer answer = store_call("FindAccounts", request);
    ASSERT_TRUE(answer.status.ok());
    auto reply = answer.as<store::FindAccountsResponse>();
    std::vector<std::string> names;
    for (const auto& a : reply.accounts()) names.push_back(a.username());
    EXPECT_EQ(names, c.expected) << request.ShortDebugString();
  }
}

TEST(DefaultFilterMatch, FieldByField) {
  store::Chassis chassis;
  chassis.set_id("c1");
  chassis.set_name("rack");
  chassis.set_facility_id("f1");
  chassis.add_tag_ids("t1");
  chassis.add_tag_ids("t2");
  chassis.set_type(3);

  struct Case {
    const char* name;
    std::function<void(store::ChassisFilter&)> fill;
    bool match;
  } cases[] = {
      {"empty filter", [](auto&) {}, true},
      {"same name", [](auto& f) { f.set_name("rack"); }, true},
      {"other name", [](auto& f) { f.set_name("shelf"); }, false},
      {"present empty value", [](auto& f) { f.set_asset_tag(""); }, true},
      {"enum number", [](auto& f) { f.set_type(4); }, false},
      {"ids hold the id", [](auto& f) { f.add_ids("x"), f.add_ids("c1"); }, true},
      {"ids without the id", [](auto& f) { f.add_ids("x"); }, false},
      {"a common tag", [](auto& f) { f.add_tag_ids("t2"), f.add_tag_ids("t9"); }, true},
      {"no common tag", [](auto& f) { f.add_tag_ids("t9"); }, false},
      {"owner left unset in the record", [](auto& f) { f.set_owner_team_id("team"); }, false},
      {"field without counterpart", [](auto& f) { f.mutable_owner_account_id_or_one_of_owner_team_ids(); }, true},
  };
  for (const auto& c : cases) {
    store::ChassisFilter filter;
    c.fill(filter);
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, chassis), c.match) << c.name;
  }
  store::ChassisFilter filter;
  filter.set_name("shelf");
  EXPECT_TRUE(zorvan::devstack::default_filter_match(filter, chassis, {"name"}));
}

TEST_F(DevstackTest, RegisteredFilterRuleReplacesTheDefault) {
  for (const char* name : {"a", "b", "c"}) {
    store::Team team;
    team.set_name(name);
    stack.store().put(team);
  }
  // Teams whose name sorts after the filter's.
  stack.store().set_filter_rule("FindTeams", [](const pb::Message& filter, const pb::Message& record,
                                                const zorvan::devstack::Store&) {
    return static_cast<const store::Team&>(record).name() > static_cast<const store::TeamFilter&>(filter).name();
  });
  store::FindTeamsRequest request;
  request.mutable_filter()->set_name("a");
  Answer answer = store_call("FindTeams", request);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<store::FindTeamsResponse>().teams_size(), 2);
}

TEST_F(DevstackTest, FindApiKeysByPrivateKey) {
  for (const char* key : {"k1", "k2"}) {
    store::ApiKey api_key;
    api_key.set_private_key(key);
    api_key.set_created_by_account_id("acc");
    stack.store().put(api_key);
  }
  store::FindApiKeysRequest request;
  request.mutable_filter()->set_private_key("k2");
  auto keys = store_call("FindApiKeys", request).as<store::FindApiKeysResponse>().api_keys();
  ASSERT_EQ(keys.size(), 1);
  EXPECT_EQ(keys[0].private_key(), "k2");
  request.mutable_filter()->set_created_by_account_id("other");
  EXPECT_EQ(store_call("FindApiKeys", request).as<store::FindApiKeysResponse>().api_keys_size(), 0);
}

TEST_F(DevstackTest, AccessTokensAndActivity) {
  stack.store().add_access_token("good");
  store::FindAccessTokenRequest request;
  request.set_token("good");
  EXPECT_TRUE(store_call("FindAccessToken", request).status.ok());
  request.set_token("bad");
  EXPECT_EQ(store_call("FindAccessToken", request).status.error_code(), grpc::StatusCode::NOT_FOUND);

  store::TrackActiveAccountRequest track;
  track.set_account_id("acc");
  Answer answer = store_call("TrackActiveAccount", track);
  EXPECT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.has_message);
  auto calls = stack.calls(kStore + "TrackActiveAccount");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(static_cast<const store::TrackActiveAccountRequest&>(*calls[0].request).account_id(), "acc");
}

TEST_F(DevstackTest, FaultsAreTakenOnePerCall) {
  const std::string path = kStore + "FindAccount";
  store::Account account = create_account("ann@example.com", "ann");
  stack.fail_next(path, {grpc::StatusCode::UNAVAILABLE, "down"}, 2);
  stack.answer_without_message(path);

  store::FindAccountRequest find;
  find.set_id(account.id());
  for (int i = 0; i < 2; ++i) {
    Answer answer = store_call("FindAccount", find);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answer.status.error_message(), "down");
  }
  Answer silent = store_call("FindAccount", find);
  EXPECT_TRUE(silent.status.ok());
  EXPECT_FALSE(silent.has_message);
  Answer normal = store_call("FindAccount", find);
  EXPECT_TRUE(normal.status.ok());
  EXPECT_EQ(normal.as<store::FindAccountResponse>().account().id(), account.id());
  // Failed and silent calls are recorded too.
  EXPECT_EQ(stack.calls(path).size(), 4u);
}

TEST_F(DevstackTest, RecorderKeepsEveryCallInOrder) {
  Client lambda(stack.ports().lambda);
  Client reconfig(stack.ports().reconfig);

  zorvan::reconfig::v1::ReconfigureDeviceRequest reconfigure;
  reconfigure.set_device_id("dev1");
  Answer answer = reconfig.call("/zorvan.reconfig.v1.Reconfig/ReconfigureDevice", reconfigure);
  EXPECT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.bytes, "");

  zorvan::lambda::v1::ValidateLambdaRequest validate;
  validate.set_script("print(1)");
  answer = lambda.call("/zorvan.lambda.v1.Lambda/ValidateLambda", validate);
  EXPECT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<zorvan::lambda::v1::ValidateLambdaResponse>().errors_size(), 0);
  EXPECT_TRUE(lambda.call("/zorvan.lambda.v1.Lambda/RunLambda", zorvan::lambda::v1::RunLambdaRequest()).status.ok());

  auto calls = stack.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice");
  EXPECT_EQ(calls[0].request->GetDescriptor()->full_name(), "zorvan.reconfig.v1.ReconfigureDeviceRequest");
  EXPECT_EQ(static_cast<const zorvan::reconfig::v1::ReconfigureDeviceRequest&>(*calls[0].request).device_id(), "dev1");
  EXPECT_EQ(calls[1].path, "/zorvan.lambda.v1.Lambda/ValidateLambda");
  EXPECT_EQ(calls[2].path, "/zorvan.lambda.v1.Lambda/RunLambda");
  EXPECT_EQ(stack.calls("/zorvan.lambda.v1.Lambda/RunLambda").size(), 1u);

  stack.clear_calls();
  EXPECT_TRUE(stack.calls().empty());
}

TEST_F(DevstackTest, ScriptedTunnelRpc) {
  stack.script_agent([](const zorvan::agent::v2::TunnelRpcRequest& request, zorvan::agent::v2::TunnelRpcResponse& reply) {
    if (request.device_id() != "dev1") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no agent");
    reply.mutable_response()->set_id(7);
    return grpc::Status::OK;
  });
  Client agent(stack.ports().agent);
  zorvan::agent::v2::TunnelRpcRequest request;
  request.set_device_id("dev1");
  Answer answer = agent.call("/zorvan.agent.v2.Agent/TunnelRpc", request);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<zorvan::agent::v2::TunnelRpcResponse>().response().id(), 7u);
  request.set_device_id("dev2");
  EXPECT_EQ(agent.call("/zorvan.agent.v2.Agent/TunnelRpc", request).status.error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
