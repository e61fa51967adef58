#pragma once

// Early return from a coroutine that returns Task<Result<...>>:
//
//   ZV_TRY(name, expression);
//
// `expression` is a Result<T>, or anything awaited to one (a Task, a backend
// call); it is awaited. On an error the coroutine returns that status;
// otherwise `name` holds the T (an empty placeholder for Result<void>). One
// use per line.

#include <coroutine>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace zorvan::try_detail {

// What ZV_TRY binds for a Result<void>.
struct Done {};

// A result that is already there, awaited without suspending.
template <class T>
class Ready {
 public:
  explicit Ready(Result<T> result) : result_(std::move(result)) {}
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  Result<T> await_resume() { return std::move(result_); }

 private:
  Result<T> result_;
};

template <class T>
Ready<T> settle(Result<T> result) {
  return Ready<T>(std::move(result));
}
// Anything else is awaited as it is.
template <class Awaited>
Awaited settle(Awaited awaited) {
  return awaited;
}

template <class T>
T take(Result<T>& result) {
  return std::move(*result);
}
inline Done take(Result<void>&) { return {}; }

}  // namespace zorvan::try_detail

#define ZV_TRY_JOIN(a, b) a##b
#define ZV_TRY_NAME(line) ZV_TRY_JOIN(zv_try_, line)
#define ZV_TRY(name, ...)                                                                              \
  auto ZV_TRY_NAME(__LINE__) = co_await ::zorvan::try_detail::settle(__VA_ARGS__);                     \
  if (!ZV_TRY_NAME(__LINE__)) co_return ::zorvan::fail(std::move(ZV_TRY_NAME(__LINE__).error()));      \
  [[maybe_unused]] auto name = ::zorvan::try_detail::take(ZV_TRY_NAME(__LINE__))
