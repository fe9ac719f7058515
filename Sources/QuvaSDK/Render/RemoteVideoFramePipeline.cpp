/*
 * Passes the newest remote video frame to an output listener, either as it came or through an
 * interpolation manager that may turn it into several. A drain carries the work of one epoch: step
 * takes a frame or a finished result, emit delivers it on the output executor, and the delivery
 * leads back to step or lets the drain rest. State lives on the strand, except the drain's atomic
 * output mark and emitted frame, which the delivery also touches. A reset raises the generation,
 * detaches the drain and chains a cleanup task, and the next epoch's drain waits for that cleanup
 * before its first step.
 */
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "Platform/Async/PostingExecutor.h"
#include "QuvaSDK/Render/RenderErrorMessages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::OneShot;
using orvina::platform::Task;

namespace {

// Rounds to a whole number: 1280.0 gives "1280". A longer text than the buffer holds is cut, not
// overrun.
std::string wholeNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

// The methods call shared_from_this(), which needs a shared_ptr to own the object already.
std::shared_ptr<RemoteVideoFramePipeline> RemoteVideoFramePipeline::make(const orvina::platform::Executor& executor,
                                                                         Options options) {
  return std::shared_ptr<RemoteVideoFramePipeline>(new RemoteVideoFramePipeline(executor, std::move(options)));
}

// A missing device check is replaced by one that answers false, so switchInterpolation can call it
// without testing for an empty function.
RemoteVideoFramePipeline::RemoteVideoFramePipeline(const orvina::platform::Executor& executor, Options options)
    : executorLease_(std::move(options.executorLease)),
      strand_(orvina::platform::makeStrand(executor, ioStrand_)),
      supportChecker_(std::move(options.supportChecker)),
      managerFactory_(std::move(options.managerFactory)),
      deviceSupportsInterpolation_(options.deviceSupportsInterpolation ? std::move(options.deviceSupportsInterpolation)
                                                                       : std::function<bool()>([] { return false; })),
      outputExecutor_(orvina::platform::postingExecutor(options.outputExecutor)),
      outputSlotExecutor_(orvina::platform::slotPostingExecutor(options.outputExecutor, outputMemory_)),
      outputListener_(std::move(options.outputListener)),
      errorListener_(std::move(options.errorListener)),
      interpolationEnabled_(options.interpolationEnabled),
      outputToken_(options.outputToken) {}

RemoteVideoFramePipeline::~RemoteVideoFramePipeline() = default;

QuvaError RemoteVideoFramePipeline::unsupportedError(std::optional<RealtimeSize> videoSize) {
  std::string message(render_messages::kInterpolationUnavailablePrefix);
  if (videoSize) {
    message += " for " + wholeNumber(videoSize->width) + " \u00D7 " + wholeNumber(videoSize->height) + " video";
  } else {
    message += " on this device";
  }
  return QuvaError(QuvaErrorCode::frameInterpolationUnsupported, std::move(message));
}

// A frame with an older token is dropped. A newer token resets first and stores the frame
// afterwards, because resetProcessing clears pendingFrame_. A frame still waiting is overwritten,
// so a slow listener skips pictures instead of building a queue.
void RemoteVideoFramePipeline::enqueue(RealtimeVideoFrame frame, std::uint64_t outputToken) {
  ORVINA_CHECK_ON(strand_);
  if (outputToken < outputToken_) return;
  if (outputToken > outputToken_) resetProcessing(outputToken);
  pendingFrame_ = std::move(frame);
  if (drain_) return wake(drain_);
  std::shared_ptr<Drain> drain;
  // A finished drain is reused only when idleDrain_ is its sole owner. A posted function or task
  // that still holds it could otherwise act on the new run's state.
  if (idleDrain_ && idleDrain_.use_count() == 1) {
    drain = std::move(idleDrain_);
    drain->task = Task<void>();
  } else {
    drain = std::make_shared<Drain>();
  }
  drain->generation = generation_;
  drain->outputToken = outputToken;
  drain->output.store(Drain::resting, std::memory_order_relaxed);
  drain_ = drain;
  if (cleanupTask_) {
    // The previous epoch's cleanup first: its manager is closed before this drain makes one.
    drain->output.store(Drain::busy, std::memory_order_relaxed);
    drain->task = Task<void>::spawn(strand_, startAfter(shared_from_this(), drain, cleanupTask_));
  } else {
    step(drain);
  }
}

bool RemoteVideoFramePipeline::interpolationEnabled() const {
  ORVINA_CHECK_ON(strand_);
  return interpolationEnabled_;
}

std::uint64_t RemoteVideoFramePipeline::outputToken() const {
  ORVINA_CHECK_ON(strand_);
  return outputToken_;
}

// g++ 12 may destroy a temporary of a co_await's full expression twice: awaited operations are made
// into named locals first, and coroutine lambdas with captures are avoided for the same reason.
asio::awaitable<void> RemoteVideoFramePipeline::setFrameInterpolationEnabled(bool enabled,
                                                                              std::optional<RealtimeSize> videoSize,
                                                                              std::uint64_t outputToken) {
  auto operation =
      orvina::platform::awaitOn(strand_, switchInterpolation(shared_from_this(), enabled, videoSize, outputToken));
  co_await std::move(operation);
}

asio::awaitable<void> RemoteVideoFramePipeline::switchInterpolation(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                                    bool enabled, std::optional<RealtimeSize> videoSize,
                                                                    std::uint64_t outputToken) {
  // Support is checked before any state changes: when this throws, the current epoch and its
  // interpolation setting go on as they were.
  if (enabled) {
    const bool supported =
        videoSize ? (self->supportChecker_ && self->supportChecker_(*videoSize)) : self->deviceSupportsInterpolation_();
    if (!supported) throw unsupportedError(videoSize);
  }
  self->interpolationEnabled_ = enabled;
  self->interpolationVideoSize_ = enabled ? videoSize : std::nullopt;
  // The maximum keeps the token from going backwards. The reset happens even when the token stays
  // the same, so frames in work under the old setting are discarded.
  self->resetProcessing(std::max(self->outputToken_, outputToken));
  auto cleanup = awaitEnd(self->cleanupTask_);
  co_await std::move(cleanup);
}

asio::awaitable<void> RemoteVideoFramePipeline::reset(std::uint64_t outputToken) {
  auto operation = orvina::platform::awaitOn(strand_, resetOnStrand(shared_from_this(), outputToken));
  co_await std::move(operation);
}

asio::awaitable<void> RemoteVideoFramePipeline::resetOnStrand(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                              std::uint64_t outputToken) {
  // An equal or older token starts no new reset, but the caller still waits below for a cleanup
  // already under way.
  if (self->outputToken_ < outputToken) self->resetProcessing(outputToken);
  auto cleanup = awaitEnd(self->cleanupTask_);
  co_await std::move(cleanup);
}

asio::awaitable<bool> RemoteVideoFramePipeline::isFrameInterpolationEnabled() {
  auto operation = orvina::platform::awaitOn(strand_, readInterpolationEnabled(shared_from_this()));
  co_return co_await std::move(operation);
}

asio::awaitable<bool> RemoteVideoFramePipeline::readInterpolationEnabled(std::shared_ptr<RemoteVideoFramePipeline> self) {
  co_return self->interpolationEnabled_;
}

// The drain waits for the cleanup that was current when it was made. A later reset's cleanup waits
// for this drain in turn, so reading cleanupTask_ afresh here could make the two wait for each
// other.
asio::awaitable<void> RemoteVideoFramePipeline::startAfter(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                           std::shared_ptr<Drain> drain, TaskHandle cleanup) {
  auto previous = awaitEnd(std::move(cleanup));
  co_await std::move(previous);
  self->step(drain);
}

// One turn of the drain: a queued result goes out first, else the waiting frame is taken, else the
// drain finishes. With two results and no waiting frame, the first goes out as busy and its
// delivery posts another step; the second goes out as outstanding, after which the drain rests
// with drain_ still set, until wake steps it again.
void RemoteVideoFramePipeline::step(const std::shared_ptr<Drain>& drain) {
  ORVINA_CHECK_ON(strand_);
  if (drain->generation != generation_) return finish(drain);
  if (drain->nextOutput < drain->outputs.size()) {
    auto output = std::move(drain->outputs[drain->nextOutput++]);
    const bool isLast = drain->nextOutput == drain->outputs.size();
    if (isLast) {
      drain->outputs.clear();
      drain->nextOutput = 0;
    }
    // A frame that came while the drain was busy wants the step after this result.
    return emit(drain, std::move(output), isLast && !pendingFrame_);
  }
  drain->outputs.clear();
  drain->nextOutput = 0;
  if (!pendingFrame_) return finish(drain);
  auto frame = std::move(*pendingFrame_);
  pendingFrame_.reset();
  const auto duration = frameDuration(frame.presentationTimeStamp());
  if (!interpolationEnabled_) {
    // It may rest after this one: pendingFrame_ was emptied in this same turn on the strand.
    return emit(drain, RealtimeVideoFrame(frame.pixelBuffer(), frame.presentationTimeStamp(), duration), true);
  }
  drain->output.store(Drain::busy, std::memory_order_relaxed);
  drain->task = Task<void>::spawn(strand_, processStep(shared_from_this(), drain, std::move(frame), duration));
}

// A failed exchange puts the state it found into `output`. While the listener may still be
// running, the mark becomes stepWanted and the delivery posts the step. A resting drain has nobody
// to do that, so it is stepped here. A busy one already has a step coming, which will find the
// pending frame.
void RemoteVideoFramePipeline::wake(const std::shared_ptr<Drain>& drain) {
  int output = Drain::outstanding;
  if (drain->output.compare_exchange_strong(output, Drain::stepWanted, std::memory_order_acq_rel)) return;
  if (output == Drain::resting) step(drain);
}

asio::awaitable<void> RemoteVideoFramePipeline::processStep(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                            std::shared_ptr<Drain> drain, RealtimeVideoFrame frame,
                                                            MediaTime sourceDuration) {
  try {
    auto processing = self->process(frame, sourceDuration, drain->generation);
    drain->outputs = co_await std::move(processing);
  } catch (...) {
    // Only a reset or the pipeline's end cancels a step; the drain stops with it.
    drain->outputs.clear();
  }
  // Posted rather than called: this task's handle lives in the drain, and the next step may replace it.
  asio::post(self->strand_, [self, drain] { self->step(drain); });
}

void RemoteVideoFramePipeline::emit(const std::shared_ptr<Drain>& drain, RealtimeVideoFrame frame, bool rests) {
  drain->emitted = std::move(frame);
  // Marked before the hand-over, since the delivery may run at once on another thread and its
  // exchange must find `outstanding` there to let the drain rest.
  drain->output.store(rests ? Drain::outstanding : Drain::busy, std::memory_order_release);
  // The function holds the pipeline, and with it the slot its memory may come from.
  auto deliver = [self = shared_from_this(), drain, rests] {
    // The token is the drain's own, not the pipeline's current one: a frame handed over just
    // before a reset still reaches the listener, under its old epoch.
    self->outputListener_(*drain->emitted, drain->outputToken);
    // Emptied before the drain is marked resting, because from then on the strand may store the
    // next frame in the same field.
    drain->emitted.reset();
    int output = Drain::outstanding;
    // Resting once the listener has returned; a reset that sees it resting waits for nothing.
    if (rests && drain->output.compare_exchange_strong(output, Drain::resting, std::memory_order_acq_rel)) return;
    asio::post(self->strand_, [self, drain] { self->step(drain); });
  };
  // At most one delivery is out: the next frame is emitted only after the listener has returned,
  // and a new epoch's drain first waits for the old one to end.
  if (outputSlotExecutor_) {
    outputSlotExecutor_->execute(std::move(deliver));
  } else {
    outputExecutor_.execute(std::move(deliver));
  }
}

void RemoteVideoFramePipeline::finish(const std::shared_ptr<Drain>& drain) {
  // A reset has already let go of this drain; otherwise the next enqueue starts a new one.
  if (drain->ended) {
    drain->ended->set(true);
    return;  // a reset let go of it and waits for this end
  }
  if (drain_ == drain) {
    drain_.reset();
    idleDrain_ = drain;
  }
}

bool RemoteVideoFramePipeline::isCurrent(const asio::cancellation_state& state, std::int64_t generation) const {
  return state.cancelled() == asio::cancellation_type::none && generation_ == generation;
}

// Uses the gap since the last frame taken, if it lies strictly between 0 and 1 s, else 1/24 s.
// Frames overwritten while waiting are not counted: if 0 ms is taken, 40 ms replaced and 80 ms
// taken, the duration is 80 ms. A rejected gap, such as a jump backwards, still moves the
// reference to the new timestamp.
MediaTime RemoteVideoFramePipeline::frameDuration(MediaTime presentationTimeStamp) {
  MediaTime duration(1, 24);
  if (presentationTimeStamp.isValid() && previousPresentationTimeStamp_ && previousPresentationTimeStamp_->isValid()) {
    const auto difference = presentationTimeStamp - *previousPresentationTimeStamp_;
    if (difference.isValid() && difference > MediaTime::zero() && difference < MediaTime(600, 600)) {
      duration = difference;
    }
  }
  if (presentationTimeStamp.isValid()) previousPresentationTimeStamp_ = presentationTimeStamp;
  return duration;
}

asio::awaitable<RemoteVideoFramePipeline::Frames> RemoteVideoFramePipeline::process(const RealtimeVideoFrame& frame,
                                                                                    MediaTime sourceDuration,
                                                                                    std::int64_t generation) {
  Frames passThrough{RealtimeVideoFrame(frame.pixelBuffer(), frame.presentationTimeStamp(), sourceDuration)};
  if (!interpolationEnabled_) co_return passThrough;
  const auto& picture = frame.pixelBuffer();
  const RealtimeSize size{double(picture.width()), double(picture.height())};
  if (interpolationVideoSize_ && *interpolationVideoSize_ != size) {
    // Frames of another size pass; interpolation stays on for frames of the enabled size.
    if (const auto manager = std::exchange(interpolationManager_, nullptr)) co_await manager->close();
    co_return passThrough;
  }
  // Without a checker every size counts as unsupported. Interpolation then stays off until
  // setFrameInterpolationEnabled turns it on again.
  if (!supportChecker_ || !supportChecker_(size)) {
    auto disable = disableAfterFailure(unsupportedError(size));
    co_await std::move(disable);
    co_return passThrough;
  }
  auto interpolation = interpolate(frame, sourceDuration, generation);
  co_return co_await std::move(interpolation);
}

asio::awaitable<RemoteVideoFramePipeline::Frames> RemoteVideoFramePipeline::interpolate(
    const RealtimeVideoFrame& frame, MediaTime sourceDuration, std::int64_t generation) {
  const auto state = co_await asio::this_coro::cancellation_state;
  const auto& picture = frame.pixelBuffer();
  const RealtimeSize size{double(picture.width()), double(picture.height())};
  std::exception_ptr failure;
  try {
    // The local pointer keeps the manager alive during processing, even if a reset takes the
    // member away.
    auto manager = interpolationManager_;
    if (!manager || manager->sourceWidth() != picture.width() || manager->sourceHeight() != picture.height() ||
        manager->sourcePixelFormat() != picture.format()) {
      if (const auto previous = std::exchange(interpolationManager_, nullptr)) co_await previous->close();
      // A reset may have run during the close. Going on would store a manager made for the ended
      // epoch where the new epoch looks for its own.
      if (!isCurrent(state, generation)) co_return Frames{};
      manager = managerFactory_ ? managerFactory_(frame) : nullptr;
      if (!manager) throw unsupportedError(size);
      interpolationManager_ = manager;
    }
    auto processing = manager->process(frame, sourceDuration);
    co_return co_await std::move(processing);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler.
    failure = std::current_exception();
  }
  // A failure after a reset or cancellation belongs to the ended epoch, so it is neither reported
  // nor allowed to switch off interpolation for the new one.
  if (!isCurrent(state, generation)) co_return Frames{};
  QuvaError error(QuvaErrorCode::mediaError, "");
  try {
    std::rethrow_exception(failure);
  } catch (const QuvaError& quvaError) {
    error = quvaError;
  } catch (...) {
    error = QuvaError(QuvaErrorCode::mediaError,
                      std::string(render_messages::kInterpolationFailedPrefix) + localizedDescription(failure));
  }
  auto disable = disableAfterFailure(std::move(error));
  co_await std::move(disable);
  co_return Frames{RealtimeVideoFrame(frame.pixelBuffer(), frame.presentationTimeStamp(), sourceDuration)};
}

// The flag and the member are cleared before the wait, so a reset during the close finds no
// manager and does not close this one again. The error listener is called on the strand, before
// the close has finished.
asio::awaitable<void> RemoteVideoFramePipeline::disableAfterFailure(QuvaError error) {
  interpolationEnabled_ = false;
  const auto manager = std::exchange(interpolationManager_, nullptr);
  if (errorListener_) errorListener_(error);
  if (manager) co_await manager->close();
}

void RemoteVideoFramePipeline::resetProcessing(std::uint64_t outputToken) {
  ++generation_;
  outputToken_ = outputToken;
  std::shared_ptr<OneShot<bool>> drainEnded;
  if (const auto drain = std::exchange(drain_, nullptr)) {
    // It stops at its next step, which a posted output or a cancelled task always brings; a resting
    // drain has nothing out and is simply let go.
    int output = Drain::outstanding;
    // Turning `outstanding` into `stepWanted` makes the delivery's own exchange fail, so it posts
    // the step that sees the new generation and finishes the drain. If the delivery got there
    // first, `output` reads `resting` and there is no end to wait for.
    drain->output.compare_exchange_strong(output, Drain::stepWanted, std::memory_order_acq_rel);
    if (output != Drain::resting) {
      drain->task.cancel();
      if (!drain->ended) drain->ended = std::make_shared<OneShot<bool>>();
      drainEnded = drain->ended;
    }
  }
  auto previousCleanup = std::move(cleanupTask_);
  auto manager = std::exchange(interpolationManager_, nullptr);
  pendingFrame_.reset();
  previousPresentationTimeStamp_.reset();
  // Each cleanup holds the one before it, so waiting for the newest covers all earlier resets.
  cleanupTask_ = std::make_shared<Task<void>>(
      Task<void>::spawn(strand_, cleanUp(std::move(previousCleanup), std::move(manager), std::move(drainEnded))));
}

// The manager is closed without first waiting for the old drain, so close() may come while that
// drain's process call is still unfinished.
asio::awaitable<void> RemoteVideoFramePipeline::cleanUp(TaskHandle previousCleanup,
                                                        std::shared_ptr<FrameInterpolationManaging> manager,
                                                        std::shared_ptr<OneShot<bool>> drainEnded) {
  auto previous = awaitEnd(std::move(previousCleanup));
  co_await std::move(previous);
  if (manager) co_await manager->close();
  if (drainEnded) co_await drainEnded->wait();
}

// An empty handle means no reset has happened yet, and the wait ends at once.
asio::awaitable<void> RemoteVideoFramePipeline::awaitEnd(TaskHandle task) {
  if (!task) co_return;
  try {
    co_await task->join();
  } catch (...) {
    // Only its end matters here: a cancelled or failed task has ended too. A cancellation of the
    // waiter itself surfaces at its next wait.
  }
}

}  // namespace quva
