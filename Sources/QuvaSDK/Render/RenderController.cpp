/*
 * Takes remote video and audio from listeners installed on the RTC manager and carries them to a
 * view, a host listener and coroutines waiting for a first frame. Setting a stream bumps the token
 * first and installs listeners second, because the video hand-off captures the token and the
 * display step compares against it. Video passes through a lazily built pipeline and returns to
 * the main executor, while audio bypasses both. First-frame waits sit in a map by key, and a
 * frame, timeout, cancellation or new epoch ends one by removing its entry, so the first to arrive
 * decides the result. Callbacks given to other objects hold weak references, so they do not keep
 * the controller alive.
 */
#include "QuvaSDK/Render/RenderController.h"

#include "Platform/Async/ExecutorCheck.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Render/RemoteFrameHandoff.h"
#include "QuvaSDK/Render/RenderErrorMessages.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::OneShot;
using orvina::platform::Task;

namespace {

QuvaError waitCancelled() {
  return QuvaError(QuvaErrorCode::cancelled, std::string(render_messages::kFirstFrameWaitCancelled));
}

// Serves as the pipeline's error listener. It uses nothing of the controller, so it needs no
// lifetime guard.
void logInterpolationDisabled(const QuvaError& error) {
  static const QuvaLogger logger("Realtime");
  logger.write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(render_messages::kInterpolationDisabledTitle))
            .field(log_labels::reason, error.errorDescription())
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace

// The constructor is private, so every controller starts out in a shared pointer; the
// weak_from_this() calls in the pipeline, wait and registration code depend on that.
std::shared_ptr<RenderController> RenderController::make(Options options) {
  return std::shared_ptr<RenderController>(new RenderController(std::move(options)));
}

// The dispatcher is built from the members, not from `options`, whose executor and lease have been
// moved out by then. This works because dispatcher_ is declared after both members. The sleeper is
// kept by reference and has to outlive the controller and its timeout tasks.
RenderController::RenderController(Options options)
    : rtcManager_(std::move(options.rtcManager)),
      mainExecutor_(std::move(options.mainExecutor)),
      backgroundLease_(std::move(options.backgroundLease)),
      backgroundExecutor_(std::move(options.backgroundExecutor)),
      sleeper_(options.sleeper ? *options.sleeper : orvina::platform::AsioSleeper::shared()),
      errorListener_(std::move(options.errorListener)),
      initialFrameInterpolationEnabled_(options.frameInterpolationEnabled),
      frameInterpolationSupportChecker_(std::move(options.frameInterpolationSupportChecker)),
      interpolationManagerFactory_(std::move(options.interpolationManagerFactory)),
      deviceSupportsInterpolation_(std::move(options.deviceSupportsInterpolation)),
      remoteFrameReadyTimeout_(options.remoteFrameReadyTimeout),
      dispatcher_(std::make_shared<RealtimeMediaFrameDispatcher>(options.maximumPendingFrames,
                                                                 options.maximumPendingBytes, backgroundExecutor_,
                                                                 backgroundLease_)) {}

RenderController::~RenderController() {
  // A wait must never outlive its controller unsettled: it would hang.
  const auto error = std::make_exception_ptr(waitCancelled());
  // The waits are failed directly here: weak references to the controller have expired by now, so
  // a late timeout or cancellation can no longer reach the map.
  for (auto& [key, waiter] : remoteFrameReadyWaiters_) waiter.ready->fail(error);
  // A scheduled delivery keeps the dispatcher until it runs: without a listener it delivers nothing.
  dispatcher_->setListener({});
}

// Remote stream and listeners.

void RenderController::setRemoteStream(const std::optional<RemoteStream>& stream) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  // Setting the same stream again keeps the epoch, the latest frame and the waits. It only retries
  // listeners that are not active, for example after an earlier installation threw.
  if (stream == remoteStream_) {
    activateRemoteFramesIfReady(false);
    if (dispatcher_->hasListener()) activateRemoteAudioIfReady();
    return;
  }
  // The old listeners go while remoteStream_ still names the old stream. If removing one throws,
  // the new stream is not taken over and the token stays as it was.
  if (remoteStream_) {
    deactivateRemoteFrames(*remoteStream_);
    deactivateRemoteAudio(*remoteStream_);
  }
  remoteStream_ = stream;
  remoteMediaStreamID_ = dispatcher_->setStream(stream.has_value());
  // Must run before the frame listener is installed. With token 4, the refresh makes it 5 and the
  // new hand-off carries 5; a hand-off made earlier would carry 4, and displayRemoteFrame() would
  // drop all its frames.
  refreshRenderingToken();
  if (!stream) {
    if (const auto view = remoteView_.lock()) view->clearDecodedVideoPreview();
    return;
  }
  activateRemoteFramesIfReady(false);
  // Audio has no consumer but the host, so it is installed only when the host listens. Video is
  // installed regardless, since the view and the first-frame waits need it too.
  if (dispatcher_->hasListener()) activateRemoteAudioIfReady();
}

