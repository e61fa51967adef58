// The transport as a client meets it: idle connections are closed, large
// bodies are read without being held, the size caps answer their statuses,
// and a caller identity sent by the client never reaches a handler.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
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

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "core/byte_buffer.hpp"
#include "server/auth/authorize.hpp"
#include "support/calls.hpp"
#include "support/process_stats.hpp"
#include "support/server_fixture.hpp"
#include "support/user_client.hpp"
#include "reflection_v1.pb.h"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"
#include "zorvan/user/v1/service_ops.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"
#include "zorvan/user/v1/user_service.pb.h"

namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using zorvan::testing::holds_within;
using zorvan::testing::padded;
using zorvan::testing::Reply;
using zorvan::testing::StreamCall;
namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;

const std::string kUser = "/zorvan.user.v1.User/";
constexpr std::size_t kMiB = 1024 * 1024;

// A channel of its own connection, not shared with other channels to the same port.
std::shared_ptr<grpc::Channel> own_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// One call whose body is `body` sent `count` times; the client holds the
// message once, whatever the count (and however many calls send it).
Reply send_repeated(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const grpc::ByteBuffer& body,
                    int count, const std::multimap<std::string, std::string>& metadata = {}) {
  StreamCall call(channel, path, metadata, 60s);
  Reply reply;
  if (call.started()) {
    for (int i = 0; i < count; ++i) {
      if (!call.write(body)) break;  // the server has answered already
    }
    call.writes_done();
    while (auto in = call.read()) reply.bodies.push_back(std::move(*in));
  }
  grpc::Status status = call.finish();
  reply.code = status.error_code();
  reply.message = status.error_message();
  return reply;
}

// Calls opened by a stranger on connections of their own that send their
// headers and at most one message, then neither read nor end their bodies;
// the client cancels those still open when destroyed.
class OpenCalls {
 public:
  OpenCalls(int port, std::string path, int connections) : path_(std::move(path)) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // answers not read stay with the server
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    for (int i = 0; i < connections; ++i) {
      stubs_.emplace_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                    grpc::InsecureChannelCredentials(), args));
    }
    poller_ = std::thread([this] {
      void* tag;
      bool ok;
      while (queue_.Next(&tag, &ok)) {
        if (tag == nullptr) continue;  // a write
        auto* event = static_cast<Event*>(tag);
        Open& open = *event->open;
        std::lock_guard lock(mutex_);
        if (event == &open.started) {
          // The message goes out once the call has started.
          if (ok && open.message) open.call->Write(*open.message, nullptr);
          continue;
        }
        ++ended_[open.status.error_code()];
        if (open.status.error_code() == StatusCode::RESOURCE_EXHAUSTED) ++refusals_[open.status.error_message()];
      }
    });
  }
  ~OpenCalls() {
    {
      std::lock_guard lock(mutex_);
      for (auto& open : calls_) open->context.TryCancel();
    }
    EXPECT_TRUE(holds_within([&] { return ended() == opened(); }, 60s)) << ended() << " of " << opened() << " ended";
    queue_.Shutdown();
    poller_.join();
  }

  // Opens `count` more calls, spread over the connections, each sending
  // `message` if there is one.
  void open(int count, const std::optional<grpc::ByteBuffer>& message = std::nullopt) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
      auto& open = *calls_.emplace_back(std::make_unique<Open>());
      open.message = message;
      open.call = stubs_[calls_.size() % stubs_.size()].PrepareCall(&open.context, path_, &queue_);
      open.call->StartCall(&open.started);
      open.call->Finish(&open.status, &open.finished);
    }
  }

  std::size_t opened() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::size_t ended() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [code, count] : ended_) n += count;
    return n;
  }
  std::map<StatusCode, std::size_t> codes() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The messages of the ResourceExhausted answers, and how many of each.
  std::map<std::string, std::size_t> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  struct Open;
  struct Event {
    Open* open;
  };
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    std::optional<grpc::ByteBuffer> message;
    grpc::Status status;
    Event started{this};
    Event finished{this};
  };
  std::string path_;
  std::vector<grpc::GenericStub> stubs_;
  grpc::CompletionQueue queue_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Open>> calls_;
  std::map<StatusCode, std::size_t> ended_;
  std::map<std::string, std::size_t> refusals_;
  std::thread poller_;
};

class Transport : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    start_server(&zorvan::user_server::authorize::authenticate);
    zorvan::testing::sign_in(stack, "alice");
  }
};

