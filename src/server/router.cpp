#include "server/router.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>

#include "core/byte_buffer.hpp"
#include "core/log.hpp"
#include "proto/wire.hpp"

namespace zorvan::user_server {

namespace {

constexpr std::string_view kTarget = "zorvan_user_server";
constexpr int kCallsAheadPerQueue = 64;

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

grpc::Status too_large(std::size_t length, std::size_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " + std::to_string(length) +
                                              " bytes, the limit is: " + std::to_string(limit) + " bytes"};
}

// Measures and decodes one request message.
grpc::Status decode_request(const grpc::ByteBuffer& message, google::protobuf::Message& out) {
  if (message.Length() > Router::kMaxRequestBytes) return too_large(message.Length(), Router::kMaxRequestBytes);
  return proto::decode(flatten(message), out);
}

// What the polling threads receive: every tag is one of these.
struct Tag {
  virtual void proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

}  // namespace

// One call on a completion queue, from its arrival to its last answer.
class ServerCall final : public Tag, MessageSource {
 public:
  ServerCall(Router& router, grpc::ServerCompletionQueue* queue) : router_(router), queue_(queue) {
    // Delivered once the call has started and is over, cancelled or not.
    context_.AsyncNotifyWhenDone(&done_event_);
    router_.service_.RequestCall(&context_, &stream_, queue_, queue_, this);
  }

  void proceed(bool ok) override {
    switch (step_) {
      case Step::Requested: return arrived(ok);
      case Step::ReadingUser: return read_user(ok);
      case Step::ReadingReflection: return read_reflection(ok);
      case Step::WritingReflection:
        if (ok) return read_next(Step::ReadingReflection);
        return finish(grpc::Status::OK);
      case Step::Relaying: return client_written(ok);
      case Step::Finishing: {
        std::unique_lock lock(inbox_.mutex);
        client_done_ = true;
        return release(lock);
      }
    }
  }

 private:
  enum class Step { Requested, ReadingUser, ReadingReflection, WritingReflection, Relaying, Streaming, Finishing };
  enum class Backend { Starting, Writing, Closing, Reading, Paused, Finishing, Done };

  // A tag for one more kind of event of this call.
  struct Event final : Tag {
    Event(ServerCall* call, void (ServerCall::*handler)(bool)) : call(call), handler(handler) {}
    void proceed(bool ok) override { (call->*handler)(ok); }
    ServerCall* call;
    void (ServerCall::*handler)(bool);
  };

  // A backend stream relayed to the client. Every event of both sides comes
  // to this call's queue, whose one polling thread serialises them.
  struct Relay {
    explicit Relay(ServerCall* call, BackendStream source)
        : source(std::move(source)),
          stub(this->source.channel),
          started(call, &ServerCall::start_relay),
          backend_event(call, &ServerCall::backend_event) {}
    BackendStream source;
    grpc::GenericStub stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::ByteBuffer incoming;
    std::deque<std::string> replies;  // converted, waiting for the client
    Backend backend = Backend::Starting;
    grpc::Status backend_status;
    std::optional<grpc::Status> ending;  // set once the client call's status is known
    bool client_busy = false;
    grpc::Alarm alarm;
    Event started;
    Event backend_event;
  };

