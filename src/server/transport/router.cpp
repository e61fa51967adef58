#include "server/transport/router.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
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
// A stranger's read takes a share of the largest message when one is free,
// and otherwise goes on credit: a body that is there (a small body comes with
// its call's headers) or that comes soon ends before anyone needs the room,
// and holds then what it brought. A queue has one read on credit at a time,
// and up to this many while reads prove silent (one did within the last
// second: overtaken, or out of credit). While large messages arrive (one did
// within the last second), a read goes on credit only when no other read is
// under way: there is no telling a small body from a large one before it
// has come.
constexpr std::size_t kCreditReadsPerQueue = 16;
constexpr std::chrono::seconds kRecently{1};
// How often a queue with stranger bodies in progress looks at their times.
constexpr int kTickMs = 10;
// A stranger message this long leaves the allocator with memory to give back,
// which it does once the queue has held no stranger body for a while.
constexpr std::size_t kLargeMessageBytes = 1024 * 1024;
constexpr std::chrono::seconds kTrimDelay{1};
// The transport frees some of what such messages took later than that, when
// the router no longer sees them: the buffers a connection reads into grow
// with the messages it carries, are taken again for each read while its
// clients still send, and go when it closes. So for a while after the last
// large message (past the time a connection without calls is kept open), the
// allocator is looked at every second, and trimmed again once this much more
// of the process's resident memory holds no allocated block than just after
// its last trim.
constexpr std::chrono::milliseconds kHousekeepingEvery{1000};
constexpr std::chrono::minutes kLookFor{6};
constexpr std::size_t kWorthGivingBack = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

grpc::Status too_large(std::size_t length, std::size_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " + std::to_string(length) +
                                              " bytes, the limit is: " + std::to_string(limit) + " bytes"};
}

// Measures and decodes one request message, once `before` (when given)
// has passed its bytes.
grpc::Status decode_request(const grpc::ByteBuffer& message, google::protobuf::Message& out,
                            grpc::Status (*before)(std::string_view) = nullptr) {
  if (message.Length() > Router::kMaxRequestBytes) return too_large(message.Length(), Router::kMaxRequestBytes);
  const FlatBytes bytes(message);
  if (before != nullptr) {
    if (grpc::Status passed = before(bytes.view()); !passed.ok()) return passed;
  }
  return proto::decode(bytes.view(), out);
}

// The allocator's housekeeping after strangers' large messages, shared by the
// queues: one job at a time, on the blocking pool, behind every verified
// caller's work.
std::atomic<bool> housekeeping_runs{false};
// Resident bytes that held no allocated block just after the last trim.
std::atomic<long> unused_after_trim{0};
// When a stranger's large message last came, and when the allocator was last
// looked at, on any queue (steady clock ticks).
std::atomic<Clock::rep> large_message_at{0};
std::atomic<Clock::rep> looked_at{0};

// The process's resident bytes, 0 when they cannot be read.
long resident_bytes() {
  static const long page = sysconf(_SC_PAGESIZE);
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long size = 0;
  long resident = 0;
  if (std::sscanf(text, "%ld %ld", &size, &resident) != 2) return 0;
  return resident * page;
}

// Bytes in allocated blocks.
long allocated_bytes() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>(heap.uordblks + heap.hblkhd);
}

// Resident bytes that hold no allocated block: the pages the allocator has
// touched and keeps free, besides the code, stacks and other mappings of the
// process, which stay much the same from one trim to the next. (The
// allocator's free bytes alone would miss pages given back, touched again
// since and freed again.)
long unused_resident_bytes() { return resident_bytes() - allocated_bytes(); }

void trim() {
  // Counted before the trim, so that a block freed while it runs counts as
  // memory to give back the next time.
  const long allocated = allocated_bytes();
  malloc_trim(0);
  unused_after_trim = resident_bytes() - allocated;
}

// Runs `job` on the blocking pool unless housekeeping runs already; whether
// it was started.
bool housekeep(void (*job)()) {
  if (housekeeping_runs.exchange(true)) return false;
  BlockingPool::shared().submit(
      [job] {
        job();
        housekeeping_runs = false;
      },
      BlockingPool::Priority::Stranger);
  return true;
}

