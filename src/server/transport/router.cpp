#include "server/transport/router.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "core/async.hpp"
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

}  // namespace

// One call on a completion queue, from its arrival to its last answer. Every
// event of the call, its handler coroutine's resumptions included, runs on
// the one polling thread of its queue, so its state needs no lock.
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
      case Step::Finishing:
        client_done_ = true;
        return release();
      case Step::Running: return;
    }
  }

 private:
  enum class Step { Requested, ReadingUser, ReadingReflection, WritingReflection, Running, Relaying, Finishing };
  enum class Backend { Starting, Writing, Closing, Reading, Paused, Finishing, Done };

  // A tag for one more kind of event of this call.
  struct Event final : Tag {
    Event(ServerCall* call, void (ServerCall::*handler)(bool)) : call(call), handler(handler) {}
    void proceed(bool ok) override { (call->*handler)(ok); }
    ServerCall* call;
    void (ServerCall::*handler)(bool);
  };

  // A backend stream relayed to the client.
  struct Relay {
    explicit Relay(ServerCall* call, BackendStream source)
        : source(std::move(source)), stub(this->source.channel), backend_event(call, &ServerCall::backend_event) {}
    BackendStream source;
    grpc::GenericStub stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::ByteBuffer incoming;
    std::deque<std::string> replies;  // converted, waiting for the client
    Backend backend = Backend::Starting;
    grpc::Status backend_status;
    std::optional<grpc::Status> ending;  // set once the client call's status is known
    std::size_t received = 0;            // backend messages that arrived
    bool client_gone = false;
    bool client_busy = false;
    Event backend_event;
  };

  // Suspends a client-stream handler until a message arrives or the stream ends.
  class Arrival {
   public:
    explicit Arrival(ServerCall& call) : call_(call) {}
    bool await_ready() const { return !call_.inbox_.messages.empty() || call_.inbox_.ended; }
    void await_suspend(std::coroutine_handle<> handle) { call_.inbox_.waiting.capture(handle); }
    void await_resume() const {}

   private:
    ServerCall& call_;
  };

  Context context() { return Context{queue_, &cancellation_}; }

  Call make_call() const {
    Call call{{}, router_.backends_};
    for (const auto& [key, value] : context_.client_metadata()) {
      std::string_view name(key.data(), key.size());
      // The caller's identity is only ever the one the server sets.
      if (name == "currentuserid") continue;
      call.metadata.add(name, std::string(value.data(), value.size()));
    }
    return call;
  }

  void arrived(bool ok) {
    if (!ok) {  // the queue is shutting down; a call that never started gets no done event
      delete this;
      return;
    }
    new ServerCall(router_, queue_);
    ++router_.live_calls_;
    path_ = without_query(context_.method());
    if (path_.starts_with(Router::kUserPrefix)) {
      rpc_ = router_.find(path_);
      if (rpc_ != nullptr && rpc_->kind == Kind::ClientStreaming) return start_client_stream();
      step_ = Step::Running;
      ContextScope scope(context());
      run_user();
      return;
    }
    if (path_ == Reflection::kPath) return read_next(Step::ReadingReflection);
    finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

  void read_next(Step step) {
    step_ = step;
    stream_.Read(&incoming_, this);
  }

  // Suspends the call's coroutine until its request body has been read.
  class Body {
   public:
    explicit Body(ServerCall& call) : call_(call) {}
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      call_.body_read_.capture(handle);
      call_.read_next(Step::ReadingUser);
    }
    void await_resume() const {}

   private:
    ServerCall& call_;
  };

  // A unary or server-streaming call keeps only its first message; the ones
  // after it are measured and decoded as they arrive, then dropped.
  void read_user(bool ok) {
    if (ok) {
      if (!first_) {
        first_ = std::move(incoming_);
      } else if (later_.ok() && rpc_ != nullptr) {
        if (!scratch_) scratch_.reset(rpc_->request->New());
        later_ = decode_request(incoming_, *scratch_);
      }
      incoming_.Clear();
      return read_next(Step::ReadingUser);
    }
    step_ = Step::Running;
    scratch_.reset();
    body_read_();
  }

  // Credentials are judged before the body is read: a caller that is refused
  // never has its body held, whatever its size.
  Detached run_user() {
    Call call = make_call();
    Router::Outcome outcome;
    auto admitted = co_await router_.admit(path_, call);
    if (admitted) {
      co_await Body(*this);
      const grpc::ByteBuffer* first = nullptr;
      if (first_) first = &*first_;
      outcome = co_await router_.run_user_call(path_, call, first, later_);
      first_.reset();
    } else {
      outcome.status = std::move(admitted.error());
    }
    answer(std::move(outcome));
  }

  void answer(Router::Outcome outcome) {
    if (!outcome.status.ok()) return finish(outcome.status);
    if (!outcome.stream) {
      step_ = Step::Finishing;
      return stream_.WriteAndFinish(to_buffer(outcome.reply), grpc::WriteOptions(), grpc::Status::OK, this);
    }
    relay_ = std::make_unique<Relay>(this, std::move(*outcome.stream));
    start_relay();
  }

  // --- server-stream relay ------------------------------------------------------------

  void start_relay() {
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
        ++r.received;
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
      case Backend::Finishing:
        r.backend = Backend::Done;
        end_client(r.backend_status);
        if (r.source.ended) r.source.ended(BackendStream::End{*r.ending, r.received, r.client_gone});
        if (client_done_) return release();
        return pump_client();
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
    if (r.backend != Backend::Done) r.client_gone = true;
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
  // Messages are read into an inbox, bounded in count and in bytes, while the
  // handler awaits them.

  void start_client_stream() {
    step_ = Step::Running;
    inbox_.reading = true;
    stream_.Read(&incoming_, &read_event_);
    ContextScope scope(context());
    run_client_stream();
  }

  void streamed(bool ok) {
    inbox_.reading = false;
    if (!ok) {
      inbox_.ended = true;
    } else if (!inbox_.answered) {
      inbox_.bytes += incoming_.Length();
      inbox_.messages.push_back(std::move(incoming_));
      incoming_.Clear();
      // Bounded in bytes too: a caller not yet authenticated, or a slow
      // handler, must not make the call hold more than about one message.
      if (inbox_.messages.size() < Router::kRelayQueue && inbox_.bytes < Router::kMaxRequestBytes) {
        inbox_.reading = true;
        stream_.Read(&incoming_, &read_event_);
      }
    }
    // Once answered, the rest of the body is dropped unread.
    if (inbox_.waiting.pending() && (!inbox_.messages.empty() || inbox_.ended)) inbox_.waiting();
    release();
  }

  Task<Result<bool>> next(google::protobuf::Message& out) override {
    co_await Arrival(*this);
    if (inbox_.messages.empty()) co_return false;
    grpc::ByteBuffer message = std::move(inbox_.messages.front());
    inbox_.messages.pop_front();
    inbox_.bytes -= message.Length();
    if (!inbox_.reading && !inbox_.ended) {  // reading paused on a full inbox
      inbox_.reading = true;
      stream_.Read(&incoming_, &read_event_);
    }
    if (auto status = decode_request(message, out); !status.ok()) co_return fail(std::move(status));
    co_return true;
  }

  // Suspends the handler until the reply's headers are out, or refused.
  class HeadersSent {
   public:
    explicit HeadersSent(ServerCall& call) : call_(call) {}
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      call_.headers_waiting_.capture(handle);
      call_.stream_.SendInitialMetadata(&call_.headers_event_);
    }
    void await_resume() const {}

   private:
    ServerCall& call_;
  };

  // A client that left has reset its stream: the headers cannot go out.
  Task<bool> client_present() override {
    if (cancellation_.cancelled()) co_return false;
    if (!headers_sent_) {
      co_await HeadersSent(*this);
      headers_sent_ = true;
    }
    co_return headers_ok_ && !cancellation_.cancelled();
  }

  void headers_done(bool ok) {
    headers_ok_ = ok;
    headers_waiting_();
  }

  Detached run_client_stream() {
    Call call = make_call();
    Router::Outcome outcome = co_await router_.run_client_stream(path_, *rpc_, call, *this);
    inbox_.answered = true;
    inbox_.messages.clear();
    inbox_.bytes = 0;
    answer(std::move(outcome));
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
    over_ = true;
    if (context_.IsCancelled()) {
      cancellation_.cancel();
      if (step_ == Step::Relaying) client_gone();
    }
    release();
  }

  // Frees the call once nothing can touch it any more: its last answer is
  // out, its done event has come, no read is outstanding and its backend
  // stream, if any, has finished.
  void release() {
    if (!client_done_ || !over_ || inbox_.reading || (relay_ && relay_->backend != Backend::Done)) return;
    Router& router = router_;
    delete this;
    --router.live_calls_;
  }

  Router& router_;
  grpc::ServerCompletionQueue* queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Step step_ = Step::Requested;
  std::string path_;
  const Rpc* rpc_ = nullptr;
  grpc::ByteBuffer incoming_;
  std::optional<grpc::ByteBuffer> first_;
  grpc::Status later_;
  std::unique_ptr<google::protobuf::Message> scratch_;
  Resumption body_read_;  // the call's coroutine, while its body is read
  std::unique_ptr<Relay> relay_;
  bool client_done_ = false;  // the last answer is out
  bool over_ = false;         // the done event has come
  Cancellation cancellation_;
  Event done_event_{this, &ServerCall::call_done};
  struct Inbox {
    std::deque<grpc::ByteBuffer> messages;
    std::size_t bytes = 0;  // the length of `messages`, all told
    Resumption waiting;     // the handler, while it waits for a message
    bool reading = false;   // a read is outstanding
    bool ended = false;     // the client half-closed, or the call broke
    bool answered = false;  // the handler has answered
  } inbox_;
  Event read_event_{this, &ServerCall::streamed};
  // The reply's headers, sent early when a client-stream handler asks
  // whether its client is still there.
  Event headers_event_{this, &ServerCall::headers_done};
  Resumption headers_waiting_;
  bool headers_sent_ = false;
  bool headers_ok_ = false;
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
    pollers_.emplace_back([q = queue.get()] { poll(*q); });
  }
}