void RenderController::setRemoteMediaFrameListener(RealtimeMediaFrameDispatcher::Listener listener) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  if (!listener) {
    dispatcher_->setListener({});
    // The argument refers to the very member that deactivateRemoteAudio() resets, which is why
    // that function resets it last, after its final use of `stream`.
    if (activeRemoteAudioStream_) deactivateRemoteAudio(*activeRemoteAudioStream_);
    return;
  }
  // Audio comes first: if its installation throws, the dispatcher keeps the listener it had.
  activateRemoteAudioIfReady();
  dispatcher_->setListener(std::move(listener));
}

void RenderController::activateRemoteFramesIfReady(bool reportsError) {
  if (!remoteStream_ || activeRemoteFrameStream_ == remoteStream_) return;
  // One slot and one hop per installation, with the epoch's token; the listener holds only the
  // hand-off.
  auto handoff = std::make_shared<RemoteFrameHandoff>(pipeline(), renderingToken_);
  try {
    rtcManager_->setRemoteVideoFrameListener([handoff](const RealtimeVideoFrame& frame) { handoff->offer(frame); },
                                             *remoteStream_);
  } catch (const std::exception& error) {
    // Only attachRemoteVideo() asks for the report. The exception reaches the caller in both
    // cases.
    if (reportsError && errorListener_) errorListener_(QuvaError::from(error));
    throw;
  }
  // Recorded only after the installation succeeded, so a failed attempt leaves the stream inactive
  // and a later call tries again.
  activeRemoteFrameStream_ = remoteStream_;
}

void RenderController::activateRemoteAudioIfReady() {
  if (!remoteStream_ || !remoteMediaStreamID_ || activeRemoteAudioStream_ == remoteStream_) return;
  // The listener copies the stream id and holds the dispatcher weakly, so it never reads
  // controller state from the thread that delivers audio. A late frame still carries the id of its
  // own epoch.
  rtcManager_->setRemoteAudioFrameListener(
      [weak = std::weak_ptr(dispatcher_), streamID = *remoteMediaStreamID_](const RtcRemoteAudioFrame& frame) {
        if (const auto dispatcher = weak.lock()) dispatcher->dispatchAudio(frame, streamID);
      },
      *remoteStream_);
  activeRemoteAudioStream_ = remoteStream_;
}

void RenderController::deactivateRemoteFrames(const RemoteStream& stream) {
  if (activeRemoteFrameStream_ != stream) return;
  rtcManager_->setRemoteVideoFrameListener({}, stream);
  activeRemoteFrameStream_.reset();
}

void RenderController::deactivateRemoteAudio(const RemoteStream& stream) {
  if (activeRemoteAudioStream_ != stream) return;
  rtcManager_->setRemoteAudioFrameListener({}, stream);
  activeRemoteAudioStream_.reset();
}

// Frames.

