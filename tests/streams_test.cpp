// Streams through the router: backend stream relays to the client, and client streams pulled by their handler.

#include <atomic>
#include <future>
#include <functional>
#include <chrono>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "core/byte_buffer.hpp"
#include "support/calls.hpp"
#include "support/process_stats.hpp"
#include "support/server_fixture.hpp"
#include "zorvan/user/v1/role_ops.pb.h"

namespace {

namespace u = zorvan::user::v1;
using zorvan::testing::Reply;

// A streaming backend: for a request whose id is "N:code", answers N messages
// (id "m0", "m1", ...) and ends with that status code; "forever" streams until
// the call is cancelled; "flood" streams messages of 64 KiB until then;
// "idle" sends nothing until the call is cancelled; "garbage" answers one
// undecodable message; "big:N" answers one message of N bytes.
class StreamingBackend {
 public:
  // Binds a loopback port chosen by the system; AddListeningPort writes the chosen number into
  // port_ only once BuildAndStart has run, so port() is valid as soon as the constructor returns.
  StreamingBackend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  int port() const { return port_; }
  // Both counters are bumped from gRPC callback threads while the test thread polls them, hence
  // atomic; finished rises once per call whose last callback has run, cancelled once per call the
  // client or server cancelled.
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};

 private:
  // One reactor per incoming call, whatever its method path: it reads exactly one request, plays
  // the script named by its id, and owns itself until OnDone.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // The read starts at once, so OnReadDone is the first callback of every call.
    explicit Reactor(StreamingBackend& owner) : owner_(owner) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      // A call that ends before any request arrives still has to be finished, or OnDone would
      // never run.
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      request_.ParseFromString(zorvan::flatten(in_));
      std::string script = request_.id();
      // Neither writes nor finishes here: the call stays open until OnCancel finishes it.
      if (script == "idle") return;  // until OnCancel
      if (script == "forever") {
        forever_ = true;
      } else if (script == "flood") {
        forever_ = true;
        big_ = 65536;
      } else if (script == "garbage") {
        garbage_ = true;
        count_ = 1;
      } else if (script.starts_with("big:")) {
        big_ = std::stoul(script.substr(4));
        count_ = 1;
      } else {
        // std::stoi stops at the first non-digit, so "2:5" gives count_ 2 and, from the text after
        // the colon, code 5 (NOT_FOUND); "0:0" sends nothing and ends OK.
        count_ = std::stoi(script);
        code_ = static_cast<grpc::StatusCode>(std::stoi(script.substr(script.find(':') + 1)));
      }
      next();
    }
    void OnWriteDone(bool ok) override {
      // A failed write means the client or the relay has gone away; finishing here is what ends
      // the forever and flood scripts.
      if (!ok) return Finish(grpc::Status::CANCELLED);
      next();
    }
    void OnCancel() override {
      ++owner_.cancelled;
      // Only the idle script has no write pending that could fail, so only it needs finishing on
      // cancel; the others finish through OnWriteDone(false).
      if (request_.id() == "idle") Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      ++owner_.finished;
      // CreateReactor allocated this with new, and OnDone is the last callback gRPC makes, so the
      // reactor frees itself here.
      delete this;
    }

   private:
    // Keeps exactly one write in flight: each completed write calls next again, until sent_
    // reaches count_, or indefinitely for forever_ scripts.
    void next() {
      if (!forever_ && sent_ == count_) return Finish(code_ == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(code_, "backend ended"));
      // These three bytes must fail to decode as FindRoleRequest; the tests expect the resulting
      // decode error text.
      std::string bytes = garbage_ ? std::string("\x0a\x01\xff", 3) : [&] {
        u::FindRoleRequest m;
        // For big:4194304 the id has 4194299 bytes and the serialized message is exactly 4194304
        // bytes, the receive limit; big:4194305 is one byte over.
        m.set_id(big_ > 0 ? std::string(big_ - 5, 'x') : "m" + std::to_string(sent_));  // key and 4-byte length
        return m.SerializeAsString();
      }();
      // Counted when the write starts, so the check in next ends the stream right after the
      // count_-th write completes.
      ++sent_;
      // out_ is a member because the buffer has to outlive StartWrite until OnWriteDone; the next
      // write replaces it only after that.
      out_ = zorvan::to_buffer(bytes);
      StartWrite(&out_);
    }
    StreamingBackend& owner_;
    u::FindRoleRequest request_;
    grpc::ByteBuffer in_, out_;
    bool forever_ = false, garbage_ = false;
    std::size_t big_ = 0;
    int count_ = 0, sent_ = 0;
    grpc::StatusCode code_ = grpc::StatusCode::OK;
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(StreamingBackend& owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor(owner_); }
    StreamingBackend& owner_;
  };

  // Declaration order matters: server_ is destroyed first, shutting the server down while service_
  // and the counters still exist.
  int port_ = 0;
  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
};

