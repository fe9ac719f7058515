// The RTC manager's media operations: encoder, sources, pushes, publication, remote frame
// listeners, room messages, the engine camera and its preview commands.

#include "QuvaSDK/Foundation/RTC/RtcManager.h"

#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"
#include "QuvaSDK/Foundation/RTC/RenderLogTitles.h"

#include <chrono>

namespace quva {

namespace asio = boost::asio;

namespace {

// A command that finds a lock busy for 50 ms fails at 0, 16, 32 and 48 ms and runs at about 64 ms.
constexpr auto kPreviewRetryInterval = std::chrono::milliseconds(16);

}  // namespace

// Encoder and sources.

void RtcManager::configureVideoEncoding(const VideoEncodingConfiguration& configuration) {
  // Checked before the engine is looked up, so a zero width reports an invalid configuration even
  // when no engine is leased.
  if (configuration.width < 1 || configuration.height < 1 || configuration.frameRate < 1) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "Video width, height, and frame rate must be positive");
  }
  std::lock_guard operation(operationLock_);
  // Looking up the engine and calling it under one operation lock keeps destroy() from withdrawing
  // the lease in between; the other engine calls here follow the same pattern.
  requireEngine()->configureVideoEncoding(configuration);
}

void RtcManager::configureLocalVideoMirror(bool mirrored) {
  std::lock_guard operation(operationLock_);
  requireEngine()->configureLocalVideoMirror(mirrored);
}

void RtcManager::useExternalVideoSource() {
  std::lock_guard operation(operationLock_);
  requireEngine()->useExternalVideoSource();
}

void RtcManager::startAudioCapture() {
  std::lock_guard operation(operationLock_);
  requireEngine()->startAudioCapture();
}

void RtcManager::stopAudioCapture() {
  std::lock_guard operation(operationLock_);
  // Stopping without an engine is a silent no-op, so clean-up may run before initialize() or after
  // destroy().
  if (const auto engine = engineOrNothing()) engine->stopAudioCapture();
}

void RtcManager::startExternalAudioSource() {
  std::lock_guard operation(operationLock_);
  requireEngine()->startExternalAudioSource();
}

void RtcManager::stopExternalAudioSource() {
  std::lock_guard operation(operationLock_);
  if (const auto engine = engineOrNothing()) engine->stopExternalAudioSource();
}

void RtcManager::pushExternalVideoFrame(const VideoFrame& frame) {
  // Held for the whole push, so a frame waits while a join is being started or a room torn down.
  std::lock_guard operation(operationLock_);
  requireEngine()->pushExternalVideoFrame(frame);
}

void RtcManager::pushExternalAudioFrame(const AudioFrame& frame) {
  std::lock_guard operation(operationLock_);
  requireEngine()->pushExternalAudioFrame(frame);
}

// Publication.

void RtcManager::publishLocalVideo() {
  std::lock_guard operation(operationLock_);
  // Throws while the room is still joining, since only an active room counts.
  requireRoom()->room->publishLocalVideo(true);
}

void RtcManager::unpublishLocalVideo() {
  std::lock_guard operation(operationLock_);
  // Unpublishing tolerates a missing room, so it can follow a leave without an error.
  if (const auto room = roomOrNothing()) room->room->publishLocalVideo(false);
}

void RtcManager::publishLocalAudio() {
  std::lock_guard operation(operationLock_);
  requireRoom()->room->publishLocalAudio(true);
}

void RtcManager::unpublishLocalAudio() {
  std::lock_guard operation(operationLock_);
  if (const auto room = roomOrNothing()) room->room->publishLocalAudio(false);
}

void RtcManager::subscribeRemoteVideo(const std::string& userID, bool subscribe) {
  std::lock_guard operation(operationLock_);
  // Needs an active room in both directions: unlike unpublishing, unsubscribing after a leave
  // throws.
  requireRoom()->room->subscribeRemoteVideo(userID, subscribe);
}

