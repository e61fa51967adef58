/*
 * Runs queued jobs on detached threads started on demand up to a cap; submit wakes an idle thread
 * or starts one, and the destructor waits for every thread to exit.
 */
#include "server/executor.hpp"

#include <chrono>
#include <thread>

namespace zorvan::user_server {

namespace {
constexpr auto kIdleRetirement = std::chrono::seconds(30);
}

Executor::Executor(std::size_t max_threads) : max_threads_(max_threads) {}

Executor::~Executor() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [&] { return threads_ == 0; });
}

void Executor::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Enough idle threads for every queued job: with 2 idle and 1 queued, one is woken.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
  // Otherwise every thread is busy and the cap is reached: the job waits its turn.
}

void Executor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleRetirement, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      // Timed out, or woken by stopping_ with nothing queued: the thread retires, so queued jobs
      // still run before shutdown completes.
      if (!woke || jobs_.empty()) break;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  if (--threads_ == 0) all_gone_.notify_all();
}

}  // namespace zorvan::user_server
