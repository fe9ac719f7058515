#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;

namespace {

[[noreturn]] void fail(QuvaErrorCode code, std::string_view message) { throw QuvaError(code, std::string(message)); }

bool isOpening(RealtimeConnectionState state) {
  return state == RealtimeConnectionState::connecting || state == RealtimeConnectionState::disconnecting;
}

}  // namespace

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::connect(RealtimeMediaStream localStream) {
  const auto self = shared_from_this();
  co_return co_await lifecycleManager_->run<RealtimeMediaStream>(
      OperationKind::connection, std::nullopt,
      [self, localStream = std::move(localStream)](Token token) -> asio::awaitable<RealtimeMediaStream> {
        co_return co_await self->performConnect(localStream, std::move(token), true);
      });
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::performConnect(RealtimeMediaStream localStream, Token token,
                                                                         bool completesOperation) {
  const RealtimeState state = co_await lifecycleManager_->currentState();
  if (!(co_await activeSessionID()).empty() || isOpening(state.connectionState)) {
    fail(QuvaErrorCode::invalidConfiguration, messages::kConnectionAlreadyOpen);
  }
  if (!localStream.videoTrack || !co_await mediaController_->owns(localStream)) {
    fail(QuvaErrorCode::invalidConfiguration, messages::kForeignLocalStream);
  }
  token.ensureCurrent();
  const std::optional<RealtimeVideoFormat> localFormat = trackFormat(localStream);
  if (!localFormat) fail(QuvaErrorCode::invalidConfiguration, messages::kLocalFormatUnavailable);

  // From here a failure ends the connection, not only this call.
  token.setFailureScope(TerminationScope::connection);
  co_await generationManager_->reset("");
  token.ensureCurrent();
  co_await lifecycleManager_->commit(RealtimeState{RealtimeConnectionState::connecting, {}, {}, {}}, token);

  token.ensureCurrent();
  const RealtimeModelTraits& model = traits(options_.model);
  const QualityConfiguration quality = streamController_->qualityController()->prepareQuality(
      *localFormat, std::string(rawValue(options_.model)), model.minimumInputPixels, options_.isAdaptiveQualityEnabled);
  streamController_->encodingController()->configure(quality.uplink());
  const std::optional<RealtimeSize> targetSize = co_await connectionManager_->reconcileFrameInterpolation(localFormat);
  token.ensureCurrent();

  co_await mediaController_->startMicrophoneCapture();
  token.ensureCurrent();
  const bool hasAudio = co_await mediaController_->hasAudio();

  const std::weak_ptr<QuvaRealtimeManager> weak = weak_from_this();
  const std::shared_ptr<OperationLease> lease = token.lease();
  RealtimeMediaStream remoteStream = co_await connectionManager_->connect(
      options_.model, *localFormat, targetSize, hasAudio, [lease] { return lease->isValid(); },
      [weak](std::string sessionID, QuvaError error) -> asio::awaitable<void> {
        if (const auto manager = weak.lock()) co_await manager->handleHeartbeatFailure(std::move(sessionID), error);
      });
  token.ensureCurrent();

  const std::string sessionID = co_await activeSessionID();
  if (sessionID.empty()) fail(QuvaErrorCode::cancelled, messages::kConnectionCancelled);
  RealtimeState connected{RealtimeConnectionState::connected, sessionID, {}, {}};
  if (completesOperation) {
    co_await lifecycleManager_->complete(std::move(connected), token);
  } else {
    co_await lifecycleManager_->commit(std::move(connected), token);
  }
  co_return remoteStream;
}

asio::awaitable<void> QuvaRealtimeManager::disconnect() { co_await disconnect(RealtimeReason::normal()); }

asio::awaitable<void> QuvaRealtimeManager::disconnect(RealtimeReason reason) {
  co_await lifecycleManager_->disconnect(std::move(reason));
}

asio::awaitable<void> QuvaRealtimeManager::close() {
  co_await lifecycleManager_->terminate(TerminationScope::all, RealtimeReason::normal());
}

asio::awaitable<void> QuvaRealtimeManager::handleHeartbeatFailure(std::string sessionID, QuvaError error) {
  // A failure of a session that is already gone (or was replaced) changes nothing.
  if (co_await activeSessionID() != sessionID) co_return;
  // The lifecycle manager drops it while a connection or full teardown is under way.
  co_await lifecycleManager_->terminate(std::move(error), TerminationScope::connection, [] { return true; });
}

}  // namespace quva
