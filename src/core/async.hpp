#pragma once

// What a coroutine needs to wait on completion queues: the tag every queue
// event carries, the context a call's coroutines run in, the blocking-work
// pool, and a driver for code that has no queue of its own (start-up, tests).

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include "core/task.hpp"

namespace zorvan {

struct Call;

// Every tag put on a completion queue this program polls is one of these.
struct Tag {
  virtual void proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// Polls `queue` until it is shut down and drained.
void poll(grpc::CompletionQueue& queue);

// The backend calls made for one server call, so that they end when its
// client goes away.
class Cancellation {
 public:
  // Cancels the calls in flight; later calls end at once with Cancelled.
  void cancel();
  bool cancelled() const;
  // Registers a call in flight: false when already cancelled.
  bool enter(grpc::ClientContext& context);
  void leave(grpc::ClientContext& context);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<grpc::ClientContext*> in_flight_;
};

// Where the running coroutine's waits complete: the completion queue of its
// call (whose one thread resumes it) and the call's cancellation, and whose
// work it is: the User call it serves, if any. A coroutine's context is the
// one current when it first suspended; every awaitable restores it when it
// resumes the coroutine.
struct Context {
  grpc::CompletionQueue* queue = nullptr;
  Cancellation* cancellation = nullptr;
  const Call* call = nullptr;

  static Context current();
};

// Makes `context` current on this thread until the scope ends. Only code that
// starts coroutines uses it; a scope must never span a suspension.
class ContextScope {
 public:
  explicit ContextScope(Context context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context previous_;
};

// A suspended coroutine together with its context, resumed exactly once.
class Resumption {
 public:
  void capture(std::coroutine_handle<> handle) {
    handle_ = handle;
    context_ = Context::current();
  }
  bool pending() const { return static_cast<bool>(handle_); }
  const Context& context() const { return context_; }
  void operator()() {
    ContextScope scope(context_);
    std::exchange(handle_, {}).resume();
  }

 private:
  std::coroutine_handle<> handle_;
  Context context_;
};

// --- the blocking-work pool ----------------------------------------------------

// A small fixed pool for work that blocks or burns CPU (bcrypt, SMTP and HTTP
// exchanges). Completion-queue threads never run such work themselves.
//
// Work done for strangers (calls without a verified caller: sign-ups and
// their e-mail, and the check of Basic credentials, which is a guess until it
// is verified) waits behind every other job, and runs on all threads but a
// quarter at most: however many strangers queue bcrypt work, a verified
// caller's job starts as soon as a thread is free, and some always are.
// Credential checks and the other strangers' work take turns, so that
// neither a flood of sign-ups nor one of guesses holds up the other.
class BlockingPool {
 public:
  enum class Priority { Verified, Credentials, Stranger };

  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job, Priority priority = Priority::Verified);
  std::size_t threads() const { return threads_.size(); }
  // How many threads may run strangers' work at once.
  std::size_t stranger_threads() const;

  // The priority of work done for the running coroutine's call: Stranger
  // while that call has no verified caller, Verified outside User calls.
  static Priority current_priority();

  // The process's pool: twice the cores, at least four threads.
  static BlockingPool& shared();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

namespace detail {

// Waits on the pool while an alarm keeps the caller's queue from draining;
// the worker cancels the alarm when done, which resumes the coroutine on
// its own queue thread.
class OffloadBase : public Tag {
 public:
  bool await_ready() const noexcept { return false; }

 protected:
  explicit OffloadBase(std::optional<BlockingPool::Priority> priority) : priority_(priority) {}
  void start(std::coroutine_handle<> handle, std::function<void()> job);
  void done() { alarm_.Cancel(); }

 private:
  void proceed(bool) override { resume_(); }
  std::optional<BlockingPool::Priority> priority_;
  grpc::Alarm alarm_;
  Resumption resume_;
};

}  // namespace detail

// `co_await offload(work)` runs `work` on the blocking pool and gives back
// its result (or rethrows its exception) on the awaiting coroutine's thread;
// its priority is that of the coroutine's call unless `priority` says.
template <class F>
class Offload final : public detail::OffloadBase {
 public:
  using Value = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Value>, "offloaded work returns a value");

  explicit Offload(F work, std::optional<BlockingPool::Priority> priority = std::nullopt)
      : OffloadBase(priority), work_(std::move(work)) {}
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  void await_suspend(std::coroutine_handle<> handle) {
    start(handle, [this] {
      try {
        value_.emplace(work_());
      } catch (...) {
        failure_ = std::current_exception();
      }
      done();
    });
  }
  Value await_resume() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }

 private:
  F work_;
  std::optional<Value> value_;
  std::exception_ptr failure_;
};

template <class F>
Offload<F> offload(F work, std::optional<BlockingPool::Priority> priority = std::nullopt) {
  return Offload<F>(std::move(work), priority);
}

// --- driving a coroutine from plain code ---------------------------------------

// Runs `awaitable` to its end on a private completion queue polled by the
// calling thread, and gives back its result. For start-up and tests, never
// for a completion-queue thread.
template <class Awaitable>
auto block_on(Awaitable&& awaitable) {
  using Value = std::remove_cvref_t<decltype(std::forward<Awaitable>(awaitable).await_resume())>;
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
    std::exception_ptr failure;
  } outcome;
  auto run = [](Awaitable& waited, Outcome& out) -> Detached {
    try {
      if constexpr (std::is_void_v<Value>) {
        co_await waited;
        out.value.emplace(true);
      } else {
        out.value.emplace(co_await waited);
      }
    } catch (...) {
      out.failure = std::current_exception();
    }
  };
  grpc::CompletionQueue queue;
  {
    ContextScope scope(Context{&queue, nullptr});
    run(awaitable, outcome);
  }
  void* tag;
  bool ok;
  while (!outcome.value && !outcome.failure && queue.Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if constexpr (!std::is_void_v<Value>) return std::move(*outcome.value);
}

}  // namespace zorvan
