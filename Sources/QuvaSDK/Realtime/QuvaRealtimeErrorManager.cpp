/*
 * Turns each component failure into a task of its own: either a log record or a call to the
 * registered handler, which also gets a check telling whether the failure still counts. The check
 * compares a revision sampled when the failure was forwarded with the present one, so an
 * invalidation in between makes it stale without touching the task. The handler has to be set
 * before the first targeted failure, which is otherwise just logged.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_messages;

namespace {

const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

}  // namespace

std::shared_ptr<QuvaRealtimeErrorManager> QuvaRealtimeErrorManager::make(orvina::platform::Executor executor) {
  return std::shared_ptr<QuvaRealtimeErrorManager>(new QuvaRealtimeErrorManager(std::move(executor)));
}

QuvaRealtimeErrorManager::~QuvaRealtimeErrorManager() {
  // Filled by the swap under the lock and destroyed after it is released, so cancelling a task
  // does not run with lock_ held.
  std::list<orvina::platform::Task<void>> deliveries;
  {
    std::lock_guard guard(lock_);
    deliveries.swap(deliveries_);
  }
  // Destroying the handles cancels what is still running.
}

void QuvaRealtimeErrorManager::setFailureHandler(FailureHandler handler) {
  std::lock_guard guard(lock_);
  failureHandler_ = std::move(handler);
}

void QuvaRealtimeErrorManager::forward(QuvaError error, std::optional<TerminationScope> target) {
  FailureHandler handler;
  std::uint64_t revision = 0;
  // Declared ahead of the guard, hence destroyed after it: finished tasks are freed once lock_ is
  // released.
  std::list<orvina::platform::Task<void>> finished;
  std::lock_guard guard(lock_);
  handler = failureHandler_;
  // `generation` has no revision of its own and is measured by the connection's.
  if (target) revision = *target == TerminationScope::all ? mediaRevision_ : connectionRevision_;
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    auto next = std::next(it);
    if (it->done()) finished.splice(finished.end(), deliveries_, it);
    it = next;
  }
  if (!target || !handler) {
    deliveries_.push_back(orvina::platform::Task<void>::spawn(
        executor_, [](QuvaError failure) -> asio::awaitable<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          report(failure);
          co_return;
        }(std::move(error))));
    return;
  }
  // A manager that is already gone makes the failure stale, and the weak pointer keeps the task,
  // which the manager owns, from owning the manager back.
  IsCurrent isCurrent = [weak = weak_from_this(), scope = *target, revision] {
    const auto self = weak.lock();
    return self && self->isCurrent(scope, revision);
  };
  deliveries_.push_back(orvina::platform::Task<void>::spawn(
      executor_, deliver(std::move(error), *target, std::move(handler), std::move(isCurrent))));
}

asio::awaitable<void> QuvaRealtimeErrorManager::deliver(QuvaError error, TerminationScope target,
                                                        FailureHandler handler, IsCurrent isCurrent) {
  // Never inline in forward(), which holds the lock while it spawns.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  try {
    co_await handler(std::move(error), target, std::move(isCurrent));
  } catch (...) {
    // The handler's outcome is not observed.
  }
}

bool QuvaRealtimeErrorManager::isCurrent(TerminationScope target, std::uint64_t revision) const {
  std::lock_guard guard(lock_);
  return revision == (target == TerminationScope::all ? mediaRevision_ : connectionRevision_);
}

void QuvaRealtimeErrorManager::invalidatePendingFailures(TerminationScope target) {
  std::lock_guard guard(lock_);
  if (target == TerminationScope::generation) return;
  // Both sides draw from one counter. From media 1, connection 2 and next 3, `connection` gives
  // connection 3; a following `all` gives connection 4 and media 5. A connection failure forwarded
  // at 2 is stale from the first call on, a media failure forwarded at 1 from the second.
  connectionRevision_ = nextRevision_++;
  if (target == TerminationScope::all) mediaRevision_ = nextRevision_++;
}

void QuvaRealtimeErrorManager::report(const QuvaError& error) {
  logger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(LogRecord::title(messages::kServiceErrorChinese, messages::kServiceErrorEnglish))
            .field(log_labels::errorCode, rawValue(error.code()))
            .field(log_labels::message, error.message())
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace quva