// Gives the pages the allocator keeps free back to the system; whether that
// was started.
bool give_back_free_memory() { return housekeep(&trim); }

// Gives them back again if kWorthGivingBack more resident bytes hold no
// block than just after the last trim: at most once a second across the
// queues, and not while large messages still come.
void look_at_free_memory(Clock::time_point now) {
  constexpr Clock::rep kEvery = std::chrono::duration_cast<Clock::duration>(kHousekeepingEvery).count();
  const Clock::rep at = now.time_since_epoch().count();
  if (at - large_message_at.load(std::memory_order_relaxed) < kEvery) return;
  Clock::rep last = looked_at.load(std::memory_order_relaxed);
  if (at - last < kEvery || !looked_at.compare_exchange_strong(last, at)) return;
  housekeep([] {
    if (unused_resident_bytes() >= unused_after_trim.load() + static_cast<long>(kWorthGivingBack)) trim();
  });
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
// share for each read that has one. Shares take at most the part less one
// message of the largest size, so that the bytes of small messages fit beside
// them. Reads on credit count nothing: there are few of them, and none past
// the time a call may wait for room.
//
// Calls waiting to start a read stand in one line a connection, and the
// lines take turns, so that a client's call starts however many calls
// another connection keeps waiting. A read on credit is proven silent when a
// read that started after it has brought a message, and it is still open once
// the queue has delivered everything it held then (at the next tick). When no
// credit is left, a connection with none may take the credit of another
// connection's silent read. A ticker on the queue, while anything waits or
// reads, refuses the calls that waited, read on credit or read too long. A
// slower alarm, after large messages, has the allocator give back what they
// took (see kTrimDelay and kLookFor).
// Everything here but the router's stop runs on the queue's thread. Parts are
// not lent between queues: a queue counts its bytes without a lock or a
// wake-up of another thread, and a stranger body is read with the queue's
// other events.
struct Router::Lane {
  Lane(Router& router, std::unique_ptr<grpc::ServerCompletionQueue> queue, std::size_t budget)
      : router(router),
        queue(std::move(queue)),
        budget(budget),
        max_shares(std::max<std::size_t>(1, budget / kReadShare - 1)) {}

  // The calls of one connection on this queue, with the ones waiting to
  // start a read.
  struct Line {
    std::map<std::string, Line, std::less<>>::iterator self;
    std::deque<ServerCall*> waiting;
    std::size_t calls = 0;    // its stranger calls alive on this queue
    std::size_t credits = 0;  // its reads on credit
  };
  enum class Cover { None, Share, Credit };

  // The lane's clock: while the ticker runs, the time of its last tick, so
  // that the calls of a busy lane do not read the clock each.
  Clock::time_point time() {
    if (!ticking) now = Clock::now();
    return now;
  }
  bool idle() const { return held == 0 && shares == 0 && credits == 0; }
  bool share_free() const { return shares < max_shares && held + (shares + 1) * kReadShare <= budget; }
  // What a read starting now may have, taking nobody's credit (see
  // kCreditReadsPerQueue).
  Cover free_cover() {
    if (share_free()) return Cover::Share;
    const auto t = time();
    if (t < large_until) return credits == 0 && shares == 0 ? Cover::Credit : Cover::None;
    if (credits == 0) return Cover::Credit;
    return credits < kCreditReadsPerQueue && t < silent_until ? Cover::Credit : Cover::None;
  }
  // Whether a message of `bytes` may be held: beside the reads on credit
  // too while large messages arrive.
  bool fits(std::size_t bytes) {
    const std::size_t reading = shares + (time() < large_until ? credits : 0);
    return held + reading * kReadShare + bytes <= budget;
  }
  // Whether a read on credit has been overtaken by one that started later.
  bool proven_silent(const ServerCall& call) const;

  // The line of the connection `peer`, counting one more call of it.
  Line* join(std::string_view peer);
  void leave(Line* line);
  // Stands a call in its line, or takes it out.
  void stand(ServerCall* call);
  void step_out(ServerCall* call);
  // Takes back `bytes` held.
  void give_back(std::size_t bytes);
  // Gives free shares to reads on credit and starts the reads of the calls
  // waiting that may start, in turn; schedules giving memory back once the
  // lane is idle after large messages.
  void settle();
  // The oldest silent read of another connection than the line's, if any.
  ServerCall* victim_for(const Line& line) const;
  // Arms the ticker unless it is armed.
  void watch();
  void tick(bool ok);
  // A large message has come.
  void large_message();
  // Arms the housekeeping alarm unless it is armed.
  void keep_house();
  void housekeeping(bool ok);

  Router& router;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  const std::size_t budget;
  const std::size_t max_shares;
  std::size_t held = 0;     // bytes of read messages held
  std::size_t shares = 0;   // reads on a share
  std::size_t credits = 0;  // reads on credit
  std::map<std::string, Line, std::less<>> lines;  // by peer
  std::deque<Line*> turns;            // the lines with calls waiting, in turn
  std::vector<ServerCall*> reading;   // oldest first
  std::vector<ServerCall*> writing;   // reflection answers not written yet
  std::uint64_t reads_started = 0;
  // The reads started before one that brought a message: those before
  // `overtaking` once the ticker is armed, and those before
  // `overtaken_below` once a tick set after that has come.
  std::uint64_t overtaking = 0;
  std::uint64_t overtaken_when_armed = 0;
  std::uint64_t overtaken_below = 0;
  Clock::time_point large_until;      // a large message arrived recently
  Clock::time_point silent_until;     // a read proved silent recently
  bool large_bodies = false;          // read since the allocator last gave memory back
  Clock::time_point trim_after;       // when to give memory back, if the lane is still idle
  Clock::time_point look_until;       // when to stop looking at the allocator
  grpc::Alarm ticker;
  bool ticking = false;
  Clock::time_point now;  // see time()
  MemberEvent<Lane> tick_event{this, &Lane::tick};
  grpc::Alarm housekeeper;  // every kHousekeepingEvery while a trim is due or looks go on
  bool keeping_house = false;
  MemberEvent<Lane> housekeeping_event{this, &Lane::housekeeping};
  // The alarms are set on this queue's thread and cancelled by the router's
  // stop; once stopping, they are set no more.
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
  using Cover = Router::Lane::Cover;

  // A backend stream relayed to the client.
  struct Relay {
    explicit Relay(ServerCall* call, BackendStream source)
        : source(std::move(source)),
          stub(this->source.channel),
          backend_event(call, &ServerCall::backend_event),
          recheck_event(call, &ServerCall::recheck_due) {}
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
    bool refused = false;  // a re-check failed
    bool client_busy = false;
    Event backend_event;
    // The stream's re-check of the call's right (BackendStream::recheck);
    // the alarm is made for the streams that have one.
    std::optional<grpc::Alarm> recheck_alarm;
    Clock::time_point recheck_from;  // when the last check started, or the relay
    bool recheck_armed = false;      // the alarm is set and has not come back
    bool rechecking = false;         // a check is under way
    Event recheck_event;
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
  // budget. Each read starts on a share or on credit, waiting in its
  // connection's line otherwise; a message read is held only when its bytes
  // fit, and then until it is dropped. A call that waits for room, or reads on
  // credit, longer than a call may wait, or that reads too long, is refused.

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
      const auto cover = lane_.turns.empty() ? lane_.free_cover() : Cover::None;
      // A read on a share needs no line; the others are counted in theirs.
      if (cover != Cover::Share && line_ == nullptr) join_line();
      if (cover == Cover::None) {
        body_ = BodyRead::Waiting;
        waiting_until_ = lane_.time() + router_.strangers_.wait;
        lane_.stand(this);
        lane_.watch();
        return lane_.settle();  // its connection may take another's credit
      }
      return start_read(cover);
    }
    body_ = BodyRead::Reading;
    stream_.Read(&incoming_, &body_event_);
  }

  void join_line() {
    char* peer = grpc_call_get_peer(context_.c_call());
    line_ = lane_.join(peer);
    gpr_free(peer);
  }

  // A stranger's read, on a share or on credit.
  void start_read(Cover cover) {
    const auto now = lane_.time();
    if (reading_until_ == Clock::time_point{}) reading_until_ = now + router_.strangers_.read;
    read_number_ = lane_.reads_started++;
    cover_ = cover;
    if (cover == Cover::Share) {
      ++lane_.shares;
    } else {
      ++lane_.credits;
      ++line_->credits;
      credit_until_ = now + router_.strangers_.wait;
    }
    lane_.reading.push_back(this);
    lane_.watch();
    body_ = BodyRead::Reading;
    stream_.Read(&incoming_, &body_event_);
  }

  // A read on credit takes a share that came free.
  void take_share() {
    --lane_.credits;
    --line_->credits;
    ++lane_.shares;
    cover_ = Cover::Share;
  }

  // The lane takes back what it counted for the read: when it ends, or when
  // the call is refused while it is outstanding (the transport then closes
  // the stream, and what it would bring never comes).
  void read_over() {
    if (cover_ == Cover::None) return;
    std::erase(lane_.reading, this);
    if (cover_ == Cover::Share) {
      --lane_.shares;
    } else {
      --lane_.credits;
      --line_->credits;
    }
    cover_ = Cover::None;
  }

  // The call is refused while its read is outstanding.
  void refuse_read(grpc::Status status) {
    read_over();
    answer_early(std::move(status));
  }

  void body_read(bool ok) {
    if (stranger_) {
      // A message that came proves silent the reads on credit started
      // before it, once the queue has delivered what it held then.
      if (ok && cover_ != Cover::None) lane_.overtaking = std::max(lane_.overtaking, read_number_);
      read_over();
      const std::size_t length = ok ? incoming_.Length() : 0;
      if (length >= kLargeMessageBytes) lane_.large_message();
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
    refuse_read(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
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
    relay_->recheck_from = Clock::now();
    arm_recheck();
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
        if (r.ending) {  // the client call is ending: nothing more goes out, the cancel ends the read
          r.incoming.Clear();
          return backend_read();
        }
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
        stop_recheck();
        end_client(r.backend_status);
        if (r.source.ended) r.source.ended(BackendStream::End{*r.ending, r.received, r.client_gone, r.refused});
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

  // --- the re-check of the call's right while it relays ---------------------------

  void arm_recheck() {
    Relay& r = *relay_;
    if (!r.source.recheck || r.source.recheck_every <= std::chrono::milliseconds::zero() || r.ending) return;
    const auto wait = std::max(r.recheck_from + r.source.recheck_every - Clock::now(), Clock::duration::zero());
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(wait).count();
    if (!r.recheck_alarm) r.recheck_alarm.emplace();
    r.recheck_armed = true;
    r.recheck_alarm->Set(queue_, gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(micros, GPR_TIMESPAN)),
                         &r.recheck_event);
  }

  void recheck_due(bool ok) {
    Relay& r = *relay_;
    r.recheck_armed = false;
    if (!ok || r.ending) return release();  // the relay is over
    r.recheck_from = Clock::now();
    r.rechecking = true;
    ContextScope scope(context());
    recheck();
  }

  Detached recheck() {
    Relay& r = *relay_;
    Result<void> allowed;
    try {
      allowed = co_await r.source.recheck(*call_);
    } catch (const std::exception& e) {
      log::error(kTarget, "Stream re-check failed", {{"rpc", rpc_->name}, {"err", e.what()}});
      allowed = fail(grpc::StatusCode::UNKNOWN, "An unknown error occurred");
    } catch (...) {
      log::error(kTarget, "Stream re-check failed", {{"rpc", rpc_->name}});
      allowed = fail(grpc::StatusCode::UNKNOWN, "An unknown error occurred");
    }
    r.rechecking = false;
    if (!r.ending) {
      if (allowed) arm_recheck();
      else right_lost(std::move(allowed.error()));
    }
    release();
  }

  // The check failed: the client call ends with its status, without the
  // replies still waiting, and the backend stops.
  void right_lost(grpc::Status status) {
    Relay& r = *relay_;
    r.replies.clear();
    r.refused = true;
    end_client(std::move(status));
    r.context.TryCancel();
    // A backend paused on a full queue has no read that could fail: finish it here.
    if (r.backend == Backend::Paused) backend_finish();
    pump_client();
  }

  // The relay is over: no check starts any more, and one under way ends.
  void stop_recheck() {
    Relay& r = *relay_;
    if (r.recheck_armed) r.recheck_alarm->Cancel();
    if (r.rechecking) cancellation_.cancel();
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
      lane_.step_out(this);
      refuse_waiting(grpc::Status::CANCELLED);
    }
    release();
  }

  // Frees the call once nothing can touch it any more: its last answer is
  // out, its done event has come, no read is outstanding and its backend
  // stream, if any, has finished, with its re-check.
  void release() {
    if (!client_done_ || !over_ || (inbox_ && inbox_->reading) || body_ != BodyRead::Idle ||
        (relay_ && (relay_->backend != Backend::Done || relay_->recheck_armed || relay_->rechecking)))
      return;
    Router& router = router_;
    release_held();
    if (line_ != nullptr) lane_.leave(line_);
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
  // A stranger's read waits in its line, then reads on a share or on credit.
  enum class BodyRead { Idle, Waiting, Reading } body_ = BodyRead::Idle;
  Event body_event_{this, &ServerCall::body_read};
  bool stranger_ = false;        // its body is read on the strangers' budget
  bool reflection_ = false;      // a reflection stream
  std::size_t held_ = 0;         // bytes it holds of that budget
  bool does_not_fit_ = false;    // the message it would keep did not fit
  Router::Lane::Line* line_ = nullptr;  // its connection's, once a stranger's read is due
  Cover cover_ = Cover::None;  // of its read in progress
  std::uint64_t read_number_ = 0;  // of its read, on the lane
  Clock::time_point waiting_until_;
  Clock::time_point credit_until_;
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

bool Router::Lane::proven_silent(const ServerCall& call) const {
  return call.cover_ == Cover::Credit && call.read_number_ < overtaken_below;
}

Router::Lane::Line* Router::Lane::join(std::string_view peer) {
  auto at = lines.find(peer);
  if (at == lines.end()) {
    at = lines.emplace(std::string(peer), Line{}).first;
    at->second.self = at;
  }
  ++at->second.calls;
  return &at->second;
}

void Router::Lane::leave(Line* line) {
  if (--line->calls == 0) lines.erase(line->self);
}

void Router::Lane::stand(ServerCall* call) {
  Line& line = *call->line_;
  if (line.waiting.empty()) turns.push_back(&line);
  line.waiting.push_back(call);
}

void Router::Lane::step_out(ServerCall* call) {
  Line& line = *call->line_;
  std::erase(line.waiting, call);
  if (line.waiting.empty()) std::erase(turns, &line);
}

void Router::Lane::give_back(std::size_t bytes) {
  held -= bytes;
  settle();
}

ServerCall* Router::Lane::victim_for(const Line& line) const {
  for (ServerCall* call : reading) {
    if (call->line_ != &line && proven_silent(*call)) return call;
  }
  return nullptr;
}

void Router::Lane::settle() {
  for (ServerCall* call : reading) {
    if (!share_free()) break;
    if (call->cover_ == Cover::Credit && !proven_silent(*call)) call->take_share();
  }
  while (!turns.empty()) {
    auto next = turns.begin();
    Cover cover = free_cover();
    if (cover == Cover::None) {
      // No credit left: the first line in turn whose connection has none
      // may take a silent read's, and if it may not, no line after it may.
      // At most 16 lines have credit, so few are looked at.
      next = std::find_if(turns.begin(), turns.end(), [](const Line* line) { return line->credits == 0; });
      ServerCall* victim = next == turns.end() ? nullptr : victim_for(**next);
      if (victim == nullptr) break;
      victim->refuse_read(ServerCall::crowded());
      cover = Cover::Credit;
    }
    Line* line = *next;
    turns.erase(next);
    ServerCall* call = line->waiting.front();
    line->waiting.pop_front();
    if (!line->waiting.empty()) turns.push_back(line);
    call->start_read(cover);
  }
  if (idle() && large_bodies && trim_after == Clock::time_point{}) {
    trim_after = time() + kTrimDelay;
    keep_house();
  }
}

void Router::Lane::watch() {
  if (ticking) return;
  std::lock_guard lock(ticker_mutex);
  if (stopping) return;
  ticking = true;
  overtaken_when_armed = overtaking;
  ticker.Set(queue.get(), gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(kTickMs, GPR_TIMESPAN)),
             &tick_event);
}

void Router::Lane::tick(bool ok) {
  ticking = false;
  if (!ok) return;  // cancelled: the router is stopping
  const auto now = time();
  overtaken_below = std::max(overtaken_below, overtaken_when_armed);
  for (std::size_t i = 0; i < reading.size();) {
    ServerCall* call = reading[i];
    if (call->reading_until_ <= now) {
      call->refuse_reading();  // leaves `reading`
    } else if (call->cover_ == Cover::Credit && call->credit_until_ <= now) {
      silent_until = now + kRecently;
      call->refuse_read(ServerCall::crowded());
    } else {
      if (proven_silent(*call)) silent_until = now + kRecently;
      ++i;
    }
  }
  for (std::size_t i = 0; i < writing.size();) {
    if (writing[i]->writing_until_ <= now) writing[i]->answer_unread();  // leaves `writing`
    else ++i;
  }
  settle();
  // The calls that waited too long, the oldest of each line first; taken out
  // of their lines before any is refused, since a refusal may start reads.
  std::vector<ServerCall*> late;
  std::erase_if(turns, [&](Line* line) {
    while (!line->waiting.empty() && line->waiting.front()->waiting_until_ <= now) {
      late.push_back(line->waiting.front());
      line->waiting.pop_front();
    }
    return line->waiting.empty();
  });
  for (ServerCall* call : late) call->refuse_waiting(ServerCall::crowded());
  if (!turns.empty() || !reading.empty() || !writing.empty()) watch();
}

void Router::Lane::large_message() {
  const auto t = time();
  large_bodies = true;
  large_until = t + kRecently;
  look_until = t + kLookFor;
  large_message_at.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

void Router::Lane::keep_house() {
  if (keeping_house) return;
  std::lock_guard lock(ticker_mutex);
  if (stopping) return;
  keeping_house = true;
  const auto every = gpr_time_from_millis(kHousekeepingEvery.count(), GPR_TIMESPAN);
  housekeeper.Set(queue.get(), gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), every), &housekeeping_event);
}

void Router::Lane::housekeeping(bool ok) {
  keeping_house = false;
  if (!ok) return;  // cancelled: the router is stopping
  const auto now = time();
  if (trim_after != Clock::time_point{} && trim_after <= now) {
    // Large bodies were read and the lane has held none for a while: the
    // memory they took goes back.
    if (!idle()) trim_after = {};  // again once it is idle
    else if (give_back_free_memory()) trim_after = {}, large_bodies = false;
  } else if (!large_bodies && idle() && now < look_until) {
    // What the transport frees later goes back as it comes.
    look_at_free_memory(now);
  }
  if (large_bodies || now < look_until) keep_house();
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
    lane->housekeeper.Cancel();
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
  if (auto status = decode_request(*first, *request, rpc.before_decode); !status.ok())
    co_return refusal(std::move(status));
  if (!later.ok()) co_return refusal(later);

  if (rpc.kind == Kind::ServerStreaming) {
    if (!rpc.stream) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
    co_return co_await guarded(rpc, rpc.stream(call, *request), &stream_reply);
  }
  if (!rpc.unary) co_return refusal(grpc::StatusCode::UNIMPLEMENTED, "");
  co_return co_await guarded(rpc, rpc.unary(call, *request), &unary_reply);
}

}  // namespace zorvan::user_server
