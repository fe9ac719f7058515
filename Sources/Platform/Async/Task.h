#pragma once

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/WaiterList.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <variant>

namespace orvina::platform {

// The owning handle of one spawned coroutine: its result and its cancellation.
//
// spawn() starts the coroutine on an executor that runs one handler at a time (a strand, or an
// io_context run by one thread). Spawned from code already running on that executor, the body runs
// at once, up to its first suspension, before spawn() returns (co_spawn dispatches): a body that
// must not run before its caller has recorded the task posts once first. cancel() may be called from any thread: it sets the task's sticky
// token and emits terminal cancellation on the coroutine's executor, so that the operation it
// awaits ends with the cancellation error. A coroutine cancelled before it first runs never runs
// its body. Destroying the handle cancels the coroutine (it never runs on unowned); use join() to
// wait for its end.
template <class T = void>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { cancel(); }

  template <class AnyExecutor>
  static Task spawn(const AnyExecutor& executor, asio::awaitable<T> body) {
    Task task;
    task.state_ = std::make_shared<State>(Executor(executor));
    // The completion handler owns the state, not only the body: the coroutine's own cancellation
    // state lives in memory held by `signal`, and Asio touches it after the body's frame is gone,
    // until the coroutine hands its end to this handler. With the handle already let go (a task
    // dropped before its executor first ran it), the body's frame would otherwise hold the last
    // reference, and the signal would be freed under the coroutine's feet.
    asio::co_spawn(task.state_->executor, run(task.state_, std::move(body)), Completion{task.state_});
    return task;
  }

  bool valid() const { return state_ != nullptr; }

  void cancel() {
    if (!state_ || state_->token.isCancelled()) return;
    state_->token.cancel();
    asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

  bool isCancelled() const { return state_ && state_->token.isCancelled(); }
  CancellationToken token() const { return state_->token; }

  bool done() const {
    auto lock = state_->waiters.lock();
    return state_->result.index() != 0;
  }

  // Waits for the coroutine to end; returns its value or throws its error (a cancelled task throws
  // the cancellation error). May be awaited by several coroutines; each gets a copy of the value.
  asio::awaitable<T> join() {
    auto state = state_;
    co_await state->waiters.wait([&] { return state->result.index() != 0; });
    auto lock = state->waiters.lock();
    if (state->result.index() == 2) std::rethrow_exception(std::get<2>(state->result));
    if constexpr (!std::is_void_v<T>) co_return std::get<1>(state->result);
  }

 private:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Result = std::variant<std::monostate, Value, std::exception_ptr>;
  struct State {
    explicit State(Executor ex) : executor(std::move(ex)) {}
    Executor executor;
    asio::cancellation_signal signal;
    CancellationToken token;
    WaiterList waiters;
    Result result;

    void settle(Result value) {
      auto lock = waiters.lock();
      result = std::move(value);
      waiters.releaseAll(lock);
    }
  };

  // The coroutine's completion: it owns the state and names the signal's slot itself. It has no
  // executor of its own on purpose: for a handler with one (as `bind_cancellation_slot` forwards),
  // Asio hands each emitted cancellation on with one more dispatch that keeps only a raw pointer into
  // the slot's memory, which is freed if the coroutine ends meanwhile. Without one, the emit reaches
  // the coroutine at once; cancel() already emits on the coroutine's executor.
  struct Completion {
    std::shared_ptr<State> state;
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }
    void operator()(std::exception_ptr) const {}
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> body) {
    try {
      if (state->token.isCancelled()) throwCancelled();
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        state->settle(Result(std::in_place_index<1>));
      } else {
        state->settle(Result(std::in_place_index<1>, co_await std::move(body)));
      }
    } catch (...) {
      state->settle(Result(std::in_place_index<2>, std::current_exception()));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvina::platform
