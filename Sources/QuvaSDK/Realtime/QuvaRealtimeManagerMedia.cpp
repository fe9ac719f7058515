// Local media streams of the realtime manager: camera and external streams, the camera format and
// the camera queries. Local media changes only while no session exists and nothing connects or
// disconnects, so a running generation is never disturbed by it.

#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"

#include "Platform/Async/Task.h"
#include "QuvaSDK/Media/LocalMediaMessages.h"
#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;

namespace {

RealtimeState stateOf(RealtimeConnectionState connectionState) {
  return RealtimeState{connectionState, std::nullopt, std::nullopt, std::nullopt};
}

QuvaError invalidConfiguration(std::string_view message) {
  return QuvaError(QuvaErrorCode::invalidConfiguration, std::string(message));
}

// "Local camera stream is unavailable during a realtime connection" and its external twin.
std::string localStreamUnavailable(RealtimeMediaSource source) {
  return "Local " + std::string(rawValue(source)) + " stream is unavailable during a realtime connection";
}

}  // namespace

asio::awaitable<std::vector<CameraDevice>> QuvaRealtimeManager::listCameraDevices() {
  co_return co_await mediaController_->listCameraDevices();
}

asio::awaitable<std::optional<RealtimeVideoFormat>> QuvaRealtimeManager::currentCameraVideoFormat() {
  const auto track = co_await mediaController_->currentTrack();
  // An external track names no device, so it has no camera format.
  if (!track || !track->device()) co_return std::nullopt;
  co_return track->videoFormat();
}

asio::awaitable<std::optional<RealtimeCameraPreset>> QuvaRealtimeManager::currentCameraPreset() {
  const auto format = co_await currentCameraVideoFormat();
  if (!format) co_return std::nullopt;
  for (const auto preset : kAllRealtimeCameraPresets) {
    const auto presetSize = size(preset);
    if (presetSize.width == double(format->width) && presetSize.height == double(format->height)) co_return preset;
  }
  co_return std::nullopt;
}

asio::awaitable<void> QuvaRealtimeManager::ensureLocalMediaCanChange(std::string_view message) {
  const auto state = co_await lifecycleManager_->currentState();
  const auto sessionID = co_await activeSessionID();
  if (!sessionID.empty() || state.connectionState == RealtimeConnectionState::connecting ||
      state.connectionState == RealtimeConnectionState::disconnecting) {
    throw invalidConfiguration(message);
  }
}