// Set by each test's SetUp so that the free handler functions can reach that test's backend.
StreamingBackend* backend = nullptr;

// The prefix lets the tests tell a relayed message from the backend's raw one.
u::FindRoleRequest relabel(u::FindRoleRequest&& m) {
  m.set_id("relayed-" + m.id());
  return std::move(m);
}

// The backend channel of the latest relay; it lives exactly as long as that relay.
std::weak_ptr<grpc::Channel> relay_channel;

// The handler of the test's streaming RPC: relays the backend stream named by the request.
zorvan::Task<zorvan::Result<zorvan::user_server::BackendStream>> stream_roles(zorvan::Call&, const u::FindRoleRequest& request) {
  // Returns before any channel is made, so the backend never sees a call and its finished count
  // stays 0.
  if (request.id() == "refuse") co_return zorvan::fail(grpc::StatusCode::PERMISSION_DENIED, "Permission denied");
  auto channel = zorvan::testing::backend_channel("http://127.0.0.1:" + std::to_string(backend->port()));
  // Only a weak reference: it expires once the relay drops the channel, which is how the tests see
  // that the relay was released.
  relay_channel = channel;
  co_return zorvan::user_server::relay<u::FindRoleRequest, u::FindRoleRequest>(channel, "/test.Backend/Stream", request, &relabel);
}

// Counts handler runs, so a test can show a denied call never reached the handler.
std::atomic<int> collections{0};

// The handler of the test's client-streaming RPC: joins the ids it receives;
// a first id "first-only" answers after the first message.
zorvan::Task<zorvan::Result<u::FindRoleRequest>> collect_roles(zorvan::Call&, zorvan::user_server::MessageSource& source) {
  ++collections;
  u::FindRoleRequest joined;
  for (int n = 0;; ++n) {
    u::FindRoleRequest message;
    auto more = co_await source.next(message);
    // A failure from the source, in the tests below an undecodable or oversize message, becomes
    // the call's status unchanged.
    if (!more) co_return zorvan::fail(std::move(more.error()));
    // A false value means the client ended its stream normally.
    if (!*more) break;
    if (n > 0) joined.mutable_id()->append(",");
    joined.mutable_id()->append(message.id());
    // Stops reading: any messages after this one are left unread and the call is still answered
    // OK.
    if (message.id() == "first-only") break;
  }
  // Also reached when every id received was empty.
  if (joined.id().empty()) co_return zorvan::fail(grpc::StatusCode::UNAVAILABLE, "Nothing was sent");
  co_return joined;
}

// A unary handler that waits for the backend's one answer.
zorvan::Task<zorvan::Result<u::FindRoleRequest>> ask_backend(zorvan::Call&, const u::FindRoleRequest& request) {
  auto channel = zorvan::testing::backend_channel("http://127.0.0.1:" + std::to_string(backend->port()));
  // With the idle script the backend never answers, so only a cancellation can end this wait.
  co_return co_await zorvan::backend::unary<u::FindRoleRequest>(*channel, "/test.Backend/Stream", request);
}

// The unreachable co_return makes this a coroutine, so the exception is raised inside the task the
// server runs rather than when the function is called.
zorvan::Task<zorvan::Result<u::FindRoleRequest>> explode(zorvan::Call&, const u::FindRoleRequest& request) {
  throw std::runtime_error("secret internals of " + request.id());
  co_return u::FindRoleRequest{};
}

// The tests reach these handlers under the /zorvan.user.v1.User/ prefix.
const std::vector<zorvan::user_server::Rpc> table = {
    zorvan::user_server::unary("Explode", &explode),
    zorvan::user_server::unary("AskBackend", &ask_backend),
    zorvan::user_server::server_stream("StreamRoles", &stream_roles),
    zorvan::user_server::client_stream<u::FindRoleRequest>("CollectRoles", &collect_roles),
};

using zorvan::testing::holds_within;

// Raw serialized requests, for calls that send message lists of their own.
std::string role_request(const std::string& id) {
  u::FindRoleRequest m;
  m.set_id(id);
  return m.SerializeAsString();
}

// The test's streaming RPC.
constexpr const char* kStreamRoles = "/zorvan.user.v1.User/StreamRoles";

