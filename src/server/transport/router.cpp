#include "server/transport/router.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>

#include "core/async.hpp"
#include "core/byte_buffer.hpp"
#include "core/log.hpp"
#include "proto/wire.hpp"

namespace zorvan::user_server {

namespace {

constexpr std::string_view kTarget = "zorvan_user_server";
constexpr int kCallsAheadPerQueue = 64;
// What a stranger's read may bring once the transport has opened its window
// to the length the message announces: a message as large as it takes.
constexpr std::size_t kReadShare = Router::kMaxTransportMessageBytes;
// A stranger's read starts without a share: a message the transport holds
// already (a small body comes with its call's headers) ends at once, and a
// message sent at once ends within these first moments; either holds then
// what it brought. A read still open after them, and still open when the
// queue next looks (its completion may be queued behind), takes a share or is
// refused.
// Reads in their first moments last some 20 milliseconds, or 2 while calls
// wait in line behind calls that send nothing (see below). A queue starts
// as many as it has room for at the largest size, and one when it has none;
// while calls that send nothing keep it busy (a read outlived its first
// moments within the last second) and no large message arrives (none within
// the last second), up to a few more, whatever the room.
constexpr std::chrono::milliseconds kFirstMoments{20};
constexpr std::chrono::milliseconds kFirstMomentsWhenCrowded{2};
constexpr std::size_t kFirstReadsPerQueue = 16;
constexpr std::chrono::seconds kRecently{1};
// How often a queue with stranger bodies in progress looks at their times.
constexpr int kTickMs = 2;
// A stranger message this long leaves the allocator with memory to give back,
// which it does once the queue has held no stranger body for a while.
constexpr std::size_t kLargeMessageBytes = 1024 * 1024;
constexpr std::chrono::seconds kTrimDelay{1};

using Clock = std::chrono::steady_clock;

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

grpc::Status too_large(std::size_t length, std::size_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " + std::to_string(length) +
                                              " bytes, the limit is: " + std::to_string(limit) + " bytes"};
}

// Measures and decodes one request message.
grpc::Status decode_request(const grpc::ByteBuffer& message, google::protobuf::Message& out) {
  if (message.Length() > Router::kMaxRequestBytes) return too_large(message.Length(), Router::kMaxRequestBytes);
  return proto::decode(FlatBytes(message).view(), out);
}

// Gives the pages the allocator keeps free back to the system, on the
// blocking pool, unless that runs already; whether it was started.
bool give_back_free_memory() {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return false;
  // Housekeeping after strangers' bodies: behind every verified caller's work.
  BlockingPool::shared().submit(
      [] {
        malloc_trim(0);
        running = false;
      },
      BlockingPool::Priority::Stranger);
  return true;
}

// A tag that calls a member function of its owner.
template <class Owner>
struct MemberEvent final : Tag {
  MemberEvent(Owner* owner, void (Owner::*handler)(bool)) : owner(owner), handler(handler) {}
  void proceed(bool ok) override { (owner->*handler)(ok); }
  Owner* owner;
  void (Owner::*handler)(bool);
};

}  // namespace

class ServerCall;

// One completion queue and its polling thread, with its part of the
// strangers' budget. The part counts bytes: those the stranger messages read
// on this queue hold (a call's first message until the call is answered, a
// reflection request and then its answer until the answer is written), and a
// share for each read past its first moments. Shares take at most the part
// less one message of the largest size, so that the bytes of small messages
// fit beside them. The lane keeps the calls waiting to start a read, oldest
// first, and those reading; while it has any, a ticker on the queue moves
// reads past their first moments onto shares and refuses the calls that took
// too long. Everything here but the router's stop runs on the queue's thread.
// Parts are not lent between queues: a queue counts its bytes without a lock
// or a wake-up of another thread, and a stranger body is read with the
// queue's other events.
struct Router::Lane {
  Lane(Router& router, std::unique_ptr<grpc::ServerCompletionQueue> queue, std::size_t budget)
      : router(router),
        queue(std::move(queue)),
        budget(budget),
        max_shares(std::max<std::size_t>(1, budget / kReadShare - 1)) {}