// The operation bodies below are named before they are awaited: g++ 12 destroys the captures of a
// lambda converted to a temporary std::function inside a co_await expression twice.

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                                  std::optional<std::string> deviceID,
                                                                                  bool mirror, bool useMicrophone) {
  Prepare prepare = [media = mediaController_, videoFormat, deviceID, mirror,
                     useMicrophone](Token token) -> asio::awaitable<RealtimeMediaStream> {
    auto stream = co_await media->createLocalCameraStream(videoFormat, deviceID, mirror, useMicrophone);
    token.ensureCurrent();
    co_return stream;
  };
  co_return co_await createLocalMediaStream(RealtimeMediaSource::camera, std::move(prepare));
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::createExternalVideoStream(
    std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) {
  Prepare prepare = [media = mediaController_, source,
                     videoFormat](Token token) -> asio::awaitable<RealtimeMediaStream> {
    auto stream = co_await media->createExternalVideoStream(source, videoFormat);
    token.ensureCurrent();
    co_return stream;
  };
  co_return co_await createLocalMediaStream(RealtimeMediaSource::external, std::move(prepare));
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::createLocalMediaStream(RealtimeMediaSource source,
                                                                                 Prepare prepare) {
  QuvaRealtimeLifecycleManager::Body<RealtimeMediaStream> body =
      [self = shared_from_this(), source,
       prepare = std::move(prepare)](Token token) -> asio::awaitable<RealtimeMediaStream> {
    const std::string unavailable = localStreamUnavailable(source);
    co_await self->ensureLocalMediaCanChange(unavailable);
    if (co_await self->mediaController_->currentTrack()) {
      throw invalidConfiguration(local_media_messages::kStopBeforeCreating);
    }
    token.ensureCurrent();
    // Failures that components reported before this point belong to the media being replaced.
    self->errorManager_->invalidatePendingFailures(TerminationScope::all);
    co_await self->lifecycleManager_->commit(stateOf(RealtimeConnectionState::preparing), token);
    token.ensureCurrent();
    auto stream = co_await prepare(token);
    token.ensureCurrent();
    // From here a failure tears the new local media down as well.
    token.setFailureScope(TerminationScope::all);
    co_await self->connectionManager_->reconcileFrameInterpolation(trackFormat(stream));
    token.ensureCurrent();
    // A new local stream always starts with the remote audio muted.
    self->streamController_->setRemoteAudioVolume(0);
    if (source == RealtimeMediaSource::external) {
      co_await self->lifecycleManager_->complete(stateOf(RealtimeConnectionState::ready), token);
    } else {
      // The state stays `preparing` until the camera's preview reports ready; the lifecycle manager
      // decides whether that readiness still applies.
      CameraControlling::PreviewReadyHandler onReady = [weak = std::weak_ptr<QuvaRealtimeManager>(self)](
                                                           std::function<bool()> isStillCurrent) {
        if (const auto manager = weak.lock()) manager->reportPreviewReady(std::move(isStillCurrent));
      };
      co_await self->mediaController_->setCameraPreviewReadyHandler(std::move(onReady));
    }
    co_return stream;
  };
  co_return co_await lifecycleManager_->run<RealtimeMediaStream>(OperationKind::media, std::nullopt, std::move(body));
}

// Called by the camera controller on the main executor. A newer readiness replaces the report of an
// older one still in flight.
void QuvaRealtimeManager::reportPreviewReady(std::function<bool()> isStillCurrent) {
  previewReadyTask_ = orvina::platform::Task<void>::spawn(
      context_.mainExecutor, lifecycleManager_->localPreviewDidBecomeReady(std::move(isStillCurrent)));
}

asio::awaitable<void> QuvaRealtimeManager::stopLocalCameraStream() {
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this()](Token token) -> asio::awaitable<void> {
    co_await self->ensureLocalMediaCanChange(messages::kDisconnectBeforeStoppingCamera);
    token.setFailureScope(TerminationScope::all);
    co_await self->mediaController_->stopLocalCameraStream();
    co_await self->completeLocalMediaStop(token);
  };
  co_await lifecycleManager_->run<void>(OperationKind::media, std::nullopt, std::move(body));
}

asio::awaitable<void> QuvaRealtimeManager::stopExternalVideoStream() {
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this()](Token token) -> asio::awaitable<void> {
    co_await self->ensureLocalMediaCanChange(messages::kDisconnectBeforeStoppingExternal);
    // Without an external source there is nothing to stop and no state to report.
    if (!co_await self->mediaController_->isExternalVideo()) co_return;
    token.setFailureScope(TerminationScope::all);
    co_await self->mediaController_->stopExternalVideoStream();
    co_await self->completeLocalMediaStop(token);
  };
  co_await lifecycleManager_->run<void>(OperationKind::media, std::nullopt, std::move(body));
}

asio::awaitable<void> QuvaRealtimeManager::completeLocalMediaStop(Token token) {
  token.ensureCurrent();
  errorManager_->invalidatePendingFailures(TerminationScope::all);
  const bool trackRemains = co_await mediaController_->currentTrack() != nullptr;
  co_await lifecycleManager_->complete(
      stateOf(trackRemains ? RealtimeConnectionState::ready : RealtimeConnectionState::idle), token);
}

asio::awaitable<void> QuvaRealtimeManager::updateCameraFormat(RealtimeVideoFormat videoFormat) {
  ResolveFormat resolve = [videoFormat](const RealtimeVideoFormat&) { return videoFormat; };
  co_await updateCameraFormat(std::move(resolve));
}

asio::awaitable<void> QuvaRealtimeManager::updateCameraFormat(RealtimeCameraPreset preset) {
  // The preset's size with the current frame rate, bitrate bounds and encoder preference.
  ResolveFormat resolve = [preset](const RealtimeVideoFormat& current) {
    const auto presetSize = size(preset);
    auto format = current;
    format.width = std::int64_t(presetSize.width);
    format.height = std::int64_t(presetSize.height);
    return format;
  };
  co_await updateCameraFormat(std::move(resolve));
}

asio::awaitable<void> QuvaRealtimeManager::updateCameraFormat(ResolveFormat resolve) {
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this(),
                                                   resolve = std::move(resolve)](Token token) -> asio::awaitable<void> {
    co_await self->ensureLocalMediaCanChange(messages::kDisconnectBeforeUpdatingFormat);
    const auto state = co_await self->lifecycleManager_->currentState();
    if (state.connectionState != RealtimeConnectionState::ready) {
      throw invalidConfiguration(messages::kPreviewMustBeReady);
    }
    const auto current = co_await self->currentCameraVideoFormat();
    if (!current) throw invalidConfiguration(messages::kPreviewMustBeReady);
    token.ensureCurrent();
    // The media controller refuses without a camera source and while a media operation runs.
    co_await self->mediaController_->updateCameraFormat(resolve(*current));
    token.ensureCurrent();
  };
  co_await lifecycleManager_->run<void>(OperationKind::media, std::nullopt, std::move(body));
}

}  // namespace quva
