/*
 * Runs one client-streaming backend call as a state machine. ready() decides, for each step kind,
 * whether the step can end without touching the transport. begin() starts the gRPC operation with
 * this object as its completion tag, and proceed() moves phase_ on at each completion until
 * settle() resumes the coroutine. A failed start or write, a read reply and an abandon all go
 * through finish_call(); its completion leaves the Cancellation and resumes with ok_. result()
 * then turns status_ and the reply into the statuses a unary call gives.
 */
#include "backend/client_stream.hpp"

#include "backend/backends.hpp"
#include "core/byte_buffer.hpp"
#include "proto/wire.hpp"

namespace zorvan::backend {

ClientStream::ClientStream(grpc::Channel& channel, std::string path)
    // GenericStub wants a shared_ptr; the channel outlives every call.
    : channel_(channel),
      stub_(std::shared_ptr<grpc::Channel>(std::shared_ptr<grpc::Channel>{}, &channel)),
      path_(std::move(path)) {}

// Still entered only when the stream is destroyed before its Finish completed, so the registration
// is dropped here.
ClientStream::~ClientStream() {
  if (entered_) {
    if (Cancellation* cancellation = resume_.context().cancellation) cancellation->leave(context_);
  }
}

bool ClientStream::ready(int kind) {
  switch (kind) {
    case kStart: {
      // A second start on a stream that has already left Idle fails at once, with no new call.
      if (phase_ != Phase::Idle) {
        ok_ = false;
        return true;
      }
      Cancellation* cancellation = Context::current().cancellation;
      if (cancellation != nullptr) {
        entered_ = cancellation->enter(context_);
        // A Cancellation that refuses entry means the client is already gone: the stream goes
        // straight to Done with CANCELLED, and result() reports that status.
        if (!entered_) {
          status_ = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
          phase_ = Phase::Done;
          ok_ = false;
          return true;
        }
      }
      return false;
    }
    case kWrite:
    case kClose:
      // Writes and half-closes need a live call; started_ becomes false once Finish completes, so
      // they then fail at once.
      if (!started_) {
        ok_ = false;
        return true;
      }
      return false;
    default:  // kAbandon
      // Abandoning a stream that never started or has already ended succeeds with nothing to
      // cancel.
      if (!started_) {
        ok_ = true;
        return true;
      }
      return false;
  }
}

void ClientStream::begin(int kind, std::coroutine_handle<> handle, const std::string& bytes) {
  resume_.capture(handle);
  switch (kind) {
    case kStart:
      started_ = true;
      phase_ = Phase::Starting;
      call_ = stub_.PrepareCall(&context_, path_, resume_.context().queue);
      call_->StartCall(this);
      return;
    case kWrite:
      // out_ is a member so that the buffer outlives the pending asynchronous write.
      out_ = to_buffer(bytes);
      phase_ = Phase::Writing;
      call_->Write(out_, this);
      return;
    case kClose:
      phase_ = Phase::Closing;
      call_->WritesDone(this);
      return;
    default:  // kAbandon
      // After TryCancel the status is fetched straight away; ok_ is true, so awaiting abandon
      // gives true even though the call was cancelled.
      context_.TryCancel();
      ok_ = true;
      finish_call();
      return;
  }
}

void ClientStream::proceed(bool ok) {
  switch (phase_) {
    case Phase::Starting:
    case Phase::Writing:
      // A step that failed means the call is over: its status is fetched now.
      if (ok) return settle(true);
      ok_ = false;
      return finish_call();
    case Phase::Closing:
      // The reply is read whether or not the half-close went out; a dead
      // call simply has none.
      phase_ = Phase::Reading;
      return call_->Read(&reply_, this);
    case Phase::Reading:
      // has_reply_ records whether Read delivered a message; close() still resumes with true, and
      // the outcome comes from result().
      has_reply_ = ok;
      ok_ = true;
      return finish_call();
    case Phase::Finishing:
      phase_ = Phase::Done;
      // Clearing started_ makes later writes and closes fail at once and abandon succeed at once.
      started_ = false;
      if (entered_) {
        resume_.context().cancellation->leave(context_);
        entered_ = false;
      }
      // ok_ was set by the step that led to Finish: false for a failed start or write, true for
      // close and abandon.
      return settle(ok_);
    // These phases have no operation in flight, so a completion here is ignored.
    case Phase::Idle:
    case Phase::Done:
      return;
  }
}

void ClientStream::finish_call() {
  phase_ = Phase::Finishing;
  call_->Finish(&status_, this);
}

void ClientStream::settle(bool ok) {
  ok_ = ok;
  resume_();
}

grpc::Status ClientStream::result(google::protobuf::Message& reply) {
  if (!status_.ok()) {
    // Only a channel that can take no call at all is not ready; an
    // unreachable backend is the transport's Unavailable.
    if (status_.error_code() == grpc::StatusCode::UNAVAILABLE && channel_.GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
      return {grpc::StatusCode::UNKNOWN, "Service was not ready: " + status_.error_message()};
    }
    return status_;
  }
  if (!has_reply_) return {grpc::StatusCode::INTERNAL, "Missing response message."};
  // The channel accepts up to 64 MiB, so a reply above kMaxReplyBytes (4 MiB) arrives and is
  // refused here with OUT_OF_RANGE.
  if (reply_.Length() > kMaxReplyBytes) {
    return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                std::to_string(reply_.Length()) + " bytes, the limit is: " +
                                                std::to_string(kMaxReplyBytes) + " bytes"};
  }
  return proto::decode(FlatBytes(reply_).view(), reply);
}

}  // namespace zorvan::backend