// --- idle connections ---------------------------------------------------------------------

// A bare HTTP/2 connection: the client preface and an empty SETTINGS frame,
// then whatever the server sends, with its SETTINGS and PINGs acknowledged.
class RawConnection {
 public:
  // Without `preface`, it sends nothing at all.
  explicit RawConnection(int port, bool preface = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_ && preface) send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, ""));
  }
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }

  // Reads until the server closes the connection (read answers 0) or `limit`
  // passes; whether it closed.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{fd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0) {
        reset_ = true;
        return true;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
      take_frames();
    }
  }
  // Whether the server sent a GOAWAY frame first, and closed without a reset.
  bool saw_goaway() const { return goaway_; }
  bool reset() const { return reset_; }

 private:
  static std::string frame(uint8_t type, uint8_t flags, const std::string& payload) {
    std::string out;
    const auto n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += std::string(4, '\0');  // stream 0
    return out + payload;
  }
  void send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }

  void take_frames() {
    while (pending_.size() >= 9) {
      const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
      const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
      if (pending_.size() < 9 + length) return;
      const uint8_t type = b[3], flags = b[4];
      const std::string payload = pending_.substr(9, length);
      pending_.erase(0, 9 + length);
      constexpr uint8_t kAck = 1;
      if (type == 4 && !(flags & kAck)) send(frame(4, kAck, ""));       // SETTINGS
      if (type == 6 && !(flags & kAck)) send(frame(6, kAck, payload));  // PING
      if (type == 7) goaway_ = true;                                    // GOAWAY
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool goaway_ = false;
  bool reset_ = false;
  std::string pending_;
};

class IdleTransport : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    backends = zorvan::testing::backends_of(stack);
    auto started = zorvan::user_server::Server::start("127.0.0.1:0", backends,
                                                      &zorvan::user_server::authorize::authenticate, 2, nullptr,
                                                      /*idle_ms=*/500);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    channel = zorvan::testing::channel_to(server->port());
  }
};

TEST_F(IdleTransport, AConnectionWithoutCallsIsClosed) {
  // Several at once: each is closed on its own.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(connections.back()->connected());
  }
  for (auto& connection : connections) {
    EXPECT_TRUE(connection->closed_within(30s));
    EXPECT_TRUE(connection->saw_goaway());
    EXPECT_FALSE(connection->reset());
  }
  // The server still takes new connections.
  EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
}

TEST_F(IdleTransport, AClientChannelReconnectsAfterItsIdleConnectionIsClosed) {
  ASSERT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // The server closes the idle connection; the channel notices.
  EXPECT_TRUE(holds_within([&] { return channel->GetState(false) != GRPC_CHANNEL_READY; }));
  Reply again = call(kUser + "Noop", {""});
  EXPECT_EQ(again.code, StatusCode::OK) << again.message;
}

TEST_F(IdleTransport, AConnectionWithACallWaitingIsKeptPastTheIdleTime) {
  store::Role role;
  role.set_id("r1");
  role.set_name("ops");
  stack.store().put(role);
  user::FindRoleRequest request;
  request.set_id("r1");
  stack.freeze("/zorvan.store.v1.Store/FindRole");
  std::optional<Reply> reply;
  std::thread caller([&] { reply = call(kUser + "FindRole", {request.SerializeAsString()}); });
  ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == 1; }));
  std::this_thread::sleep_for(2s);  // four idle times while the call waits
  stack.thaw();
  caller.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, StatusCode::OK) << reply->message;
  ASSERT_EQ(reply->bodies.size(), 1u);
  user::FindRoleResponse response;
  ASSERT_TRUE(response.ParseFromString(reply->bodies[0]));
  EXPECT_EQ(response.role().id(), "r1");
}

// A connection that does not begin HTTP/2 within the handshake time is
// closed; one that did is kept.
TEST(Handshake, ASilentConnectionIsClosedAndAStartedOneKept) {
  zorvan::devstack::Stack stack;
  auto started = zorvan::user_server::Server::start(
      "127.0.0.1:0", zorvan::testing::backends_of(stack), &zorvan::user_server::authorize::authenticate,
      zorvan::user_server::Server::Options{.threads = 1, .handshake_ms = 1000});
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& server = *started;
  RawConnection started_connection(server->port());
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server->port(), /*preface=*/false));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (auto& connection : silent) EXPECT_TRUE(connection->closed_within(30s));
  EXPECT_FALSE(started_connection.closed_within(2s));
}