  void arrived(bool ok) {
    if (!ok) {  // the queue is shutting down; a call that never started gets no done event
      delete this;
      return;
    }
    new ServerCall(router_, queue_);
    path_ = without_query(context_.method());
    if (path_.starts_with(Router::kUserPrefix)) {
      const Rpc* rpc = router_.find(path_);
      if (rpc != nullptr && rpc->kind == Kind::ClientStreaming) return start_client_stream(*rpc);
      return read_next(Step::ReadingUser);
    }
    if (path_ == Reflection::kPath) return read_next(Step::ReadingReflection);
    finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

  void read_next(Step step) {
    step_ = step;
    stream_.Read(&incoming_, this);
  }

  void read_user(bool ok) {
    if (ok) {
      messages_.push_back(std::move(incoming_));
      incoming_.Clear();
      return read_next(Step::ReadingUser);
    }
    // The request has ended: run the pipeline, off the polling thread unless
    // the handler cannot block.
    step_ = Step::Finishing;
    const Rpc* rpc = router_.find(path_);
    if (rpc != nullptr && !rpc->blocking) return run_user();
    router_.executor_.submit([this] { run_user(); });
  }

  void run_user() {
    Call call{{}, router_.backends_};
    for (const auto& [key, value] : context_.client_metadata())
      call.metadata.add(std::string_view(key.data(), key.size()), std::string(value.data(), value.size()));
    Router::Outcome outcome = [&] {
      backend::Cancellation::Scope scope(cancellation_);
      return router_.run_user_call(path_, call, messages_);
    }();
    messages_.clear();
    if (!outcome.status.ok()) return stream_.Finish(outcome.status, this);
    if (!outcome.stream) return stream_.WriteAndFinish(to_buffer(outcome.reply), grpc::WriteOptions(), grpc::Status::OK, this);
    // Hand the relay to the polling thread, which owns it from here on.
    relay_ = std::make_unique<Relay>(this, std::move(*outcome.stream));
    relay_->alarm.Set(queue_, gpr_now(GPR_CLOCK_MONOTONIC), &relay_->started);
  }

  // --- server-stream relay (polling thread only) ---------------------------------

  void start_relay(bool) {
    step_ = Step::Relaying;
    if (cancellation_.cancelled()) {  // the client left while the handler ran
      relay_->backend = Backend::Done;
      end_client(grpc::Status::CANCELLED);
      return pump_client();
    }
    relay_->client_busy = true;
    stream_.SendInitialMetadata(this);
    relay_->call = relay_->stub.PrepareCall(&relay_->context, relay_->source.path, queue_);
    relay_->call->StartCall(&relay_->backend_event);
  }

  void backend_event(bool ok) {
    Relay& r = *relay_;
    switch (r.backend) {
      case Backend::Starting:
        if (!ok) return backend_finish();
        r.backend = Backend::Writing;
        return r.call->Write(to_buffer(r.source.request), &r.backend_event);
      case Backend::Writing:
        if (!ok) return backend_finish();
        r.backend = Backend::Closing;
        return r.call->WritesDone(&r.backend_event);
      case Backend::Closing:
        if (!ok) return backend_finish();
        return backend_read();
      case Backend::Reading: {
        if (!ok) return backend_finish();
        Result<std::string> reply = r.incoming.Length() > backend::kMaxReplyBytes
                                        ? fail(too_large(r.incoming.Length(), backend::kMaxReplyBytes))
                                        : r.source.convert(flatten(r.incoming));
        r.incoming.Clear();
        if (!reply) {
          end_client(std::move(reply.error()));
          r.context.TryCancel();
          return backend_finish();
        }
        r.replies.push_back(std::move(*reply));
        if (r.replies.size() < Router::kRelayQueue) backend_read();
        else r.backend = Backend::Paused;
        return pump_client();
      }
      case Backend::Finishing: {
        r.backend = Backend::Done;
        end_client(r.backend_status);
        std::unique_lock lock(inbox_.mutex);
        if (client_done_) return release(lock);
        lock.unlock();
        return pump_client();
      }
      case Backend::Paused:
      case Backend::Done: return;
    }
  }

  void backend_read() {
    relay_->backend = Backend::Reading;
    relay_->call->Read(&relay_->incoming, &relay_->backend_event);
  }

  void backend_finish() {
    relay_->backend = Backend::Finishing;
    relay_->call->Finish(&relay_->backend_status, &relay_->backend_event);
  }

  // The first status that ends the client call wins.
  void end_client(grpc::Status status) {
    if (!relay_->ending) relay_->ending = std::move(status);
  }

  void client_written(bool ok) {
    relay_->client_busy = false;
    if (!ok) return client_gone();
    pump_client();
  }

  // The client is gone: stop the backend too.
  void client_gone() {
    Relay& r = *relay_;
    r.replies.clear();
    end_client(grpc::Status::CANCELLED);
    r.context.TryCancel();
    // A backend paused on a full queue has no read that could fail: finish it here.
    if (r.backend == Backend::Paused) backend_finish();
    pump_client();
  }

  // Starts the client side's next operation when it is idle.
  void pump_client() {
    Relay& r = *relay_;
    if (r.client_busy || step_ != Step::Relaying) return;
    // Messages that arrived before the status go out first, as they came.
    if (!r.replies.empty()) {
      r.client_busy = true;
      stream_.Write(to_buffer(r.replies.front()), this);
      r.replies.pop_front();
      if (r.backend == Backend::Paused) backend_read();
      return;
    }
    if (r.ending) finish(*r.ending);
  }

  // --- client stream ----------------------------------------------------------------
  // The polling thread reads the client's messages into the inbox while the
  // handler, on the executor, takes them out; both sides hold the inbox lock.

  void start_client_stream(const Rpc& rpc) {
    step_ = Step::Streaming;
    inbox_.reading = true;
    stream_.Read(&incoming_, &read_event_);
    router_.executor_.submit([this, &rpc] { run_client_stream(rpc); });
  }

  void streamed(bool ok) {
    std::unique_lock lock(inbox_.mutex);
    inbox_.reading = false;
    if (!ok) {
      inbox_.ended = true;
    } else if (!inbox_.answered) {
      inbox_.messages.push_back(std::move(incoming_));
      incoming_.Clear();
      if (inbox_.messages.size() < Router::kRelayQueue) {
        inbox_.reading = true;
        stream_.Read(&incoming_, &read_event_);
      }
    }
    inbox_.arrived.notify_all();
    // Once answered, the rest of the body is dropped unread.
    release(lock);
  }

  Result<bool> next(google::protobuf::Message& out) override {
    std::unique_lock lock(inbox_.mutex);
    inbox_.arrived.wait(lock, [&] { return !inbox_.messages.empty() || inbox_.ended; });
    if (inbox_.messages.empty()) return false;
    grpc::ByteBuffer message = std::move(inbox_.messages.front());
    inbox_.messages.pop_front();
    if (!inbox_.reading && !inbox_.ended) {  // reading paused on a full inbox
      inbox_.reading = true;
      stream_.Read(&incoming_, &read_event_);
    }
    lock.unlock();
    if (auto status = decode_request(message, out); !status.ok()) return fail(std::move(status));
    return true;
  }

  void run_client_stream(const Rpc& rpc) {
    Call call{{}, router_.backends_};
    for (const auto& [key, value] : context_.client_metadata())
      call.metadata.add(std::string_view(key.data(), key.size()), std::string(value.data(), value.size()));
    Router::Outcome outcome = [&] {
      backend::Cancellation::Scope scope(cancellation_);
      return router_.run_client_stream(path_, rpc, call, *this);
    }();
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.answered = true;
      inbox_.messages.clear();
      step_ = Step::Finishing;
    }
    if (!outcome.status.ok()) return stream_.Finish(outcome.status, this);
    stream_.WriteAndFinish(to_buffer(outcome.reply), grpc::WriteOptions(), grpc::Status::OK, this);
  }

