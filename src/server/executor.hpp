#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zorvan::user_server {

// The pool that runs handlers: a thread per running job up to `max_threads`;
// idle threads are reused and retire after a while without work. Jobs may
// block (backend calls, bcrypt, SMTP); completion-queue threads never run them.
class Executor {
 public:
  explicit Executor(std::size_t max_threads = 4096);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zorvan::user_server