// --- bounded reads ------------------------------------------------------------------------

TEST_F(Transport, ALongBodyIsReadWithoutBeingHeld) {
  const grpc::ByteBuffer message = zorvan::to_buffer(padded(kMiB));
  ASSERT_EQ(send_repeated(channel, kUser + "Noop", message, 2).code, StatusCode::OK);  // warm-up
  const long before = zorvan::testing::resident_bytes();
  Reply r = send_repeated(channel, kUser + "Noop", message, 200);
  EXPECT_EQ(r.code, StatusCode::OK) << r.message;
  EXPECT_EQ(r.bodies, std::vector<std::string>{""});
  const long grown = zorvan::testing::resident_bytes() - before;
  if (zorvan::testing::kResidentMemoryIsMeaningful)
    EXPECT_LT(grown, 100L * 1024 * 1024)
        << "200 MiB sent, resident memory grew by " << grown;
}

// Long bodies of near-cap messages from a few clients at once: each call is
// answered, none is shed by the transport, and memory follows the number of
// calls, not the length of their bodies.
TEST_F(Transport, LongUnauthenticatedBodiesFromSeveralClientsAreReadWithoutBeingHeld) {
  const grpc::ByteBuffer message = zorvan::to_buffer(padded(4 * kMiB + kMiB / 2));
  const long before = zorvan::testing::resident_bytes();
  constexpr int kClients = 4;
  constexpr int kMessages = 48;  // 216 MiB a client
  std::vector<Reply> replies(kClients);
  // Every client is connected before any sends: while bodies flood the
  // transport's memory, gRPC's listener turns new connections away.
  ASSERT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kClients; ++i) {
    channels.push_back(own_channel(server->port()));
    ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + 20s));
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { replies[i] = send_repeated(channels[i], kUser + "Nope", message, kMessages); });
  }
  for (auto& client : clients) client.join();
  for (const Reply& r : replies) {
    EXPECT_EQ(r.code, StatusCode::UNAUTHENTICATED) << r.message;
    EXPECT_EQ(r.message, "An authorization header is required");
    EXPECT_TRUE(r.bodies.empty());
  }
  const long grown = zorvan::testing::resident_bytes() - before;
  if (zorvan::testing::kResidentMemoryIsMeaningful)
    EXPECT_LT(grown, 128L * 1024 * 1024)
        << "864 MiB sent, resident memory grew by " << grown;
  EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
}

// A client stream whose caller is still being authenticated (the store is
// frozen) is read about one message ahead, not as fast as the client sends.
TEST_F(Transport, AClientStreamIsNotReadFarAheadOfItsHandler) {
  const grpc::ByteBuffer message = zorvan::to_buffer(padded(4 * kMiB + kMiB / 2));
  struct Case {
    const char* name;
    std::string authorization;
    std::string answer;  // the Unauthenticated message once the store answers
  } cases[] = {
      {"an unknown bearer token", "Bearer nobody", "Invalid bearer token"},
      {"an unknown user", "Basic bm9ib2R5OnB3", "Authorization failed"},  // nobody:pw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = zorvan::testing::resident_bytes();
    stack.freeze("");
    constexpr int kMessages = 100;  // 450 MiB
    std::atomic<int> written{0};
    grpc::Status status;
    std::thread client([&] {
      StreamCall call(channel, kUser + "StreamUploadedFile", {{"authorization", c.authorization}}, 120s);
      if (call.started()) {
        for (int i = 0; i < kMessages; ++i) {
          if (!call.write(message)) break;
          ++written;
        }
        call.writes_done();
      }
      status = call.finish();
    });
    ASSERT_TRUE(holds_within([&] { return stack.frozen_calls() == 1; }));
    // Until the server takes no more: the count stays put for two seconds.
    for (int last = -1, still = 0, i = 0; still < 4 && i < 60; ++i) {
      std::this_thread::sleep_for(500ms);
      still = written.load() == last ? still + 1 : 0;
      last = written.load();
    }
    const int taken = written.load();
    const long grown = zorvan::testing::resident_bytes() - before;
    stack.thaw();
    client.join();
    EXPECT_LE(taken, 12) << "of " << kMessages << " messages of 4.5 MiB";
    if (zorvan::testing::kResidentMemoryIsMeaningful)
      EXPECT_LT(grown, 64L * 1024 * 1024)
          << "resident memory grew by " << grown;
    // The call is answered as its authentication decides, not shed by the transport.
    EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED) << status.error_message();
    EXPECT_EQ(status.error_message(), c.answer);
  }
}

