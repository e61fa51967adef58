// Backend faults as the server's clients see them: every backend down, a
// store that never answers, a store that answers garbage, a backend stream
// dropped half-way; and the server's threads and memory once it is over.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "core/byte_buffer.hpp"
#include "server/auth/authorize.hpp"
#include "support/calls.hpp"
#include "support/process_stats.hpp"
#include "support/server_fixture.hpp"
#include "support/streaming_backend.hpp"
#include "support/user_client.hpp"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"
#include "zorvan/user/v1/user_service.pb.h"

namespace {

using namespace std::chrono_literals;
namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
using grpc::StatusCode;
using zorvan::testing::holds_within;
using zorvan::testing::padded;
using zorvan::testing::Reply;
using zorvan::testing::UnaryCalls;

const std::string kStore = "/zorvan.store.v1.Store/";
const std::string kUser = "/zorvan.user.v1.User/";

// A loopback port that nothing listens on.
int closed_port() {
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads back which
  // one. The socket never listens and is closed before returning, so connections to that port are
  // refused. EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be
  // used in a function that returns int. If bind or getsockname fails, sin_port stays 0 and the
  // function returns 0.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// A User RPC that reaches the store, as the fault tests call it.
struct Target {
  // Used in SCOPED_TRACE and failure messages to tell the two rows apart.
  const char* name;
  std::string path;        // the User path
  std::string body;        // its request
  bool authenticated;      // sent with alice's API key
  // The key that freeze, fail_next, answer_without_message and TamperingStore::tamper act on. It
  // has to be the path the handler really calls, or the fault never reaches it.
  std::string store_path;  // the store call its handler makes
  // Whether an answer holds the record the test seeded.
  bool (*answered)(const std::string& reply);
};

// Builds a fresh table on each call. The ids "t1" and "r1" must match the records Faults::seed
// puts in the store, or `answered` and the warm-up calls fail. Only FindTeam is sent with
// credentials, so only it goes through the authentication stage's store call. The lambdas capture
// nothing, so they convert to the `answered` function pointers.
std::vector<Target> targets() {
  user::FindTeamRequest team;
  team.set_id("t1");
  user::FindRoleRequest role;
  role.set_id("r1");
  return {
      {"FindTeam", kUser + "FindTeam", team.SerializeAsString(), true, kStore + "FindTeam",
       [](const std::string& reply) {
         user::FindTeamResponse response;
         // False both when the bytes do not parse and when they parse to a different team.
         return response.ParseFromString(reply) && response.team().id() == "t1";
       }},
      {"FindRole", kUser + "FindRole", role.SerializeAsString(), false, kStore + "FindRole",
       [](const std::string& reply) {
         user::FindRoleResponse response;
         return response.ParseFromString(reply) && response.role().id() == "r1";
       }},
  };
}

std::multimap<std::string, std::string> credentials_of(const Target& target) {
  // An empty multimap sends the call with no metadata at all, not with an empty key.
  return target.authenticated ? zorvan::testing::bearer("alice") : std::multimap<std::string, std::string>{};
}

class Faults : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    // The server is started with `authenticate` as its authentication stage. The store is seeded
    // next, then each target is called once and must answer OK. So every test starts with the
    // store reachable and its data in place, and an ASSERT failure here stops the test before any
    // fault is set up.
    start_server(&zorvan::user_server::authorize::authenticate);
    seed(stack);
    for (const Target& target : targets()) {
      Reply warm = call(target.path, {target.body}, credentials_of(target));
      ASSERT_EQ(warm.code, StatusCode::OK) << target.name << ": " << warm.message;
    }
  }
  // Releases any store call still frozen when a test stopped at an ASSERT between freeze and thaw.
  void TearDown() override { stack.thaw(); }

  static void seed(zorvan::devstack::Stack& stack) {
    // FindTeam is sent with alice's credentials, so alice is signed in before her team is stored.
    zorvan::testing::sign_in(stack, "alice");
    store::Team team;
    team.set_id("t1");
    team.set_name("team one");
    team.set_owner_account_id("alice");
    team.set_created_by_account_id("alice");
    team.add_member_account_ids("alice");
    stack.store().put(team);
    store::Role role;
    role.set_id("r1");
    role.set_name("ops");
    role.set_created_by_account_id("alice");
    stack.store().put(role);
  }

