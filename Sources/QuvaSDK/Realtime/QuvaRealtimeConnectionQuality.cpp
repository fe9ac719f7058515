// The connection manager's operations on a live connection: quality levels and frame interpolation.

#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionSupport.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_messages;
using namespace realtime_connection;

namespace {

// Sizes made here are whole numbers, because resolveTargetVideoFormat has already dropped any
// fraction. That lets the callers compare them with currentTargetSize_ by plain equality.
RealtimeSize sizeOf(const RealtimeVideoFormat& format) { return {double(format.width), double(format.height)}; }

// Names the size that was refused; for a 1280 × 720 target the message ends in "1280 × 720 video".
QuvaError interpolationUnavailable(const RealtimeVideoFormat& target) {
  return QuvaError(QuvaErrorCode::frameInterpolationUnsupported,
                   std::string(messages::kInterpolationUnavailableFor) + std::to_string(target.width) + " × " +
                       std::to_string(target.height) + " video");
}

void logApplied(bool downlink, RealtimeQualityLevel level, std::int64_t width, std::int64_t height) {
  connectionLogger().write(
      QuvaLogger::Level::debug,
      [&] {
        return LogRecord(LogRecord::title(messages::kAdaptiveQualityChinese, messages::kAdaptiveQualityEnglish))
            .bare(std::string(downlink ? "Downlink" : "Uplink") + ": L" + std::to_string(rawValue(level)) + ", " +
                  std::to_string(width) + " × " + std::to_string(height))
            .text();
      },
      QuvaLoggerOption::business);
}

// A warning: the generation goes on at the level it had.
void logFailed(const std::exception_ptr& error) {
  connectionLogger().write(
      QuvaLogger::Level::warning,
      [&] {
        return LogRecord(
                   LogRecord::title(messages::kAdaptiveQualityFailedChinese, messages::kAdaptiveQualityFailedEnglish))
            .bare(ErrorMessageFormatter::format(error))
            .text();
      },
      QuvaLoggerOption::business);
}

// Cancellations pass unchanged; anything else becomes a QuvaError.
[[noreturn]] void rethrowAsQuvaError(const std::exception_ptr& error) {
  // Keeping the cancellation's own type lets a caller up the chain still recognise it as one.
  if (orvina::platform::isCancellation(error)) std::rethrow_exception(error);
  throw QuvaError::from(error);
}

asio::awaitable<bool> queryOnMain(std::shared_ptr<RenderControlling> renderController) {
  co_return co_await renderController->isFrameInterpolationEnabled();
}

asio::awaitable<void> switchOnMain(std::shared_ptr<RenderControlling> renderController, bool enabled,
                                   std::optional<RealtimeSize> videoSize) {
  co_await renderController->setFrameInterpolationEnabled(enabled, videoSize);
}

}  // namespace

asio::awaitable<bool> QuvaRealtimeConnectionManager::queryInterpolation() {
  co_return co_await onMain(queryOnMain(renderController_));
}

asio::awaitable<void> QuvaRealtimeConnectionManager::updateInterpolation(bool enabled,
                                                                        std::optional<RealtimeSize> videoSize) {
  co_await onMain(switchOnMain(renderController_, enabled, videoSize));
}

// Answers l2 until quality is prepared, so interpolation can be switched or reconciled before
// then. The directions may be dereferenced only after prepared() has returned true.
RealtimeQualityLevel QuvaRealtimeConnectionManager::currentDownlinkLevel() const {
  const auto directions = streamController_->qualityController()->qualityDirections();
  return directions.prepared() ? directions.downlink->level() : RealtimeQualityLevel::l2;
}

// Reports each direction at the level it already has and configures nothing. The first argument
// picks the direction, false for uplink and true for downlink; the last one says it succeeded.
void QuvaRealtimeConnectionManager::completeInitialQuality() {
  const auto& quality = streamController_->qualityController();
  const auto directions = quality->qualityDirections();
  if (!directions.prepared()) return;
  quality->completeQuality(false, directions.uplink->level(), true);
  quality->completeQuality(true, directions.downlink->level(), true);
}

