#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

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

// Channel arguments for backend channels: no retries, no compression, and a
// receive cap above kMaxReplyBytes so that we answer oversize replies ourselves.
grpc::ChannelArguments channel_arguments();

// The backend calls made for one server call, so that they end when its
// client goes away. A thread's calls belong to the Cancellation of the Scope
// it is in; outside any scope they cannot be cancelled.
class Cancellation {
 public:
  // Cancels the calls in flight; later calls end at once with Cancelled.
  void cancel();
  bool cancelled() const;

  class Scope {
   public:
    explicit Scope(Cancellation& cancellation);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Cancellation* previous_;
  };

  // The thread's current Cancellation, if any.
  static Cancellation* current();
  // Registers a call in flight: false when already cancelled.
  bool enter(grpc::ClientContext& context);
  void leave(grpc::ClientContext& context);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<grpc::ClientContext*> in_flight_;
};

// One blocking unary call on `path` ("/zorvan.store.v1.Store/FindAccount"):
// the request goes out as is, the reply is decoded strictly into `reply`.
// Backend statuses pass through unchanged.
grpc::Status unary(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request,
                   google::protobuf::Message& reply);

template <class Reply>
Result<Reply> unary(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request) {
  Reply reply;
  if (auto status = unary(channel, path, request, reply); !status.ok()) return fail(std::move(status));
  return reply;
}

}  // namespace backend
}  // namespace zorvan