  // Unlike the fixture's `call`, this takes the channel, so a test can send a target to a second
  // server built with other Backends.
  Reply call_target(const std::shared_ptr<grpc::Channel>& to, const Target& target) {
    return zorvan::testing::raw_call(to, target.path, {target.body}, credentials_of(target));
  }
};

// --- every backend down ----------------------------------------------------------------

TEST_F(Faults, EveryBackendDownIsTheTransportsUnavailable) {
  // All four backends share one channel to a port where nothing listens, so every store call fails
  // to connect.
  auto dead = zorvan::testing::backend_channel("http://127.0.0.1:" + std::to_string(closed_port()));
  auto started = zorvan::user_server::Server::start("127.0.0.1:0", zorvan::Backends{dead, dead, dead, dead},
                                                    &zorvan::user_server::authorize::authenticate, 2);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto cut_off = zorvan::testing::channel_to((*started)->port());
  // Three attempts per target cover the first connection failure and the calls made while the
  // channel backs off. Each must be UNAVAILABLE with a message and no reply body.
  for (const Target& target : targets()) {
    // Before the first failed connection and after it, when the channel backs off.
    for (int attempt = 0; attempt < 3; ++attempt) {
      Reply r = call_target(cut_off, target);
      EXPECT_EQ(r.code, StatusCode::UNAVAILABLE) << target.name << " attempt " << attempt << ": " << r.message;
      EXPECT_FALSE(r.message.empty()) << target.name;
      EXPECT_TRUE(r.bodies.empty()) << target.name;
    }
  }
  // Calls that need no backend are still served.
  for (int i = 0; i < 3; ++i) {
    // Noop needs neither credentials nor a backend. One empty body back shows the server still
    // serves while its backends are down.
    Reply noop = zorvan::testing::raw_call(cut_off, kUser + "Noop", {""});
    EXPECT_EQ(noop.code, StatusCode::OK) << noop.message;
    EXPECT_EQ(noop.bodies, std::vector<std::string>{""});
  }
}

// --- a backend that restarts ------------------------------------------------------------

TEST(BackendRestart, ABackendBackOnItsPortIsUsedAgainWithinSeconds) {
  // Held in a unique_ptr so the stack can be destroyed and made again. Its ports are saved first
  // so the new one listens where the server's channels already point.
  auto stack = std::make_unique<zorvan::devstack::Stack>();
  const zorvan::devstack::Ports ports = stack->ports();
  // Seeds only the role, since FindRole is the call used here. It runs again on the second stack
  // because each stack is seeded on its own.
  auto seed = [](zorvan::devstack::Stack& s) {
    store::Role role;
    role.set_id("r1");
    role.set_name("ops");
    s.store().put(role);
  };
  seed(*stack);
  auto started = zorvan::user_server::Server::start("127.0.0.1:0", zorvan::testing::backends_of(*stack),
                                                    &zorvan::user_server::authorize::authenticate, 2);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto channel = zorvan::testing::channel_to((*started)->port());
  user::FindRoleRequest request;
  request.set_id("r1");
  auto find_role = [&] { return zorvan::testing::raw_call(channel, kUser + "FindRole", {request.SerializeAsString()}); };
  ASSERT_EQ(find_role().code, StatusCode::OK);

  // Gone for long enough that gRPC's own back-off would have grown to
  // several seconds; calls meanwhile fail at once, none waits for the store
  // (each would have twenty seconds). Back, it is used again within a few
  // seconds: the back-off never grew past one.
  stack.reset();
  // Fifty calls 200 ms apart keep the store down for at least ten seconds. ASSERT stops at the
  // first call that does not fail with UNAVAILABLE.
  for (int i = 0; i < 50; ++i) {
    Reply r = find_role();
    ASSERT_EQ(r.code, StatusCode::UNAVAILABLE) << "call " << i << ": " << r.message;
    std::this_thread::sleep_for(200ms);
  }

  // Same ports as before, so the server's existing backend channels reach the new stack without
  // being rebuilt.
  stack = std::make_unique<zorvan::devstack::Stack>(ports);
  seed(*stack);
  EXPECT_TRUE(holds_within([&] { return find_role().code == StatusCode::OK; }, 4s));
}

// --- a store that does not answer ---------------------------------------------------------