// --- size caps ----------------------------------------------------------------------------

TEST_F(Transport, MessageSizeCaps) {
  const std::string kTooLarge = "Error, decoded message length too large: found ";
  struct Case {
    const char* name;
    std::string rpc;
    bool credentials;
    std::vector<std::size_t> sizes;
    StatusCode code;
    std::string message;  // the router's whole text; for the transport's, a part of it
  } cases[] = {
      {"at the router's limit", "Noop", false, {4 * kMiB}, StatusCode::OK, ""},
      {"one byte past the router's limit", "Noop", false, {4 * kMiB + 1}, StatusCode::OUT_OF_RANGE,
       kTooLarge + "4194305 bytes, the limit is: 4194304 bytes"},
      {"at the transport's cap", "Noop", false, {5 * kMiB}, StatusCode::OUT_OF_RANGE,
       kTooLarge + "5242880 bytes, the limit is: 4194304 bytes"},
      {"a second message past the router's limit", "Noop", false, {16, 4 * kMiB + 1}, StatusCode::OUT_OF_RANGE,
       kTooLarge + "4194305 bytes, the limit is: 4194304 bytes"},
      {"one byte past the transport's cap", "Noop", false, {5 * kMiB + 1}, StatusCode::RESOURCE_EXHAUSTED,
       "larger than max"},
      {"well past the transport's cap", "Noop", false, {6 * kMiB}, StatusCode::RESOURCE_EXHAUSTED, "larger than max"},
      {"a second message past the transport's cap", "Noop", false, {16, 6 * kMiB}, StatusCode::RESOURCE_EXHAUSTED,
       "larger than max"},
      {"past the router's limit on an authenticated call", "FindTeam", true, {4 * kMiB + 1}, StatusCode::OUT_OF_RANGE,
       kTooLarge + "4194305 bytes, the limit is: 4194304 bytes"},
      {"past the transport's cap on an authenticated call", "FindTeam", true, {6 * kMiB},
       StatusCode::RESOURCE_EXHAUSTED, "larger than max"},
      // The credentials are judged before the body is read at all.
      {"past the router's limit without credentials", "FindTeam", false, {4 * kMiB + 1}, StatusCode::UNAUTHENTICATED,
       "An authorization header is required"},
      {"past the transport's cap without credentials", "FindTeam", false, {6 * kMiB}, StatusCode::UNAUTHENTICATED,
       "An authorization header is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    for (std::size_t size : c.sizes) messages.push_back(padded(size));
    Reply r = call(kUser + c.rpc, messages,
                   c.credentials ? zorvan::testing::bearer("alice") : std::multimap<std::string, std::string>{});
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.code == StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(std::to_string(zorvan::user_server::Server::kMaxTransportMessageBytes)),
                std::string::npos)
          << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    // Whatever the size, the server goes on serving.
    EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
  }
}

// --- the strangers' budget ---------------------------------------------------------------

// A server with one completion queue, whose part of the strangers' budget is
// room for one read of the largest message and such a message beside it
// unless the test says otherwise, and a team that alice may read.
class Strangers : public zorvan::testing::ServerFixture {
 protected:
  void start(zorvan::user_server::StrangerLimits limits) {
    backends = zorvan::testing::backends_of(stack);
    auto started = zorvan::user_server::Server::start(
        "127.0.0.1:0", backends, &zorvan::user_server::authorize::authenticate,
        zorvan::user_server::Server::Options{.threads = 1, .strangers = limits});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    channel = zorvan::testing::channel_to(server->port());
    zorvan::testing::sign_in(stack, "alice");
    store::Team team;
    team.set_id("t1");
    team.set_name("team one");
    team.set_owner_account_id("alice");
    team.set_created_by_account_id("alice");
    team.add_member_account_ids("alice");
    stack.store().put(team);
  }

  // FindTeam of t1 as alice, its body padded to `size` bytes.
  Reply find_team(std::size_t size) {
    user::FindTeamRequest request;
    request.set_id("t1");
    const std::string id = request.SerializeAsString();
    return call(kUser + "FindTeam", {id + padded(size - id.size())}, zorvan::testing::bearer("alice"));
  }