  // The lane's clock: while the ticker runs, the time of its last tick (a
  // few milliseconds are all the lane's times need), so that the calls of a
  // busy lane do not read the clock each.
  Clock::time_point time() {
    if (!ticking) now = Clock::now();
    return now;
  }
  // Whether reads in their first moments take room for the largest message.
  bool cautious() {
    const auto t = time();
    return t < large_until || t >= silent_until;
  }
  // Bytes held, shares, and, when cautious, room for `first` reads in their
  // first moments.
  std::size_t used(std::size_t first) {
    return held + shares * kReadShare + (cautious() ? first * kReadShare : 0);
  }
  bool idle() const { return held == 0 && shares == 0 && first_reads == 0; }
  // Whether a read may start: one at a time whatever the room (the message
  // it brings is held only if it fits), more while room is left, up to a
  // few in their first moments.
  bool can_start_read() {
    if (first_reads == 0) return true;
    if (first_reads >= kFirstReadsPerQueue) return false;
    return cautious() ? used(first_reads) + kReadShare <= budget : used(first_reads) < budget;
  }
  // Whether a read past its first moments may have a share.
  bool can_share() { return shares < max_shares && used(first_reads - 1) + kReadShare <= budget; }
  // Whether a message of `bytes` may be held.
  bool fits(std::size_t bytes) { return used(first_reads) + bytes <= budget; }
  // Takes back `bytes` held.
  void give_back(std::size_t bytes);
  // Starts the reads of the waiting calls that may start, and schedules
  // giving memory back once the lane is idle after large messages.
  void settle();
  // Arms the ticker unless it is armed.
  void watch();
  void tick(bool ok);

  Router& router;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  const std::size_t budget;
  const std::size_t max_shares;
  std::size_t held = 0;         // bytes of read messages held
  std::size_t shares = 0;       // reads on a share
  std::size_t first_reads = 0;  // reads in their first moments
  std::deque<ServerCall*> waiting;
  std::vector<ServerCall*> reading;
  std::vector<ServerCall*> writing;  // reflection answers not written yet
  Clock::time_point large_until;   // a large message arrived recently
  Clock::time_point silent_until;  // a read outlived its first moments recently
  bool large_bodies = false;     // read since the allocator last gave memory back
  Clock::time_point trim_after;  // when to give memory back, if the lane is still idle
  grpc::Alarm ticker;
  bool ticking = false;
  Clock::time_point now;  // see time()
  MemberEvent<Lane> tick_event{this, &Lane::tick};
  // The ticker is set on this queue's thread and cancelled by the router's
  // stop; once stopping, it is set no more.
  std::mutex ticker_mutex;
  bool stopping = false;
};

// One call on a completion queue, from its arrival to its last answer. Every
// event of the call, its handler coroutine's resumptions included, runs on
// the one polling thread of its queue, so its state needs no lock.
class ServerCall final : public Tag, MessageSource {
 public:
  ServerCall(Router& router, Router::Lane& lane) : router_(router), lane_(lane), queue_(lane.queue.get()) {
    // Delivered once the call has started and is over, cancelled or not.
    context_.AsyncNotifyWhenDone(&done_event_);
    router_.service_.RequestCall(&context_, &stream_, queue_, queue_, this);
  }

  void proceed(bool ok) override {
    switch (step_) {
      case Step::Requested: return arrived(ok);
      case Step::WritingReflection: return reflection_written(ok);
      case Step::Relaying: return client_written(ok);
      case Step::Finishing:
        client_done_ = true;
        return release();
      case Step::ReadingReflection:
      case Step::Running: return;
    }
  }

 private:
  friend struct Router::Lane;
  enum class Step { Requested, ReadingReflection, WritingReflection, Running, Relaying, Finishing };
  enum class Backend { Starting, Writing, Closing, Reading, Paused, Finishing, Done };

  // A tag for one more kind of event of this call.
  using Event = MemberEvent<ServerCall>;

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
    bool await_ready() const { return !call_.inbox_->messages.empty() || call_.inbox_->ended; }
    void await_suspend(std::coroutine_handle<> handle) { call_.inbox_->waiting.capture(handle); }
    void await_resume() const {}