  // --- reflection -------------------------------------------------------------------

  void read_reflection(bool ok) {
    if (!ok) return finish(grpc::Status::OK);
    grpc::reflection::v1::ServerReflectionRequest request;
    if (auto status = proto::decode(flatten(incoming_), request); !status.ok()) return finish(status);
    step_ = Step::WritingReflection;
    stream_.Write(to_buffer(router_.reflection_.answer(request).SerializeAsString()), this);
  }

  void finish(grpc::Status status) {
    step_ = Step::Finishing;
    stream_.Finish(status, this);
  }

  // --- the end of the call ---------------------------------------------------------

  // The call is over: when its client left early, whatever still works for
  // it stops (the handler's backend calls, a relayed backend stream).
  void call_done(bool) {
    std::unique_lock lock(inbox_.mutex);
    over_ = true;
    if (context_.IsCancelled()) {
      cancellation_.cancel();
      if (step_ == Step::Relaying) {
        lock.unlock();
        client_gone();
        lock.lock();
      }
    }
    release(lock);
  }

  // Frees the call once nothing can touch it any more: its last answer is
  // out, its done event has come, no read is outstanding and its backend
  // stream, if any, has finished. Called with the inbox lock held.
  void release(std::unique_lock<std::mutex>& lock) {
    bool done = client_done_ && over_ && !inbox_.reading && (!relay_ || relay_->backend == Backend::Done);
    lock.unlock();
    if (done) delete this;
  }

  Router& router_;
  grpc::ServerCompletionQueue* queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Step step_ = Step::Requested;
  std::string path_;
  grpc::ByteBuffer incoming_;
  std::vector<grpc::ByteBuffer> messages_;
  std::unique_ptr<Relay> relay_;
  bool client_done_ = false;  // the last answer is out
  bool over_ = false;         // the done event has come
  backend::Cancellation cancellation_;
  Event done_event_{this, &ServerCall::call_done};
  struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<grpc::ByteBuffer> messages;
    bool reading = false;   // a read is outstanding
    bool ended = false;     // the client half-closed, or the call broke
    bool answered = false;  // the handler has answered
  } inbox_;
  Event read_event_{this, &ServerCall::streamed};
};

