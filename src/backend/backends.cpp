#include "backend/backends.hpp"

#include <condition_variable>
#include <mutex>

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
  return args;
}

namespace {
thread_local Cancellation* current_cancellation = nullptr;
}

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  for (grpc::ClientContext* context : in_flight_) context->TryCancel();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancellation::enter(grpc::ClientContext& context) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  in_flight_.push_back(&context);
  return true;
}

void Cancellation::leave(grpc::ClientContext& context) {
  std::lock_guard lock(mutex_);
  std::erase(in_flight_, &context);
}

Cancellation::Scope::Scope(Cancellation& cancellation) : previous_(current_cancellation) {
  current_cancellation = &cancellation;
}

Cancellation::Scope::~Scope() { current_cancellation = previous_; }

Cancellation* Cancellation::current() { return current_cancellation; }

grpc::Status unary(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request,
                   google::protobuf::Message& reply) {
  // GenericStub wants a shared_ptr; the channel outlives every call.
  std::shared_ptr<grpc::Channel> shared(std::shared_ptr<grpc::Channel>{}, &channel);
  grpc::GenericStub stub(shared);
  grpc::ClientContext context;
  grpc::ByteBuffer out = to_buffer(request.SerializeAsString());
  grpc::ByteBuffer in;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  grpc::Status status;
  Cancellation* cancellation = Cancellation::current();
  if (cancellation != nullptr && !cancellation->enter(context)) return {grpc::StatusCode::CANCELLED, "Cancelled"};
  stub.UnaryCall(&context, path, grpc::StubOptions(), &out, &in, [&](grpc::Status s) {
    std::lock_guard lock(mutex);
    status = std::move(s);
    done = true;
    done_cv.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
  }
  if (cancellation != nullptr) cancellation->leave(context);

  if (!status.ok()) {
    // Only a channel that can take no call at all is not ready; an
    // unreachable backend is the transport's Unavailable.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && channel.GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
      return {grpc::StatusCode::UNKNOWN, "Service was not ready: " + status.error_message()};
    }
    return status;
  }
  if (!in.Valid()) return {grpc::StatusCode::INTERNAL, "Missing response message."};
  if (in.Length() > kMaxReplyBytes) {
    return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                std::to_string(in.Length()) + " bytes, the limit is: " +
                                                std::to_string(kMaxReplyBytes) + " bytes"};
  }
  return proto::decode(flatten(in), reply);
}

}  // namespace zorvan::backend
