/*
 * Provides the runtime the coroutines rely on. poll drains a gRPC completion queue into its Tags,
 * and Cancellation cancels the client calls registered with it. Context and ContextScope keep a
 * per-thread current context, and BlockingPool runs blocking jobs on worker threads.
 * OffloadBase::start joins these: it parks a coroutine on an alarm on its context's queue and
 * submits the job to the shared pool at a priority drawn from the current call.
 */
#include "core/async.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "core/call.hpp"

namespace zorvan {

// Next returns false only once the queue is shut down and drained, so the loop runs until then;
// every tag put on the queue must point to a Tag.
void poll(grpc::CompletionQueue& queue) {
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
}

// --- cancellation ------------------------------------------------------------------

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // This runs under the same lock as enter, so each context is either registered before this point
  // and cancelled here, or enters later and is refused.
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

// leave must run before the context is destroyed, or a later cancel would call TryCancel through a
// dangling pointer.
void Cancellation::leave(grpc::ClientContext& context) {
  std::lock_guard lock(mutex_);
  std::erase(in_flight_, &context);
}

// --- context -----------------------------------------------------------------------

namespace {
thread_local Context current_context;
}

Context Context::current() { return current_context; }

// The destructor restores the saved context, so nested scopes must end in reverse order on the
// thread that made them.
ContextScope::ContextScope(Context context) : previous_(current_context) { current_context = context; }

ContextScope::~ContextScope() { current_context = previous_; }

// --- the blocking-work pool --------------------------------------------------------

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> verified;  // run first
  std::deque<std::function<void()>> credentials;
  std::deque<std::function<void()>> strangers;
  bool credentials_next = true;  // whose turn it is among strangers' work
  std::size_t strangers_running = 0;
  // This caps how many threads may run credentials or strangers' work at once; threads beyond the
  // cap take verified work only.
  std::size_t stranger_threads = 1;
  bool stopping = false;

  bool empty() const { return verified.empty() && credentials.empty() && strangers.empty(); }

  // The next job a free thread may take, if any, and whether it is a stranger's.
  bool next(std::function<void()>& job, bool& stranger) {
    auto take = [&](std::deque<std::function<void()>>& from) {
      job = std::move(from.front());
      from.pop_front();
    };
    if (!verified.empty()) {
      take(verified);
      stranger = false;
      return true;
    }
    if ((credentials.empty() && strangers.empty()) || strangers_running >= stranger_threads) return false;
    // While both queues hold work they alternate: credentials, stranger, credentials; with one
    // empty, the other is taken every time.
    const bool credential = !credentials.empty() && (credentials_next || strangers.empty());
    take(credential ? credentials : strangers);
    credentials_next = !credential;
    ++strangers_running;
    stranger = true;
    return true;
  }
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_unique<State>()) {
  threads = std::max<std::size_t>(threads, 1);
  // A quarter of the threads, rounded down, is kept from non-verified work: 16 threads give 12 for
  // strangers, 3 give 3, and 1 gives 1.
  state_->stranger_threads = std::max<std::size_t>(1, threads - threads / 4);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([state = state_.get()] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        std::function<void()> job;
        bool stranger = false;
        // Once stopping, what is queued still runs before the threads end.
        state->wake.wait(lock, [&] {
          // The predicate takes the job while the lock is held, so no two threads take the same
          // job; it leaves job empty only when stopping with nothing queued, which ends the
          // thread.
          return state->next(job, stranger) || (state->stopping && state->empty());
        });
        if (!job) return;
        lock.unlock();
        job();
        // This destroys the job's captures before relocking, so they are never destroyed under the
        // mutex.
        job = nullptr;
        lock.lock();
        if (stranger) --state->strangers_running;
        // A finished stranger job frees a slot under the cap, so one waiter is woken to take
        // queued work it may have skipped; while stopping, all are woken to recheck the exit
        // condition.
        if (state->stopping) state->wake.notify_all();
        else if (stranger && !state->empty()) state->wake.notify_one();
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> job, Priority priority) {
  {
    std::lock_guard lock(state_->mutex);
    (priority == Priority::Verified      ? state_->verified
     : priority == Priority::Credentials ? state_->credentials
                                         : state_->strangers)
        .push_back(std::move(job));
  }
  state_->wake.notify_one();
}

std::size_t BlockingPool::stranger_threads() const { return state_->stranger_threads; }

BlockingPool::Priority BlockingPool::current_priority() {
  const Call* call = Context::current().call;
  // The result is Verified outside any call or when the call's metadata carries kCurrentUserId,
  // otherwise Stranger.
  if (call == nullptr || call->metadata.first(kCurrentUserId)) return Priority::Verified;
  return Priority::Stranger;
}

BlockingPool& BlockingPool::shared() {
  // hardware_concurrency may report 0, so the pool has at least 4 threads; a machine reporting 8
  // gets 16. The static is built on first use and joins its threads at exit.
  static BlockingPool pool(std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency()));
  return pool;
}

void detail::OffloadBase::start(std::coroutine_handle<> handle, std::function<void()> job) {
  resume_.capture(handle);
  // The alarm holds the queue open until the worker cancels it.
  alarm_.Set(resume_.context().queue, gpr_inf_future(GPR_CLOCK_MONOTONIC), this);
  // current_priority reads this thread's context, so it has to be evaluated here on the submitting
  // thread, not on a worker.
  BlockingPool::shared().submit(std::move(job), priority_.value_or(BlockingPool::current_priority()));
}

}  // namespace zorvan
