/*
 * Drives an in-process Stack of gRPC services (store, lambda, reconfig, agent) over loopback.
 * Requests go as raw serialized protobuf through a generic stub, and the tests check statuses,
 * reply bytes, the stack's recorded calls and its in-memory store. Answer holds what one unary
 * call returned, Client makes one blocking unary call per invocation, and StreamClient steps a
 * streaming call through zorvan::testing::StreamCall. DevstackTest builds a Stack and a store
 * client bound to its store port for each test. Tests first script replies, faults, freezes or
 * filter rules on the stack, then call it and read back the calls, cancellations and records it
 * kept.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "support/calls.hpp"
#include "support/process_stats.hpp"
#include "devstack/stack.hpp"
#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/store/v1/team.pb.h"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/device_relations.pb.h"
#include "zorvan/store/v1/facility.pb.h"

namespace {

namespace pb = google::protobuf;
namespace store = zorvan::store::v1;
using zorvan::devstack::Stack;

// What a unary call answered: its status and, when one came, the reply bytes.
struct Answer {
  // On failure this carries the error code and message that the tests compare against exact texts
  // such as "Account not found".
  grpc::Status status;
  // Taken from ByteBuffer::Valid after the call. It tells "no reply at all" (errors,
  // answer_without_message) apart from an empty reply, which has this set and bytes equal to "".
  bool has_message = false;
  std::string bytes;

  // Parses the collected bytes as M. A parse failure is a non-fatal test failure, and the possibly
  // partial message is still returned. Empty bytes parse into a default M, so a failed call yields
  // default fields rather than a crash.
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

  // Serializes the request into a single slice and starts an asynchronous UnaryCall. It then
  // blocks until the completion callback fulfils the promise. The context, both buffers and the
  // promise live in this frame, and the callback captures them by reference, so the wait on the
  // future must come before any of them goes out of scope.
  Answer call(const std::string& path, const pb::Message& request) {
    grpc::ClientContext context;
    grpc::Slice slice(request.SerializeAsString());
    grpc::ByteBuffer out(&slice, 1);
    grpc::ByteBuffer in;
    std::promise<grpc::Status> done;
    // StubOptions() is default, and the lambda is the only path that sets the promise. Each call
    // sets it exactly once.
    stub_.UnaryCall(&context, path, grpc::StubOptions(), &out, &in, [&](grpc::Status s) { done.set_value(s); });
    Answer answer;
    // get() blocks until the callback has run, so `in` is fully written before it is inspected
    // below.
    answer.status = done.get_future().get();
    // An errored call leaves `in` invalid. An OK call whose server sent an empty message still has
    // a valid buffer holding zero bytes.
    answer.has_message = in.Valid();
    if (answer.has_message) {
      std::vector<grpc::Slice> slices;
      // Dump may split the payload into several slices. They are appended in order, so a
      // multi-slice reply comes back as one contiguous byte string.
      EXPECT_TRUE(in.Dump(&slices).ok());
      for (const auto& s : slices) answer.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return answer;
  }

 private:
  // Holds the channel for this client's lifetime. Calls made through it share that one connection.
  grpc::GenericStub stub_;
};

// A streaming call on one loopback port, driven step by step by the client.
class StreamClient : public zorvan::testing::StreamCall {
 public:
  // Only binds a fresh loopback channel and a full method path. Writing, reading, half-closing,
  // cancelling and finishing are all inherited from StreamCall and called step by step by the
  // tests.
  StreamClient(int port, const std::string& path)
      : StreamCall(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()),
                   path) {}
};

using zorvan::testing::holds_within;

// Ends in a slash so a bare method name can be appended, e.g. kStore + "FindAccount" gives
// "/zorvan.store.v1.Store/FindAccount".
const std::string kStore = "/zorvan.store.v1.Store/";
// Store streaming paths: DeviceMetrics and Download are accepted as server streams and Upload as a
// client stream, as StreamScriptsMustFitTheirRpc checks by rejecting the opposite uses.
const std::string kDeviceMetrics = kStore + "StreamDeviceMetrics";
const std::string kDownload = kStore + "StreamDownloadedFile";
const std::string kUpload = kStore + "StreamUploadedFile";

// gtest constructs a new fixture for every TEST_F, so the stack, its store, scripts and call
// records start empty in each test.
class DevstackTest : public testing::Test {
 protected:
  // Declared before store_client on purpose. Members initialize in declaration order, and
  // store_client reads stack.ports() while being built, so swapping the two would read an
  // unconstructed Stack.
  Stack stack;
  Client store_client{stack.ports().store};

  // Prefixes the store service path, so tests pass only the method name, e.g. "DeleteTeam".
  Answer store_call(const std::string& method, const pb::Message& request) {
    return store_client.call(kStore + method, request);
  }

  // Creates through the RPC rather than store().put, so the server-side id and created_at
  // assignment is exercised. A failed call logs a non-fatal failure and returns a default Account
  // parsed from empty bytes.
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

// Every service must answer Noop with an empty message: OK status, has_message set, and zero reply
// bytes. The store NoopRequest is sent to all four because an empty message is empty on the wire
// whatever its type.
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
    // A temporary Client is built per case because the cases target different ports.
    Answer answer = Client(c.port).call(c.path, store::NoopRequest());
    EXPECT_TRUE(answer.status.ok()) << c.path << ": " << answer.status.error_message();
    EXPECT_TRUE(answer.has_message) << c.path;
    EXPECT_EQ(answer.bytes, "") << c.path;
  }
}

// Covers four ways to miss a handler: an unknown method, another service's path sent to the store
// port, a streaming RPC sent as unary with no stream script, and TunnelRpc before script_agent is
// called.
TEST_F(DevstackTest, UnservedMethodsAreUnimplemented) {
  auto ports = stack.ports();
  struct Case {
    int port;
    std::string path;
  } cases[] = {
      {ports.store, "/zorvan.store.v1.Store/NoSuchMethod"},
      {ports.store, "/zorvan.lambda.v1.Lambda/Noop"},  // another service's path
      {ports.store, "/zorvan.store.v1.Store/StreamDeviceMetrics"},
      {ports.agent, "/zorvan.agent.v2.Agent/TunnelRpc"},  // not scripted
  };
  for (const auto& c : cases) {
    Answer answer = Client(c.port).call(c.path, store::NoopRequest());
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
    // An UNIMPLEMENTED answer comes with no payload, so has_message stays false.
    EXPECT_FALSE(answer.has_message) << c.path;
  }
}

TEST_F(DevstackTest, AccountCreateFindUpdateList) {
  store::Account created = create_account("ann@example.com", "ann");
  // Generated ids are expected to be 20 characters drawn from the digits and the letters a through
  // v.
  EXPECT_EQ(created.id().size(), 20u);
  EXPECT_EQ(created.id().find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_GT(created.created_at().seconds(), 0);
  EXPECT_EQ(created.email(), "ann@example.com");

  // A given id is kept; taking it again is refused.
  store::CreateAccountRequest given;
  // An explicit id on creation is kept as given rather than replaced by a generated one.
  given.mutable_account()->set_id("fixed-id");
  given.mutable_account()->set_username("bob");
  Answer answer = store_call("CreateAccount", given);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<store::CreateAccountResponse>().account().id(), "fixed-id");
  // Sending the identical request again must collide on "fixed-id" and answer ALREADY_EXISTS, so
  // creation never silently overwrites.
  answer = store_call("CreateAccount", given);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::ALREADY_EXISTS);

  store::FindAccountRequest find;
  find.set_id(created.id());
  answer = store_call("FindAccount", find);
  ASSERT_TRUE(answer.status.ok());
  // Comparing serializations checks the whole record, timestamps included, against what
  // CreateAccount returned, not only the id.
  EXPECT_EQ(answer.as<store::FindAccountResponse>().account().SerializeAsString(), created.SerializeAsString());

  find.set_id("missing");
  answer = store_call("FindAccount", find);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::NOT_FOUND);
  // The exact error text is asserted, so changing the wording in the store breaks this test.
  EXPECT_EQ(answer.status.error_message(), "Account not found");

  store::UpdateAccountRequest update;
  *update.mutable_account() = created;
  update.mutable_account()->set_first("Ann");
  answer = store_call("UpdateAccount", update);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.as<store::UpdateAccountResponse>().account().has_updated_at());
  // Reads the record straight from the store, bypassing RPC, to prove the update persisted with an
  // updated_at stamp and was not only echoed back.
  auto stored = stack.store().get<store::Account>(created.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first(), "Ann");
  EXPECT_TRUE(stored->has_updated_at());

  // An update for an unknown id answers NOT_FOUND, so updating never creates a record.
  update.mutable_account()->set_id("missing");
  EXPECT_EQ(store_call("UpdateAccount", update).status.error_code(), grpc::StatusCode::NOT_FOUND);

  // Listing without a filter answers every account, in creation order.
  answer = store_call("FindAccounts", store::FindAccountsRequest());
  ASSERT_TRUE(answer.status.ok());
  auto listed = answer.as<store::FindAccountsResponse>().accounts();
  // Exactly two accounts exist here, the generated one and "fixed-id". The rejected duplicate
  // added nothing.
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].id(), created.id());
  EXPECT_EQ(listed[1].id(), "fixed-id");
}

TEST_F(DevstackTest, DeleteRemovesTheRecord) {
  store::Team team;
  team.set_name("ops");
  // put returns the id the team was stored under. The team had none set, so the store supplies
  // one.
  const std::string id = stack.store().put(team);

  store::DeleteTeamRequest remove;
  remove.set_id(id);
  EXPECT_TRUE(store_call("DeleteTeam", remove).status.ok());
  EXPECT_FALSE(stack.store().get<store::Team>(id));
  // A second delete of the same id must answer NOT_FOUND with "Team not found", so deletion is not
  // idempotent at the status level.
  Answer again = store_call("DeleteTeam", remove);
  EXPECT_EQ(again.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.status.error_message(), "Team not found");
}

// Filter fields combine with AND: email ann plus username bob matches nobody. The last case sends
// a filter message that is present but has no fields set, and it lists every account in creation
// order.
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
    // Only the optionals that hold a value are set, so an absent field stays unset rather than
    // becoming an empty string.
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

// Tests default_filter_match field by field against one chassis. A present scalar must equal the
// record's field, a repeated ids field matches when it contains the record's id, and repeated
// tag_ids match on any shared element. A filter field with no same-named record field is ignored.
TEST(DefaultFilterMatch, FieldByField) {
  store::Chassis chassis;
  chassis.set_id("c1");
  chassis.set_name("rack");
  chassis.set_facility_id("f1");
  chassis.add_tag_ids("t1");
  chassis.add_tag_ids("t2");
  // type is set as a number, and the "enum number" case compares 4 against this 3.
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
    // The case name is streamed into the failure message so a mismatch identifies which row
    // failed.
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, chassis), c.match) << c.name;
  }
  // The third argument names fields to leave out of the comparison. Here the mismatching name is
  // skipped, so "shelf" still matches the "rack" chassis.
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
    // The casts assume FindTeams hands the rule a TeamFilter and a Team. With filter name "a" the
    // rule keeps "b" and "c", giving 2, where the default equality match would have kept only "a".
    return static_cast<const store::Team&>(record).name() > static_cast<const store::TeamFilter&>(filter).name();
  });
  store::FindTeamsRequest request;
  request.mutable_filter()->set_name("a");
  Answer answer = store_call("FindTeams", request);
  ASSERT_TRUE(answer.status.ok());
  EXPECT_EQ(answer.as<store::FindTeamsResponse>().teams_size(), 2);
}

// LocateDevice: the device, its chassis, the facility of the nearest chassis
// up the chain that names one (a chain that loops ends), and its team.
TEST_F(DevstackTest, LocateDeviceAnswersTheDevicesPlace) {
  store::Facility facility;
  facility.set_name("site");
  const std::string facility_id = stack.store().put(facility);
  // shelf names no facility, only a parent. The expected facility is the one named by top, one
  // step up the parent chain.
  store::Chassis top, shelf;
  top.set_name("top");
  top.set_facility_id(facility_id);
  const std::string top_id = stack.store().put(top);
  shelf.set_name("shelf");
  shelf.set_parent_chassis_id(top_id);
  const std::string shelf_id = stack.store().put(shelf);
  store::Team team;
  team.set_name("t");
  const std::string team_id = stack.store().put(team);
  store::Device device;
  device.set_name("pi");
  device.set_chassis_id(shelf_id);
  device.set_owner_team_id(team_id);
  const std::string device_id = stack.store().put(device);

  store::LocateDeviceRequest request;
  request.set_device_id(device_id);
  Answer answer = store_call("LocateDevice", request);
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  auto located = answer.as<store::LocateDeviceResponse>();
  EXPECT_EQ(located.device().id(), device_id);
  EXPECT_EQ(located.chassis().id(), shelf_id);
  // The facility id comes from top, not from the shelf the device sits in.
  EXPECT_EQ(located.facility().id(), facility_id);
  EXPECT_EQ(located.team().id(), team_id);

  // A loop without a facility, an account's device.
  store::Chassis a, b;
  // Two chassis point at each other and neither names a facility. The parent walk has to stop and
  // answer without a facility instead of looping.
  a.set_id("loop-a");
  a.set_parent_chassis_id("loop-b");
  b.set_id("loop-b");
  b.set_parent_chassis_id("loop-a");
  stack.store().put(a);
  stack.store().put(b);
  // Putting the device again with its existing id replaces the stored one. Switching the owner
  // from the team to an account is what makes has_team false below.
  device.set_id(device_id);
  device.set_chassis_id("loop-a");
  device.set_owner_account_id("acc");
  stack.store().put(device);
  Answer looped = store_call("LocateDevice", request);
  ASSERT_TRUE(looped.status.ok());
  auto in_loop = looped.as<store::LocateDeviceResponse>();
  // The chassis reported is the device's own chassis, loop-a, even though the walk passed through
  // loop-b.
  EXPECT_EQ(in_loop.chassis().id(), "loop-a");
  EXPECT_FALSE(in_loop.has_facility());
  EXPECT_FALSE(in_loop.has_team());

  // The request still names a device, but one that does not exist, so the answer is NOT_FOUND.
  request.set_device_id("nope");
  EXPECT_EQ(store_call("LocateDevice", request).status.error_code(), grpc::StatusCode::NOT_FOUND);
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
  // The filter on private_key picks out k2. Adding a creator that neither key has ANDs with it and
  // leaves zero keys.
  auto keys = store_call("FindApiKeys", request).as<store::FindApiKeysResponse>().api_keys();
  ASSERT_EQ(keys.size(), 1);
  EXPECT_EQ(keys[0].private_key(), "k2");
  request.mutable_filter()->set_created_by_account_id("other");
  EXPECT_EQ(store_call("FindApiKeys", request).as<store::FindApiKeysResponse>().api_keys_size(), 0);
}

TEST_F(DevstackTest, AccessTokensAndActivity) {
  // Registers the token directly in the store. FindAccessToken then answers OK only for a
  // registered text and NOT_FOUND for anything else.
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
  // The recorded request is kept as a parsed message of the method's request type, which the
  // static_cast below relies on.
  auto calls = stack.calls(kStore + "TrackActiveAccount");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(static_cast<const store::TrackActiveAccountRequest&>(*calls[0].request).account_id(), "acc");
}

TEST_F(DevstackTest, FaultsAreTakenOnePerCall) {
  const std::string path = kStore + "FindAccount";
  store::Account account = create_account("ann@example.com", "ann");
  // Queues two UNAVAILABLE failures and then one silent answer on the same path. The calls below
  // consume them in that order: two failures, then an OK with no payload, then normal service.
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

// The recorder keeps one sequence across services, in arrival order, so index 0 is the reconfigure
// call even though lambda calls follow on another port.
TEST_F(DevstackTest, RecorderKeepsEveryCallInOrder) {
  Client lambda(stack.ports().lambda);
  Client reconfig(stack.ports().reconfig);

  zorvan::reconfig::v1::ReconfigureDeviceRequest reconfigure;
  reconfigure.set_device_id("dev1");
  Answer answer = reconfig.call("/zorvan.reconfig.v1.Reconfig/ReconfigureDevice", reconfigure);
  EXPECT_TRUE(answer.status.ok());
  // With no failure set for the device, ReconfigureDevice answers OK with an empty message.
  EXPECT_EQ(answer.bytes, "");

  zorvan::lambda::v1::ValidateLambdaRequest validate;
  validate.set_script("print(1)");
  answer = lambda.call("/zorvan.lambda.v1.Lambda/ValidateLambda", validate);
  EXPECT_TRUE(answer.status.ok());
  // print(1) is unscripted and is expected to validate with zero error objects.
  EXPECT_EQ(answer.as<zorvan::lambda::v1::ValidateLambdaResponse>().errors_size(), 0);
  EXPECT_TRUE(lambda.call("/zorvan.lambda.v1.Lambda/RunLambda", zorvan::lambda::v1::RunLambdaRequest()).status.ok());

  auto calls = stack.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice");
  // The recorded request is a real message of the request type, so its descriptor's full name can
  // be checked.
  EXPECT_EQ(calls[0].request->GetDescriptor()->full_name(), "zorvan.reconfig.v1.ReconfigureDeviceRequest");
  EXPECT_EQ(static_cast<const zorvan::reconfig::v1::ReconfigureDeviceRequest&>(*calls[0].request).device_id(), "dev1");
  EXPECT_EQ(calls[1].path, "/zorvan.lambda.v1.Lambda/ValidateLambda");
  EXPECT_EQ(calls[2].path, "/zorvan.lambda.v1.Lambda/RunLambda");
  EXPECT_EQ(stack.calls("/zorvan.lambda.v1.Lambda/RunLambda").size(), 1u);

  // After clear_calls, calls() returns no entries.
  stack.clear_calls();
  EXPECT_TRUE(stack.calls().empty());
}

TEST_F(DevstackTest, ScriptedTunnelRpc) {
  // The handler decides both status and reply. On the NOT_FOUND path it leaves the reply
  // untouched, and the client then sees no payload.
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
  // 7u because the response id field is unsigned in the generated code.
  EXPECT_EQ(answer.as<zorvan::agent::v2::TunnelRpcResponse>().response().id(), 7u);
  request.set_device_id("dev2");
  EXPECT_EQ(agent.call("/zorvan.agent.v2.Agent/TunnelRpc", request).status.error_code(), grpc::StatusCode::NOT_FOUND);
}

// The record's owner is kept in one member at a time, and matching requires the same member with
// the same text. "acc" as a team does not match an account owner. A filter can set account and
// team together, which no single record satisfies, so that row matches nothing.
TEST(DefaultFilterMatch, OwnerOneofMembers) {
  store::Chassis by_account, by_team, by_empty_account, unowned;
  by_account.set_owner_account_id("acc");
  by_team.set_owner_team_id("team");
  by_empty_account.set_owner_account_id("");  // the member is set, to an empty text
  struct Case {
    const char* name;
    std::function<void(store::ChassisFilter&)> fill;
    bool account, team, empty_account, none;
  } cases[] = {
      {"owner account", [](auto& f) { f.set_owner_account_id("acc"); }, true, false, false, false},
      {"other owner account", [](auto& f) { f.set_owner_account_id("bob"); }, false, false, false, false},
      {"owner team", [](auto& f) { f.set_owner_team_id("team"); }, false, true, false, false},
      {"the account's text as a team", [](auto& f) { f.set_owner_team_id("acc"); }, false, false, false, false},
      {"empty owner account", [](auto& f) { f.set_owner_account_id(""); }, false, false, true, false},
      {"empty owner team", [](auto& f) { f.set_owner_team_id(""); }, false, false, false, false},
      {"account and team at once",
       [](auto& f) { f.set_owner_account_id("acc"), f.set_owner_team_id("team"); }, false, false, false, false},
      {"empty filter", [](auto&) {}, true, true, true, true},
  };
  for (const auto& c : cases) {
    store::ChassisFilter filter;
    c.fill(filter);
    // Four records per case: owned by account, owned by team, account set to an empty text, and no
    // owner at all.
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, by_account), c.account) << c.name;
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, by_team), c.team) << c.name;
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, by_empty_account), c.empty_account) << c.name;
    EXPECT_EQ(zorvan::devstack::default_filter_match(filter, unowned), c.none) << c.name;
  }
}

// Teams and devices have no rule of their own: the default match, owners included.
TEST_F(DevstackTest, ListingsByOwnerWithoutAFamilyRule) {
  auto team = [&](const char* name, const char* owner) {
    store::Team t;
    t.set_name(name);
    // A null owner leaves the field unset, so team c has no owner.
    if (owner) t.set_owner_account_id(owner);
    stack.store().put(t);
  };
  team("a", "acc1");
  team("b", "acc2");
  team("c", nullptr);
  struct Case {
    const char* name;
    std::function<void(store::TeamFilter&)> fill;
    std::vector<std::string> expected;
  } cases[] = {
      {"owner", [](auto& f) { f.set_owner_account_id("acc1"); }, {"a"}},
      {"unknown owner", [](auto& f) { f.set_owner_account_id("acc3"); }, {}},
      {"present empty owner", [](auto& f) { f.set_owner_account_id(""); }, {}},
      {"owner and name", [](auto& f) { f.set_owner_account_id("acc2"), f.set_name("b"); }, {"b"}},
      {"owner and another name", [](auto& f) { f.set_owner_account_id("acc2"), f.set_name("a"); }, {}},
      {"present empty name", [](auto& f) { f.set_name(""); }, {}},
      {"empty filter", [](auto&) {}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    store::FindTeamsRequest request;
    c.fill(*request.mutable_filter());
    Answer answer = store_call("FindTeams", request);
    ASSERT_TRUE(answer.status.ok()) << c.name;
    std::vector<std::string> names;
    auto reply = answer.as<store::FindTeamsResponse>();
    for (const auto& t : reply.teams()) names.push_back(t.name());
    EXPECT_EQ(names, c.expected) << c.name;
  }

  store::Device mine, theirs;
  mine.set_name("mine");
  // mine is owned by team t1, while theirs carries the same text t1 as an account owner. Only mine
  // may match the team filter below.
  mine.set_owner_team_id("t1");
  theirs.set_name("theirs");
  theirs.set_owner_account_id("t1");
  stack.store().put(mine);
  stack.store().put(theirs);
  store::FindDevicesRequest devices;
  devices.mutable_filter()->set_owner_team_id("t1");
  // The default match compares the owner member as well as its text, which leaves exactly one
  // device.
  auto listed = store_call("FindDevices", devices).as<store::FindDevicesResponse>().devices();
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].name(), "mine");
}

// A facility listing with an either-field: a facility matches when its account owner equals the
// given account or its team owner is one of the listed teams. An empty either-field matches
// nothing here, unlike the Chassis default match where the same field was ignored. Results come
// back in insertion order.
TEST_F(DevstackTest, FindFacilitiesByOwnerAccountOrTeams) {
  auto facility = [&](const char* name, const char* account, const char* team) {
    store::Facility f;
    f.set_name(name);
    f.set_created_by_account_id("creator");
    if (account) f.set_owner_account_id(account);
    if (team) f.set_owner_team_id(team);
    stack.store().put(f);
  };
  facility("own", "acc", nullptr);
  facility("team", nullptr, "t1");
  facility("other team", nullptr, "t2");
  facility("unowned", nullptr, nullptr);
  struct Case {
    const char* name;
    std::function<void(store::FacilityFilter&)> fill;
    std::vector<std::string> expected;
  } cases[] = {
      {"account or team",
       [](auto& f) {
         auto* e = f.mutable_owner_account_id_or_one_of_owner_team_ids();
         // The comma operator sets both parts of the either-field, giving the union of facilities
         // "own" and "team".
         e->set_owner_account_id("acc"), e->add_owner_team_ids("t1");
       },
       {"own", "team"}},
      {"teams only", [](auto& f) { f.mutable_owner_account_id_or_one_of_owner_team_ids()->add_owner_team_ids("t2"); },
       {"other team"}},
      {"an empty either", [](auto& f) { f.mutable_owner_account_id_or_one_of_owner_team_ids(); }, {}},
      {"either and a creator",
       [](auto& f) {
         f.mutable_owner_account_id_or_one_of_owner_team_ids()->set_owner_account_id("acc");
         // The either-field and the creator combine with AND. No facility has creator "someone
         // else", so the result is empty.
         f.set_created_by_account_id("someone else");
       },
       {}},
      {"owner team", [](auto& f) { f.set_owner_team_id("t1"); }, {"team"}},
      {"present empty owner account", [](auto& f) { f.set_owner_account_id(""); }, {}},
      {"creator", [](auto& f) { f.set_created_by_account_id("creator"); }, {"own", "team", "other team", "unowned"}},
  };
  for (const auto& c : cases) {
    store::FindFacilitiesRequest request;
    c.fill(*request.mutable_filter());
    Answer answer = store_call("FindFacilities", request);
    ASSERT_TRUE(answer.status.ok()) << c.name;
    std::vector<std::string> names;
    auto reply = answer.as<store::FindFacilitiesResponse>();
    for (const auto& f : reply.facilities()) names.push_back(f.name());
    EXPECT_EQ(names, c.expected) << c.name;
  }
}

TEST_F(DevstackTest, LambdaValidationAnswersItsScriptPerText) {
  namespace lambda = zorvan::lambda::v1;
  const std::string validate = "/zorvan.lambda.v1.Lambda/ValidateLambda";
  const std::string validate_trigger = "/zorvan.lambda.v1.Lambda/ValidateLambdaTrigger";
  lambda::ErrorObject syntax, type;
  syntax.set_title("syntax");
  syntax.set_detail("line 1");
  type.set_title("type");
  // Scripts are keyed by script text, and each RPC keeps its own table. A later script for the
  // same text replaces the earlier one, which is why "replaced" ends with no errors.
  stack.script_validate_lambda("bad", {syntax, type});
  stack.script_validate_lambda("down", grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  stack.script_validate_lambda("replaced", {syntax});
  stack.script_validate_lambda("replaced", std::vector<lambda::ErrorObject>{});
  stack.script_validate_lambda_trigger("bad trigger", {type});
  // The same text "bad" is scripted differently for the trigger RPC. This shows the two tables do
  // not share entries.
  stack.script_validate_lambda_trigger("bad", grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  struct Case {
    std::string path, script;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> titles;
  } cases[] = {
      {validate, "bad", grpc::StatusCode::OK, "", {"syntax", "type"}},
      {validate, "down", grpc::StatusCode::UNAVAILABLE, "busy", {}},
      {validate, "replaced", grpc::StatusCode::OK, "", {}},
      {validate, "bad trigger", grpc::StatusCode::OK, "", {}},  // scripted for the other RPC only
      {validate, "fine", grpc::StatusCode::OK, "", {}},
      {validate_trigger, "bad trigger", grpc::StatusCode::OK, "", {"type"}},
      {validate_trigger, "bad", grpc::StatusCode::INVALID_ARGUMENT, "no", {}},
      {validate_trigger, "fine", grpc::StatusCode::OK, "", {}},
  };
  Client client(stack.ports().lambda);
  for (const auto& c : cases) {
    lambda::ValidateLambdaRequest lambda_request;
    lambda::ValidateLambdaTriggerRequest trigger_request;
    lambda_request.set_script(c.script);
    trigger_request.set_script(c.script);
    const bool trigger = c.path == validate_trigger;
    // The static_cast gives both branches of the conditional the common type const pb::Message&,
    // so either request can be passed to call.
    Answer answer = client.call(c.path, trigger ? static_cast<const pb::Message&>(trigger_request) : lambda_request);
    const std::string name = c.path + " " + c.script;
    EXPECT_EQ(answer.status.error_code(), c.code) << name;
    EXPECT_EQ(answer.status.error_message(), c.message) << name;
    // A reply payload is expected only on OK. Scripted statuses come without a message.
    EXPECT_EQ(answer.has_message, c.code == grpc::StatusCode::OK) << name;
    if (!answer.has_message) continue;
    auto errors = trigger ? answer.as<lambda::ValidateLambdaTriggerResponse>().errors()
                          : answer.as<lambda::ValidateLambdaResponse>().errors();
    std::vector<std::string> titles;
    for (const auto& e : errors) titles.push_back(e.title());
    EXPECT_EQ(titles, c.titles) << name;
    // Only the syntax error object carries a detail, so the detail check is limited to that case.
    if (!errors.empty() && errors[0].title() == "syntax") {
      EXPECT_EQ(errors[0].detail(), "line 1");
    }
  }
  // Three trigger cases ran, in order "bad trigger", "bad", "fine", so index 1 holds the "bad"
  // request.
  auto calls = stack.calls(validate_trigger);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(static_cast<const lambda::ValidateLambdaTriggerRequest&>(*calls[1].request).script(), "bad");
}

// Unscripted Lua scripts are compiled, never run: a script that would end
// the process compiles and leaves the stand-in serving; a syntax error
// answers one error object with its line; precompiled chunks are refused;
// a script text that is scripted answers its script whatever it holds.
TEST_F(DevstackTest, LambdaValidationCompilesLuaScripts) {
  namespace lambda = zorvan::lambda::v1;
  const std::string validate = "/zorvan.lambda.v1.Lambda/ValidateLambda";
  const std::string validate_trigger = "/zorvan.lambda.v1.Lambda/ValidateLambdaTrigger";
  // Scripted only for ValidateLambda. The loop below skips the trigger path for this text, where
  // it would not be scripted.
  stack.script_validate_lambda("scripted end", std::vector<lambda::ErrorObject>{});
  struct Case {
    std::string script;
    std::string content_type;
    std::string detail;  // empty: no errors
    int line;
  } cases[] = {
      {"os.exit(1)", "text/x-lua", "", 0},
      {"", "text/x-lua", "", 0},
      {"local t = {\n  1,\n  2 3\n}", "text/x-lua", "Line 3: '}' expected (to close '{' at line 1) near '3'", 3},
      {std::string("\x1bLua\x54\x00", 6), "text/x-lua", "attempt to load a binary chunk (mode is 't')", 0},
      {"end", "text/plain", "", 0},
      {"scripted end", "text/x-lua", "", 0},
  };
  Client client(stack.ports().lambda);
  for (const auto& c : cases) {
    for (const std::string& path : {validate, validate_trigger}) {
      if (path == validate_trigger && c.script == "scripted end") continue;
      SCOPED_TRACE(path + " " + c.script);
      // The trigger path is sent this same request type, and the reply is parsed as
      // ValidateLambdaResponse for both paths. This relies on the two RPCs sharing field numbers
      // and types on the wire.
      lambda::ValidateLambdaRequest request;  // both requests have the same fields
      request.set_script(c.script);
      request.set_script_content_type(c.content_type);
      Answer answer = client.call(path, request);
      ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
      auto errors = answer.as<lambda::ValidateLambdaResponse>().errors();
      if (c.detail.empty()) {
        EXPECT_EQ(errors.size(), 0);
        continue;
      }
      ASSERT_EQ(errors.size(), 1);
      EXPECT_EQ(errors[0].title(), "Validation Error");
      // The status is the text "400", and the code is "lua_syntax_error".
      EXPECT_EQ(errors[0].status(), "400");
      EXPECT_EQ(errors[0].code(), "lua_syntax_error");
      EXPECT_EQ(errors[0].detail(), c.detail);
      if (c.line == 0) {
        EXPECT_TRUE(errors[0].meta().empty());
        continue;
      }
      ASSERT_EQ(errors[0].meta().count("line"), 1u);
      pb::Int64Value line;
      // meta values are Any. The line is packed as Int64Value, and UnpackTo fails if another type
      // was packed.
      ASSERT_TRUE(errors[0].meta().at("line").UnpackTo(&line));
      EXPECT_EQ(line.value(), c.line);
    }
  }
}

TEST_F(DevstackTest, RunLambdaAnswersItsScriptPerLambda) {
  namespace lambda = zorvan::lambda::v1;
  const std::string run = "/zorvan.lambda.v1.Lambda/RunLambda";
  // The scripted result carries event_json and stderr. The expected bytes compare whole
  // serializations, so any field difference fails.
  lambda::RunLambdaResponse result;
  result.set_event_json(R"({"ok":true})");
  result.set_stderr("warning");
  stack.script_run_lambda("l1", result);
  // Scripts are keyed by lambda id. A status script answers that status and no payload.
  stack.script_run_lambda("l2", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
  struct Case {
    std::string id;
    grpc::StatusCode code;
    std::string reply;  // serialized
  } cases[] = {
      {"l1", grpc::StatusCode::OK, result.SerializeAsString()},
      {"l2", grpc::StatusCode::DEADLINE_EXCEEDED, ""},
      {"l3", grpc::StatusCode::OK, ""},  // unscripted: an empty reply
      {"l1", grpc::StatusCode::OK, result.SerializeAsString()},  // every call, not only the first
  };
  Client client(stack.ports().lambda);
  for (const auto& c : cases) {
    lambda::RunLambdaRequest request;
    request.set_lambda_id(c.id);
    Answer answer = client.call(run, request);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.id;
    EXPECT_EQ(answer.has_message, c.code == grpc::StatusCode::OK) << c.id;
    EXPECT_EQ(answer.bytes, c.reply) << c.id;
  }
  std::vector<std::string> ids;
  for (const auto& call : stack.calls(run)) {
    ids.push_back(static_cast<const lambda::RunLambdaRequest&>(*call.request).lambda_id());
  }
  // Every call is recorded in order, including the failed l2 and the repeated l1.
  EXPECT_EQ(ids, (std::vector<std::string>{"l1", "l2", "l3", "l1"}));
}

TEST_F(DevstackTest, ReconfigureFailsForChosenDevicesUntilCleared) {
  const std::string path = "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice";
  // Failures are set per device id and persist across calls. They are not consumed like fail_next,
  // which is why all three rounds answer the same.
  stack.fail_reconfigure("dev1", {grpc::StatusCode::UNAVAILABLE, "offline"});
  stack.fail_reconfigure("dev2", {grpc::StatusCode::NOT_FOUND, "no such device"});
  Client client(stack.ports().reconfig);
  auto reconfigure = [&](const std::string& id) {
    zorvan::reconfig::v1::ReconfigureDeviceRequest request;
    request.set_device_id(id);
    return client.call(path, request);
  };
  struct Case {
    std::string device;
    grpc::StatusCode code;
    std::string message;
  } failing[] = {
      {"dev1", grpc::StatusCode::UNAVAILABLE, "offline"},
      {"dev2", grpc::StatusCode::NOT_FOUND, "no such device"},
      {"dev3", grpc::StatusCode::OK, ""},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : failing) {
      Answer answer = reconfigure(c.device);
      EXPECT_EQ(answer.status.error_code(), c.code) << c.device << " round " << round;
      EXPECT_EQ(answer.status.error_message(), c.message) << c.device << " round " << round;
      EXPECT_EQ(answer.has_message, c.code == grpc::StatusCode::OK) << c.device;
    }
  }
  stack.clear_reconfigure_failure("dev1");
  Answer cleared = reconfigure("dev1");
  EXPECT_TRUE(cleared.status.ok());
  EXPECT_EQ(cleared.bytes, "");
  EXPECT_EQ(reconfigure("dev2").status.error_code(), grpc::StatusCode::NOT_FOUND);
  // 3 rounds × 3 devices = 9 calls, plus the two after clearing = 11.
  EXPECT_EQ(stack.calls(path).size(), 11u);
}

// Builds a metrics reply whose only set field is the device count, so streams can be compared as
// lists of counts.
store::StreamDeviceMetricsResponse metrics(std::uint64_t devices) {
  store::StreamDeviceMetricsResponse m;
  m.set_device_count(devices);
  return m;
}

// Reduces a stream's replies to their device counts, in arrival order.
std::vector<std::uint64_t> device_counts(const std::vector<store::StreamDeviceMetricsResponse>& messages) {
  std::vector<std::uint64_t> out;
  for (const auto& m : messages) out.push_back(m.device_count());
  return out;
}

// Each case builds its own Stack so one case's script cannot answer the next. The fixture's stack
// is used only in the second half. An unscripted stream answers UNIMPLEMENTED with "<method> is
// not scripted".
TEST_F(DevstackTest, ServerStreamsAnswerTheirScript) {
  struct Case {
    const char* name;
    std::function<void(Stack&)> script;
    std::vector<std::uint64_t> expected;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"messages then OK", [](Stack& s) { s.script_stream(kDeviceMetrics, std::vector{metrics(1), metrics(2), metrics(3)}); },
       {1, 2, 3}, grpc::StatusCode::OK, ""},
      {"messages then a status",
       [](Stack& s) {
         // The optional third argument replaces the final OK. The listed messages still arrive
         // before the status.
         s.script_stream(kDeviceMetrics, std::vector{metrics(4), metrics(5)},
                         grpc::Status(grpc::StatusCode::UNAVAILABLE, "store went away"));
       },
       {4, 5}, grpc::StatusCode::UNAVAILABLE, "store went away"},
      {"no messages then OK", [](Stack& s) { s.script_stream(kDeviceMetrics, std::vector<store::StreamDeviceMetricsResponse>{}); },
       {}, grpc::StatusCode::OK, ""},
      {"a refusal",
       [](Stack& s) { s.refuse_stream(kDeviceMetrics, {grpc::StatusCode::PERMISSION_DENIED, "not yours"}); },
       {}, grpc::StatusCode::PERMISSION_DENIED, "not yours"},
      {"unscripted", [](Stack&) {}, {}, grpc::StatusCode::UNIMPLEMENTED, "StreamDeviceMetrics is not scripted"},
  };
  for (const auto& c : cases) {
    Stack fresh;
    c.script(fresh);
    StreamClient client(fresh.ports().store, kDeviceMetrics);
    store::StreamDeviceMetricsRequest request;
    request.set_device_id("dev1");
    request.set_frequency(2);
    // The client sends its single request and half-closes before reading. The stream's recorded
    // request is this first message.
    client.write(request);
    client.writes_done();
    grpc::Status status;
    auto messages = client.read_all<store::StreamDeviceMetricsResponse>(status);
    EXPECT_EQ(device_counts(messages), c.expected) << c.name;
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    auto calls = fresh.calls(kDeviceMetrics);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(static_cast<const store::StreamDeviceMetricsRequest&>(*calls[0].request).device_id(), "dev1") << c.name;
    // A stream that ran to its final status is recorded as not cancelled.
    EXPECT_FALSE(calls[0].cancelled) << c.name;
    EXPECT_EQ(fresh.cancelled_calls(kDeviceMetrics), 0) << c.name;
  }

  // Every call answers the script, other paths keep theirs.
  store::StreamDownloadedFileResponse chunk;
  chunk.set_chunk("abc");
  // Stream scripts are per path and replayed for each call, not consumed. Rescripting
  // kDeviceMetrics here must leave the download script intact.
  stack.script_stream(kDownload, std::vector{chunk, chunk});
  stack.script_stream(kDeviceMetrics, std::vector{metrics(9)});
  for (int i = 0; i < 2; ++i) {
    StreamClient download(stack.ports().store, kDownload);
    store::StreamDownloadedFileRequest request;
    request.set_id("file" + std::to_string(i));
    download.write(request);
    download.writes_done();
    grpc::Status status;
    auto chunks = download.read_all<store::StreamDownloadedFileResponse>(status);
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(chunks.size(), 2u);
    // Both calls get both chunks. The second call sees the same script as the first.
    EXPECT_EQ(chunks[1].chunk(), "abc");
  }
  EXPECT_EQ(stack.calls(kDownload).size(), 2u);
}

TEST_F(DevstackTest, StreamScriptsMustFitTheirRpc) {
  store::StreamDownloadedFileResponse chunk;
  store::StreamUploadedFileResponse uploaded;
  struct Case {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      {"a unary RPC", [&] { stack.script_stream(kStore + "FindAccount", std::vector{chunk}); }},
      {"no such RPC", [&] { stack.refuse_stream(kStore + "StreamNothing", grpc::Status::CANCELLED); }},
      {"another service", [&] { stack.refuse_stream("/zorvan.lambda.v1.Lambda/RunLambda", grpc::Status::CANCELLED); }},
      {"a client stream as a server stream", [&] { stack.refuse_stream(kUpload, grpc::Status::CANCELLED); }},
      {"another reply type", [&] { stack.script_stream(kDeviceMetrics, std::vector{chunk}); }},
      {"a server stream as a client stream", [&] { stack.script_client_stream(kDownload, uploaded); }},
      {"another client reply type", [&] { stack.script_client_stream(kUpload, chunk); }},
  };
  // Each mismatch between a script and its RPC's kind or reply type is rejected when scripted,
  // with std::invalid_argument, before any call is made.
  for (const auto& c : cases) EXPECT_THROW(c.script(), std::invalid_argument) << c.name;
}

TEST_F(DevstackTest, OpenServerStreamRecordsItsClientsCancel) {
  // std::nullopt means no final status: after the two messages the stream stays open until the
  // client leaves.
  stack.script_stream(kDeviceMetrics, std::vector{metrics(1), metrics(2)}, std::nullopt);
  store::StreamDeviceMetricsRequest request;
  request.set_device_id("dev1");
  {
    StreamClient client(stack.ports().store, kDeviceMetrics);
    client.write(request);
    client.writes_done();
    for (std::uint64_t expected : {1, 2}) {
      auto bytes = client.read();
      ASSERT_TRUE(bytes);
      store::StreamDeviceMetricsResponse m;
      ASSERT_TRUE(m.ParseFromString(*bytes));
      EXPECT_EQ(m.device_count(), expected);
    }
    // Open streams hold no serving thread: more of them than threads, and
    // unary calls are still answered.
    std::vector<std::unique_ptr<StreamClient>> others;
    // Four more open streams, each read up to its last message, so five streams are open at once
    // while the unary Noop below must still be answered.
    for (int i = 0; i < 4; ++i) {
      others.push_back(std::make_unique<StreamClient>(stack.ports().store, kDeviceMetrics));
      others.back()->write(request);
      others.back()->writes_done();
      ASSERT_TRUE(others.back()->read());
      ASSERT_TRUE(others.back()->read());
    }
    EXPECT_TRUE(store_call("Noop", store::NoopRequest()).status.ok());
    EXPECT_EQ(stack.cancelled_calls(kDeviceMetrics), 0);
    // cancel returns the client's own CANCELLED status. The server learns of it asynchronously,
    // hence the wait that follows.
    EXPECT_EQ(client.cancel().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(holds_within([&] { return stack.cancelled_calls(kDeviceMetrics) == 1; }));
    auto calls = stack.calls(kDeviceMetrics);
    // Five calls: the first client plus four others. Only the first is marked cancelled so far.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_TRUE(calls[0].cancelled);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].cancelled) << i;
  }  // the other clients leave too
  // Destroying the other clients at the end of the block is expected to count as cancellation for
  // all five.
  EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(kDeviceMetrics) == 5; }));
  EXPECT_EQ(stack.cancelled_calls(kStore + "Noop"), 0);
}

TEST_F(DevstackTest, StreamCancelledWhileWritingIsRecorded) {
  // Far more than flow control lets through before the client reads.
  store::StreamDownloadedFileResponse chunk;
  // 64 KiB × 200 chunks is about 12.5 MiB. The server is still blocked writing when the client
  // cancels after its first read, which checks that a blocked write notices the cancel.
  chunk.set_chunk(std::string(64 * 1024, 'x'));
  stack.script_stream(kDownload, std::vector<store::StreamDownloadedFileResponse>(200, chunk));
  StreamClient client(stack.ports().store, kDownload);
  store::StreamDownloadedFileRequest request;
  request.set_id("big");
  client.write(request);
  client.writes_done();
  ASSERT_TRUE(client.read());
  client.cancel();
  ASSERT_TRUE(holds_within([&] { return stack.cancelled_calls(kDownload) == 1; }));
  // A Noop answered after the cancel shows the blocked stream no longer holds up the store.
  EXPECT_TRUE(store_call("Noop", store::NoopRequest()).status.ok());
}

TEST(DevstackStop, EndsStreamsLeftOpen) {
  // Held in a unique_ptr so reset() can destroy the stack while the client's stream is still open.
  auto stack = std::make_unique<Stack>();
  stack->script_stream(kDeviceMetrics, std::vector{metrics(1)}, std::nullopt);
  StreamClient client(stack->ports().store, kDeviceMetrics);
  client.write(store::StreamDeviceMetricsRequest());
  client.writes_done();
  ASSERT_TRUE(client.read());
  stack.reset();
  // After the stack is destroyed the open stream delivers no more messages. Its final status is
  // UNAVAILABLE with the stopping message.
  EXPECT_FALSE(client.read());
  grpc::Status status = client.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "the stand-in is stopping");
}

TEST_F(DevstackTest, ClientStreamsRecordEveryMessageAndAnswerTheirScript) {
  store::StreamUploadedFileResponse uploaded;
  uploaded.mutable_file_info()->set_id("f1");
  uploaded.mutable_file_info()->set_size(6);
  struct Case {
    const char* name;
    std::function<void(Stack&)> script;
    // Counts how many of the three sent messages the server read before answering. A script set to
    // answer early stops reading at that point.
    std::size_t recorded;  // of the three messages sent
    grpc::StatusCode code;
    std::string message;
    std::string reply;  // serialized, when one comes
  } cases[] = {
      {"a reply after the last message", [&](Stack& s) { s.script_client_stream(kUpload, uploaded); }, 3,
       grpc::StatusCode::OK, "", uploaded.SerializeAsString()},
      {"a status after the last message",
       [](Stack& s) { s.script_client_stream(kUpload, {grpc::StatusCode::RESOURCE_EXHAUSTED, "disk full"}); }, 3,
       grpc::StatusCode::RESOURCE_EXHAUSTED, "disk full", ""},
      {"an empty reply", [](Stack& s) { s.script_client_stream(kUpload, zorvan::devstack::ClientStreamScript{}); }, 3,
       grpc::StatusCode::OK, "", ""},
      {"a reply after the first message",
       [&](Stack& s) {
         // The count 1 makes the server answer after the first message. Only that message is
         // recorded, although the client writes three.
         s.script_client_stream(kUpload, {std::make_shared<store::StreamUploadedFileResponse>(uploaded),
                                          grpc::Status::OK, 1});
       },
       1, grpc::StatusCode::OK, "", uploaded.SerializeAsString()},
      {"a refusal before any message",
       [](Stack& s) { s.script_client_stream(kUpload, {nullptr, {grpc::StatusCode::UNAUTHENTICATED, "who?"}, 0}); },
       0, grpc::StatusCode::UNAUTHENTICATED, "who?", ""},
      {"unscripted", [](Stack&) {}, 3, grpc::StatusCode::UNIMPLEMENTED, "StreamUploadedFile is not scripted", ""},
  };
  for (const auto& c : cases) {
    Stack fresh;
    c.script(fresh);
    StreamClient client(fresh.ports().store, kUpload);
    store::StreamUploadedFileRequest first;
    first.mutable_file_info()->set_filename("notes.txt");
    client.write(first);
    for (const char* chunk : {"abc", "def"}) {
      store::StreamUploadedFileRequest next;
      next.set_chunk(chunk);
      client.write(next);  // refused calls may already have ended
    }
    client.writes_done();
    auto reply = client.read();
    grpc::Status status = client.finish();
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // A reply arrives only with OK, including the empty-reply case.
    EXPECT_EQ(reply.has_value(), c.code == grpc::StatusCode::OK) << c.name;
    if (reply) {
      EXPECT_EQ(*reply, c.reply) << c.name;
    }

    auto calls = fresh.calls(kUpload);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const auto& messages = calls[0].messages;
    ASSERT_EQ(messages.size(), c.recorded) << c.name;
    // The first message carries file_info and no chunk, so its expected chunk is "".
    std::vector<std::string> sent{"", "abc", "def"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(static_cast<const store::StreamUploadedFileRequest&>(*messages[i]).chunk(), sent[i]) << c.name;
    }
    if (c.recorded > 0) {
      // The first message received doubles as the call's request: both entries refer to the same
      // message object.
      EXPECT_EQ(calls[0].request, messages[0]) << c.name;
      EXPECT_EQ(static_cast<const store::StreamUploadedFileRequest&>(*calls[0].request).file_info().filename(),
                "notes.txt");
    } else {
      EXPECT_FALSE(calls[0].request) << c.name;
    }
    EXPECT_FALSE(calls[0].cancelled) << c.name;
  }
}

TEST_F(DevstackTest, ClientStreamCancelledMidwayKeepsWhatCame) {
  // The reply is scripted for after the last message, but this client never half-closes, so the
  // call is still reading when cancelled.
  stack.script_client_stream(kUpload, store::StreamUploadedFileResponse());
  StreamClient client(stack.ports().store, kUpload);
  store::StreamUploadedFileRequest chunk;
  chunk.set_chunk("abc");
  client.write(chunk);
  client.write(chunk);
  // Waits until both messages are on record before cancelling, so the test checks that a cancel
  // keeps what was received rather than racing it.
  ASSERT_TRUE(holds_within([&] {
    auto calls = stack.calls(kUpload);
    return calls.size() == 1 && calls[0].messages.size() == 2;
  }));
  client.cancel();
  ASSERT_TRUE(holds_within([&] { return stack.cancelled_calls(kUpload) == 1; }));
  EXPECT_EQ(stack.calls(kUpload)[0].messages.size(), 2u);
}

TEST_F(DevstackTest, StreamsTakeFaultsAndFreezeLikeUnaryCalls) {
  stack.script_stream(kDeviceMetrics, std::vector{metrics(1), metrics(2)});
  stack.script_client_stream(kUpload, store::StreamUploadedFileResponse());
  // fail_next applies to streams too, one failure per call by default. The silent answer queued
  // after it makes the second metrics stream end OK with no messages.
  stack.fail_next(kDeviceMetrics, {grpc::StatusCode::ABORTED, "once"});
  stack.answer_without_message(kDeviceMetrics);
  stack.fail_next(kUpload, {grpc::StatusCode::ABORTED, "upload once"});

  // Runs one complete metrics stream with a default request and returns the counts it received. It
  // blocks until the stream ends.
  auto metrics_stream = [&](grpc::Status& status) {
    StreamClient client(stack.ports().store, kDeviceMetrics);
    client.write(store::StreamDeviceMetricsRequest());
    client.writes_done();
    return device_counts(client.read_all<store::StreamDeviceMetricsResponse>(status));
  };
  // Runs one upload of a single default message and returns the final status. The reply, if any,
  // goes into the out-parameter.
  auto upload = [&](std::optional<std::string>& reply) {
    StreamClient client(stack.ports().store, kUpload);
    client.write(store::StreamUploadedFileRequest());
    client.writes_done();
    reply = client.read();
    return client.finish();
  };

  grpc::Status status;
  EXPECT_TRUE(metrics_stream(status).empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(metrics_stream(status).empty());
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(metrics_stream(status), (std::vector<std::uint64_t>{1, 2}));
  std::optional<std::string> reply;
  EXPECT_EQ(upload(reply).error_code(), grpc::StatusCode::ABORTED);
  EXPECT_FALSE(reply);
  EXPECT_TRUE(upload(reply).ok());
  EXPECT_TRUE(reply);

  // Frozen streams answer nothing until thawed; a frozen client stream has
  // read its messages already.
  stack.clear_calls();
  stack.freeze(kDeviceMetrics);
  stack.freeze(kUpload);
  grpc::Status stream_status, upload_status;
  std::vector<std::uint64_t> counts;
  // Frozen calls block their clients, so both run on their own threads while this thread waits for
  // the freeze to take hold.
  std::thread streamer([&] { counts = metrics_stream(stream_status); });
  std::thread uploader([&] { upload_status = upload(reply); });
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == 2; }));
  // The frozen client stream has already read and recorded its one message, and it holds only its
  // reply.
  EXPECT_EQ(stack.calls(kUpload).at(0).messages.size(), 1u);
  // thaw releases both calls, and they then finish with their scripted results.
  stack.thaw();
  streamer.join();
  uploader.join();
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(stream_status.ok());
  EXPECT_TRUE(upload_status.ok());
  EXPECT_TRUE(reply);

  // A frozen stream whose client leaves is abandoned.
  stack.freeze(kDeviceMetrics);
  {
    StreamClient client(stack.ports().store, kDeviceMetrics);
    client.write(store::StreamDeviceMetricsRequest());
    client.writes_done();
    ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == 1; }));
    // Cancelling a frozen call counts it as abandoned and removes it from the frozen count.
    client.cancel();
  }
  EXPECT_TRUE(holds_within([&] { return stack.abandoned_calls() == 1 && stack.frozen_calls() == 0; }));
  // Thawed before the test ends, so no call stays frozen when the fixture's stack is destroyed.
  stack.thaw();
}

TEST_F(DevstackTest, RecordingOffKeepsNoStreamRecords) {
  // With recording off, streams are still served and answered, but no calls, messages or
  // cancellations are kept.
  stack.set_recording(false);
  stack.script_stream(kDeviceMetrics, std::vector{metrics(1)}, std::nullopt);
  stack.script_client_stream(kUpload, store::StreamUploadedFileResponse());
  {
    StreamClient client(stack.ports().store, kDeviceMetrics);
    client.write(store::StreamDeviceMetricsRequest());
    client.writes_done();
    ASSERT_TRUE(client.read());
    client.cancel();
  }
  StreamClient upload(stack.ports().store, kUpload);
  for (int i = 0; i < 3; ++i) upload.write(store::StreamUploadedFileRequest());
  upload.writes_done();
  EXPECT_TRUE(upload.read());
  EXPECT_TRUE(upload.finish().ok());
  EXPECT_TRUE(stack.calls().empty());
  // The cancelled metrics stream left no cancellation count, because nothing is recorded while
  // recording is off.
  EXPECT_EQ(stack.cancelled_calls(kDeviceMetrics), 0);
}

}  // namespace