TEST_F(Faults, AFrozenStoreCallEndsAsItsClientDecides) {
  // Three frozen points times three endings gives nine runs. Only FindTeam is authenticated, so
  // only its row with "" freezes the authentication stage's store call, which comes before the
  // handler's.
  enum class Ending { Deadline, ClientCancels, Thaw };
  struct Frozen {
    const Target* target;
    std::string frozen;  // the store path frozen ("" every path)
    const char* what;
  };
  const auto all = targets();
  const std::vector<Frozen> frozen = {
      {&all[0], kStore + "FindTeam", "the handler's store call"},
      {&all[0], "", "the authentication stage's store call"},
      {&all[1], kStore + "FindRole", "the handler's store call"},
  };
  for (const Frozen& f : frozen) {
    for (Ending ending : {Ending::Deadline, Ending::ClientCancels, Ending::Thaw}) {
      // Indexed by the enum's underlying value, so the strings must stay in the order of Ending.
      static const char* const kEndings[] = {"the client's deadline", "the client cancels", "the store thaws"};
      SCOPED_TRACE(std::string(f.target->name) + ", frozen at " + f.what + ", ended by " +
                   kEndings[static_cast<int>(ending)]);
      // Taken before each run, so only the change made by this run is compared.
      const int abandoned_before = stack.abandoned_calls();
      stack.freeze(f.frozen);
      std::optional<std::chrono::milliseconds> deadline;
      // Only the Deadline ending sets a deadline. In the other two the call stays open until it is
      // cancelled or the store thaws.
      if (ending == Ending::Deadline) deadline = 2s;
      UnaryCalls pending(channel, f.target->path, f.target->body, credentials_of(*f.target), {deadline});
      // Waits until the store holds exactly this call before ending it, so each ending meets a
      // call that is really frozen.
      ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == 1; }));

      switch (ending) {
        case Ending::Deadline:
          ASSERT_TRUE(pending.ended());
          EXPECT_EQ(pending.status().error_code(), StatusCode::DEADLINE_EXCEEDED);
          break;
        case Ending::ClientCancels:
          pending.cancel();
          ASSERT_TRUE(pending.ended());
          EXPECT_EQ(pending.status().error_code(), StatusCode::CANCELLED);
          break;
        case Ending::Thaw:
          stack.thaw();
          ASSERT_TRUE(pending.ended());
          EXPECT_EQ(pending.status().error_code(), StatusCode::OK) << pending.status().error_message();
          EXPECT_TRUE(f.target->answered(pending.reply()));
          break;
      }
      // A thawed store answered the call, so nothing counts as abandoned. After a deadline or a
      // cancel, exactly one more abandoned call and no frozen call must show.
      if (ending == Ending::Thaw) {
        EXPECT_EQ(stack.abandoned_calls(), abandoned_before);
      } else {
        // The server cancelled its store call: the store saw it abandoned, nothing waits there.
        EXPECT_TRUE(holds_within(
            [&] { return stack.abandoned_calls() == abandoned_before + 1 && stack.frozen_calls() == 0; }));
      }
      // Thawed before the follow-up call, which would otherwise freeze too. The follow-up checks
      // that the server still serves the target after each way of ending.
      stack.thaw();
      Reply after = call(f.target->path, {f.target->body}, credentials_of(*f.target));
      EXPECT_EQ(after.code, StatusCode::OK) << after.message;
    }
  }
}

// --- a store that answers garbage ---------------------------------------------------------

// A store in front of the stand-in store: a tampered path gets the scripted
// raw answer, every other call is passed on unchanged.
class TamperingStore {
 public:
  struct Answer {
    // With `bytes` empty, the reactor finishes with this status and no message. Otherwise it sends
    // the bytes as the message, then this status.
    grpc::Status status;
    std::optional<std::string> bytes;  // the reply message, if any
  };