  static void expect_team(const Reply& r) {
    EXPECT_EQ(r.code, StatusCode::OK) << r.message;
    ASSERT_EQ(r.bodies.size(), 1u);
    user::FindTeamResponse response;
    ASSERT_TRUE(response.ParseFromString(r.bodies[0]));
    EXPECT_EQ(response.team().id(), "t1");
  }

  // A reflection listing of the services is answered.
  void expect_listing() {
    grpc::reflection::v1::ServerReflectionRequest list;
    list.set_list_services("");
    StreamCall listing(channel, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", {}, 30s);
    ASSERT_TRUE(listing.started());
    ASSERT_TRUE(listing.write(list));
    auto answer = listing.read();
    ASSERT_TRUE(answer.has_value());
    grpc::reflection::v1::ServerReflectionResponse response;
    ASSERT_TRUE(response.ParseFromString(*answer));
    ASSERT_EQ(response.list_services_response().service_size(), 2);
    EXPECT_EQ(response.list_services_response().service(0).name(), "zorvan.user.v1.User");
    listing.writes_done();
    listing.finish();
  }

  static void expect_crowded(const Reply& r) {
    EXPECT_EQ(r.code, StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(r.message, "Too many unauthenticated requests are being read; try again later");
    EXPECT_TRUE(r.bodies.empty());
  }
};

TEST_F(Strangers, AReadWithoutRoomOrAMessageThatDoesNotFitIsRefusedWhileSmallBodiesAreServed) {
  start({.bytes = 0, .wait = 200ms, .read = 120s});
  // A caller without credentials that sends a message of 4 MiB and keeps its
  // body open holds the message and the queue's room for reading.
  StreamCall holder(channel, kUser + "Noop", {}, 120s);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.write(padded(4 * kMiB)));
  std::this_thread::sleep_for(300ms);

  // Another body that does not come at once finds no room to be read in.
  {
    StreamCall silent(channel, kUser + "Noop", {}, 120s);
    ASSERT_TRUE(silent.started());
    EXPECT_EQ(silent.read(), std::nullopt);
    grpc::Status status = silent.finish();
    EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Too many unauthenticated requests are being read; try again later");
  }
  // A message too large for what is left is refused, whenever it comes.
  expect_crowded(call(kUser + "Noop", {padded(2 * kMiB)}));
  // Once no large message has arrived for a second, small public bodies are
  // read beside the holder's, fit, and are served.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 20; ++i) {
    Reply small = call(kUser + "Noop", {padded(16)});
    EXPECT_EQ(small.code, StatusCode::OK) << small.message;
  }
  // Authenticated calls are not counted, large bodies or not.
  expect_team(find_team(64));
  expect_team(find_team(4 * kMiB));

  // The holder ends its body: the room comes free.
  EXPECT_TRUE(holder.writes_done());
  EXPECT_EQ(holder.read(), std::optional<std::string>(""));
  EXPECT_EQ(holder.finish().error_code(), StatusCode::OK);
  Reply served = call(kUser + "Noop", {padded(4 * kMiB)});
  EXPECT_EQ(served.code, StatusCode::OK) << served.message;
}

