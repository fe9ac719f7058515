#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Realtime/RealtimeOperation.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// Carries asynchronous component failures (render, stream, camera, external video) to the
// lifecycle manager, each with the teardown scope it calls for, and drops those that a teardown of
// their side has made stale. Also the one place that logs a "Realtime Service Error".
//
// Thread-safe: forward() is called from any thread; the lock guards only the revisions, the handler
// and the delivery list, never a call. Each delivery is a task on `executor` that this object owns;
// destroying the manager cancels deliveries that are still running.
class QuvaRealtimeErrorManager : public std::enable_shared_from_this<QuvaRealtimeErrorManager> {
 public:
  using IsCurrent = std::function<bool()>;
  using FailureHandler = std::function<boost::asio::awaitable<void>(QuvaError, TerminationScope, IsCurrent)>;

  static std::shared_ptr<QuvaRealtimeErrorManager> make(orvina::platform::Executor executor);
  ~QuvaRealtimeErrorManager();

  // Set once by the factory.
  void setFailureHandler(FailureHandler handler);

  // Schedules the delivery of one failure and returns at once. Without a target or a handler the
  // failure is only logged.
  void forward(QuvaError error, std::optional<TerminationScope> target);

  // `generation` changes nothing; `connection` renews the connection side; `all` renews both.
  void invalidatePendingFailures(TerminationScope target);

  // One error-level "Realtime" record with the error's code and message.
  static void report(const QuvaError& error);

 private:
  explicit QuvaRealtimeErrorManager(orvina::platform::Executor executor) : executor_(std::move(executor)) {}
  bool isCurrent(TerminationScope target, std::uint64_t revision) const;
  static boost::asio::awaitable<void> deliver(QuvaError error, TerminationScope target, FailureHandler handler,
                                              IsCurrent isCurrent);

  orvina::platform::Executor executor_;
  mutable std::mutex lock_;
  std::uint64_t nextRevision_ = 3;
  std::uint64_t mediaRevision_ = 1;
  std::uint64_t connectionRevision_ = 2;
  FailureHandler failureHandler_;
  std::list<orvina::platform::Task<void>> deliveries_;
};

}  // namespace quva
