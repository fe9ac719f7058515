/*
 * Runs a background loop that sleeps one period, sends a heartbeat event and repeats. start() and
 * stop() replace or drop the task under a lock, and a shared version counter tells a running loop
 * whether it is still the current one. The loop works on its own copy of the context, so it never
 * touches the RoomHeartbeat object.
 */
#include "QuvaSDK/Stream/RoomHeartbeat.h"

#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Stream/RoomEvent.h"
#include "QuvaSDK/Stream/StreamLogTitles.h"

#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;

namespace {

void logFailure(const std::exception_ptr& error) {
  static const QuvaLogger logger("Room");
  logger.write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(stream_log::kRoomHeartbeatFailed))
            .field(log_labels::reason, localizedDescription(error))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace

RoomHeartbeat::RoomHeartbeat(std::shared_ptr<RtcManaging> rtcManager, orvina::platform::Executor executor,
                             RoomHeartbeatSleeper sleeper)
    : rtcManager_(std::move(rtcManager)), executor_(std::move(executor)), sleeper_(sleeper) {}

RoomHeartbeat::~RoomHeartbeat() {
  std::lock_guard guard(taskLock_);
  cycle_->bump();
  heartbeatTask_.cancel();
}

// Bumping before the spawn gives the new loop the current version and makes the previous one
// stale: if the counter goes from 4 to 5, a loop holding 4 exits at its next check.
void RoomHeartbeat::start(std::string userID) {
  std::lock_guard guard(taskLock_);
  const auto version = cycle_->bump();
  heartbeatTask_.cancel();
  heartbeatTask_ = orvina::platform::Task<void>::spawn(
      executor_, run(Context{rtcManager_, sleeper_, cycle_, version, std::move(userID)}));
}

void RoomHeartbeat::stop() {
  std::lock_guard guard(taskLock_);
  cycle_->bump();
  heartbeatTask_.cancel();
  heartbeatTask_ = {};
}

// The context is taken by value so that the coroutine frame owns everything it uses across
// suspensions.
asio::awaitable<void> RoomHeartbeat::run(Context context) {
  for (;;) {
    if (!context.cycle->isCurrent(context.version)) co_return;
    // Declared inside the loop so that one round's failure does not carry over into the next.
    std::exception_ptr failure;
    try {
      co_await context.sleeper.sleeper->sleepFor(context.sleeper.period);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (orvina::platform::isCancellation(failure) || !context.cycle->isCurrent(context.version)) co_return;
      logFailure(failure);
      // A failed sleep skips this round's send.
      continue;
    }
    // The sleep can complete normally just as cancellation is requested, so a normal return does
    // not prove that the task is still wanted.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    // Nothing suspends between this check and the send, so a stop() on the same strand cannot slip
    // in between.
    if (!context.cycle->isCurrent(context.version)) co_return;
    try {
      // The send task is not awaited: a later failure reaches the room's failure handling.
      context.rtcManager->sendRoomMessage(RoomEvent::encode(RoomEvent::HeartbeatPayload{context.userID}), true,
                                          std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (orvina::platform::isCancellation(failure) || !context.cycle->isCurrent(context.version)) co_return;
      logFailure(failure);
    }
  }
}

}  // namespace quva
