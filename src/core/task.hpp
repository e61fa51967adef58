#pragma once

// Coroutines that wait without holding a thread.
//
// A Task<T> is a lazily started coroutine: nothing runs until it is awaited,
// and its result (or its exception) comes back through `co_await`. When it
// ends it resumes its awaiter directly, so a chain of tasks costs no thread
// hop. Handlers, the authentication stage and the shared rules are tasks;
// they suspend only on backend calls, the blocking-work pool and stream
// inboxes, and resume on the completion-queue thread of their call.
//
// g++ 12: give awaitables constructors and never await a braced aggregate
// temporary (`co_await X{...}` is destroyed wrongly on resumption).

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace zorvan {

template <class T = void>
class Task;

namespace detail {

// Coroutine frames are kept for reuse, a thread, by size class. A call makes
// and frees several frames, and while many calls wait on backends the
// allocator's own small per-thread cache runs dry, so that each frame would
// go through its arenas. A frame freed on another thread joins that thread's
// cache. Under AddressSanitizer every frame comes from the allocator, so that
// a frame used after it ended is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVAN_FRAME_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVAN_FRAME_CACHE 0
#endif
#endif
#ifndef ZORVAN_FRAME_CACHE
#define ZORVAN_FRAME_CACHE 1
#endif

class FrameCache {
 public:
  static void* take(std::size_t size) {
#if ZORVAN_FRAME_CACHE
    const std::size_t kind = (size - 1) / kGrain;
    if (kind < kKinds) {
      FrameCache& cache = mine;
      if (Free* frame = cache.heads_[kind]) {
        cache.heads_[kind] = frame->next;
        --cache.counts_[kind];
        cache.bytes_ -= (kind + 1) * kGrain;
        return frame;
      }
      return ::operator new((kind + 1) * kGrain);
    }
#endif
    return ::operator new(size);
  }

  static void give(void* frame, std::size_t size) noexcept {
#if ZORVAN_FRAME_CACHE
    const std::size_t kind = (size - 1) / kGrain;
    FrameCache& cache = mine;
    if (kind < kKinds && cache.open_ && cache.counts_[kind] < kDepth && cache.bytes_ + (kind + 1) * kGrain <= kBytes) {
      cache.heads_[kind] = new (frame) Free{cache.heads_[kind]};
      ++cache.counts_[kind];
      cache.bytes_ += (kind + 1) * kGrain;
      return;
    }
#endif
    (void)size;
    ::operator delete(frame);
  }

  ~FrameCache() {
    open_ = false;
    for (Free*& head : heads_) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
  }

 private:
  struct Free {
    Free* next;
  };
  // Sizes up to 2 KiB in steps of 64 bytes; at most 128 frames of a size and
  // 1 MiB a thread.
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kKinds = 32;
  static constexpr unsigned kDepth = 128;
  static constexpr std::size_t kBytes = 1024 * 1024;
  static thread_local FrameCache mine;

  std::array<Free*, kKinds> heads_{};
  std::array<unsigned, kKinds> counts_{};
  std::size_t bytes_ = 0;
  bool open_ = true;  // false once the thread's cache is gone
};

inline thread_local FrameCache FrameCache::mine;

// Frames of the promise types below come from the frame cache.
struct CachedFrame {
  static void* operator new(std::size_t size) { return FrameCache::take(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FrameCache::give(frame, size); }
};

// Resumes the awaiter of a finished task, or nothing when it had none.
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
    if (auto next = done.promise().continuation) return next;
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase : CachedFrame {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

// Owns a task's coroutine frame and starts it when awaited.
template <class Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~TaskHandle() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }

 protected:
  explicit TaskHandle(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  // The finished task's promise; rethrows what escaped its body.
  Promise& finished() const {
    if (handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
    return handle_.promise();
  }

 private:
  std::coroutine_handle<Promise> handle_;
};

template <class T>
struct ValuePromise;
struct VoidPromise;

}  // namespace detail

template <class T>
class [[nodiscard]] Task : public detail::TaskHandle<detail::ValuePromise<T>> {
 public:
  using promise_type = detail::ValuePromise<T>;
  T await_resume() { return std::move(*this->finished().value); }

 private:
  friend promise_type;
  using detail::TaskHandle<promise_type>::TaskHandle;
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<detail::VoidPromise> {
 public:
  using promise_type = detail::VoidPromise;
  void await_resume() { finished(); }

 private:
  friend promise_type;
  using detail::TaskHandle<promise_type>::TaskHandle;
};

namespace detail {

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() { return Task<T>(std::coroutine_handle<ValuePromise>::from_promise(*this)); }
  void return_value(T result) { value.emplace(std::move(result)); }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object() { return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this)); }
  void return_void() noexcept {}
};

}  // namespace detail

// A coroutine nobody awaits: it starts at once and frees itself when it ends.
// Its body must not let an exception escape.
struct Detached {
  struct promise_type : detail::CachedFrame {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
};

}  // namespace zorvan
