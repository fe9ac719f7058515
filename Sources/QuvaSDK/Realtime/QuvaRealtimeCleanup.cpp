/*
 * Runs the teardown steps strictly one after another, each awaited before the next begins. The
 * generation scope takes its own short path and returns early, leaving connection and media
 * running; the other two scopes share the longer path, which `all` extends with a media step at
 * each end. The result tells the caller which session was involved and whether a local track is
 * still there.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeCleanup.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_messages;

namespace {

const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

void logFailure(std::string_view chinese, std::string_view english, const std::exception_ptr& error) {
  logger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(LogRecord::title(chinese, english))
            .field(log_labels::reason, ErrorMessageFormatter::format(error))
            .text();
      },
      QuvaLoggerOption::business);
}

// Runs one step; a failure is logged under the headline and swallowed.
asio::awaitable<bool> attempt(asio::awaitable<void> step, std::string_view chinese, std::string_view english) {
  try {
    // An asio awaitable starts only when awaited, so an exception from the step's coroutine body
    // surfaces here, inside the try, and not where the caller created it.
    co_await std::move(step);
    co_return true;
  } catch (...) {
    logFailure(chinese, english, std::current_exception());
    co_return false;
  }
}

}  // namespace

asio::awaitable<CleanupResult> cleanupRealtime(TerminationScope scope, std::string taskID,
                                               std::shared_ptr<MediaControlling> mediaController,
                                               std::shared_ptr<RealtimeConnectionClosing> connectionManager,
                                               std::shared_ptr<RealtimeGenerationStopping> generationManager) {
  CleanupResult result;
  if (scope == TerminationScope::generation) {
    // The returned bool is ignored on purpose of order alone: a failure here must not keep
    // stopGeneration() from running.
    co_await attempt(generationManager->stopInteraction(), messages::kStopGenerationFailedChinese,
                     messages::kStopGenerationFailedEnglish);
    co_await attempt(generationManager->stopGeneration(taskID), messages::kStopGenerationFailedChinese,
                     messages::kStopGenerationFailedEnglish);
    std::optional<std::string> active;
    try {
      active = co_await connectionManager->activeSessionID();
    } catch (...) {
    }
    // In this scope a missing session is reported as an empty string, not as an empty optional.
    result.sessionID = active.value_or(std::string());
    result.hasLocalMedia = co_await mediaController->currentTrack() != nullptr;
    co_return result;
  }

  if (scope == TerminationScope::all) {
    // Joins, or finds finished, the capture stop that the termination started at once.
    try {
      co_await mediaController->stopLocalCapture();
    } catch (...) {
    }
  }
  co_await attempt(mediaController->stopMicrophoneCapture(), messages::kStopMicrophoneFailedChinese,
                   messages::kStopMicrophoneFailedEnglish);
  co_await attempt(generationManager->reset(taskID), messages::kStopGenerationFailedChinese,
                   messages::kStopGenerationFailedEnglish);
  std::optional<std::string> remembered;
  try {
    // Must be read before disconnect(), as the fallback id for when that call throws or returns
    // none.
    remembered = co_await connectionManager->activeSessionID();
  } catch (...) {
  }
  // An empty id counts as no session, so it cannot be used as the fallback.
  if (remembered && remembered->empty()) remembered.reset();
  std::optional<std::string> closed;
  try {
    closed = co_await connectionManager->disconnect();
  } catch (...) {
    logFailure(messages::kDisconnectFailedChinese, messages::kDisconnectFailedEnglish, std::current_exception());
  }
  // The id from disconnect() wins. If it threw while `remembered` held "s1", the result is "s1";
  // with neither, there is no id.
  result.sessionID = closed ? closed : remembered;
  if (scope == TerminationScope::all) {
    // Stops whichever source is active, camera or external; nothing when none is.
    try {
      co_await mediaController->stopLocalStream();
    } catch (...) {
    }
  }
  // Read after the stops, so it reports what is left: under `connection` the local source was not
  // stopped here and may still have a track.
  result.hasLocalMedia = co_await mediaController->currentTrack() != nullptr;
  co_return result;
}

}  // namespace quva
