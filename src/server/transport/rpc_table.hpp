#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "proto/wire.hpp"

namespace zorvan::user_server {

enum class Kind { Unary, ServerStreaming, ClientStreaming };

// Runs a unary RPC on its decoded request and answers the encoded reply.
using UnaryHandler = std::function<Task<Result<std::string>>(Call&, const google::protobuf::Message&)>;

// A backend stream that a server-streaming RPC relays to its client: the
// router opens it, converts each backend message into one reply and ends the
// call with the backend's status.
struct BackendStream {
  std::shared_ptr<grpc::Channel> channel;
  std::string path;     // "/zorvan.store.v1.Store/StreamDeviceMetrics"
  std::string request;  // the encoded backend request
  // One backend message to one reply message (both encoded), or the status
  // that ends the stream.
  std::function<Result<std::string>(std::string_view)> convert;
  // How the relay ended, told once after the backend call is over (optional).
  struct End {
    grpc::Status status;       // what ended the client call (the backend's, Cancelled when the client
                               // left, or the failed re-check's)
    std::size_t received = 0;  // backend messages that arrived, decodable or not
    bool client_gone = false;  // the client left before the backend ended
    bool refused = false;      // a re-check failed before the backend ended
  };
  std::function<void(const End&)> ended;
  // Whether the call may go on, judged again every `recheck_every` while the
  // relay runs (optional; a zero interval judges never). The check is a task
  // on the call's queue, one at a time, each due `recheck_every` after the
  // previous one started (the first after the relay started); it is not
  // started once the relay ends, and one under way then is cancelled. A
  // failure ends the client call with its status: the replies not sent yet
  // are dropped and the backend stream is cancelled.
  std::function<Task<Result<void>>(Call&)> recheck;
  std::chrono::milliseconds recheck_every{0};
};

// Runs a server-streaming RPC's handler: checks and the backend stream to relay.
using StreamHandler = std::function<Task<Result<BackendStream>>(Call&, const google::protobuf::Message&)>;

// The messages of a client stream, as they arrive.
class MessageSource {
 public:
  // Waits for the next message and decodes it into `out`: true, or false once
  // the stream has ended. A message over the size limit or one that does not
  // decode is a status.
  virtual Task<Result<bool>> next(google::protobuf::Message& out) = 0;
  // Whether the client is still there once its stream has ended: the end of
  // a stream looks the same whether the client half-closed or left, so this
  // sends the reply's headers and answers false when the client has gone.
  virtual Task<bool> client_present() = 0;

 protected:
  ~MessageSource() = default;
};

// Runs a client-streaming RPC: pulls what it needs and answers the encoded reply.
using ClientStreamHandler = std::function<Task<Result<std::string>>(Call&, MessageSource&)>;

// One RPC of the User service.
struct Rpc {
  std::string_view name;                      // "FindDevice"
  Kind kind;
  const google::protobuf::Message* request;   // prototype of the request message
  const google::protobuf::Message* response;  // prototype of the reply message (null only in a test's own table)
  UnaryHandler unary;                         // unary rows; empty: answered Unimplemented
  StreamHandler stream;                       // server-streaming rows; empty: answered Unimplemented
  ClientStreamHandler client_stream;          // client-streaming rows; empty: answered Unimplemented
  bool is_public = false;                     // callable without credentials
  // A check of a request's bytes before they are decoded (how many records
  // an import holds); its failure is the answer.
  grpc::Status (*before_decode)(std::string_view bytes) = nullptr;
};

// The 174 RPCs, in the order the schema declares them.
const std::vector<Rpc>& rpc_table();

namespace detail {

template <class Resp>
Task<Result<std::string>> encoded(Task<Result<Resp>> reply) {
  auto answer = co_await std::move(reply);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return answer->SerializeAsString();
}

}  // namespace detail

// A row whose handler is a coroutine of the RPC's messages:
// `unary("CreateRole", &v1::roles::create)`.
template <class Req, class Resp>
Rpc unary(std::string_view name, Task<Result<Resp>> (*handler)(Call&, const Req&)) {
  return Rpc{name, Kind::Unary, &Req::default_instance(), &Resp::default_instance(),
             [handler](Call& call, const google::protobuf::Message& request) {
               return detail::encoded(handler(call, static_cast<const Req&>(request)));
             }};
}

// A server-streaming row; `Resp` names the message of each reply, which the
// handler's relay produces: `server_stream<u::StreamTeamMetricsResponse>("StreamTeamMetrics", &handler)`.
// Rows of the User table always name it; only a test's own table may leave it out.
template <class Resp = void, class Req>
Rpc server_stream(std::string_view name, Task<Result<BackendStream>> (*handler)(Call&, const Req&)) {
  const google::protobuf::Message* response = nullptr;
  if constexpr (!std::is_void_v<Resp>) response = &Resp::default_instance();
  return Rpc{name, Kind::ServerStreaming, &Req::default_instance(), response, {},
             [handler](Call& call, const google::protobuf::Message& request) {
               return handler(call, static_cast<const Req&>(request));
             }};
}

// A client-streaming row: the handler awaits its request messages, each a
// `Req`, from the source.
template <class Req, class Resp>
Rpc client_stream(std::string_view name, Task<Result<Resp>> (*handler)(Call&, MessageSource&)) {
  return Rpc{name, Kind::ClientStreaming, &Req::default_instance(), &Resp::default_instance(), {}, {},
             [handler](Call& call, MessageSource& source) { return detail::encoded(handler(call, source)); }};
}

// The relay of a backend stream whose messages `convert` turns into replies;
// backend messages are decoded strictly.
template <class BackendReply, class Reply>
BackendStream relay(std::shared_ptr<grpc::Channel> channel, std::string path, const google::protobuf::Message& request,
                    Reply (*convert)(BackendReply&&)) {
  return BackendStream{std::move(channel), std::move(path), request.SerializeAsString(),
                       [convert](std::string_view bytes) -> Result<std::string> {
                         BackendReply message;
                         if (auto status = proto::decode(bytes, message); !status.ok()) return fail(std::move(status));
                         return convert(std::move(message)).SerializeAsString();
                       }};
}

namespace detail {

// The handler of a client stream that is not served yet: like the other
// kinds, its request is measured and decoded, message by message, before it
// is answered Unimplemented.
template <class Req>
Task<Result<std::string>> unserved_stream(Call&, MessageSource& source) {
  Req message;
  for (;;) {
    auto more = co_await source.next(message);
    if (!more) co_return fail(std::move(more.error()));
    if (!*more) co_return fail(grpc::StatusCode::UNIMPLEMENTED, "");
  }
}

}  // namespace detail

// A row whose handler is not served yet: answered Unimplemented once its
// request has decoded. `pending<u::FindPlanRequest, u::FindPlanResponse>("FindPlan")`.
template <class Req, class Resp>
Rpc pending(std::string_view name, Kind kind = Kind::Unary) {
  Rpc rpc{name, kind, &Req::default_instance(), &Resp::default_instance()};
  if (kind == Kind::ClientStreaming) {
    rpc.client_stream = [](Call& call, MessageSource& source) { return detail::unserved_stream<Req>(call, source); };
  }
  return rpc;
}

// Gives a row a check of its requests' bytes before they are decoded.
inline Rpc before_decode(Rpc rpc, grpc::Status (*check)(std::string_view bytes)) {
  rpc.before_decode = check;
  return rpc;
}

// Marks a row as callable without credentials: `public_(unary("Noop", &v1::noop))`.
inline Rpc public_(Rpc rpc) {
  rpc.is_public = true;
  return rpc;
}

}  // namespace zorvan::user_server