void RtcManager::subscribeRemoteAudio(const std::string& userID, bool subscribe) {
  std::lock_guard operation(operationLock_);
  requireRoom()->room->subscribeRemoteAudio(userID, subscribe);
}

void RtcManager::setRemoteAudioVolume(int volume, const std::string& userID) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are rejected, whether or not a room is
  // active.
  if (volume < 0 || volume > 100) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC audio volume must be between 0 and 100");
  }
  std::lock_guard operation(operationLock_);
  requireRoom()->room->setRemoteAudioVolume(volume, userID);
}

// Remote frame listeners: a wrapper passes a frame on only while the room it was installed for is
// still the active room.

template <class Frame>
std::function<void(const Frame&)> RtcManager::guardedByRoom(std::function<void(const Frame&)> listener, JoinID id) {
  // An empty listener stays empty, so the room receives a removal and not a wrapper that would
  // throw when it called nothing.
  if (!listener) return {};
  // Held weakly because the manager owns the room and the room receives this wrapper; a strong
  // reference could keep all of them alive in a cycle.
  return [weak = weak_from_this(), id, listener = std::move(listener)](const Frame& frame) {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->stateLock_);
      // Compares the join id, not the room ID text, so a wrapper from an earlier stay is silent
      // after the same room is joined again.
      if (!self->activeRoom_ || self->activeRoom_->id != id) return;
    }
    listener(frame);
  };
}

void RtcManager::setRemoteVideoFrameListener(VideoFrameListener listener, const RemoteStream& stream) {
  std::lock_guard operation(operationLock_);
  const auto room = roomOrNothing();
  // Removing a listener from a room already left is harmless and returns quietly, whereas
  // installing one there is an error because no frame could arrive.
  if (!room || room->roomID != stream.roomID) {
    if (listener) throw QuvaError(QuvaErrorCode::rtcError, "Remote stream is unavailable");
    return;
  }
  room->room->setRemoteVideoFrameListener(guardedByRoom(std::move(listener), room->id), stream.userID);
}

void RtcManager::setRemoteAudioFrameListener(AudioFrameListener listener, const RemoteStream& stream) {
  std::lock_guard operation(operationLock_);
  const auto room = roomOrNothing();
  if (!room || room->roomID != stream.roomID) {
    if (listener) throw QuvaError(QuvaErrorCode::rtcError, "Remote audio stream is unavailable");
    return;
  }
  room->room->setRemoteAudioFrameListener(guardedByRoom(std::move(listener), room->id), stream.userID);
}

void RtcManager::setEventListener(std::weak_ptr<RtcEventListener> listener) {
  // The state lock is enough, since no engine or room is called. The manager does not keep the
  // listener alive.
  std::lock_guard guard(stateLock_);
  eventListener_ = std::move(listener);
}

void RtcManager::setQualityListener(std::weak_ptr<RtcQualityListener> listener) {
  std::lock_guard guard(stateLock_);
  qualityListener_ = std::move(listener);
}

// Room messages.

std::shared_ptr<RtcMessageTask> RtcManager::sendRoomMessage(std::string_view message, bool reportFailure,
                                                            const std::optional<std::string>& replacingPendingMessage) {
  std::lock_guard operation(operationLock_);
  return requireRoom()->room->sendMessage(message, reportFailure, replacingPendingMessage);
}

void RtcManager::discardPendingMessages(const std::optional<std::string>& key) {
  std::lock_guard operation(operationLock_);
  if (const auto room = roomOrNothing()) room->room->discardPendingMessages(key);
}

// Camera.

void RtcManager::startCameraCapture(const RtcCameraConfiguration& configuration,
                                    PreviewReadyListener previewReadyListener, ErrorListener errorListener) {
  // Camera calls hold only the camera lock, so a slow device start does not hold up frame pushes
  // or room operations. destroy() takes this lock too and waits for them.
  std::lock_guard camera(cameraOperationLock_);
  requireEngine()->startCameraCapture(configuration, std::move(previewReadyListener), std::move(errorListener));
}