// Public calls opened by the thousand that never send a body hold nothing:
// the other public calls keep being served meanwhile.
TEST_F(Strangers, PublicCallsAreServedWhileAStrangerHoldsThousandsOfBodylessCallsOpen) {
  start({.bytes = 0});
  OpenCalls bodyless(server->port(), kUser + "Noop", 8);
  std::atomic<bool> done{false};
  std::thread stranger([&] {
    while (!done) {
      bodyless.open(100);
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(holds_within([&] { return bodyless.opened() >= 2000; }));
  for (int i = 0; i < 10; ++i) {
    Reply noop = call(kUser + "Noop", {""});
    EXPECT_EQ(noop.code, StatusCode::OK) << noop.message;
    user::FindServicesRequest find;
    Reply catalogue = call(kUser + "FindServices", {find.SerializeAsString()});
    EXPECT_EQ(catalogue.code, StatusCode::OK) << catalogue.message;
    // A public RPC is not authenticated, whatever credentials it carries.
    user::FindRolesRequest roles;
    Reply with_basic = call(kUser + "FindRoles", {roles.SerializeAsString()}, {{"authorization", "Basic YWRtaW46cHc="}});
    EXPECT_EQ(with_basic.code, StatusCode::OK) << with_basic.message;
    // A sign-up whose body is read and judged: no account in it.
    Reply sign_up = call(kUser + "CreateAccount", {user::CreateAccountRequest().SerializeAsString()});
    EXPECT_EQ(sign_up.code, StatusCode::INVALID_ARGUMENT) << sign_up.message;
  }
  done = true;
  stranger.join();
  // The stranger's calls were refused as soon as their reads found no room.
  const std::size_t opened = bodyless.opened();
  ASSERT_TRUE(holds_within([&] { return bodyless.ended() + 1 >= opened; }));
  EXPECT_GE(bodyless.refusals()["Too many unauthenticated requests are being read; try again later"] + 1, opened)
      << "of " << opened;
}

// Public calls of 4-5 MiB from many connections: the server holds what its
// budget allows, and authenticated calls go through meanwhile.
TEST_F(Strangers, AFloodOfLargePublicBodiesStaysBounded) {
  start({.bytes = 0});
  ASSERT_EQ(call(kUser + "Noop", {padded(4 * kMiB)}).code, StatusCode::OK);  // warm-up
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::mutex mutex;
  std::map<std::string, int> refused;
  // The bodies, held once by the client, of 3.5 MiB (served) to 5 MiB (past
  // the router's limit).
  std::vector<grpc::ByteBuffer> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(zorvan::to_buffer(padded(3 * kMiB + kMiB / 2 + i * kMiB / 2)));
  // Every client is connected before the flood: on a starved machine, gRPC
  // 1.51's client now and then fails a loopback connect at once ("connect",
  // errno 2, which connect cannot give) and then its calls for the whole
  // backoff. A connection the server dropped later would still fail them.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 32; ++i) {
    channels.push_back(own_channel(server->port()));
    ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + 20s));
  }
  const long before = zorvan::testing::resident_bytes();
  std::vector<std::thread> flood;
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&, i] {
      for (int n = i; !done; ++n) {
        Reply r = send_repeated(channels[i], kUser + "Noop", bodies[n % bodies.size()], 1);
        if (r.code == StatusCode::OK) {
          ++served;
        } else {
          std::lock_guard lock(mutex);
          ++refused[std::to_string(r.code) + " " + r.message];
        }
      }
    });
  }
  long peak = 0;
  for (int i = 0; i < 20; ++i) {
    expect_team(find_team(64));
    peak = std::max(peak, zorvan::testing::resident_bytes() - before);
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  for (auto& client : flood) client.join();
  EXPECT_GT(served.load(), 0);
  // Refused by the budget or the size limit, in their own words, never shed by the transport.
  for (const auto& [answer, count] : refused) {
    EXPECT_TRUE(answer == std::to_string(StatusCode::RESOURCE_EXHAUSTED) +
                              " Too many unauthenticated requests are being read; try again later" ||
                answer.starts_with(std::to_string(StatusCode::OUT_OF_RANGE) +
                                   " Error, decoded message length too large: found "))
        << answer << " x" << count;
  }
  if (zorvan::testing::kResidentMemoryIsMeaningful)
    EXPECT_LT(peak, 256L * 1024 * 1024) << "resident memory grew by " << peak;
  EXPECT_EQ(call(kUser + "Noop", {""}).code, StatusCode::OK);
}

// Reflection streams that each send a large request and never read their
// answers: their requests are read on the budget, customers are answered and
// a normal listing works meanwhile.
TEST_F(Strangers, LargeReflectionRequestsWithUnreadAnswersLeaveCustomersAndListingsServed) {
  start({.bytes = 0});
  const std::string kReflection = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  grpc::reflection::v1::ServerReflectionRequest large;
  large.set_host(std::string(4 * kMiB, 'h'));
  large.set_list_services("");
  const grpc::ByteBuffer message = zorvan::to_buffer(large.SerializeAsString());
  const long before = zorvan::testing::resident_bytes();
  OpenCalls floods(server->port(), kReflection, 8);
  floods.open(64, message);
  // Wait until the server has answered or refused what it does not hold.
  ASSERT_TRUE(holds_within([&] { return floods.ended() >= 56; }, 60s)) << floods.ended();
  const long grown = zorvan::testing::resident_bytes() - before;

  expect_team(find_team(64));
  expect_listing();

  for (const auto& [text, count] : floods.refusals())
    EXPECT_EQ(text, "Too many unauthenticated requests are being read; try again later") << count;
  if (zorvan::testing::kResidentMemoryIsMeaningful)
    EXPECT_LT(grown, 128L * 1024 * 1024) << "256 MiB of requests, resident memory grew by " << grown;
}

