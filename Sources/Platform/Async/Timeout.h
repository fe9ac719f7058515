#pragma once

#include "Platform/Async/Clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

namespace orvina::platform {

namespace timeout_detail {

// co_spawn hands a default value to its handler when the coroutine throws; optional has one for
// every T.
template <class T>
boost::asio::awaitable<std::optional<T>> asOptional(boost::asio::awaitable<T> operation) {
  std::optional<T> value(co_await std::move(operation));
  co_return value;
}

}  // namespace timeout_detail

// Races `operation` against a sleep of `limit` on `sleeper`; the loser is cancelled and awaited.
// Returns the operation's value, or none when the time ran out first; an error of the operation is
// rethrown as soon as it happens, and a cancelled caller gets the operation's own ending (the
// cancellation error, unless the operation turns it into something else). The only timeout
// mechanism of the project: callers turn "none" into their own error.
//
// Built on wait_for_one rather than the awaitable || operator: || waits for one *success*, so an
// operation that failed early would be reported as a timeout once the sleep ended, and a cancelled
// caller would get asio's multiple_exceptions instead of the cancellation error.
template <class T>
boost::asio::awaitable<std::optional<T>> withTimeout(Sleeper& sleeper, Clock::Duration limit,
                                                     boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, operationError, value, sleepError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, timeout_detail::asOptional(std::move(operation)), asio::deferred),
          asio::co_spawn(executor, sleeper.sleepFor(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && !sleepError) co_return std::nullopt;
  if (operationError) std::rethrow_exception(operationError);
  co_return std::move(value);
}

// The same for an operation without a value: true when it finished in time.
inline boost::asio::awaitable<bool> withTimeout(Sleeper& sleeper, Clock::Duration limit,
                                                boost::asio::awaitable<void> operation) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, operationError, sleepError] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                       asio::co_spawn(executor, sleeper.sleepFor(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && !sleepError) co_return false;
  if (operationError) std::rethrow_exception(operationError);
  co_return true;
}

}  // namespace orvina::platform