  // AddListeningPort writes the chosen port into port_ once BuildAndStart runs. service_ is a
  // member initialized before this body, so it exists when it is registered.
  explicit TamperingStore(const std::string& upstream_url) : upstream_(zorvan::testing::backend_channel(upstream_url)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now makes Shutdown cancel any call still open instead of waiting for it.
  ~TamperingStore() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces any answer set earlier for the same path. The lock is needed because reactors read
  // the map from gRPC's threads.
  void tamper(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    tampered_[path] = std::move(answer);
  }
  void untamper(const std::string& path) {
    std::lock_guard lock(mutex_);
    tampered_.erase(path);
  }

 private:
  // Returns a copy, so the reactor uses the answer after the lock is released even if tamper or
  // untamper runs meanwhile.
  std::optional<Answer> tampered(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = tampered_.find(path);
    if (found == tampered_.end()) return std::nullopt;
    return found->second;
  }

  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(TamperingStore& owner, grpc::GenericCallbackServerContext* context)
        : owner_(owner), path_(context->method()), stub_(owner.upstream_) {
      // Only one request message is ever read, so each call is handled as unary.
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      // Not ok means the call ended or was half-closed before any message arrived.
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      if (auto answer = owner_.tampered(path_)) {
        // This lets the test send OK with no message at all.
        if (!answer->bytes) return Finish(answer->status);
        out_ = zorvan::to_buffer(*answer->bytes);
        // The bytes go out as they are, never parsed or serialized here. So malformed messages
        // reach the server under test exactly as scripted.
        return StartWriteAndFinish(&out_, grpc::WriteOptions(), answer->status);
      }
      // Untampered paths are forwarded upstream on the same path with the raw request bytes. In
      // the callback, an OK status with a reply sends that reply. Any other result finishes with
      // the upstream status alone, which also passes on an OK without a message.
      stub_.UnaryCall(&upstream_context_, path_, grpc::StubOptions(), &in_, &out_, [this](grpc::Status status) {
        if (status.ok() && out_.Valid()) return StartWriteAndFinish(&out_, grpc::WriteOptions(), status);
        Finish(status);
      });
    }
    // A cancel from the server under test cancels the forwarded store call too.
    void OnCancel() override { upstream_context_.TryCancel(); }
    void OnWriteDone(bool) override {}
    // OnDone is the last callback a reactor gets. The reactor was allocated with new in
    // CreateReactor, so it frees itself here.
    void OnDone() override { delete this; }

   private:
    TamperingStore& owner_;
    std::string path_;
    grpc::GenericStub stub_;
    grpc::ClientContext upstream_context_;
    grpc::ByteBuffer in_, out_;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(TamperingStore& owner) : owner_(owner) {}
    // One reactor per incoming call, whatever its method, so every store path passes through this
    // store.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      return new Reactor(owner_, context);
    }