void Router::stop() {
  // The server has cancelled what still runs; those calls end promptly, and
  // none may start a queue operation once its queue is shut down.
  if (!pollers_.empty()) {
    while (live_calls_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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

Router::Outcome refusal(grpc::Status status) { return {std::move(status), {}, {}}; }

Router::Outcome refusal(grpc::StatusCode code, std::string message) {
  return refusal(grpc::Status(code, std::move(message)));
}

// What a handler that threw answers: a fixed Unknown status and one error
// record, never a crash or an internal text for the client.
Router::Outcome handler_failed(const Rpc& rpc, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}, {"err", e.what()}});
  } catch (...) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}});
  }
  return refusal(grpc::StatusCode::UNKNOWN, "An unknown error occurred");
}

// Runs a handler's coroutine, turning an escaped exception into handler_failed.
template <class Value, class Answer>
Task<Router::Outcome> guarded(const Rpc& rpc, Task<Result<Value>> handler, Answer answer) {
  std::exception_ptr failure;
  try {
    auto reply = co_await std::move(handler);
    if (!reply) co_return refusal(std::move(reply.error()));
    co_return answer(std::move(*reply));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return handler_failed(rpc, failure);
}

Router::Outcome unary_reply(std::string reply) { return {grpc::Status::OK, std::move(reply), {}}; }
Router::Outcome stream_reply(BackendStream stream) { return {grpc::Status::OK, {}, std::move(stream)}; }

}  // namespace

