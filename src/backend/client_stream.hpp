#pragma once

// A client-streaming backend call, driven step by step from a coroutine:
//
//   backend::ClientStream upload(*call.backends.store, "/zorvan.store.v1.Store/StreamUploadedFile");
//   bool open = co_await upload.start();
//   bool sent = co_await upload.write(bytes);      // false: the backend has ended the call
//   co_await upload.close();                       // half-close, then the one reply and the status
//   grpc::Status status = upload.result(reply);
//   // or, to give up: co_await upload.abandon();  // cancels, the backend sees no half-close
//
// Every step completes on the awaiting coroutine's completion queue. Once
// started, a stream must be closed or abandoned (awaited to its end)
// before it is destroyed. The call belongs to the coroutine's Cancellation,
// if any: a server call whose client leaves cancels it.

#include <coroutine>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "core/async.hpp"

namespace zorvan::backend {

class ClientStream final : public Tag {
 public:
  ClientStream(grpc::Channel& channel, std::string path);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  ~ClientStream();

  // One step: awaited, it gives whether the step succeeded.
  class Step {
   public:
    Step(ClientStream& stream, int kind, std::string bytes = {})
        : stream_(stream), kind_(kind), bytes_(std::move(bytes)) {}
    bool await_ready() { return stream_.ready(kind_); }
    void await_suspend(std::coroutine_handle<> handle) { stream_.begin(kind_, handle, bytes_); }
    bool await_resume() { return stream_.ok_; }

   private:
    ClientStream& stream_;
    int kind_;
    std::string bytes_;
  };

  // Opens the call; false when it could not be (cancelled already, or the
  // channel refused it): result() then gives the status.
  Step start() { return Step(*this, kStart); }
  // Sends one message; false once the backend has ended the call (its status
  // comes with result()).
  Step write(std::string bytes) { return Step(*this, kWrite, std::move(bytes)); }
  // Half-closes, reads the backend's one reply message and its status.
  Step close() { return Step(*this, kClose); }
  // Cancels the call and waits for its end; the backend sees no half-close.
  Step abandon() { return Step(*this, kAbandon); }

  // After close(): the backend's status, with its reply decoded into `reply`
  // when it is OK. Statuses as a unary backend call makes them: "Service was
  // not ready: ..." for a channel that takes no call, "Missing response
  // message." for an OK without a message, the size limit and the decoder's text.
  grpc::Status result(google::protobuf::Message& reply);

 private:
  static constexpr int kStart = 0, kWrite = 1, kClose = 2, kAbandon = 3;
  enum class Phase { Idle, Starting, Writing, Closing, Reading, Finishing, Done };

  bool ready(int kind);
  void begin(int kind, std::coroutine_handle<> handle, const std::string& bytes);
  void proceed(bool ok) override;
  void finish_call();
  void settle(bool ok);

  grpc::Channel& channel_;
  grpc::GenericStub stub_;
  std::string path_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::ByteBuffer out_;
  grpc::ByteBuffer reply_;
  bool has_reply_ = false;
  grpc::Status status_;
  Phase phase_ = Phase::Idle;
  bool started_ = false;  // the call exists and has not ended
  bool entered_ = false;  // registered with the coroutine's Cancellation
  bool ok_ = false;
  Resumption resume_;
};

}  // namespace zorvan::backend
