#include "backend/backends.hpp"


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

// Each thread that makes backend calls waits on a completion queue of its
// own: the reply is delivered to the waiting thread itself, with no hop
// through another thread.
class ThreadQueue {
 public:
  ~ThreadQueue() {
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  grpc::CompletionQueue& get() { return queue_; }

 private:
  grpc::CompletionQueue queue_;
};

}  // namespace

grpc::Status unary(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request,
                   google::protobuf::Message& reply) {
  thread_local ThreadQueue thread_queue;
  grpc::CompletionQueue& queue = thread_queue.get();
  // GenericStub wants a shared_ptr; the channel outlives every call.
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(std::shared_ptr<grpc::Channel>{}, &channel));
  grpc::ClientContext context;
  grpc::ByteBuffer in;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, path, to_buffer(request.SerializeAsString()), &queue);
  call->StartCall();
  call->Finish(&in, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok) && tag != &status) {
  }

  if (!status.ok()) {
    // A channel that cannot reach its backend is not ready to take calls.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        channel.GetState(false) != GRPC_CHANNEL_READY) {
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