Router::Router(Backends backends, Authenticator authenticate, const std::vector<Rpc>* table)
    : backends_(std::move(backends)), authenticate_(std::move(authenticate)) {
  const std::vector<Rpc>& rows = table ? *table : rpc_table();
  paths_.reserve(rows.size());
  for (const Rpc& rpc : rows) {
    paths_.push_back(std::string(kUserPrefix) + std::string(rpc.name));
    by_path_.emplace(paths_.back(), &rpc);
  }
}

Router::~Router() { stop(); }

void Router::attach(grpc::ServerBuilder& builder, int threads) {
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < threads; ++i) queues_.push_back(builder.AddCompletionQueue());
}

void Router::start() {
  for (auto& queue : queues_) {
    for (int i = 0; i < kCallsAheadPerQueue; ++i) new ServerCall(*this, queue.get());
    pollers_.emplace_back([q = queue.get()] {
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
    });
  }
}

void Router::stop() {
  for (auto& queue : queues_) queue->Shutdown();
  for (auto& poller : pollers_) poller.join();
  if (pollers_.empty()) {
    for (auto& queue : queues_) {
      void* tag;
      bool ok;
      while (queue->Next(&tag, &ok)) {
      }
    }
  }
  pollers_.clear();
  queues_.clear();
}

namespace {

// Runs a handler; an exception that escapes it becomes a fixed Unknown status
// and one error record, never a crash or an internal text for the client.
template <class Run>
Router::Outcome guarded(const Rpc& rpc, Run&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}, {"err", e.what()}});
  } catch (...) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}});
  }
  return {grpc::Status(grpc::StatusCode::UNKNOWN, "An unknown error occurred"), {}, {}};
}

Router::Outcome refusal(grpc::Status status) { return {std::move(status), {}, {}}; }

Router::Outcome refusal(grpc::StatusCode code, std::string message) {
  return refusal(grpc::Status(code, std::move(message)));
}

}  // namespace

Router::Outcome Router::run_client_stream(std::string_view path, const Rpc& rpc, Call& call, MessageSource& source) const {
  if (authenticate_) {
    if (auto admitted = authenticate_(call, path); !admitted) return refusal(admitted.error());
  }
  if (!rpc.client_stream) return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  return guarded(rpc, [&]() -> Outcome {
    auto reply = rpc.client_stream(call, source);
    if (!reply) return refusal(reply.error());
    return {grpc::Status::OK, std::move(*reply), {}};
  });
}

const Rpc* Router::find(std::string_view path) const {
  auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : found->second;
}

Router::Outcome Router::run_user_call(std::string_view path, Call& call, const std::vector<grpc::ByteBuffer>& messages) const {
  if (authenticate_) {
    if (auto admitted = authenticate_(call, path); !admitted) return refusal(admitted.error());
  }
  const Rpc* found = find(path);
  if (found == nullptr) return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  const Rpc& rpc = *found;
  if (rpc.kind == Kind::ClientStreaming) return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  if (messages.empty()) return refusal(grpc::StatusCode::INTERNAL, "Missing request message.");

  // Every message of the body is measured and decoded; the handler gets the first.
  std::unique_ptr<google::protobuf::Message> request(rpc.request->New());
  std::unique_ptr<google::protobuf::Message> extra;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    google::protobuf::Message* target = request.get();
    if (i > 0) {
      if (!extra) extra.reset(rpc.request->New());
      target = extra.get();
    }
    if (auto status = decode_request(messages[i], *target); !status.ok()) return refusal(std::move(status));
  }

  if (rpc.kind == Kind::Unary ? !rpc.unary : !rpc.stream) return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  return guarded(rpc, [&]() -> Outcome {
    if (rpc.kind == Kind::ServerStreaming) {
      auto stream = rpc.stream(call, *request);
      if (!stream) return refusal(stream.error());
      return {grpc::Status::OK, {}, std::move(*stream)};
    }
    auto reply = rpc.unary(call, *request);
    if (!reply) return refusal(reply.error());
    return {grpc::Status::OK, std::move(*reply), {}};
  });
}

}  // namespace zorvan::user_server