std::shared_ptr<RemoteVideoFramePipeline> RenderController::pipeline() {
  // Built on first use and then kept for the controller's life. The initial interpolation setting
  // therefore counts only here; later changes go through setFrameInterpolationEnabled().
  if (remoteFramePipeline_) return remoteFramePipeline_;
  RemoteVideoFramePipeline::Options options;
  options.interpolationEnabled = initialFrameInterpolationEnabled_;
  options.outputToken = renderingToken_;
  options.supportChecker = frameInterpolationSupportChecker_;
  options.managerFactory = interpolationManagerFactory_;
  options.deviceSupportsInterpolation = deviceSupportsInterpolation_;
  options.outputExecutor = mainExecutor_;
  // The controller owns the pipeline, so a strong reference here would form a cycle and neither
  // would be released.
  options.outputListener = [weak = weak_from_this()](const RealtimeVideoFrame& frame, std::uint64_t outputToken) {
    if (const auto self = weak.lock()) self->displayRemoteFrame(frame, outputToken);
  };
  options.errorListener = logInterpolationDisabled;
  options.executorLease = backgroundLease_;
  remoteFramePipeline_ = RemoteVideoFramePipeline::make(backgroundExecutor_, std::move(options));
  return remoteFramePipeline_;
}

void RenderController::displayRemoteFrame(const RealtimeVideoFrame& frame, std::uint64_t outputToken) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  if (outputToken != renderingToken_) return;
  // Read before the frame is stored, and the availability is refreshed after it, because the
  // refresh itself looks at latestRemoteFrame_.
  const bool isFirst = !latestRemoteFrame_;
  latestRemoteFrame_ = frame;
  if (isFirst) refreshInteractionAvailability();
  finishAllRemoteFrameReadyWaiters(nullptr);
  // The host sees a frame only once it was accepted here, so never one of an old epoch.
  if (remoteMediaStreamID_) dispatcher_->dispatchVideo(frame, *remoteMediaStreamID_);
  if (const auto view = remoteView_.lock()) view->displayRemoteVideoFrame(frame, remoteContentMode_);
}

void RenderController::refreshRenderingToken() {
  // Waits of the old epoch end before the token moves on, and the stored frame goes too, so a wait
  // that starts afterwards needs a frame of the new epoch.
  finishAllRemoteFrameReadyWaiters(std::make_exception_ptr(waitCancelled()));
  latestRemoteFrame_.reset();
  refreshInteractionAvailability();
  ++renderingToken_;
  // Frames of the old epoch waiting in the pipeline go now rather than at the next frame.
  if (remoteFramePipeline_) {
    // Started without waiting, since callers are not coroutines. Showing no old frame does not
    // depend on its timing: displayRemoteFrame() compares tokens on its own.
    pipelineResetTask_ = Task<void>::spawn(mainExecutor_, remoteFramePipeline_->reset(renderingToken_));
  }
}

// First frame.

asio::awaitable<void> RenderController::waitUntilRemoteFrameReady() {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  // Checked before anything is registered, so a caller that is already cancelled leaves no entry
  // or timeout behind.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw waitCancelled();
  }
  if (!remoteStream_) {
    throw QuvaError(QuvaErrorCode::rtcError, std::string(render_messages::kRemoteVideoStreamUnavailable));
  }
  if (latestRemoteFrame_) co_return;
  const auto key = nextWaiterKey_++;
  // Shared by the map entry and this coroutine, so the signal survives the removal of the entry
  // that comes before it is set.
  const auto ready = std::make_shared<OneShot<bool>>();
  remoteFrameReadyWaiters_.emplace(
      key, Waiter{ready, Task<void>::spawn(mainExecutor_,
                                           timeOut(weak_from_this(), sleeper_, remoteFrameReadyTimeout_, key))});
  // Only a ready signal returns normally; every other end of the wait is an error, and the
  // controller's destruction fails it too. Nothing of the controller is touched after the wait.
  std::function<void()> onCancel = [weak = weak_from_this(), main = mainExecutor_, key] {
    // Posted because the map belongs to the main executor. If the wait has ended by the time this
    // runs, its key is gone and nothing happens.
    asio::post(main, [weak, key] {
      if (const auto self = weak.lock()) {
        self->finishRemoteFrameReadyWaiter(key, std::make_exception_ptr(waitCancelled()));
      }
    });
  };
  auto wait = orvina::platform::shielded(ready->wait(), std::move(onCancel));
  co_await std::move(wait);
}

