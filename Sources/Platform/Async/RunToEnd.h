#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace orvina::platform {

// Runs `body` to its end even if the calling coroutine is cancelled meanwhile: the cancellation
// still reaches the operations `body` is awaiting at that moment, but `body` may go on awaiting its
// clean-up afterwards instead of having every later co_await throw at once. For an operation that
// must undo what it began when its caller gives up. The caller's setting is restored on return. A
// caller already cancelled on entry gets the cancellation error without `body` starting.
template <class T>
boost::asio::awaitable<T> runToEnd(boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(body);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(body));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

}  // namespace orvina::platform
