/*
 * Maps submitted points onto the media and feeds them to the listener through a single current
 * sender task. The public methods hop onto the strand; submitOnStrand() overwrites pendingPoints_
 * and starts a sender if drainTask_ is empty, and drainPendingFrames() loops until nothing is
 * pending, then empties drainTask_ again. Starting and stopping both go through
 * cancelPendingFrames(), whose new generation number tells an older sender that it has been
 * replaced.
 */
#include "QuvaSDK/Media/Interaction/InteractionController.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Foundation/Errors/CancellationFailure.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Media/LocalMediaLogTitles.h"
#include "QuvaSDK/Service/Realtime/InteractionCoordinateMapper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace quva {

namespace asio = boost::asio;

namespace {

const QuvaLogger& logger() {
  static const QuvaLogger instance("Interaction");
  return instance;
}

void logSendFailure(const std::exception_ptr& error) {
  logger().write(
      QuvaLogger::Level::warning,
      [&] {
        return LogRecord(std::string(local_media_log::kInteractionSendFailed))
            .field(log_labels::reason, localizedDescription(error))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace

std::shared_ptr<InteractionController> InteractionController::make(orvina::platform::Executor executor,
                                                                   Listener listener) {
  return std::shared_ptr<InteractionController>(new InteractionController(std::move(executor), std::move(listener)));
}

InteractionController::InteractionController(orvina::platform::Executor executor, Listener listener)
    : strand_(asio::make_strand(std::move(executor))), listener_(std::move(listener)) {}

InteractionController::~InteractionController() = default;

asio::awaitable<void> InteractionController::startInteraction(std::string taskID, RealtimeVideoFormat videoFormat) {
  // The coroutine on the strand works through a plain `this`; this reference keeps the controller
  // alive until it has ended.
  const auto self = shared_from_this();
  auto starting = orvina::platform::awaitOn(strand_, startOnStrand(std::move(taskID), videoFormat));
  co_await std::move(starting);
}

asio::awaitable<void> InteractionController::stopInteraction() {
  const auto self = shared_from_this();
  auto stopping = orvina::platform::awaitOn(strand_, stopOnStrand());
  co_await std::move(stopping);
}

asio::awaitable<void> InteractionController::submitInteraction(InteractionFrame frame) {
  const auto self = shared_from_this();
  auto submitting = orvina::platform::awaitOn(strand_, submitOnStrand(std::move(frame)));
  co_await std::move(submitting);
}

asio::awaitable<void> InteractionController::startOnStrand(std::string taskID, RealtimeVideoFormat videoFormat) {
  ORVINA_CHECK_ON(strand_);
  // Without this, points still waiting from the previous interaction would go out under the new
  // task ID.
  cancelPendingFrames();
  activeInteraction_ = ActiveInteraction{std::move(taskID), {double(videoFormat.width), double(videoFormat.height)}};
  co_return;
}

asio::awaitable<void> InteractionController::stopOnStrand() {
  ORVINA_CHECK_ON(strand_);
  activeInteraction_.reset();
  cancelPendingFrames();
  co_return;
}

asio::awaitable<void> InteractionController::submitOnStrand(InteractionFrame frame) {
  ORVINA_CHECK_ON(strand_);
  if (!activeInteraction_ || frame.points.empty()) co_return;
  const auto rectangle = InteractionCoordinateMapper::displayedFrame(
      frame.viewportSize, activeInteraction_->resolvedMediaSize, frame.contentMode);
  if (!rectangle) co_return;
  std::vector<RealtimePoint> kept;
  kept.reserve(frame.points.size());
  for (const auto& point : frame.points) {
    // Comparisons with NaN are false, so std::clamp below would let a NaN through.
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) continue;
    // With fit, points beside the displayed media are dropped, and its right and bottom edges
    // count as outside; in the other mode they are clamped to the border. For a rectangle at (0,
    // 100) of 400 by 200, the point (100, 150) becomes (0.25, 0.25), while one at y = 300 is
    // dropped.
    if (frame.contentMode == VideoContentMode::fit) {
      const bool inside = point.x >= rectangle->x && point.x < rectangle->x + rectangle->width &&
                          point.y >= rectangle->y && point.y < rectangle->y + rectangle->height;
      if (!inside) continue;
    }
    kept.push_back({std::clamp((point.x - rectangle->x) / rectangle->width, 0.0, 1.0),
                    std::clamp((point.y - rectangle->y) / rectangle->height, 0.0, 1.0)});
  }
  if (kept.empty()) co_return;
  pendingPoints_ = std::move(kept);
  // A sender that is already running finds the new points when its current send is over.
  if (!drainTask_) startSender();
}

void InteractionController::startSender() {
  drainTask_.emplace(orvina::platform::Task<void>::spawn(strand_, drainPendingFrames(weak_from_this(), drainGeneration_)));
}

void InteractionController::cancelPendingFrames() {
  // Cancelling only asks the old sender to end. When it resumes later, the changed number keeps it
  // from clearing a drainTask_ that may by then belong to its successor.
  ++drainGeneration_;
  pendingPoints_.clear();
  if (drainTask_) {
    drainTask_->cancel();
    drainTask_.reset();
  }
}

asio::awaitable<void> InteractionController::drainPendingFrames(std::weak_ptr<InteractionController> weak,
                                                                std::int64_t generation) {
  // Never inline in the spawning call: the owner records the task first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  for (;;) {
    std::string taskID;
    std::vector<RealtimePoint> batch;
    Listener listener;
    {
      // The strong reference ends with this block, before the listener is awaited, so a send in
      // flight does not keep the controller alive. Everything the send needs is taken out here.
      const auto self = weak.lock();
      if (!self) co_return;
      if (cancelled() || generation != self->drainGeneration_ || !self->activeInteraction_ ||
          self->pendingPoints_.empty()) {
        break;
      }
      // Leaves the list empty, so points found there after the send are new ones.
      batch = std::exchange(self->pendingPoints_, {});
      taskID = self->activeInteraction_->taskID;
      listener = self->listener_;
    }
    std::exception_ptr failure;
    try {
      co_await listener(std::move(taskID), std::move(batch));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancelled send ends the loop; after another failure the loop goes on with whatever is
      // pending by then.
      if (isCancellationFailure(failure)) break;
      logSendFailure(failure);
    }
  }
  const auto self = weak.lock();
  // A superseded sender leaves without touching drainTask_. The current one must empty it, or
  // submitOnStrand() would never start another.
  if (!self || generation != self->drainGeneration_) co_return;
  self->drainTask_.reset();
  // Needed when the listener ended with a cancellation failure while newer points were already
  // waiting: the loop was left without sending them.
  if (self->activeInteraction_ && !self->pendingPoints_.empty()) self->startSender();
}

}  // namespace quva