   private:
    ServerCall& call_;
  };

  Context context() { return Context{queue_, &cancellation_, call_ ? &*call_ : nullptr}; }

  Call make_call() const {
    Call call{{}, router_.backends_, router_.settings_};
    call.metadata.reserve(context_.client_metadata().size());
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
    new ServerCall(router_, lane_);
    ++router_.live_calls_;
    path_ = without_query(context_.method());
    if (path_.starts_with(Router::kUserPrefix)) {
      call_.emplace(make_call());
      rpc_ = router_.find(path_);
      if (rpc_ != nullptr && rpc_->kind == Kind::ClientStreaming) return start_client_stream();
      step_ = Step::Running;
      ContextScope scope(context());
      run_user();
      return;
    }
    if (path_ == Reflection::kPath) {
      // Reflection is public: its requests are read on the strangers' budget.
      reflection_ = true;
      stranger_ = true;
      step_ = Step::ReadingReflection;
      return read_body();
    }
    finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

  // Suspends the call's coroutine until its request body has been read, or refused.
  class Body {
   public:
    explicit Body(ServerCall& call) : call_(call) {}
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      call_.body_read_.capture(handle);
      call_.read_body();
    }
    void await_resume() const {}

   private:
    ServerCall& call_;
  };

  // --- the body of a unary or server-streaming call ------------------------------
  // A stranger's call reads its body on its lane's part of the strangers'
  // budget. Each read starts when the lane has room, waiting in line
  // otherwise; a read past its first moments takes a share, or the call is
  // refused; a message read is held only when its bytes fit, and then until
  // it is dropped. A call that waits or reads too long is refused.

  static grpc::Status crowded() {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many unauthenticated requests are being read; try again later"};
  }

  // Counts `bytes` more held by the call (a message it keeps).
  void hold(std::size_t bytes) {
    held_ += bytes;
    lane_.held += bytes;
  }

  // Gives back what the call holds.
  void release_held() {
    if (held_ == 0) return;
    lane_.give_back(std::exchange(held_, 0));
  }

  // Reads the body's next message, once a stranger's call may start a read.
  void read_body() {
    if (stranger_) {
      if (!lane_.waiting.empty() || !lane_.can_start_read()) {
        body_ = BodyRead::Waiting;
        waiting_until_ = lane_.time() + router_.strangers_.wait;
        lane_.waiting.push_back(this);
        return lane_.watch();
      }
      return start_read();
    }
    body_ = BodyRead::Reading;
    stream_.Read(&incoming_, &body_event_);
  }

  // A stranger's read, in its first moments.
  void start_read() {
    const auto now = lane_.time();
    if (reading_until_ == Clock::time_point{}) reading_until_ = now + router_.strangers_.read;
    first_read_began_ = now;
    overdue_ = false;
    ++lane_.first_reads;
    lane_.reading.push_back(this);
    lane_.watch();
    body_ = BodyRead::FirstMoments;
    stream_.Read(&incoming_, &body_event_);
  }

  // The lane's ticker found the read past its first moments. A busy queue
  // may hold its completion already, behind the ticker's event: the read is
  // judged at the next tick, which comes after it.
  void past_first_moments() {
    if (!overdue_) {
      overdue_ = true;
      return;
    }
    first_moments_over();
  }

  // A read past its first moments takes a share, or the call is refused.
  void first_moments_over() {
    lane_.silent_until = lane_.time() + kRecently;
    if (!lane_.can_share()) return answer_early(crowded());
    --lane_.first_reads;
    ++lane_.shares;
    body_ = BodyRead::Reading;
  }

  // A stranger's read ended: the lane takes back what it counted for it.
  void read_over() {
    std::erase(lane_.reading, this);
    if (body_ == BodyRead::FirstMoments) --lane_.first_reads;
    else --lane_.shares;
  }

  void body_read(bool ok) {
    if (stranger_) {
      read_over();
      const std::size_t length = ok ? incoming_.Length() : 0;
      if (length >= kLargeMessageBytes) {
        lane_.large_bodies = true;
        lane_.large_until = lane_.time() + kRecently;
      }
      // A message that is kept is held if it fits, before other reads start.
      if (ok && !answered_early_ && (reflection_ || !first_)) {
        if (lane_.fits(length)) hold(length);
        else does_not_fit_ = true;
      }
      lane_.settle();
    }
    body_ = BodyRead::Idle;
    if (reflection_) return reflection_read(ok);
    unary_body_read(ok);
  }

  // A unary or server-streaming call keeps only its first message; the ones
  // after it are measured and decoded as they arrive, then dropped.
  void unary_body_read(bool ok) {
    if (ok && !answered_early_) {
      if (!first_) {
        if (does_not_fit_) {
          incoming_.Clear();
          return refuse_waiting(crowded());
        }
        first_ = std::move(incoming_);
      } else if (later_.ok() && rpc_ != nullptr) {
        if (!scratch_) scratch_.reset(rpc_->request->New());
        later_ = decode_request(incoming_, *scratch_);
      }
      incoming_.Clear();
      return read_body();
    }
    incoming_.Clear();
    scratch_.reset();
    body_read_();
    if (answered_early_) release();
  }

  // The call, out of its lane's line or refused its message, gets `status`
  // instead of its body (a reflection stream ends with it).
  void refuse_waiting(grpc::Status status) {
    body_ = BodyRead::Idle;
    if (reflection_) return finish(std::move(status));
    body_status_ = std::move(status);
    body_read_();
  }

  // The call is answered at once while its read is outstanding; the read
  // ends when the transport closes the stream.
  void answer_early(grpc::Status status) {
    body_status_ = std::move(status);
    answered_early_ = true;
    finish(body_status_);
  }

  // The body took too long.
  void refuse_reading() {
    answer_early(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "Unauthenticated request body took too long to arrive"));
  }

  // Credentials are judged before the body is read: a caller that is refused
  // never has its body held, whatever its size.
  Detached run_user() {
    Call& call = *call_;
    Router::Outcome outcome;
    auto admitted = co_await router_.admit(path_, call);
    if (admitted) {
      // Only calls with a verified caller read their bodies outside the budget.
      stranger_ = !call.metadata.first(kCurrentUserId);
      co_await Body(*this);
      if (body_status_.ok()) {
        const grpc::ByteBuffer* first = nullptr;
        if (first_) first = &*first_;
        outcome = co_await router_.run_user_call(rpc_, call, first, later_);
      } else {
        outcome.status = body_status_;
      }
      first_.reset();
      release_held();
      if (answered_early_) co_return;
    } else {
      outcome.status = std::move(admitted.error());
    }
    answer(std::move(outcome));
  }

  void answer(Router::Outcome&& outcome) {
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
                                        : r.source.convert(FlatBytes(r.incoming).view());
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
    inbox_ = std::make_unique<Inbox>();
    inbox_->reading = true;
    stream_.Read(&incoming_, &read_event_);
    ContextScope scope(context());
    run_client_stream();
  }

  void streamed(bool ok) {
    inbox_->reading = false;
    if (!ok) {
      inbox_->ended = true;
    } else if (!inbox_->answered) {
      inbox_->bytes += incoming_.Length();
      inbox_->messages.push_back(std::move(incoming_));
      incoming_.Clear();
      // Bounded in bytes too: a caller not yet authenticated, or a slow
      // handler, must not make the call hold more than about one message.
      if (inbox_->messages.size() < Router::kRelayQueue && inbox_->bytes < Router::kMaxRequestBytes) {
        inbox_->reading = true;
        stream_.Read(&incoming_, &read_event_);
      }
    }
    // Once answered, the rest of the body is dropped unread.
    if (inbox_->waiting.pending() && (!inbox_->messages.empty() || inbox_->ended)) inbox_->waiting();
    release();
  }

  Task<Result<bool>> next(google::protobuf::Message& out) override {
    co_await Arrival(*this);
    if (inbox_->messages.empty()) co_return false;
    grpc::ByteBuffer message = std::move(inbox_->messages.front());
    inbox_->messages.pop_front();
    inbox_->bytes -= message.Length();
    if (!inbox_->reading && !inbox_->ended) {  // reading paused on a full inbox
      inbox_->reading = true;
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
    Call& call = *call_;
    Router::Outcome outcome = co_await router_.run_client_stream(path_, *rpc_, call, *this);
    inbox_->answered = true;
    inbox_->messages.clear();
    inbox_->bytes = 0;
    answer(std::move(outcome));
  }

  // --- reflection -------------------------------------------------------------------

  // A request is held from its arrival, and then its answer (which echoes
  // it) until the answer is written; only then is the next request read.

  void reflection_read(bool ok) {
    if (answered_early_) {
      incoming_.Clear();
      return release();
    }
    if (!ok) return finish(grpc::Status::OK);
    if (does_not_fit_) {
      incoming_.Clear();
      return finish(crowded());
    }
    // The request is decoded where it lies, and the answer written straight
    // into the slice that goes out: a large request is not copied twice more.
    grpc::ByteBuffer answer;
    {
      grpc::reflection::v1::ServerReflectionRequest request;
      const grpc::Status status = proto::decode(FlatBytes(incoming_).view(), request);
      incoming_.Clear();
      if (!status.ok()) {
        release_held();
        return finish(status);
      }
      const auto response = router_.reflection_.answer(request);
      release_held();
      const std::size_t size = response.ByteSizeLong();
      if (!lane_.fits(size)) return finish(crowded());
      hold(size);
      grpc::Slice slice(size);
      response.SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
      answer = grpc::ByteBuffer(&slice, 1);
    }
    // An answer not read within the time a body has to arrive gives its room back.
    writing_until_ = lane_.time() + router_.strangers_.read;
    lane_.writing.push_back(this);
    lane_.watch();
    step_ = Step::WritingReflection;
    stream_.Write(answer, this);
  }

  // The client has not read the answer in time: the stream ends, and what
  // the answer held is given back now rather than when the transport drops it.
  void answer_unread() {
    std::erase(lane_.writing, this);
    release_held();
    grpc_call_cancel_with_status(context_.c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED,
                                 "Unauthenticated reflection answer took too long to be read", nullptr);
  }

  void reflection_written(bool ok) {
    std::erase(lane_.writing, this);
    release_held();
    if (!ok) return finish(grpc::Status::OK);
    step_ = Step::ReadingReflection;
    reading_until_ = {};  // each request has its own time to arrive
    read_body();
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
    if (body_ == BodyRead::Waiting) {  // over before its read could start
      std::erase(lane_.waiting, this);
      refuse_waiting(grpc::Status::CANCELLED);
    }
    release();
  }

  // Frees the call once nothing can touch it any more: its last answer is
  // out, its done event has come, no read is outstanding and its backend
  // stream, if any, has finished.
  void release() {
    if (!client_done_ || !over_ || (inbox_ && inbox_->reading) || body_ != BodyRead::Idle ||
        (relay_ && relay_->backend != Backend::Done))
      return;
    Router& router = router_;
    release_held();
    delete this;
    --router.live_calls_;
  }

  Router& router_;
  Router::Lane& lane_;
  grpc::ServerCompletionQueue* queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Step step_ = Step::Requested;
  std::string_view path_;  // the context's method, without a query
  const Rpc* rpc_ = nullptr;
  grpc::ByteBuffer incoming_;
  std::optional<grpc::ByteBuffer> first_;
  grpc::Status later_;
  std::unique_ptr<google::protobuf::Message> scratch_;
  std::optional<Call> call_;  // a User call as its handler sees it
  Resumption body_read_;      // the call's coroutine, while its body is read
  // A stranger's read waits in line, then is in its first moments, then on a share.
  enum class BodyRead { Idle, Waiting, FirstMoments, Reading } body_ = BodyRead::Idle;
  Event body_event_{this, &ServerCall::body_read};
  bool stranger_ = false;        // its body is read on the strangers' budget
  bool reflection_ = false;      // a reflection stream
  std::size_t held_ = 0;         // bytes it holds of that budget
  bool does_not_fit_ = false;    // the message it would keep did not fit
  Clock::time_point waiting_until_;
  Clock::time_point first_read_began_;
  bool overdue_ = false;  // found past its first moments by a tick
  Clock::time_point reading_until_;  // set when its first read starts
  Clock::time_point writing_until_;  // a reflection answer's time to be read
  grpc::Status body_status_;     // why its body was refused
  bool answered_early_ = false;  // answered while a read was outstanding
  std::unique_ptr<Relay> relay_;
  bool client_done_ = false;  // the last answer is out
  bool over_ = false;         // the done event has come
  Cancellation cancellation_;
  Event done_event_{this, &ServerCall::call_done};
  // A client stream's messages, read ahead of its handler.
  struct Inbox {
    std::deque<grpc::ByteBuffer> messages;
    std::size_t bytes = 0;  // the length of `messages`, all told
    Resumption waiting;     // the handler, while it waits for a message
    bool reading = false;   // a read is outstanding
    bool ended = false;     // the client half-closed, or the call broke
    bool answered = false;  // the handler has answered
  };
  std::unique_ptr<Inbox> inbox_;  // a client stream's only
  Event read_event_{this, &ServerCall::streamed};
  // The reply's headers, sent early when a client-stream handler asks
  // whether its client is still there.
  Event headers_event_{this, &ServerCall::headers_done};
  Resumption headers_waiting_;
  bool headers_sent_ = false;
  bool headers_ok_ = false;
};

