// Calls that wait on a backend hold no thread: a frozen store, thousands of
// calls in flight, a client deadline and bcrypt sign-ins filling the pool.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/byte_buffer.hpp"
#include "server/authorize.hpp"
#include "support/process_stats.hpp"
#include "support/server_fixture.hpp"
#include "support/user_client.hpp"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/user_service.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;

constexpr const char* kFindTeam = "/zorvan.user.v1.User/FindTeam";

using zorvan::testing::holds_within;

// Many unary calls in flight at once from one completion queue.
class Batch {
 public:
  Batch(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& body,
        const std::multimap<std::string, std::string>& metadata, int count)
      : stub_(channel), calls_(count) {
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    for (auto& call : calls_) {
      call.context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      for (const auto& [k, v] : metadata) call.context.AddMetadata(k, v);
      call.reader = stub_.PrepareUnaryCall(&call.context, path, request, &queue_);
      call.reader->StartCall();
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }
  ~Batch() {
    for (auto& call : calls_) call.context.TryCancel();
    while (pending_ > 0) wait_one();
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Waits for every call; answers how many ended with `code`.
  int wait_all(grpc::StatusCode code) {
    while (pending_ > 0) wait_one();
    int matching = 0;
    for (auto& call : calls_) matching += call.status.error_code() == code;
    return matching;
  }
  const grpc::ByteBuffer& reply(std::size_t i) const { return calls_[i].reply; }
  const grpc::Status& status(std::size_t i) const { return calls_[i].status; }

 private:
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
  };
  void wait_one() {
    void* tag;
    bool ok;
    if (queue_.Next(&tag, &ok)) --pending_;
  }

  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
  std::vector<Call> calls_;
  std::size_t pending_ = calls_.size();
};

class Waiting : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    start_server(&zorvan::user_server::authorize::authenticate);
    zorvan::testing::sign_in(stack, "alice");
    store::Team team;
    team.set_id("t1");
    team.set_name("team one");
    team.set_owner_account_id("alice");
    team.set_created_by_account_id("alice");
    team.add_member_account_ids("alice");
    stack.store().put(team);
    // Warm up: the channels are connected and the server's threads started.
    ASSERT_EQ(find_team().code, grpc::StatusCode::OK);
  }
  void TearDown() override { stack.thaw(); }

  static std::string find_team_body() {
    user::FindTeamRequest request;
    request.set_id("t1");
    return request.SerializeAsString();
  }

  zorvan::testing::Reply find_team() {
    return call(kFindTeam, {find_team_body()}, zorvan::testing::bearer("alice"));
  }
};

TEST_F(Waiting, AClientDeadlineEndsTheCallAndCancelsItsBackendCall) {
  stack.freeze("/zorvan.store.v1.Store/FindTeam");
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  context.AddMetadata("authorization", "Bearer key-alice");
  grpc::Slice slice(find_team_body());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  grpc::CompletionQueue queue;
  auto reader = stub.PrepareUnaryCall(&context, kFindTeam, request, &queue);
  reader->StartCall();
  grpc::Status status;
  reader->Finish(&reply, &status, nullptr);
  void* tag;
  bool ok;
  ASSERT_TRUE(queue.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The store saw its call cancelled and nothing is left waiting there.
  EXPECT_TRUE(holds_within([&] { return stack.abandoned_calls() == 1 && stack.frozen_calls() == 0; }));
  stack.thaw();
  EXPECT_EQ(find_team().code, grpc::StatusCode::OK);
}

TEST_F(Waiting, ThousandsOfWaitingCallsHoldNoThreads) {
  const int idle = zorvan::testing::threads_now();
  stack.freeze("/zorvan.store.v1.Store/FindTeam");
  constexpr int kCalls = 2000;
  Batch batch(channel, kFindTeam, find_team_body(), zorvan::testing::bearer("alice"), kCalls);
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == kCalls; }));
  // Two threads per core plus the blocking pool at most, whatever waits.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int pool = static_cast<int>(zorvan::BlockingPool::shared().threads());
  EXPECT_LE(zorvan::testing::threads_now(), idle + 2 * cores + pool);
  stack.thaw();
  ASSERT_EQ(batch.wait_all(grpc::StatusCode::OK), kCalls);
  for (std::size_t i : {std::size_t{0}, std::size_t{kCalls - 1}}) {
    user::FindTeamResponse response;
    ASSERT_TRUE(response.ParseFromString(zorvan::flatten(batch.reply(i))));
    EXPECT_EQ(response.team().id(), "t1");
  }
}

TEST_F(Waiting, CallsThatNeedNoBackendAreAnsweredWhileTheStoreIsFrozen) {
  stack.freeze();
  constexpr int kCalls = 5000;
  Batch batch(channel, kFindTeam, find_team_body(), zorvan::testing::bearer("alice"), kCalls);
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == kCalls; }));

  EXPECT_EQ(call("/zorvan.user.v1.User/Noop", {""}).code, grpc::StatusCode::OK);
  auto signup = call("/zorvan.user.v1.User/CreateAccount", {user::CreateAccountRequest().SerializeAsString()});
  EXPECT_EQ(signup.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(signup.message, "Missing account");

  stack.thaw();
  EXPECT_EQ(batch.wait_all(grpc::StatusCode::OK), kCalls);
}

TEST_F(Waiting, NoopCompletesWhileSignInsFillTheBlockingPool) {
  store::Account account;
  account.set_id("bob");
  account.set_username("bob");
  account.set_email_confirmed(true);
  account.set_hashed_password(zorvan::bcrypt::hash("secret"));
  stack.store().put(account);
  const int sign_ins = 2 * static_cast<int>(zorvan::BlockingPool::shared().threads());
  // "bob:secret"
  Batch batch(channel, "/zorvan.user.v1.User/FindTeams", user::FindTeamsRequest().SerializeAsString(),
              {{"authorization", "Basic Ym9iOnNlY3JldA=="}}, sign_ins);
  ASSERT_TRUE(holds_within([&] { return !stack.calls("/zorvan.store.v1.Store/FindAccounts").empty(); }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("/zorvan.user.v1.User/Noop", {""}).code, grpc::StatusCode::OK);
  EXPECT_EQ(batch.wait_all(grpc::StatusCode::OK), sign_ins);
}

}  // namespace