   private:
    TamperingStore& owner_;
  };

  std::shared_ptr<grpc::Channel> upstream_;
  std::mutex mutex_;
  std::map<std::string, Answer> tampered_;
  int port_ = 0;
  // Declared before server_, so it is destroyed after it and outlives the server that calls into
  // it.
  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(Faults, GarbageFromTheStoreIsAnErrorNeverAReply) {
  TamperingStore tampering(stack.store_url());
  // Copies the fixture's backends and sends only store calls through the tampering store.
  zorvan::Backends through = backends;
  through.store = zorvan::testing::backend_channel(tampering.url());
  auto started = zorvan::user_server::Server::start("127.0.0.1:0", through,
                                                    &zorvan::user_server::authorize::authenticate, 2);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto to = zorvan::testing::channel_to((*started)->port());

  struct Garbage {
    const char* name;
    TamperingStore::Answer answer;
    StatusCode code;
    std::string message;  // the whole status message; a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // Rows whose parser detail varies check only this prefix. For those, the message must also run
  // on past it.
  const std::string kDecode = "failed to decode Protobuf message: ";
  // The size row pads the reply to 4 * 1024 * 1024 + 1 = 4194305 bytes, one over the 4194304-byte
  // limit gRPC applies by default to received messages. In the last row, the store's ABORTED
  // status must reach the client even though a body came with it.
  const std::vector<Garbage> garbage = {
      {"a zero tag", {grpc::Status::OK, std::string("\x00", 1)}, StatusCode::INTERNAL, kDecode + "invalid tag value: 0"},
      {"an unknown wire type", {grpc::Status::OK, std::string("\x0e")}, StatusCode::INTERNAL,
       kDecode + "invalid wire type value: 6"},
      {"a length past the end", {grpc::Status::OK, std::string("\x0a\x05\x0a\x01")}, StatusCode::INTERNAL, kDecode,
       true},
      {"a record id that is not UTF-8", {grpc::Status::OK, std::string("\x0a\x03\x0a\x01\xff")}, StatusCode::INTERNAL,
       kDecode, true},
      {"a reply over the size limit", {grpc::Status::OK, padded(4 * 1024 * 1024 + 1)}, StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"OK without a reply", {grpc::Status::OK, std::nullopt}, StatusCode::INTERNAL, "Missing response message."},
      {"a reply with an error status", {grpc::Status(StatusCode::ABORTED, "store aborted"), std::string("\x0a\x00", 2)},
       StatusCode::ABORTED, "store aborted"},
  };
  for (const Target& target : targets()) {
    for (const Garbage& g : garbage) {
      SCOPED_TRACE(std::string(target.name) + ": " + g.name);
      // Each row replaces the previous row's answer on the same path, so rows never overlap.
      tampering.tamper(target.store_path, g.answer);
      Reply r = call_target(to, target);
      EXPECT_EQ(r.code, g.code) << r.message;
      if (g.prefix_only) {
        EXPECT_TRUE(r.message.starts_with(g.message)) << r.message;
        // Strictly longer, so a message that is only the prefix, with no detail after it, fails.
        EXPECT_GT(r.message.size(), g.message.size()) << r.message;
      } else {
        EXPECT_EQ(r.message, g.message);
      }
      EXPECT_TRUE(r.bodies.empty());
    }
    // The store's own answers again: the garbage left nothing behind.
    tampering.untamper(target.store_path);
    // A good answer after every garbage row shows no decoding or connection state was left broken.
    Reply good = call_target(to, target);
    EXPECT_EQ(good.code, StatusCode::OK) << target.name << ": " << good.message;
    ASSERT_EQ(good.bodies.size(), 1u) << target.name;
    EXPECT_TRUE(target.answered(good.bodies[0])) << target.name;
  }
}

// The stand-in's own fault: a store call that ends OK with no reply message.
TEST_F(Faults, AStoreAnswerWithoutAMessageIsMissingResponseMessage) {
  for (const Target& target : targets()) {
    // The second call to the same target must succeed, which shows the setting covered one call
    // only.
    stack.answer_without_message(target.store_path);
    Reply r = call(target.path, {target.body}, credentials_of(target));
    EXPECT_EQ(r.code, StatusCode::INTERNAL) << target.name;
    EXPECT_EQ(r.message, "Missing response message.") << target.name;
    EXPECT_TRUE(r.bodies.empty()) << target.name;
    EXPECT_EQ(call(target.path, {target.body}, credentials_of(target)).code, StatusCode::OK) << target.name;
  }
}

// --- threads and memory after a burst of faults ------------------------------------------

// 500 calls on a frozen store, half of which give up at their deadline while
// the rest are answered once it thaws; then 300 calls the store fails outright.
void burst_of_faults(zorvan::devstack::Stack& stack, const std::shared_ptr<grpc::Channel>& channel,
                     const Target& target) {
  SCOPED_TRACE(target.name);
  // The even indexes get 1 s deadlines and the odd ones 120 s, so 250 of each. Once the 250 short
  // ones have ended, the store must still hold the 250 long ones, which shows the expired calls
  // were released there.
  stack.freeze(target.store_path);
  constexpr int kCalls = 500;
  std::vector<UnaryCalls::Deadline> deadlines;
  for (int i = 0; i < kCalls; ++i) deadlines.push_back(i % 2 == 0 ? 1000ms : 120000ms);
  UnaryCalls burst(channel, target.path, target.body, credentials_of(target), deadlines);
  burst.wait_for(kCalls / 2);  // the short deadlines
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == kCalls / 2; }));
  stack.thaw();
  burst.wait_for(kCalls);
  auto codes = burst.codes();
  EXPECT_EQ(codes[StatusCode::DEADLINE_EXCEEDED], kCalls / 2);
  EXPECT_EQ(codes[StatusCode::OK], kCalls / 2);

  // The next 150 store calls fail with UNAVAILABLE and another 150 answer OK with no message.
  // These 300 calls must map to 150 UNAVAILABLE and 150 INTERNAL.
  stack.fail_next(target.store_path, grpc::Status(StatusCode::UNAVAILABLE, "store down"), 150);
  stack.answer_without_message(target.store_path, 150);
  UnaryCalls failing(channel, target.path, target.body, credentials_of(target), 300, 60000ms);
  failing.wait_for(300);
  auto failed = failing.codes();
  EXPECT_EQ(failed[StatusCode::UNAVAILABLE], 150);
  EXPECT_EQ(failed[StatusCode::INTERNAL], 150);
}

// gRPC core's process-wide pools: its executor and its timer threads grow
// under load (the executor up to twice the cores) and keep their threads;
// every other thread is counted as is.
constexpr const char* kCorePools[] = {"default-executo", "grpc_global_tim"};

// Thread names are compared in full. The table's names are 15 characters long, which is as long as
// Linux reports thread names.
bool core_pool(const std::string& name) { return std::ranges::find(kCorePools, name) != std::end(kCorePools); }