void Router::Lane::give_back(std::size_t bytes) {
  held -= bytes;
  settle();
}

void Router::Lane::settle() {
  while (!waiting.empty() && can_start_read()) {
    ServerCall* call = waiting.front();
    waiting.pop_front();
    call->start_read();
  }
  if (idle() && large_bodies && trim_after == Clock::time_point{}) {
    trim_after = time() + kTrimDelay;
    watch();
  }
}

void Router::Lane::watch() {
  if (ticking) return;
  std::lock_guard lock(ticker_mutex);
  if (stopping) return;
  ticking = true;
  ticker.Set(queue.get(), gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(kTickMs, GPR_TIMESPAN)),
             &tick_event);
}

void Router::Lane::tick(bool ok) {
  ticking = false;
  if (!ok) return;  // cancelled: the router is stopping
  const auto now = time();
  while (!waiting.empty() && waiting.front()->waiting_until_ <= now) {
    ServerCall* call = waiting.front();
    waiting.pop_front();
    call->refuse_waiting(ServerCall::crowded());
  }
  // Answering early starts no read and frees no call: `reading` stays as it is.
  const auto first_moments = !waiting.empty() && !cautious() ? kFirstMomentsWhenCrowded : kFirstMoments;
  for (ServerCall* call : reading) {
    if (call->answered_early_) continue;
    if (call->reading_until_ <= now) call->refuse_reading();
    else if (call->body_ == ServerCall::BodyRead::FirstMoments && call->first_read_began_ + first_moments <= now)
      call->past_first_moments();
  }
  for (std::size_t i = 0; i < writing.size();) {
    if (writing[i]->writing_until_ <= now) writing[i]->answer_unread();  // leaves `writing`
    else ++i;
  }
  settle();
  // Large bodies were read and the lane has held none for a while: the
  // memory they took goes back, once their connections have gone too.
  if (trim_after != Clock::time_point{} && trim_after <= now) {
    if (!idle()) trim_after = {};  // again once it is idle
    else if (give_back_free_memory()) trim_after = {}, large_bodies = false;
  }
  if (!waiting.empty() || !reading.empty() || !writing.empty() || trim_after != Clock::time_point{}) watch();
}

