/*
 * Opens and ends the realtime connection by running its work as operations of the lifecycle
 * manager. A connect passes through runConnect into performConnect, which checks that nothing is
 * open, sets up quality, encoding and microphone, connects, and then publishes the connected
 * state. The operation's Token is checked again between the suspending steps, because other work
 * can take over while one waits. Disconnect, close and heartbeat failures end in the lifecycle
 * manager as well, so teardown is decided in one place.
 */
#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;

namespace {

[[noreturn]] void fail(QuvaErrorCode code, std::string_view message) { throw QuvaError(code, std::string(message)); }

// Disconnecting counts too, so a connect is refused while the previous connection is still being
// torn down.
bool isOpening(RealtimeConnectionState state) {
  return state == RealtimeConnectionState::connecting || state == RealtimeConnectionState::disconnecting;
}

}  // namespace

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::connect(RealtimeMediaStream localStream) {
  // Named before it is awaited: g++ 12 destroys the captures of a temporary std::function inside a
  // co_await expression twice.
  QuvaRealtimeLifecycleManager::Body<RealtimeMediaStream> body =
      [self = shared_from_this(), localStream = std::move(localStream)](Token token) {
        // The lambda's captures are const, so the stream is copied into the coroutine, whose frame
        // then no longer depends on the lambda.
        return runConnect(self, localStream, std::move(token));
      };
  co_return co_await lifecycleManager_->run<RealtimeMediaStream>(OperationKind::connection, std::nullopt,
                                                                 std::move(body));
}

// With completesOperation true the connected state ends the operation. A start that still has a
// generation to launch passes false, so connected is just a step on the way.
asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::performConnect(RealtimeMediaStream localStream, Token token,
                                                                         bool completesOperation) {
  // Every value a co_await takes or gives is named first: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  const RealtimeState state = co_await lifecycleManager_->currentState();
  const std::string openSessionID = co_await activeSessionID();
  if (!openSessionID.empty() || isOpening(state.connectionState)) {
    fail(QuvaErrorCode::invalidConfiguration, messages::kConnectionAlreadyOpen);
  }
  // Without a video track the media controller is not asked, and the stream is refused as foreign.
  const bool owned = localStream.videoTrack && co_await mediaController_->owns(localStream);
  if (!owned) {
    fail(QuvaErrorCode::invalidConfiguration, messages::kForeignLocalStream);
  }
  token.ensureCurrent();
  // Quality preparation and the connection both need the local format, so a missing one fails
  // here, before the failure scope widens.
  const std::optional<RealtimeVideoFormat> localFormat = trackFormat(localStream);
  if (!localFormat) fail(QuvaErrorCode::invalidConfiguration, messages::kLocalFormatUnavailable);

  // From here a failure ends the connection, not only this call.
  token.setFailureScope(TerminationScope::connection);
  const std::string anyTask;
  co_await generationManager_->reset(anyTask);
  token.ensureCurrent();
  // No session exists yet, so this state carries neither a session ID nor a task ID.
  const RealtimeState connecting{RealtimeConnectionState::connecting, {}, {}, {}};
  co_await lifecycleManager_->commit(connecting, token);

  token.ensureCurrent();
  const RealtimeModelTraits& model = traits(options_.model);
  const QualityConfiguration quality = streamController_->qualityController()->prepareQuality(
      *localFormat, std::string(rawValue(options_.model)), model.minimumInputPixels, options_.isAdaptiveQualityEnabled);
  // The uplink settings go to the encoding controller before the connection is made.
  streamController_->encodingController()->configure(quality.uplink());
  const std::optional<RealtimeSize> targetSize = co_await connectionManager_->reconcileFrameInterpolation(localFormat);
  token.ensureCurrent();

  co_await mediaController_->startMicrophoneCapture();
  token.ensureCurrent();
  // Asked after the microphone start, so the connection is told about audio as it stands once
  // capture has begun.
  const bool hasAudio = co_await mediaController_->hasAudio();

  // Both callbacks are named before the co_await: g++ 12 destroys the captures of a temporary
  // std::function inside a co_await expression twice.
  QuvaRealtimeConnectionManager::IsCurrent isCurrent = [lease = token.lease()] { return lease->isValid(); };
  // A weak pointer keeps the stored handler from holding the manager alive through its own
  // connection manager.
  QuvaRealtimeConnectionManager::HeartbeatFailureHandler onHeartbeatFailure =
      [weak = weak_from_this()](std::string sessionID, QuvaError error) {
        return heartbeatFailed(weak, std::move(sessionID), std::move(error));
      };
  RealtimeMediaStream remoteStream = co_await connectionManager_->connect(
      options_.model, *localFormat, targetSize, hasAudio, std::move(isCurrent), std::move(onHeartbeatFailure));
  token.ensureCurrent();

  // The session can vanish while connect is suspended. An empty ID then counts as a cancellation,
  // and no connected state is published.
  const std::string sessionID = co_await activeSessionID();
  if (sessionID.empty()) fail(QuvaErrorCode::cancelled, realtime_messages::kConnectionCancelled);
  RealtimeState connected{RealtimeConnectionState::connected, sessionID, {}, {}};
  if (completesOperation) {
    co_await lifecycleManager_->complete(std::move(connected), token);
  } else {
    co_await lifecycleManager_->commit(std::move(connected), token);
  }
  co_return remoteStream;
}

asio::awaitable<void> QuvaRealtimeManager::disconnect() {
  const RealtimeReason normal = RealtimeReason::normal();
  co_await disconnect(normal);
}

asio::awaitable<void> QuvaRealtimeManager::disconnect(RealtimeReason reason) {
  co_await lifecycleManager_->disconnect(std::move(reason));
}

// Uses scope all, where the failure paths here use the connection scope, so local media is
// included in the teardown.
asio::awaitable<void> QuvaRealtimeManager::close() {
  const RealtimeReason normal = RealtimeReason::normal();
  co_await lifecycleManager_->terminate(TerminationScope::all, normal);
}

asio::awaitable<void> QuvaRealtimeManager::handleHeartbeatFailure(std::string sessionID, QuvaError error) {
  // A failure of a session that is already gone (or was replaced) changes nothing.
  const std::string activeID = co_await activeSessionID();
  // If session A fails after B has become active, the IDs differ and B keeps running.
  if (activeID != sessionID) co_return;
  // The lifecycle manager drops it while a connection or full teardown is under way.
  QuvaRealtimeErrorManager::IsCurrent always = [] { return true; };
  co_await lifecycleManager_->terminate(std::move(error), TerminationScope::connection, std::move(always));
}

// Taking self by value puts the shared pointer in the coroutine frame, which keeps the manager
// alive until the connect finishes.
asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::runConnect(std::shared_ptr<QuvaRealtimeManager> self,
    RealtimeMediaStream localStream, Token token) {
  co_return co_await self->performConnect(std::move(localStream), std::move(token), true);
}

asio::awaitable<void> QuvaRealtimeManager::heartbeatFailed(std::weak_ptr<QuvaRealtimeManager> weak,
    std::string sessionID, QuvaError error) {
  // The locked pointer lives until the handling is done. If the manager is already gone, the
  // failure is dropped.
  if (const auto manager = weak.lock()) co_await manager->handleHeartbeatFailure(std::move(sessionID), error);
}

}  // namespace quva