// The total of all threads, minus those in the two gRPC core pools, whose counts are checked
// against a cap instead.
int threads_besides_the_core_pools() {
  int total = 0;
  for (const auto& [name, n] : zorvan::testing::threads_by_name()) total += core_pool(name) ? 0 : n;
  return total;
}

TEST_F(Faults, ThreadsAndMemoryReturnToIdleAfterBurstsOfFaultyCalls) {
  // gRPC core's timer threads grow under the first load to a count they
  // keep; one burst first lets them.
  for (const Target& target : targets()) burst_of_faults(stack, channel, target);
  // Idle figures from a warm-up that failed would mislead every later comparison, so the test
  // stops here.
  ASSERT_FALSE(HasFailure());
  const int idle_threads = threads_besides_the_core_pools();
  const long idle_resident = zorvan::testing::resident_bytes();
  ASSERT_GT(idle_threads, 0);
  ASSERT_GT(idle_resident, 0);
  const std::string idle_names = zorvan::testing::describe(zorvan::testing::threads_by_name());
  // The cap on each core pool's threads, from the comment above: twice the cores.
  const int executor_cap = 2 * static_cast<int>(std::thread::hardware_concurrency());

  for (int round = 0; round < 2; ++round) {
    // Two more rounds of bursts over both targets. After each, threads may exceed the idle count
    // by two at most, and resident memory may grow by less than 64 MiB.
    for (const Target& target : targets()) burst_of_faults(stack, channel, target);
    // Every call is over, server side too: no thread stays behind.
    EXPECT_TRUE(holds_within([&] { return threads_besides_the_core_pools() <= idle_threads + 2; }))
        << "round " << round << "\nidle: " << idle_names
        << "\nnow:  " << zorvan::testing::describe(zorvan::testing::threads_by_name());
    for (const char* pool : kCorePools) EXPECT_LE(zorvan::testing::threads_by_name()[pool], executor_cap) << pool;
    const long grown = zorvan::testing::resident_bytes() - idle_resident;
    // The memory check runs only where the support code says resident bytes are meaningful.
    if (zorvan::testing::kResidentMemoryIsMeaningful)
      EXPECT_LT(grown, 64L * 1024 * 1024)
          << "round " << round << ": resident memory grew by " << grown;
  }
  // After the last thaw, no store call may still be held, and the server must still answer.
  EXPECT_EQ(stack.frozen_calls(), 0u);
  EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
}

// --- a backend stream dropped half-way ---------------------------------------------------------

// Forwards loopback TCP connections to a port until cut; with `hold_back`,
// each connection forwards nothing either way for that long after it was
// accepted, as over a distant link whose handshake is slow.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port, std::chrono::milliseconds hold_back = {})
      : target_port_(target_port), hold_back_(hold_back) {
    // If bind, listen or pipe fails, the constructor returns early. port_ may then be 0, and no
    // acceptor thread runs.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0) return;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (pipe(wake_) != 0) return;
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The acceptor is woken through the pipe and joined first, so no connection is added while cut
  // and the joins walk the vectors. cut ends every pump's poll. The sockets are closed only after
  // all pumps have joined, so no pump reads a descriptor number that has been reused.
  ~TcpProxy() {
    if (acceptor_.joinable()) {
      (void)!write(wake_[1], "x", 1);
      acceptor_.join();
    }
    cut();
    for (auto& pump : pumps_) pump.join();
    for (auto [a, b] : connections_) {
      close(a);
      close(b);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

  int port() const { return port_; }

  // Closes every connection made so far, both ways.
  void cut() {
    // The lock is needed because the acceptor thread adds connections concurrently. shutdown, not
    // close, keeps the descriptors valid for the pumps until the destructor closes them.
    std::lock_guard lock(mutex_);
    for (auto [a, b] : connections_) {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
    }
  }

 private:
  void accept_all() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, as on an interrupting signal, is tried again.
      if (poll(fds, 2, -1) < 0) continue;
      // Any event on the pipe means the destructor wants the acceptor to stop.
      if (fds[1].revents != 0) return;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(target_port_));
      // If the connect fails, the client is shut down but still recorded and pumped. Its pump ends
      // at once, and the destructor closes both sockets.
      if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) shutdown(client, SHUT_RDWR);
      std::lock_guard lock(mutex_);
      connections_.emplace_back(client, upstream);
      // The hold-back sleep runs on the pump's own thread, so the acceptor keeps accepting.
      // Nothing is forwarded until the sleep ends.
      pumps_.emplace_back([client, upstream, hold_back = hold_back_] {
        std::this_thread::sleep_for(hold_back);
        pump(client, upstream);
      });
    }
  }

  // Copies bytes both ways until either side ends.
  static void pump(int a, int b) {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // Unlike the acceptor, a pump gives up on any poll error.
      if (poll(fds, 2, -1) < 0) break;
      bool over = false;
      for (int i = 0; i < 2 && !over; ++i) {
        // A hang-up or error also sets revents. The read then returns 0 or -1, which ends the
        // pump.
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          over = true;
          break;
        }
        for (ssize_t done = 0; done < n;) {
          // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
          // The loop repeats because send may take fewer bytes than asked.
          ssize_t w = send(fds[1 - i].fd, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            over = true;
            break;
          }
          done += w;
        }
      }
      if (over) break;
    }
    // Shutting down both sockets makes each peer see the end, whichever side ended first.
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }

  int target_port_;
  std::chrono::milliseconds hold_back_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  // connections_ and pumps_ are guarded by mutex_ while the acceptor runs.
  std::vector<std::pair<int, int>> connections_;
  std::vector<std::thread> pumps_;
};