class Streams : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    // Must be set before the server starts taking calls, since the handlers read it.
    backend = &streaming;
    backends = zorvan::testing::backends_of(stack);
    // Rejects any call carrying "deny" metadata and lets every other call through.
    auto deny = zorvan::testing::plain_authenticator([](zorvan::Call& call, std::string_view) -> zorvan::Result<void> {
      if (call.metadata.first("deny")) return zorvan::fail(grpc::StatusCode::UNAUTHENTICATED, "denied");
      return {};
    });
    // Port 0 lets the system choose; server->port() reports the bound one for the client channel.
    auto started = zorvan::user_server::Server::start("127.0.0.1:0", backends, deny, 2, &table);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    channel = zorvan::testing::channel_to(server->port());
  }

  Reply stream(const std::string& script) {
    u::FindRoleRequest request;
    request.set_id(script);
    return call(kStreamRoles, {request.SerializeAsString()});
  }

  // Each body is parsed on its own; one that fails to parse yields whatever id ParseFromString
  // left.
  static std::vector<std::string> ids(const Reply& reply) {
    std::vector<std::string> out;
    for (const auto& body : reply.bodies) {
      u::FindRoleRequest m;
      m.ParseFromString(body);
      out.push_back(m.id());
    }
    return out;
  }

  StreamingBackend streaming;
};

TEST_F(Streams, RelaysEveryMessageThenTheBackendStatus) {
  Reply ok = stream("3:0");
  EXPECT_EQ(ok.code, grpc::StatusCode::OK);
  EXPECT_EQ(ids(ok), (std::vector<std::string>{"relayed-m0", "relayed-m1", "relayed-m2"}));

  // Code 5 is NOT_FOUND; the backend's message text reaches the client as well as its two
  // messages.
  Reply failed = stream("2:5");
  EXPECT_EQ(failed.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.message, "backend ended");
  EXPECT_EQ(ids(failed).size(), 2u);

  // More messages than the client takes at once: every one still comes
  // before the backend's status.
  Reply many = stream("300:5");
  EXPECT_EQ(many.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ids(many).size(), 300u);

  Reply empty = stream("0:0");
  EXPECT_EQ(empty.code, grpc::StatusCode::OK);
  EXPECT_TRUE(empty.bodies.empty());
}

TEST_F(Streams, KeepsOrderBeyondTheQueueBound) {
  // Each id carries its index, so any reordering or loss shows up at the first wrong position.
  Reply r = stream("1000:0");
  EXPECT_EQ(r.code, grpc::StatusCode::OK);
  auto got = ids(r);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], "relayed-m" + std::to_string(i));
}

TEST_F(Streams, UndecodableBackendMessageEndsTheStream) {
  Reply r = stream("garbage");
  EXPECT_EQ(r.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.message, "failed to decode Protobuf message: FindRoleRequest.id: invalid string value: data is not UTF-8 encoded");
}

