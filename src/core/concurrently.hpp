#pragma once

// `co_await concurrently(count, width, step)` runs `step(i)` (a Task<void>)
// for every i below `count`, at most `width` at once, and resumes once all
// have ended. The steps run on the awaiting coroutine's thread and queue: they
// interleave only where they wait, so they may share the caller's state
// without locks. Steps start in index order; the first exception a step lets
// escape is rethrown once all have ended.

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

#include "core/async.hpp"
#include "core/task.hpp"

namespace zorvan {

template <class Step>
class Concurrently {
 public:
  Concurrently(std::size_t count, std::size_t width, Step step)
      : count_(count), width_(std::max<std::size_t>(width, 1)), step_(std::move(step)) {}
  Concurrently(const Concurrently&) = delete;
  Concurrently& operator=(const Concurrently&) = delete;

  bool await_ready() const noexcept { return count_ == 0; }
  bool await_suspend(std::coroutine_handle<> awaiter) {
    resume_.capture(awaiter);
    // The guard count keeps a step that ends at once from resuming the
    // awaiter before every worker has started.
    running_ = 1;
    for (std::size_t i = 0; i < std::min(width_, count_); ++i) {
      ++running_;
      work();
    }
    return --running_ != 0;
  }
  void await_resume() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  Detached work() {
    try {
      while (next_ < count_) co_await step_(next_++);
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      next_ = count_;
    }
    // The last worker hands over to the awaiter, which may end this object:
    // nothing of it is touched after.
    if (--running_ == 0) resume_();
  }

  std::size_t count_;
  std::size_t width_;
  Step step_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::exception_ptr failure_;
  Resumption resume_;
};

template <class Step>
Concurrently<Step> concurrently(std::size_t count, std::size_t width, Step step) {
  return Concurrently<Step>(count, width, std::move(step));
}

}  // namespace zorvan