// Quality levels.

asio::awaitable<void> QuvaRealtimeConnectionManager::applyQualityLevel(RealtimeQualityLevel level, bool downlink,
                                                                      std::string taskID,
                                                                      EnsureCurrent ensureCurrent) {
  co_await onStrand(applyOnStrand(level, downlink, std::move(taskID), std::move(ensureCurrent)));
}

// Runs the change for one direction, then settles the outcome in one place: success is reported
// inside the branch, failure after the try block. The caller gets the original exception either
// way.
asio::awaitable<void> QuvaRealtimeConnectionManager::applyOnStrand(RealtimeQualityLevel level, bool downlink,
                                                                  std::string taskID, EnsureCurrent ensureCurrent) {
  const auto& quality = streamController_->qualityController();
  const auto directions = quality->qualityDirections();
  if (!directions.prepared()) co_return;
  std::exception_ptr failure;
  try {
    ensureCurrent();
    if (downlink) {
      co_await applyDownlink(*directions.uplink, level, taskID, ensureCurrent);
    } else {
      const auto& uplink = *directions.uplink;
      const auto format = QualityVideoFormat::uplink(uplink.baseline(), level, uplink.minimumInputPixels());
      // The uplink is set up locally, with no message to the service and no wait. The check that
      // follows keeps a change that went stale meanwhile from being recorded as complete.
      streamController_->encodingController()->configure(format);
      ensureCurrent();
      quality->completeQuality(false, level, true);
      logApplied(false, level, format.width, format.height);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A stale change is neither completed nor logged.
  bool current = true;
  // ensureCurrent has no return value, so staleness is found out by calling it and catching. What
  // it throws is dropped; the first failure is the one rethrown.
  try {
    ensureCurrent();
  } catch (...) {
    current = false;
  }
  if (current) {
    quality->completeQuality(downlink, level, false);
    logFailed(failure);
  }
  std::rethrow_exception(failure);
}

// Works out the target size, agrees it with the service, then stores it and updates the render
// pipeline. Steps that can refuse the level come before the first one that changes anything.
asio::awaitable<void> QuvaRealtimeConnectionManager::applyDownlink(const QualityDirection& uplink,
                                                                  RealtimeQualityLevel level,
                                                                  const std::string& taskID,
                                                                  const EnsureCurrent& ensureCurrent) {
  const auto& quality = streamController_->qualityController();
  const bool wanted = co_await queryInterpolation();
  ensureCurrent();
  // The interpolation setting feeds into the size, so it has to be queried first. The baseline
  // comes from the uplink direction even though the result is for the downlink.
  const auto target = resolveTargetVideoFormat(uplink.baseline(), level, wanted);
  const auto size = sizeOf(target);
  if (wanted && !mediaService_->supportsFrameInterpolation(size)) {
    throw QuvaError(QuvaErrorCode::frameInterpolationUnsupported,
                    std::string(messages::kInterpolationUnavailableForTarget));
  }
  // With 1280 × 720 already agreed, a level that also resolves to 1280 × 720 counts as applied at
  // once.
  if (currentTargetSize_ && *currentTargetSize_ == size) {
    // Already agreed with the service: nothing is sent and the pipeline stays as it is.
    ensureCurrent();
    quality->completeQuality(true, level, true);
    logApplied(true, level, target.width, target.height);
    co_return;
  }
  ensureCurrent();
  // Must come before the size is stored. If sending throws, currentTargetSize_ keeps its old
  // value, so a retry does not take the shortcut above and report a size the service never
  // received.
  co_await sendTargetSize(taskID, size, ensureCurrent);
  // The baseline supplies the remaining format fields, and size overrides its width and height.
  // Nothing is stored if the session ended during the send.
  co_await updateTargetSizeOnStrand(size, uplink.baseline());
  co_await updateInterpolation(wanted, size);
  // The waits above may have outlasted the operation, and a stale one must not mark the level as
  // applied.
  ensureCurrent();
  quality->completeQuality(true, level, true);
  logApplied(true, level, target.width, target.height);
}

asio::awaitable<void> QuvaRealtimeConnectionManager::sendTargetSize(std::string taskID, RealtimeSize size,
                                                                   EnsureCurrent ensureCurrent) {
  // The room controller checks currency and membership on its own executor before it sends.
  co_await streamController_->roomController()->changeTargetSize(std::move(taskID), size, std::move(ensureCurrent));
}

// Frame interpolation.

asio::awaitable<void> QuvaRealtimeConnectionManager::setFrameInterpolationEnabled(
    bool enabled, std::optional<RealtimeVideoFormat> mediaFormat, std::optional<std::string> taskID,
    EnsureCurrent ensureCurrent) {
  co_await onStrand(setInterpolationOnStrand(enabled, std::move(mediaFormat), std::move(taskID),
                                             std::move(ensureCurrent)));
}

// With a media format it resolves a matching size, agrees and stores it, then switches. Without
// one, size stays empty and only the switch itself happens.
asio::awaitable<void> QuvaRealtimeConnectionManager::setInterpolationOnStrand(
    bool enabled, std::optional<RealtimeVideoFormat> mediaFormat, std::optional<std::string> taskID,
    EnsureCurrent ensureCurrent) {
  std::exception_ptr failure;
  try {
    std::optional<RealtimeSize> size;
    if (mediaFormat) {
      // Uses the requested state, not the current one, since the size has to suit the pipeline as
      // it will be after the switch.
      const auto target = resolveTargetVideoFormat(*mediaFormat, currentDownlinkLevel(), enabled);
      size = sizeOf(target);
      if (enabled && !mediaService_->supportsFrameInterpolation(*size)) throw interpolationUnavailable(target);
    }
    // Up to here nothing has been changed, so a stale call or an unsupported size leaves the
    // connection as it was.
    ensureCurrent();
    if (mediaFormat) {
      // A message goes out only when there is a task to name and the size differs from the agreed
      // one. Without a task id the size is still stored locally below.
      if (taskID && (!currentTargetSize_ || *currentTargetSize_ != *size)) {
        co_await sendTargetSize(*taskID, *size, ensureCurrent);
      }
      co_await updateTargetSizeOnStrand(*size, *mediaFormat);
    }
    co_await updateInterpolation(enabled, size);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrowAsQuvaError(failure);
}

asio::awaitable<std::optional<RealtimeSize>> QuvaRealtimeConnectionManager::reconcileFrameInterpolation(
    std::optional<RealtimeVideoFormat> format) {
  if (!format) co_return std::nullopt;
  co_return co_await onStrand(reconcileOnStrand(*format));
}

// Returns the size the caller should use; it neither stores that size nor sends it to the service.
asio::awaitable<std::optional<RealtimeSize>> QuvaRealtimeConnectionManager::reconcileOnStrand(
    RealtimeVideoFormat format) {
  const auto level = currentDownlinkLevel();
  // Resolved outside the try block because the fallback depends on it: without a base size there
  // is nothing to fall back to, so this error goes to the caller.
  const auto baseSize = sizeOf(resolveTargetVideoFormat(format, level, false));
  const bool wanted = co_await queryInterpolation();
  std::exception_ptr failure;
  try {
    const auto target = resolveTargetVideoFormat(format, level, wanted);
    const auto size = sizeOf(target);
    // Thrown only to reach the fallback below: an unsupported size switches interpolation off and
    // yields baseSize.
    if (wanted && !mediaService_->supportsFrameInterpolation(size)) throw interpolationUnavailable(target);
    co_await updateInterpolation(wanted, size);
    co_return size;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled caller gets its cancellation back, with no fallback attempted and nothing
  // reported.
  if (orvina::platform::isCancellation(failure)) std::rethrow_exception(failure);
  // Falls back to no interpolation at the base size rather than failing the caller.
  try {
    // An error from this second switch is dropped: the first failure is what gets reported, and
    // baseSize is returned regardless.
    co_await updateInterpolation(false, baseSize);
  } catch (...) {
  }
  errorManager_->report(QuvaError::from(failure));
  co_return baseSize;
}

}  // namespace quva
