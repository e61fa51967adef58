#pragma once

// One store call, awaited, for code that should not see the transport:
//
//   auto reply = co_await backend::ask<store_rpc::find_role>(call.backends, request);
//
// A store RPC is a constant of store_rpc/<kind>.hpp naming its path and
// messages; the call itself is backend::UnaryCall (backends.hpp), which this
// header keeps behind a pointer so that its includers need no gRPC header.

#include <coroutine>
#include <memory>
#include <type_traits>

#include "core/result.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zorvan {
struct Backends;
}  // namespace zorvan

namespace zorvan::backend {

// A store RPC: its path ("/zorvan.store.v1.Store/FindRole") and messages.
template <class Request, class Reply>
struct StoreRpc {
  using request = Request;
  using reply = Reply;
  const char* path;
};

template <const auto& Rpc>
using request_of = typename std::remove_cvref_t<decltype(Rpc)>::request;
template <const auto& Rpc>
using reply_of = typename std::remove_cvref_t<decltype(Rpc)>::reply;

// The call behind an Asked, with the steps of UnaryCall.
class StartedCall;
struct StartedCallDeleter {
  void operator()(StartedCall* call) const;
};
using StartedCallPtr = std::unique_ptr<StartedCall, StartedCallDeleter>;
StartedCallPtr start_store_call(const Backends& backends, const char* path, const google::protobuf::Message& request);
bool call_ready(StartedCall& call);
void call_suspend(StartedCall& call, std::coroutine_handle<> handle);
grpc::Status call_finish(StartedCall& call, google::protobuf::Message& reply);

// The awaitable of one store call; the reply decoded strictly, statuses as
// UnaryCall gives them.
template <class Reply>
class Asked {
 public:
  explicit Asked(StartedCallPtr call) : call_(std::move(call)) {}
  bool await_ready() { return call_ready(*call_); }
  void await_suspend(std::coroutine_handle<> handle) { call_suspend(*call_, handle); }
  Result<Reply> await_resume() {
    Reply reply;
    if (auto status = call_finish(*call_, reply); !status.ok()) return fail(std::move(status));
    return reply;
  }

 private:
  StartedCallPtr call_;
};

template <const auto& Rpc>
Asked<reply_of<Rpc>> ask(const Backends& backends, const request_of<Rpc>& request) {
  return Asked<reply_of<Rpc>>(start_store_call(backends, Rpc.path, request));
}

}  // namespace zorvan::backend