// --- a backend slow to connect -----------------------------------------------------------

// The store's handshake answers 1.5 s after each connection is accepted: more
// than the reconnection back-off, well within the time an attempt is given.
TEST(BackendConnect, ABackendSlowerThanASecondToAnswerIsReached) {
  zorvan::devstack::Stack stack;
  store::Role role;
  role.set_id("r1");
  role.set_name("ops");
  stack.store().put(role);
  // Only the store goes through the slow proxy. The other backends connect directly.
  TcpProxy slow(stack.ports().store, 1500ms);
  zorvan::Backends backends = zorvan::testing::backends_of(stack);
  backends.store = zorvan::testing::backend_channel("http://127.0.0.1:" + std::to_string(slow.port()));
  auto started = zorvan::user_server::Server::start("127.0.0.1:0", backends,
                                                    &zorvan::user_server::authorize::authenticate, 2);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto channel = zorvan::testing::channel_to((*started)->port());
  user::FindRoleRequest request;
  request.set_id("r1");
  // The first call waits for the connection under way; others use it.
  for (int i = 0; i < 3; ++i) {
    // All three calls must answer OK. The first has to outlast the 1.5 s hold-back.
    Reply r = zorvan::testing::raw_call(channel, kUser + "FindRole", {request.SerializeAsString()});
    ASSERT_EQ(r.code, StatusCode::OK) << "call " << i << ": " << r.message;
  }
}

// Where the relay handler of the test table opens its backend stream.
std::atomic<int> relay_port{0};
// The backend channel of the latest relay; it lives exactly as long as that relay.
std::weak_ptr<grpc::Channel> relay_channel;
// Guards relay_channel, which the relay handler sets on a server thread while the test reads it.
std::mutex relay_mutex;

user::FindRoleRequest relabel(user::FindRoleRequest&& m) {
  // Every relayed message gets this prefix, so the client can tell a relayed message from the
  // backend's own.
  m.set_id("relayed-" + m.id());
  return std::move(m);
}

zorvan::Task<zorvan::Result<zorvan::user_server::BackendStream>> stream_roles(zorvan::Call&,
                                                                              const user::FindRoleRequest& request) {
  // A new backend channel per call, to whatever port the test set last. Only a weak reference is
  // kept, so the channel expires once the relay releases it.
  auto channel = zorvan::testing::backend_channel("http://127.0.0.1:" + std::to_string(relay_port.load()));
  {
    std::lock_guard lock(relay_mutex);
    relay_channel = channel;
  }
  // Opens the "/test.Backend/Stream" stream with the client's request. Each backend message passes
  // through relabel before reaching the client.
  co_return zorvan::user_server::relay<user::FindRoleRequest, user::FindRoleRequest>(channel, "/test.Backend/Stream",
                                                                                     request, &relabel);
}

// The table the relay server is started with. The unary plus turns the capture-free lambda into a
// plain function pointer.
const std::vector<zorvan::user_server::Rpc> relay_table = {
    zorvan::user_server::server_stream("StreamRoles", &stream_roles),
    zorvan::user_server::unary("Noop", +[](zorvan::Call&, const user::FindRoleRequest&)
                                           -> zorvan::Task<zorvan::Result<user::FindRoleRequest>> {
      co_return user::FindRoleRequest{};
    }),
};