Router::Router(Backends backends, Authenticator authenticate, const std::vector<Rpc>* table, StrangerLimits strangers,
               Settings settings)
    : backends_(std::move(backends)),
      settings_(std::move(settings)),
      authenticate_(std::move(authenticate)),
      strangers_(strangers) {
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
  // Each queue has an even part of the strangers' budget, and room for a
  // share and a message of the largest size beside it at least.
  const std::size_t part = std::max(strangers_.bytes / static_cast<std::size_t>(threads), 2 * kReadShare);
  for (int i = 0; i < threads; ++i) lanes_.push_back(std::make_unique<Lane>(*this, builder.AddCompletionQueue(), part));
}

void Router::start() {
  for (auto& lane : lanes_) {
    for (int i = 0; i < kCallsAheadPerQueue; ++i) new ServerCall(*this, *lane);
    pollers_.emplace_back([q = lane->queue.get()] { poll(*q); });
  }
}

void Router::stop() {
  // The server has cancelled what still runs; those calls end promptly, and
  // none may start a queue operation once its queue is shut down.
  if (!pollers_.empty()) {
    while (live_calls_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->ticker_mutex);
    lane->stopping = true;
    lane->ticker.Cancel();
  }
  for (auto& lane : lanes_) lane->queue->Shutdown();
  for (auto& poller : pollers_) poller.join();
  if (pollers_.empty()) {
    for (auto& lane : lanes_) {
      void* tag;
      bool ok;
      while (lane->queue->Next(&tag, &ok)) {
      }
    }
  }
  pollers_.clear();
  lanes_.clear();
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
Router::Outcome stream_reply(BackendStream stream) {
  return {grpc::Status::OK, {}, std::make_unique<BackendStream>(std::move(stream))};
}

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

Task<Router::Outcome> Router::run_user_call(const Rpc* found, Call& call, const grpc::ByteBuffer* first,
                                            const grpc::Status& later) const {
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
