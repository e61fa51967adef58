#include "core/async.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace zorvan {

void poll(grpc::CompletionQueue& queue) {
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
}

// --- cancellation ------------------------------------------------------------------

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

// --- context -----------------------------------------------------------------------

namespace {
thread_local Context current_context;
}

Context Context::current() { return current_context; }

ContextScope::ContextScope(Context context) : previous_(current_context) { current_context = context; }

ContextScope::~ContextScope() { current_context = previous_; }

// --- the blocking-work pool --------------------------------------------------------

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_unique<State>()) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([state = state_.get()] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->jobs.empty()) return;
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        job();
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

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool pool(std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency()));
  return pool;
}

void detail::OffloadBase::start(std::coroutine_handle<> handle, std::function<void()> job) {
  resume_.capture(handle);
  // The alarm holds the queue open until the worker cancels it.
  alarm_.Set(resume_.context().queue, gpr_inf_future(GPR_CLOCK_MONOTONIC), this);
  BlockingPool::shared().submit(std::move(job));
}

}  // namespace zorvan
