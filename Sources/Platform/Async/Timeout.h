#pragma once

#include "Platform/Async/Clock.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <type_traits>

namespace orvina::platform {

// Races `operation` against a sleep of `limit` on `sleeper`; the loser is cancelled and awaited.
// Returns the operation's value, or none when the time ran out first; an error of the operation is
// rethrown. The only timeout mechanism of the project: callers turn "none" into their own error.
template <class T>
boost::asio::awaitable<std::optional<T>> withTimeout(Sleeper& sleeper, Clock::Duration limit,
                                                     boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || sleeper.sleepFor(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
inline boost::asio::awaitable<bool> withTimeout(Sleeper& sleeper, Clock::Duration limit,
                                                boost::asio::awaitable<void> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || sleeper.sleepFor(limit));
  co_return outcome.index() == 0;
}

}  // namespace orvina::platform