// The id of a StreamRoles call's next message, or none once the stream has ended.
std::optional<std::string> read_id(zorvan::testing::StreamCall& call) {
  auto bytes = call.read();
  // The parse result is not checked. A message that does not parse reads as its empty id.
  if (!bytes) return std::nullopt;
  user::FindRoleRequest m;
  m.ParseFromString(*bytes);
  return m.id();
}

class FaultyRelays : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    backends = zorvan::testing::backends_of(stack);
    // The same fixture stack, but the server is started with relay_table as its table of calls.
    auto started = zorvan::user_server::Server::start("127.0.0.1:0", backends,
                                                      &zorvan::user_server::authorize::authenticate, 2, &relay_table);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    channel = zorvan::testing::channel_to(server->port());
    // The stream calls carry alice's credentials, so she must be signed in.
    zorvan::testing::sign_in(stack, "alice");
  }

  // Sends `count` messages ("m0", ...) for a request "N", then holds the stream open.
  static zorvan::testing::StreamingBackend::Plan hold_after(const std::string& request) {
    user::FindRoleRequest r;
    r.ParseFromString(request);
    zorvan::testing::StreamingBackend::Plan plan;
    // std::stoi reads the request's id as the count, and throws if it is not a number. The test
    // sends each case's count this way, for example "5" gives m0 to m4.
    for (int i = 0, n = std::stoi(r.id()); i < n; ++i) {
      user::FindRoleRequest m;
      m.set_id("m" + std::to_string(i));
      plan.messages.push_back(m.SerializeAsString());
    }
    return plan;
  }
};

TEST_F(FaultyRelays, ADroppedBackendStreamEndsTheCallAfterEveryMessageSentBeforeIt) {
  enum class Drop { BackendResetsTheStream, BackendGoesAway, ConnectionCut };
  struct Case {
    const char* name;
    Drop drop;
    int messages;
    StatusCode code;
  } cases[] = {
      {"the backend resets the stream", Drop::BackendResetsTheStream, 5, StatusCode::CANCELLED},
      {"the backend goes away", Drop::BackendGoesAway, 5, StatusCode::UNAVAILABLE},
      {"the connection is cut", Drop::ConnectionCut, 5, StatusCode::UNAVAILABLE},
      {"the connection is cut before any message", Drop::ConnectionCut, 0, StatusCode::UNAVAILABLE},
      // More than the relay holds for its client at once.
      {"the connection is cut after many messages", Drop::ConnectionCut, 300, StatusCode::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan::testing::StreamingBackend backend(&hold_after);
    TcpProxy proxy(backend.port());
    // Set before the call starts, because stream_roles reads it when the call arrives. Only the
    // cut cases go through the proxy.
    relay_port = c.drop == Drop::ConnectionCut ? proxy.port() : backend.port();

    user::FindRoleRequest request;
    request.set_id(std::to_string(c.messages));
    // A 30 s deadline means a status other than DEADLINE_EXCEEDED shows the drop ended the call.
    zorvan::testing::StreamCall client(channel, kUser + "StreamRoles", zorvan::testing::bearer("alice"), 30s);
    ASSERT_TRUE(client.send_all({request.SerializeAsString()}));
    // Every message sent before the drop must arrive in order and relabelled.
    for (int i = 0; i < c.messages; ++i) {
      auto got = read_id(client);
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(*got, "relayed-m" + std::to_string(i));
    }
    // Drops only once the backend is holding the stream, so every drop hits an open stream.
    ASSERT_TRUE(holds_within([&] { return backend.held() == 1; }));

    switch (c.drop) {
      case Drop::BackendResetsTheStream: backend.reset_held(); break;
      case Drop::BackendGoesAway: backend.shutdown(); break;
      case Drop::ConnectionCut: proxy.cut(); break;
    }
    // Nothing more comes, then a status that is not the client's own deadline.
    EXPECT_EQ(read_id(client), std::nullopt);
    // The code must match the case, and the message must not be empty.
    grpc::Status status = client.finish();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_FALSE(status.error_message().empty());
    // The relay is released.
    EXPECT_TRUE(holds_within([&] {
      std::lock_guard lock(relay_mutex);
      return relay_channel.expired();
    }));
  }
  // The server must still answer after every kind of drop.
  EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
}

}  // namespace