TEST_F(Streams, BackendMessageSizeLimit) {
  // big:N messages serialize to exactly N bytes, so this one sits at the limit and the next is one
  // byte over.
  Reply fits = stream("big:4194304");
  EXPECT_EQ(fits.code, grpc::StatusCode::OK) << fits.message;
  EXPECT_EQ(fits.bodies.size(), 1u);

  Reply over = stream("big:4194305");
  EXPECT_EQ(over.code, grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.message, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The failure replaces the message: nothing at all is relayed.
  EXPECT_TRUE(over.bodies.empty());
}

TEST_F(Streams, HandlerRefusalNeverOpensTheBackend) {
  Reply r = stream("refuse");
  EXPECT_EQ(r.code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(streaming.finished.load(), 0);
}

TEST_F(Streams, ClientGoneCancelsTheBackend) {
  zorvan::testing::StreamCall client(channel, kStreamRoles);
  ASSERT_TRUE(client.send_all({role_request("forever")}));
  // Three reads prove the backend stream is flowing before the client leaves.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.read().has_value());
  client.cancel();
  EXPECT_TRUE(holds_within([&] { return streaming.finished.load() == 1; }));
}

// A client that stops reading lets the relay's queue fill up; when it then
// goes away, the relay still ends its backend call and is released.
TEST_F(Streams, ClientGoneWhileTheRelayIsFullReleasesTheRelay) {
  zorvan::testing::StreamCall client(channel, kStreamRoles);
  ASSERT_TRUE(client.send_all({role_request("flood")}));
  ASSERT_TRUE(client.read().has_value());
  // The client stops reading, so the flood of 64 KiB messages fills the relay's queue; the channel
  // still alive shows the relay is still running.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the client reads nothing more
  ASSERT_FALSE(relay_channel.expired());
  client.cancel();
  EXPECT_TRUE(holds_within([&] { return relay_channel.expired() && streaming.finished.load() == 1; }));
}

// An id of 4194305 bytes serializes with a key byte and four length bytes, hence the 4194310 in
// the expected error.
TEST_F(Streams, ClientStreamHandsMessagesToTheHandlerAsTheyArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string reply_or_message;
  } cases[] = {
      {"three messages", {role_request("a"), role_request("b"), role_request("c")}, grpc::StatusCode::OK, "a,b,c"},
      {"no message", {}, grpc::StatusCode::UNAVAILABLE, "Nothing was sent"},
      {"undecodable second message", {role_request("a"), std::string("\x0a\x01\xff", 3)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: FindRoleRequest.id: invalid string value: data is not UTF-8 encoded"},
      {"oversize message", {role_request(std::string(4194305, 'x'))}, grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194310 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& c : cases) {
    Reply r = call("/zorvan.user.v1.User/CollectRoles", c.messages);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    if (c.code == grpc::StatusCode::OK) {
      u::FindRoleRequest joined;
      ASSERT_EQ(r.bodies.size(), 1u) << c.name;
      joined.ParseFromString(r.bodies[0]);
      EXPECT_EQ(joined.id(), c.reply_or_message) << c.name;
    } else {
      EXPECT_EQ(r.message, c.reply_or_message) << c.name;
    }
  }
}

TEST_F(Streams, ClientStreamAnswersWithoutReadingTheRest) {
  std::vector<std::string> messages{role_request("first-only")};
  // Far more than one read would take; none of the later messages is needed for the answer.
  for (int i = 0; i < 500; ++i) messages.push_back(role_request("later"));
  Reply r = call("/zorvan.user.v1.User/CollectRoles", messages);
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  u::FindRoleRequest joined;
  joined.ParseFromString(r.bodies.at(0));
  EXPECT_EQ(joined.id(), "first-only");
}

TEST_F(Streams, ClientStreamIsAuthenticatedBeforeItsHandlerRuns) {
  // Read before the call so that the check needs no reset between tests.
  int before = collections;
  Reply r = call("/zorvan.user.v1.User/CollectRoles", {role_request("a")}, {{"deny", "1"}});
  EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(collections, before);
}

TEST_F(Streams, AnEscapedExceptionIsAFixedUnknownStatus) {
  Reply r = call("/zorvan.user.v1.User/Explode", {role_request("x")});
  EXPECT_EQ(r.code, grpc::StatusCode::UNKNOWN);
  // The exception's text never reaches the client.
  EXPECT_EQ(r.message, "An unknown error occurred");
  // The server is still serving.
  EXPECT_EQ(stream("1:0").code, grpc::StatusCode::OK);
}

}  // namespace

namespace {

// A client that gives up: the call is cancelled after `after`.
Reply abandoned(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& id,
                std::chrono::milliseconds after) {
  u::FindRoleRequest request;
  request.set_id(id);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // The deadline is the only way this client leaves, so the expected status is DEADLINE_EXCEEDED.
  context.set_deadline(std::chrono::system_clock::now() + after);
  grpc::ByteBuffer out = zorvan::to_buffer(request.SerializeAsString()), in;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &out, &in, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  // Bodies stay empty: only the status is of interest.
  return Reply{status.error_code(), status.error_message(), {}};
}

}  // namespace

// A client that leaves while the handler waits on a backend call ends that
// call too, instead of leaving the handler waiting on a backend that may never answer.
TEST_F(Streams, ClientGoneCancelsTheHandlersBackendCall) {
  Reply r = abandoned(channel, "/zorvan.user.v1.User/AskBackend", "idle", std::chrono::milliseconds(300));
  EXPECT_EQ(r.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // The backend call counts as cancelled once OnCancel runs, and as finished once the idle
  // reactor's Finish completes.
  EXPECT_TRUE(holds_within([&] { return streaming.cancelled.load() == 1 && streaming.finished.load() == 1; }));
}

// A relay whose backend sends nothing still notices that its client left.
TEST_F(Streams, ClientGoneFromAnIdleRelayCancelsTheBackend) {
  Reply r = abandoned(channel, kStreamRoles, "idle", std::chrono::milliseconds(300));
  EXPECT_EQ(r.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(holds_within([&] { return streaming.finished.load() == 1; }));
  // The relay has to drop its channel after its backend ends, or the weak reference would stay
  // live.
  EXPECT_TRUE(holds_within([&] { return relay_channel.expired(); }));
}
