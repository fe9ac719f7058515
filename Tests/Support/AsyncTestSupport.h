#pragma once

// Drives coroutines by hand in tests: spawn on an io_context, then poll it; no test sleeps.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace orvina::testing {

// Runs every handler that is ready, including those that become ready meanwhile.
inline std::size_t runUntilIdle(boost::asio::io_context& io) {
  io.restart();
  return io.poll();
}

template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  // Rethrows the coroutine's error, if any.
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// Starts `operation` on `io` and records how it ends.
template <class T>
std::shared_ptr<Outcome<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error, auto... value) {
    outcome->done = true;
    outcome->error = error;
    if (!error) {
      if constexpr (std::is_void_v<T>) {
        outcome->value = true;
      } else {
        (outcome->value.emplace(std::move(value)), ...);
      }
    }
  });
  return outcome;
}

}  // namespace orvina::testing
