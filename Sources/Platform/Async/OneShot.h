#pragma once

#include "Platform/Async/WaiterList.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace orvina::platform {

// A value (or an error) delivered once, awaited by any number of coroutines. Thread-safe: the
// producer may run on any thread. Waiters resume by a post to their own executor, never inline.
// The first set() or fail() wins; later ones return false.
template <class T>
class OneShot {
 public:
  bool set(T value) { return settle(Result(std::in_place_index<1>, std::move(value))); }
  bool fail(std::exception_ptr error) { return settle(Result(std::in_place_index<2>, std::move(error))); }

  bool isSettled() const {
    auto lock = waiters_.lock();
    return result_.index() != 0;
  }

  // Returns a copy of the value, or throws the error.
  asio::awaitable<T> wait() {
    co_await waiters_.wait([this] { return result_.index() != 0; });
    auto lock = waiters_.lock();
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    co_return std::get<1>(result_);
  }

 private:
  using Result = std::variant<std::monostate, T, std::exception_ptr>;

  bool settle(Result result) {
    auto lock = waiters_.lock();
    if (result_.index() != 0) return false;
    result_ = std::move(result);
    waiters_.releaseAll(lock);
    return true;
  }

  WaiterList waiters_;
  Result result_;
};

// A count that coroutines wait to reach zero. Thread-safe; waiters resume by a post.
class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}

  void countDown(std::size_t n = 1) {
    auto lock = waiters_.lock();
    count_ = n >= count_ ? 0 : count_ - n;
    if (count_ == 0) waiters_.releaseAll(lock);
  }

  std::size_t count() const {
    auto lock = waiters_.lock();
    return count_;
  }

  asio::awaitable<void> wait() {
    co_await waiters_.wait([this] { return count_ == 0; });
  }

 private:
  WaiterList waiters_;
  std::size_t count_;
};

}  // namespace orvina::platform
