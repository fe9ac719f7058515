#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/SpawnSignature.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <type_traits>

namespace orvina::platform {

// Awaits `operation` shielded from the caller's cancellation: a cancellation of the caller runs
// `onCancel` (on the caller's executor, each time it is signalled) instead of ending the wait, so
// the caller still receives the operation's own ending. For waits whose cancellation must be turned
// into a step of their owner (failing a pending join, leaving a shared queue) rather than abandoning
// a result that somebody has to clean up. The caller reads its own cancellation state afterwards.
template <class T>
asio::awaitable<T> shielded(asio::awaitable<T> operation, std::function<void()> onCancel) {
  auto initiation = [&operation, &onCancel](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel = onCancel](asio::cancellation_type) {
        if (cancel) cancel();
      });
    }
    const Executor executor = asio::get_associated_executor(handler);
    // Completed through a plain callable, which has no cancellation slot: nothing of the caller
    // reaches the operation, and the slot keeps the handler assigned above.
    asio::co_spawn(executor, std::move(operation),
                   [done = std::move(handler)](std::exception_ptr error, auto... value) mutable {
                     std::move(done)(std::move(error), std::move(value)...);
                   });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), SpawnSignature<T>>(
      initiation, asio::use_awaitable);
}

}  // namespace orvina::platform