// Holds the controller weakly while it sleeps, so a pending timeout does not prolong its life. The
// conversion cuts a limit finer than the clock's tick toward zero.
asio::awaitable<void> RenderController::timeOut(std::weak_ptr<RenderController> weak,
                                                orvina::platform::Sleeper& sleeper, std::chrono::nanoseconds limit,
                                                WaiterKey key) {
  auto sleep = sleeper.sleepFor(std::chrono::duration_cast<orvina::platform::Clock::Duration>(limit));
  co_await std::move(sleep);
  if (const auto self = weak.lock()) {
    self->finishRemoteFrameReadyWaiter(
        key, std::make_exception_ptr(
                 QuvaError(QuvaErrorCode::timeout, std::string(render_messages::kFirstFrameTimedOut))));
  }
}

void RenderController::finishRemoteFrameReadyWaiter(WaiterKey key, std::exception_ptr error) {
  const auto it = remoteFrameReadyWaiters_.find(key);
  if (it == remoteFrameReadyWaiters_.end()) return;  // late timeouts and cancellations
  auto waiter = std::move(it->second);
  // Removed before the signal is given, so each wait is settled once. If a frame and the timeout
  // come close together, the second finds no entry and returns.
  remoteFrameReadyWaiters_.erase(it);
  waiter.timeout.cancel();
  if (error) {
    waiter.ready->fail(std::move(error));
  } else {
    waiter.ready->set(true);
  }
}

void RenderController::finishAllRemoteFrameReadyWaiters(std::exception_ptr error) {
  // The keys are copied first because finishing a wait erases its entry, which would invalidate
  // the iterator of a loop over the map itself.
  std::vector<WaiterKey> keys;
  for (const auto& entry : remoteFrameReadyWaiters_) keys.push_back(entry.first);
  for (const auto key : keys) finishRemoteFrameReadyWaiter(key, error);
}

// Track, view and interaction.

void RenderController::registerRemoteTrack(const std::shared_ptr<RealtimeVideoTrack>& track,
                                           RealtimeSize resolvedMediaSize,
                                           TrajectoryBinding::Listener interactionListener) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  auto& trajectories = TrajectoryRegistry::shared();
  if (const auto previous = registeredRemoteTrack_.lock(); previous && previous != track) {
    trajectories.unregister(*previous);
  }
  registeredRemoteTrack_ = track;
  trajectories.registerBinding(
      *track, std::make_shared<TrajectoryBinding>(mainExecutor_, std::move(interactionListener), resolvedMediaSize));
  // Tells the new binding the present state at once; otherwise it would learn it only at the next
  // change.
  refreshInteractionAvailability();
  const std::weak_ptr<RenderController> weak = weak_from_this();
  VideoRenderRegistry::shared().registerBinding(
      *track, std::make_shared<VideoRenderBinding>(
                  [weak](const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode) {
                    if (const auto self = weak.lock()) self->attachRemoteVideo(view, contentMode);
                  },
                  [weak](const std::shared_ptr<RtcVideoView>&) {
                    if (const auto self = weak.lock()) self->detachRemoteVideo();
                  }));
}

void RenderController::attachRemoteVideo(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  // A view of another type is refused before any state changes, so the current view stays
  // attached.
  const auto realtimeView = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(view);
  if (!realtimeView) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(render_messages::kRemoteTrackNeedsRealtimeView));
  }
  const auto current = remoteView_.lock();
  if (current && current != realtimeView && remoteStream_) current->clearDecodedVideoPreview();
  remoteView_ = realtimeView;
  remoteContentMode_ = contentMode;
  realtimeView->prepareDecodedVideoPreview(contentMode);
  // A view attached in mid-stream shows the last accepted frame immediately instead of staying
  // empty until the next one.
  if (latestRemoteFrame_) realtimeView->displayRemoteVideoFrame(*latestRemoteFrame_, contentMode);
  activateRemoteFramesIfReady(true);
}