// Reflection answers that their clients never read give their room back
// once a body's time is past; meanwhile a small listing is answered. (Those
// clients never see the stream end: gRPC gives a client its status only once
// it has read what came before.)
TEST_F(Strangers, UnreadReflectionAnswersLoseTheirHoldAfterTheTimeLimit) {
  start({.bytes = 0, .read = 1s});
  const std::string kReflection = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  grpc::reflection::v1::ServerReflectionRequest large;
  large.set_host(std::string(4 * kMiB, 'h'));
  large.set_list_services("");
  OpenCalls unread(server->port(), kReflection, 4);
  unread.open(4, zorvan::to_buffer(large.SerializeAsString()));
  // One answer (which echoes its request) fits the queue's part, and leaves
  // no room for a body of 4 MiB while it is held; the other requests are
  // refused.
  ASSERT_TRUE(holds_within([&] { return unread.ended() == 3; }, 60s)) << unread.ended();

  expect_listing();

  Reply large_body;
  EXPECT_TRUE(holds_within([&] { return (large_body = call(kUser + "Noop", {padded(4 * kMiB)})).code == StatusCode::OK; },
                           30s))
      << large_body.message;
}

// Blocks of 64 KiB (the size the transport reads into), each kept apart from
// the next by a small block that stays: once they are freed, only a trim of
// the heap gives their pages back.
class ScatteredBlocks {
 public:
  explicit ScatteredBlocks(std::size_t bytes) {
    for (std::size_t i = 0; i < bytes / kBlock; ++i) {
      blocks_.push_back(std::malloc(kBlock));
      std::memset(blocks_.back(), 1, kBlock);
      pins_.push_back(std::malloc(64));
    }
  }
  ~ScatteredBlocks() {
    free_blocks();
    for (void* pin : pins_) std::free(pin);
  }
  ScatteredBlocks(const ScatteredBlocks&) = delete;
  ScatteredBlocks& operator=(const ScatteredBlocks&) = delete;

