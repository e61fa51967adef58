#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/async.hpp"
#include "core/result.hpp"

namespace zorvan {

// The four shared backend channels, opened once at start-up.
struct Backends {
  std::shared_ptr<grpc::Channel> store;
  std::shared_ptr<grpc::Channel> lambda;
  std::shared_ptr<grpc::Channel> reconfig;
  std::shared_ptr<grpc::Channel> agent;
};

namespace backend {

// Largest message a backend reply may carry.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Reconnection back-off of the backend channels, and the time a connection
// attempt is given to complete (gRPC's default).
inline constexpr int kInitialReconnectBackoffMs = 100;
inline constexpr int kMaxReconnectBackoffMs = 1000;
inline constexpr int kConnectTimeoutMs = 20000;

// Channel arguments for backend channels: no retries, no compression, a
// receive cap above kMaxReplyBytes so that we answer oversize replies
// ourselves, receive windows that do not grow with the traffic, and a
// reconnection back-off of at most a second with a connection attempt given
// twenty seconds.
grpc::ChannelArguments channel_arguments();

// One unary call on `path` ("/zorvan.store.v1.Store/FindAccount"), awaited:
// the request goes out as is on the awaiting coroutine's completion queue,
// the reply is decoded strictly. Backend statuses pass through unchanged.
// The call belongs to the coroutine's Cancellation, if any.
class UnaryCall : public Tag {
 public:
  UnaryCall(grpc::Channel& channel, std::string path, const google::protobuf::Message& request);
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // Ready at once when the call's client has already gone.
  bool await_ready();
  void await_suspend(std::coroutine_handle<> handle);

 protected:
  ~UnaryCall();
  // The call's status, with the reply decoded into `reply` when it is OK.
  grpc::Status finish(google::protobuf::Message& reply);

 private:
  void proceed(bool ok) override;

  grpc::Channel& channel_;
  grpc::GenericStub stub_;
  std::string path_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
  Resumption resume_;
  bool entered_ = false;
};

template <class Reply>
class Unary final : public UnaryCall {
 public:
  using UnaryCall::UnaryCall;
  ~Unary() = default;
  Result<Reply> await_resume() {
    Reply reply;
    if (auto status = finish(reply); !status.ok()) return fail(std::move(status));
    return reply;
  }
};

// `co_await unary<Reply>(channel, path, request)`.
template <class Reply>
Unary<Reply> unary(grpc::Channel& channel, std::string path, const google::protobuf::Message& request) {
  return Unary<Reply>(channel, std::move(path), request);
}

}  // namespace backend
}  // namespace zorvan
