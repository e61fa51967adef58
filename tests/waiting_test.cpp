// Calls that wait on a backend hold no thread: a frozen store, thousands of
// calls in flight, a client deadline and bcrypt sign-ins filling the pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "server/auth/authorize.hpp"
#include "support/calls.hpp"
#include "support/process_stats.hpp"
#include "support/server_fixture.hpp"
#include "support/user_client.hpp"
#include "zorvan/user/v1/team_ops.pb.h"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/user_service.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;

constexpr const char* kFindTeam = "/zorvan.user.v1.User/FindTeam";

using zorvan::testing::holds_within;
using zorvan::testing::UnaryCalls;

class Waiting : public zorvan::testing::ServerFixture {
 protected:
  // bob, confirmed, whose password is "secret": a Basic caller.
  void put_bob() {
    store::Account account;
    account.set_id("bob");
    account.set_username("bob");
    account.set_email_confirmed(true);
    account.set_hashed_password(zorvan::bcrypt::hash("secret"));
    stack.store().put(account);
  }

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
  UnaryCalls one(channel, kFindTeam, find_team_body(), {{"authorization", "Bearer key-alice"}},
                 {std::chrono::milliseconds(300)});
  ASSERT_TRUE(one.ended());
  const grpc::Status& status = one.status();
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
  UnaryCalls batch(channel, kFindTeam, find_team_body(), zorvan::testing::bearer("alice"), kCalls,
                   std::chrono::seconds(120));
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == kCalls; }));
  // Two threads per core plus the blocking pool at most, whatever waits.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int pool = static_cast<int>(zorvan::BlockingPool::shared().threads());
  EXPECT_LE(zorvan::testing::threads_now(), idle + 2 * cores + pool);
  stack.thaw();
  ASSERT_EQ(batch.wait_all(grpc::StatusCode::OK), kCalls);
  for (std::size_t i : {std::size_t{0}, std::size_t{kCalls - 1}}) {
    user::FindTeamResponse response;
    ASSERT_TRUE(response.ParseFromString(batch.reply(i)));
    EXPECT_EQ(response.team().id(), "t1");
  }
}

TEST_F(Waiting, CallsThatNeedNoBackendAreAnsweredWhileTheStoreIsFrozen) {
  stack.freeze();
  constexpr int kCalls = 5000;
  UnaryCalls batch(channel, kFindTeam, find_team_body(), zorvan::testing::bearer("alice"), kCalls,
                   std::chrono::seconds(120));
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == kCalls; }));

  EXPECT_EQ(call("/zorvan.user.v1.User/Noop", {""}).code, grpc::StatusCode::OK);
  auto signup = call("/zorvan.user.v1.User/CreateAccount", {user::CreateAccountRequest().SerializeAsString()});
  EXPECT_EQ(signup.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(signup.message, "Missing account");

  stack.thaw();
  EXPECT_EQ(batch.wait_all(grpc::StatusCode::OK), kCalls);
}

TEST_F(Waiting, NoopCompletesWhileSignInsFillTheBlockingPool) {
  put_bob();
  const int sign_ins = 2 * static_cast<int>(zorvan::BlockingPool::shared().threads());
  // "bob:secret"
  UnaryCalls batch(channel, "/zorvan.user.v1.User/FindTeams", user::FindTeamsRequest().SerializeAsString(),
                   {{"authorization", "Basic Ym9iOnNlY3JldA=="}}, sign_ins, std::chrono::seconds(120));
  ASSERT_TRUE(holds_within([&] { return !stack.calls("/zorvan.store.v1.Store/FindAccounts").empty(); }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("/zorvan.user.v1.User/Noop", {""}).code, grpc::StatusCode::OK);
  EXPECT_EQ(batch.wait_all(grpc::StatusCode::OK), sign_ins);
}

// Verified callers' blocking work goes ahead of every stranger's, and some
// threads are always left to it.
TEST(BlockingPool, VerifiedWorkRunsAheadOfStrangersWork) {
  using Priority = zorvan::BlockingPool::Priority;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int strangers_started = 0;
  std::vector<std::string> order;
  {
    zorvan::BlockingPool pool(4);
    ASSERT_EQ(pool.stranger_threads(), 3u);
    // More strangers' jobs than threads, each held until the gate opens.
    for (int i = 0; i < 6; ++i) {
      pool.submit(
          [&] {
            std::unique_lock lock(mutex);
            ++strangers_started;
            order.push_back("stranger");
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
          },
          Priority::Stranger);
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return strangers_started == 3; }));
    }
    // The strangers hold the threads they may; a verified job still runs at once.
    bool verified_ran = false;
    pool.submit([&] {
      std::lock_guard lock(mutex);
      verified_ran = true;
      order.push_back("verified");
      changed.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return verified_ran; }));
      EXPECT_EQ(strangers_started, 3);
      open = true;
      changed.notify_all();
    }
  }  // the pool runs what is queued before it ends
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[3], "verified");
}

// People signing up from many connections at once keep the pool busy with
// bcrypt: callers with credentials, Basic ones included, are still answered.
TEST_F(Waiting, AuthenticatedCallsAreAnsweredUnderASignUpFlood) {
  put_bob();

  constexpr int kConnections = 256;
  std::atomic<bool> done{false};
  std::atomic<int> signed_up{0};
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> flood;
  struct Join {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Join() {
      done = true;
      for (auto& thread : threads) thread.join();
    }
  } join{done, flood};
  for (int i = 0; i < kConnections; ++i) {
    flood.emplace_back([&, i] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection each
      auto own = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->port()),
                                           grpc::InsecureChannelCredentials(), args);
      for (int n = 0; !done; ++n) {
        const std::string name = "p" + std::to_string(i) + "-" + std::to_string(n);
        user::CreateAccountRequest request;
        request.mutable_account()->set_username(name);
        request.mutable_account()->set_email(name + "@example.com");
        request.mutable_account()->set_first("P");
        request.mutable_account()->set_last("Q");
        request.set_password("hunter2");
        auto reply = zorvan::testing::raw_call(own, "/zorvan.user.v1.User/CreateAccount", {request.SerializeAsString()});
        ++signed_up;
        std::lock_guard lock(mutex);
        ++outcomes[std::to_string(reply.code) + " " + reply.message];
      }
    });
  }
  // The pool is full of sign-ups before the customers come.
  ASSERT_TRUE(holds_within([&] { return signed_up.load() >= kConnections / 4; }, std::chrono::seconds(120)))
      << signed_up.load();
  const std::string find_teams = user::FindTeamsRequest().SerializeAsString();
  for (int round = 0; round < 3; ++round) {
    UnaryCalls basic(channel, "/zorvan.user.v1.User/FindTeams", find_teams, {{"authorization", "Basic Ym9iOnNlY3JldA=="}},
                     4, std::chrono::seconds(60));  // "bob:secret"
    UnaryCalls key(channel, kFindTeam, find_team_body(), zorvan::testing::bearer("alice"), 4, std::chrono::seconds(60));
    EXPECT_EQ(key.wait_all(grpc::StatusCode::OK), 4) << key.status().error_message();
    EXPECT_EQ(basic.wait_all(grpc::StatusCode::OK), 4) << basic.status().error_message();
  }
  // The sign-ups were admitted too (hashed and stored, then refused their
  // e-mail, since no mail server is configured), however slowly.
  std::lock_guard lock(mutex);
  for (const auto& [outcome, count] : outcomes)
    EXPECT_FALSE(outcome.starts_with(std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED))) << outcome << " x" << count;
}

}  // namespace