  void free_blocks() {
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks_;
  std::vector<void*> pins_;
};

// Once a stranger's large message has had the heap trimmed, what is freed
// later goes back too: what the transport held for such messages when the
// heap was trimmed (the buffers of their connections, freed when those
// close), and what it took again since (reads while their clients still
// send). Blocks this test frees stand for both.
TEST_F(Strangers, MemoryFreedAfterTheHeapIsTrimmedForALargeMessageGoesBackToo) {
  if (!zorvan::testing::kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory says nothing here";
  using zorvan::testing::resident_bytes;
  start({.bytes = 0});
  auto goes_back = [](long from, long bytes) {
    return holds_within([&] { return resident_bytes() < from - bytes; }, 60s);
  };
  ScatteredBlocks free_before(64 * kMiB);
  ScatteredBlocks held_across(32 * kMiB);
  free_before.free_blocks();
  const long before = resident_bytes();
  ASSERT_EQ(call(kUser + "Noop", {padded(2 * kMiB)}).code, StatusCode::OK);
  ASSERT_TRUE(goes_back(before, 32 * kMiB)) << "the heap was not trimmed after a large message";

  long from = resident_bytes();
  held_across.free_blocks();
  EXPECT_TRUE(goes_back(from, 16 * kMiB)) << "held across the trim";

  ScatteredBlocks taken_since(32 * kMiB);
  from = resident_bytes();
  taken_since.free_blocks();
  EXPECT_TRUE(goes_back(from, 16 * kMiB)) << "taken again since the trim";
}

TEST_F(Strangers, ABodyThatTakesTooLongToArriveIsRefusedUnlessAuthenticated) {
  start({.bytes = 0, .wait = 30s, .read = 300ms});
  user::FindTeamRequest find;
  find.set_id("t1");
  struct Case {
    const char* name;
    std::string rpc;
    bool authenticated;
    std::vector<std::string> before;  // messages sent at once
    std::vector<std::string> after;   // messages sent once the time is well past
    StatusCode code;
    std::string message;
  } cases[] = {
      {"no message yet", "Noop", false, {}, {""}, StatusCode::RESOURCE_EXHAUSTED,
       "Unauthenticated request body took too long to arrive"},
      {"a message, then more to come", "Noop", false, {""}, {""}, StatusCode::RESOURCE_EXHAUSTED,
       "Unauthenticated request body took too long to arrive"},
      {"authenticated", "FindTeam", true, {}, {find.SerializeAsString()}, StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCall slow(channel, kUser + c.rpc,
                    c.authenticated ? zorvan::testing::bearer("alice") : std::multimap<std::string, std::string>{},
                    60s);
    ASSERT_TRUE(slow.started());
    for (const auto& m : c.before) ASSERT_TRUE(slow.write(m));
    std::this_thread::sleep_for(1s);
    for (const auto& m : c.after) slow.write(m);
    slow.writes_done();
    std::vector<std::string> replies;
    while (auto reply = slow.read()) replies.push_back(*reply);
    grpc::Status status = slow.finish();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(replies.size(), c.code == StatusCode::OK ? 1u : 0u);
    // The share is free again.
    Reply next = call(kUser + "Noop", {""});
    EXPECT_EQ(next.code, StatusCode::OK) << next.message;
  }
}

// --- the caller's identity ------------------------------------------------------------------

// Answers the caller identities the handler sees: "<count>:<values, comma-joined>".
zorvan::Task<zorvan::Result<user::FindRoleRequest>> who_am_i(zorvan::Call& call, const user::FindRoleRequest&) {
  user::FindRoleRequest reply;
  auto seen = call.metadata.all(zorvan::kCurrentUserId);
  std::string joined = std::to_string(seen.size()) + ":";
  for (std::size_t i = 0; i < seen.size(); ++i) joined += (i > 0 ? "," : "") + std::string(seen[i]);
  reply.set_id(joined);
  co_return reply;
}

const std::vector<zorvan::user_server::Rpc> identity_table = {
    zorvan::user_server::unary("Noop", &who_am_i),    // public for the authentication stage
    zorvan::user_server::unary("WhoAmI", &who_am_i),  // needs credentials
};

class CallerIdentity : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zorvan::user_server::authorize::is_public(kUser + "Noop"));
    ASSERT_FALSE(zorvan::user_server::authorize::is_public(kUser + "WhoAmI"));
    backends = zorvan::testing::backends_of(stack);
    auto started = zorvan::user_server::Server::start("127.0.0.1:0", backends,
                                                      &zorvan::user_server::authorize::authenticate, 2,
                                                      &identity_table);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    channel = zorvan::testing::channel_to(server->port());
    zorvan::testing::sign_in(stack, "alice");
  }
};

TEST_F(CallerIdentity, AnIdentitySentByTheClientNeverReachesAHandler) {
  using Headers = std::multimap<std::string, std::string>;
  const Headers alice = zorvan::testing::bearer("alice");
  struct Case {
    const char* name;
    std::string rpc;
    Headers headers;
    StatusCode code;
    std::string seen;  // what the handler saw
  } cases[] = {
      {"public, no credentials", "Noop", {{"currentuserid", "mallory"}}, StatusCode::OK, "0:"},
      {"public, several values", "Noop", {{"currentuserid", "mallory"}, {"currentuserid", "admin"}}, StatusCode::OK,
       "0:"},
      {"public, with credentials", "Noop", {{"currentuserid", "mallory"}, *alice.begin()}, StatusCode::OK, "0:"},
      {"public, query in the path", "Noop?currentUserID=mallory", {{"currentuserid", "mallory"}}, StatusCode::OK,
       "0:"},
      {"authenticated", "WhoAmI", {{"currentuserid", "mallory"}, *alice.begin()}, StatusCode::OK, "1:alice"},
      {"authenticated, several values", "WhoAmI",
       {{"currentuserid", "mallory"}, {"currentuserid", "admin"}, *alice.begin()}, StatusCode::OK, "1:alice"},
      {"no credentials", "WhoAmI", {{"currentuserid", "alice"}}, StatusCode::UNAUTHENTICATED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(kUser + c.rpc, {user::FindRoleRequest().SerializeAsString()}, c.headers);
    ASSERT_EQ(r.code, c.code) << r.message;
    if (c.code != StatusCode::OK) {
      EXPECT_TRUE(r.bodies.empty());
      continue;
    }
    ASSERT_EQ(r.bodies.size(), 1u);
    user::FindRoleRequest seen;
    ASSERT_TRUE(seen.ParseFromString(r.bodies[0]));
    EXPECT_EQ(seen.id(), c.seen);
  }
}

}  // namespace
