#include "backend/backends.hpp"

#include "backend/ask.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "core/byte_buffer.hpp"
#include "proto/wire.hpp"

namespace zorvan::backend {

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 * 1024 * 1024);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // Receive windows do not grow with the traffic: a relayed backend stream
  // whose client has stopped reading is held back by flow control instead of
  // filling the server's memory.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // A backend that comes back is connected to again within about a second,
  // however long it was gone: reconnection attempts start 100 ms apart and
  // grow to one second at most (gRPC's own back-off grows to two minutes).
  // gRPC's "minimum reconnect back-off" is no back-off but the least time an
  // attempt is given to connect and finish its handshake: it stays generous,
  // so that a distant backend whose handshake takes seconds is reached, while
  // a refused connection (a backend down or restarting) fails at once
  // whatever it is. While the backend is down calls fail with Unavailable
  // instead of waiting for a connection.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  return args;
}

namespace {

// The request's bytes, written straight into the slice that goes out.
grpc::ByteBuffer serialized(const google::protobuf::Message& message) {
  grpc::Slice slice(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

UnaryCall::UnaryCall(grpc::Channel& channel, std::string path, const google::protobuf::Message& request)
    // GenericStub wants a shared_ptr; the channel outlives every call.
    : channel_(channel),
      stub_(std::shared_ptr<grpc::Channel>(std::shared_ptr<grpc::Channel>{}, &channel)),
      path_(std::move(path)),
      request_(serialized(request)) {}

UnaryCall::~UnaryCall() = default;

bool UnaryCall::await_ready() {
  Cancellation* cancellation = Context::current().cancellation;
  if (cancellation == nullptr) return false;
  entered_ = cancellation->enter(context_);
  if (entered_) return false;
  status_ = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
  return true;
}

void UnaryCall::await_suspend(std::coroutine_handle<> handle) {
  resume_.capture(handle);
  reader_ = stub_.PrepareUnaryCall(&context_, path_, request_, resume_.context().queue);
  reader_->StartCall();
  reader_->Finish(&reply_, &status_, this);
}

void UnaryCall::proceed(bool) {
  if (entered_) resume_.context().cancellation->leave(context_);
  entered_ = false;
  resume_();
}

grpc::Status UnaryCall::finish(google::protobuf::Message& reply) {
  if (!status_.ok()) {
    // Only a channel that can take no call at all is not ready; an
    // unreachable backend is the transport's Unavailable.
    if (status_.error_code() == grpc::StatusCode::UNAVAILABLE && channel_.GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
      return {grpc::StatusCode::UNKNOWN, "Service was not ready: " + status_.error_message()};
    }
    return status_;
  }
  if (!reply_.Valid()) return {grpc::StatusCode::INTERNAL, "Missing response message."};
  if (reply_.Length() > kMaxReplyBytes) {
    return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                std::to_string(reply_.Length()) + " bytes, the limit is: " +
                                                std::to_string(kMaxReplyBytes) + " bytes"};
  }
  return proto::decode(FlatBytes(reply_).view(), reply);
}

}  // namespace zorvan::backend

namespace zorvan::backend {

// A UnaryCall owned through StartedCallPtr.
class StartedCall final : public UnaryCall {
 public:
  using UnaryCall::UnaryCall;
  using UnaryCall::finish;
};

void StartedCallDeleter::operator()(StartedCall* call) const { delete call; }

StartedCallPtr start_store_call(const Backends& backends, const char* path, const google::protobuf::Message& request) {
  return StartedCallPtr(new StartedCall(*backends.store, path, request));
}

bool call_ready(StartedCall& call) { return call.await_ready(); }
void call_suspend(StartedCall& call, std::coroutine_handle<> handle) { call.await_suspend(handle); }
grpc::Status call_finish(StartedCall& call, google::protobuf::Message& reply) { return call.finish(reply); }

}  // namespace zorvan::backend
