#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/SpawnSignature.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace orvina::platform {

namespace await_on_detail {

// What the awaiting side and the body share for one hop: the body's executor and the signal its
// cancellation comes through, emitted only on that executor. Freed with the last of them, so a
// cancellation still on its way to the body's executor finds it alive.
//
// The executor is only a handle: nothing here keeps its context alive. What tells the awaiting side
// that the context may be gone is `ended`, which the body's completion sets however the body ends:
// handed back, or destroyed unrun because the context shut down with the body still in it.
struct Hop {
  explicit Hop(Executor executor) : executor(std::move(executor)) {}
  const Executor executor;
  asio::cancellation_signal signal;
  // Once set, later cancellations have nothing to reach and are not sent to an executor that may be
  // gone by then.
  std::atomic<bool> ended{false};
};

// Assigned to the awaiting coroutine's cancellation slot: hands each cancellation on to the body's
// executor with the shared state, never with a pointer into the slot.
struct ForwardCancellation {
  explicit ForwardCancellation(std::shared_ptr<Hop> shared) : hop(std::move(shared)) {}
  std::shared_ptr<Hop> hop;
  void operator()(asio::cancellation_type type) const {
    if (hop->ended.load(std::memory_order_acquire)) return;
    asio::dispatch(hop->executor, [hop = hop, type] { hop->signal.emit(type); });
  }
};

// The body's completion. It names the shared signal as its cancellation slot and has no executor of
// its own, so that co_spawn emits into the body directly (with an executor it would add its own
// queued hop pointing into the slot). It hands the body's end to the awaiting coroutine on that
// coroutine's executor.
//
// Move-only: the one live completion marks the hop ended when it is destroyed, which happens without
// a call when the body's context shuts down (or is destroyed) before the body ends.
template <class Handler>
struct Completion {
  Completion(std::shared_ptr<Hop> shared, Handler awaiting) : hop(std::move(shared)), handler(std::move(awaiting)) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (hop) hop->ended.store(true, std::memory_order_release);
  }

  std::shared_ptr<Hop> hop;
  Handler handler;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return hop->signal.slot(); }

  template <class... Values>
  void operator()(std::exception_ptr error, Values... values) {
    hop->ended.store(true, std::memory_order_release);
    const auto awaiting = asio::get_associated_executor(handler);
    asio::dispatch(awaiting, [handler = std::move(handler), error, ... values = std::move(values)]() mutable {
      std::move(handler)(error, std::move(values)...);
    });
  }
};

}  // namespace await_on_detail

// Awaits `body` run as a coroutine of its own on `executor` (a strand or a one-thread context: one
// handler at a time), then resumes on the awaiting coroutine's executor with the body's value or
// error. The awaiting coroutine's cancellation reaches the body's operations on `executor`, and the
// awaiting side still waits for the body's end. The one way in the tree to await work on another
// executor from a coroutine that may be cancelled; T must be default-constructible (co_spawn's own
// rule).
//
// Why not `co_await co_spawn(executor, body, use_awaitable)`: Boost 1.81 forwards the awaiting
// coroutine's cancellation to another executor with `dispatch(executor, [sig] { sig->emit(); })`,
// `sig` a raw pointer into the awaiting coroutine's slot memory. On a strand of another thread the
// emit is queued; if the body and the awaiting coroutine end first, it runs on freed memory (a
// "stop" that cancelled a pipeline reset on the remote-media thread crashed the video program this
// way). Here the queued emit holds the state it emits into.
template <class T>
asio::awaitable<T> awaitOn(const Executor& executor, asio::awaitable<T> body) {
  auto initiation = [](auto handler, std::shared_ptr<await_on_detail::Hop> hop, asio::awaitable<T> work) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<await_on_detail::ForwardCancellation>(hop);
    const Executor target = hop->executor;
    asio::co_spawn(target, std::move(work),
                   await_on_detail::Completion<decltype(handler)>{std::move(hop), std::move(handler)});
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, SpawnSignature<T>>(
      initiation, asio::use_awaitable, std::make_shared<await_on_detail::Hop>(executor), std::move(body));
}

}  // namespace orvina::platform
