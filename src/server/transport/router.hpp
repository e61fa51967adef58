#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include "backend/backends.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/transport/reflection.hpp"
#include "server/transport/rpc_table.hpp"

namespace zorvan::user_server {

// The authentication stage: judges the call's credentials and records the
// caller in its metadata. Runs before anything else looks at a User call.
using Authenticator = std::function<Task<Result<void>>(Call&, std::string_view path)>;

// How much of the server the request bodies of strangers may hold: the calls
// that the authentication stage admitted without recording a caller (the
// public RPCs), and the requests of reflection streams. Authenticated calls
// never count against these limits.
struct StrangerLimits {
  // Bytes those bodies may hold at once, split evenly among the completion
  // queues, each with room for a read of the largest message the transport
  // takes and such a message beside it at least (0: that least). A message
  // read holds its length until it is dropped (a call's first message until
  // the call is answered, a reflection request's answer until it is
  // written); a read holds room for the largest message while it has a
  // share of it, and nothing while it reads on credit. A message that does
  // not fit is refused.
  std::size_t bytes = 64 * 1024 * 1024;
  // How long a call may wait for room to start reading, or read on credit,
  // before it is refused.
  std::chrono::milliseconds wait{1000};
  // How long a call may take to send its body (a reflection stream, each
  // request) once its reading has started, and a reflection client to read
  // an answer.
  std::chrono::milliseconds read{10000};
};

// Serves every path of the listening server on completion queues, one queue
// and polling thread each: the User service through the authentication stage
// and the RPC table, reflection v1, and Unimplemented for everything else.
// A call's handler is a coroutine that runs on its queue's polling thread and
// suspends on every backend call; work that blocks goes to the blocking pool.
class Router {
 public:
  // `table` replaces the User service's RPC table (tests); every call gets
  // `settings`.
  Router(Backends backends, Authenticator authenticate, const std::vector<Rpc>* table = nullptr,
         StrangerLimits strangers = {}, Settings settings = {});
  ~Router();

  // Registers the generic service and `threads` completion queues.
  void attach(grpc::ServerBuilder& builder, int threads);
  // Starts polling; call once the server is built.
  void start();
  // Waits for the calls still running, then drains the queues; call after
  // the server has shut down.
  void stop();

  static constexpr std::string_view kUserPrefix = "/zorvan.user.v1.User/";
  static constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
  // Largest message the transport takes; past it gRPC core answers itself. A
  // little above kMaxRequestBytes, so that the router's answer covers the
  // sizes just past its limit.
  static constexpr std::size_t kMaxTransportMessageBytes = kMaxRequestBytes + 1024 * 1024;
  // Replies a stream relay holds for a slow client before it stops reading its backend.
  static constexpr std::size_t kRelayQueue = 128;

  // How a User call ends.
  struct Outcome {
    grpc::Status status;
    std::string reply;                      // the encoded reply of a unary call when status is OK
    std::unique_ptr<BackendStream> stream;  // the stream to relay for a server-streaming call
  };
  // The authentication stage of one User call.
  Task<Result<void>> admit(std::string_view path, Call& call) const;
  // The rest of the pipeline of one admitted unary or server-streaming User
  // call once its request has ended: `first` is its first message (none when
  // the body was empty), `later` the first failure among the messages after
  // it, which are measured and decoded as they arrive but not kept; `found`
  // is the path's row (none: Unimplemented).
  Task<Outcome> run_user_call(const Rpc* found, Call& call, const grpc::ByteBuffer* first,
                              const grpc::Status& later) const;

  // The pipeline of one client-streaming call: authentication, then the
  // handler, which awaits the request messages from `source` as they arrive.
  Task<Outcome> run_client_stream(std::string_view path, const Rpc& rpc, Call& call, MessageSource& source) const;

  // The row of a User path, if any.
  const Rpc* find(std::string_view path) const;

 private:
  friend class ServerCall;
  struct Lane;

  Backends backends_;
  Settings settings_;
  Authenticator authenticate_;
  Reflection reflection_;
  std::atomic<long> live_calls_{0};  // calls that have arrived and are not freed yet
  StrangerLimits strangers_;
  std::unordered_map<std::string_view, const Rpc*> by_path_;
  std::vector<std::string> paths_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // one a completion queue
  std::vector<std::thread> pollers_;
};

}  // namespace zorvan::user_server
