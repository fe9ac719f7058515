#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvina::platform {

// Throws the error a cancelled asynchronous operation ends with: boost::system::system_error with
// boost::asio::error::operation_aborted, the same as a cancelled Asio operation.
[[noreturn]] void throwCancelled();

// The same error as an exception pointer, for code that hands errors on instead of throwing them.
std::exception_ptr cancellationError();

// True when `error` is such a cancellation.
bool isCancellation(const std::exception_ptr& error);
bool isCancellation(const std::exception& error);

// A sticky cancellation flag shared by its copies. Thread-safe.
//
// Handlers registered with onCancel() run once, on the thread that calls cancel(); a handler
// registered after cancellation runs at once on the registering thread. Destroying a Registration
// removes its handler; if the handler is running on another thread at that moment, the destructor
// waits for it to return, so that after it no handler of that registration runs.
class CancellationToken {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    void reset();

   private:
    friend class CancellationToken;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();

  void cancel() const;
  bool isCancelled() const;
  [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace orvina::platform