Task<Result<void>> Router::admit(std::string_view path, Call& call) const {
  if (!authenticate_) co_return Result<void>{};
  co_return co_await authenticate_(call, path);
}

Task<Router::Outcome> Router::run_client_stream(std::string_view path, const Rpc& rpc, Call& call,
                                                MessageSource& source) const {
  auto admitted = co_await admit(path, call);
  if (!admitted) co_return refusal(admitted.error());
  if (!rpc.client_stream) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  co_return co_await guarded(rpc, rpc.client_stream(call, source), &unary_reply);
}

const Rpc* Router::find(std::string_view path) const {
  auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : found->second;
}

Task<Router::Outcome> Router::run_user_call(std::string_view path, Call& call, const grpc::ByteBuffer* first,
                                            const grpc::Status& later) const {
  const Rpc* found = find(path);
  if (found == nullptr) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  const Rpc& rpc = *found;
  if (rpc.kind == Kind::ClientStreaming) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  if (first == nullptr) co_return refusal(grpc::StatusCode::INTERNAL, "Missing request message.");

  // Every message of the body is measured and decoded; the handler gets the first.
  std::unique_ptr<google::protobuf::Message> request(rpc.request->New());
  if (auto status = decode_request(*first, *request); !status.ok()) co_return refusal(std::move(status));
  if (!later.ok()) co_return refusal(later);

  if (rpc.kind == Kind::ServerStreaming) {
    if (!rpc.stream) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
    co_return co_await guarded(rpc, rpc.stream(call, *request), &stream_reply);
  }
  if (!rpc.unary) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  co_return co_await guarded(rpc, rpc.unary(call, *request), &unary_reply);
}

}  // namespace zorvan::user_server