void RtcManager::switchCameraCapture(const std::string& deviceID) {
  std::lock_guard camera(cameraOperationLock_);
  requireEngine()->switchCameraCapture(deviceID);
}

void RtcManager::updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) {
  std::lock_guard camera(cameraOperationLock_);
  requireEngine()->updateCameraCapture(videoFormat, frameRate);
}

void RtcManager::stopCameraCapture() {
  std::lock_guard camera(cameraOperationLock_);
  if (const auto engine = engineOrNothing()) engine->stopCameraCapture();
}

void RtcManager::attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                                     bool mirrored) {
  // Remembers the latest target for detachCameraPreview(), even if the command itself has to be
  // retried.
  requestedPreviewView_ = view;
  submitPreviewCommand([weakView = std::weak_ptr<RtcVideoView>(view), contentMode, mirrored](RtcPlatform& engine) {
    // The view is resolved only when the command runs; if it is gone by then, the command does
    // nothing and counts as done.
    if (const auto target = weakView.lock()) engine.attachCameraPreview(target, contentMode, mirrored);
  });
}

void RtcManager::detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) {
  // Ignores a view that is not the latest one requested: after attaching A and then B, a late
  // detach of A must not cancel or undo the attachment of B.
  if (!view || requestedPreviewView_.lock() != view) return;
  requestedPreviewView_.reset();
  submitPreviewCommand([weakView = std::weak_ptr<RtcVideoView>(view)](RtcPlatform& engine) {
    if (const auto target = weakView.lock()) engine.detachCameraPreview(target);
  });
}

namespace {

asio::awaitable<void> retryPreviewCommand(orvina::platform::Sleeper& sleeper, std::function<bool()> attempt) {
  for (;;) {
    // Sleeps first, because submitPreviewCommand() has just tried. An error from the sleep lies
    // outside the try block and ends the task without being logged as a rendering failure.
    co_await sleeper.sleepFor(kPreviewRetryInterval);
    try {
      if (attempt()) co_return;
    } catch (const std::exception& error) {
      logRenderingFailure(render_log::kBindNativePreviewFailed, error);
      co_return;
    }
  }
}

}  // namespace

// The main thread never waits for the two recursive locks: a command that finds them busy is
// retried from a main-thread task until it runs, fails, or a newer command supersedes it.
void RtcManager::submitPreviewCommand(PreviewCommand command) {
  previewCommand_ = {};
  // Makes earlier commands stale: if command 1 is waiting when command 2 arrives, the next attempt
  // of 1 sees the id 2 and stops without running.
  const auto id = ++previewCommandID_;
  // The usual case finishes here, in the caller's own call. An engine error then reaches the
  // caller, while one thrown during a retry is only logged.
  if (tryPreviewCommand(command)) return;
  auto attempt = [weak = weak_from_this(), id, command = std::move(command)] {
    const auto self = weak.lock();
    if (!self || self->previewCommandID_ != id) return true;
    return self->tryPreviewCommand(command);
  };
  // Retries run on the main executor, the same one that submits commands, so the command id and
  // the requested view need no lock.
  previewCommand_ = orvina::platform::Task<void>::spawn(
      context_.mainExecutor, retryPreviewCommand(*context_.sleeper, std::move(attempt)));
}

bool RtcManager::tryPreviewCommand(const PreviewCommand& command) {
  std::unique_lock camera(cameraOperationLock_, std::try_to_lock);
  if (!camera) return false;
  // If this lock is busy, returning also releases the camera lock, so nothing is held between
  // attempts.
  std::unique_lock operation(operationLock_, std::try_to_lock);
  if (!operation) return false;
  // Without an engine the command is dropped but still counts as done; it is not kept for a later
  // initialize().
  if (const auto engine = engineOrNothing()) command(*engine);
  return true;
}

}  // namespace quva