// Only the view goes. The stream, its listeners and the latest frame stay, so frames still reach
// the host and end first-frame waits.
void RenderController::detachRemoteVideo() {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  if (const auto view = remoteView_.lock()) view->clearDecodedVideoPreview();
  remoteView_.reset();
}

void RenderController::setInteractionEnabled(bool enabled) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  interactionEnabled_ = enabled;
  refreshInteractionAvailability();
}

void RenderController::refreshInteractionAvailability() {
  const auto track = registeredRemoteTrack_.lock();
  if (!track) return;
  const auto binding = TrajectoryRegistry::shared().binding(*track);
  if (!binding) return;
  // All three must hold: with interaction enabled and a stream set, it stays unavailable until the
  // first frame of the epoch is accepted, and a new epoch turns it off again.
  binding->update(interactionEnabled_ && remoteStream_.has_value() && latestRemoteFrame_.has_value());
}

// Interpolation and reset.

asio::awaitable<bool> RenderController::isFrameInterpolationEnabled() {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  // The local pointer keeps the pipeline alive across the suspension, and no member is touched
  // afterwards.
  const auto pipeline = this->pipeline();
  auto read = pipeline->isFrameInterpolationEnabled();
  co_return co_await std::move(read);
}

asio::awaitable<void> RenderController::setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeSize> videoSize) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  const auto pipeline = this->pipeline();
  auto change = pipeline->setFrameInterpolationEnabled(enabled, videoSize, renderingToken_);
  co_await std::move(change);
}

asio::awaitable<void> RenderController::resetRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track) {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  interactionEnabled_ = false;
  if (const auto registered = registeredRemoteTrack_.lock()) TrajectoryRegistry::shared().unregister(*registered);
  registeredRemoteTrack_.reset();
  if (track) VideoRenderRegistry::shared().unregister(*track);
  // A listener error is held back until the pipeline has been reset, so a failure there does not
  // cut the cleanup short.
  const auto error = resetRemoteVideo();
  const auto pipeline = this->pipeline();
  // resetRemoteVideo() may already have started a reset with this same token. Whichever runs first
  // does the reset, and this one also waits for the cleanup.
  auto pipelineReset = pipeline->reset(renderingToken_);
  co_await std::move(pipelineReset);
  if (error) std::rethrow_exception(error);
}

// Goes through every step even when removing a listener throws, and returns the first error. If
// both removals fail, the video error is the one kept.
std::exception_ptr RenderController::resetRemoteVideo() {
  std::exception_ptr error;
  const auto stream = std::exchange(remoteStream_, std::nullopt);
  dispatcher_->setStream(false);
  remoteMediaStreamID_.reset();
  remoteContentMode_ = VideoContentMode::fill;
  if (stream) {
    try {
      deactivateRemoteFrames(*stream);
    } catch (...) {
      error = std::current_exception();
    }
    try {
      deactivateRemoteAudio(*stream);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  // Cleared even after a failed removal; otherwise setting the same stream again would count as
  // active and install nothing.
  activeRemoteFrameStream_.reset();
  activeRemoteAudioStream_.reset();
  if (const auto view = remoteView_.lock()) view->clearDecodedVideoPreview();
  remoteView_.reset();
  refreshRenderingToken();
  return error;
}

// Observation.

std::uint64_t RenderController::renderingToken() const {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  return renderingToken_;
}

std::optional<RemoteStream> RenderController::remoteStream() const {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  return remoteStream_;
}

bool RenderController::hasLatestRemoteFrame() const {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  return latestRemoteFrame_.has_value();
}

VideoContentMode RenderController::remoteContentMode() const {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  return remoteContentMode_;
}

// Counts registered waits that have not ended. A wait that found a frame already present returned
// without registering and is not included.
std::size_t RenderController::pendingFirstFrameWaits() const {
  ORVINA_CHECK_ON_EXECUTOR(mainExecutor_);
  return remoteFrameReadyWaiters_.size();
}

}  // namespace quva
