/*
 * Builds the realtime manager and carries its simple reads, listener setters and settings, each
 * handed to the component that owns the value. State goes through the lifecycle manager, while
 * render-controller calls hop to the main executor and the quality listeners are set directly on
 * the caller's. Frame interpolation is the one setting here that runs as a lifecycle operation,
 * with a token that is checked before anything changes.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"

#include "Platform/Async/AwaitOn.h"
#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeComponents.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Render/RenderControlling.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <cmath>

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
// since operations call shared_from_this().
std::shared_ptr<QuvaRealtimeManager> QuvaRealtimeManager::make(RealtimeConfiguration options,
                                                               QuvaRealtimeComponents components, Context context) {
  return std::shared_ptr<QuvaRealtimeManager>(
      new QuvaRealtimeManager(std::move(options), std::move(components), std::move(context)));
}

// Members are initialised in the order the header declares them. `context_` has to stay ahead of
// `strand_` there, because the strand is made from the executor already moved into it.
QuvaRealtimeManager::QuvaRealtimeManager(RealtimeConfiguration options, QuvaRealtimeComponents components,
                                         Context context)
    : options_(std::move(options)),
      lifecycleManager_(std::move(components.lifecycleManager)),
      connectionManager_(std::move(components.connectionManager)),
      generationManager_(std::move(components.generationManager)),
      errorManager_(std::move(components.errorManager)),
      mediaController_(std::move(components.mediaController)),
      renderController_(std::move(components.renderController)),
      streamController_(std::move(components.streamController)),
      mediaService_(std::move(components.mediaService)),
      timing_(std::move(components.timing)),
      context_(std::move(context)),
      strand_(asio::make_strand(context_.sdkExecutor)) {}

// Nothing is torn down here: the embedding program closes first, and the components go with their
// last holder.
QuvaRealtimeManager::~QuvaRealtimeManager() = default;

asio::awaitable<std::string> QuvaRealtimeManager::activeSessionID() {
  co_return co_await connectionManager_->currentSessionID();
}

// Suspends the caller until `body` has run on the main executor. The function is passed to `run`
// as a parameter, so it lives in that coroutine's frame across the hop.
asio::awaitable<void> QuvaRealtimeManager::onMain(std::function<void()> body) {
  const auto run = [](std::function<void()> work) -> asio::awaitable<void> {
    work();
    co_return;
  };
  auto hop = orvina::platform::awaitOn(context_.mainExecutor, run(std::move(body)));
  co_await std::move(hop);
}

// None in two cases: the stream has no track, or its track carries no format.
std::optional<RealtimeVideoFormat> QuvaRealtimeManager::trackFormat(const RealtimeMediaStream& stream) {
  return stream.videoTrack ? stream.videoTrack->videoFormat() : std::nullopt;
}

asio::awaitable<RealtimeState> QuvaRealtimeManager::currentState() {
  co_return co_await lifecycleManager_->currentState();
}

asio::awaitable<bool> QuvaRealtimeManager::isFrameInterpolationEnabled() {
  auto read = orvina::platform::awaitOn(context_.mainExecutor, renderController_->isFrameInterpolationEnabled());
  co_return co_await std::move(read);
}

// The controller reports a percentage while this interface uses a fraction, so 80 is returned as
// 0.8.
asio::awaitable<float> QuvaRealtimeManager::remoteAudioVolume() {
  co_return static_cast<float>(streamController_->remoteAudioVolumePercentage()) / 100.0f;
}

asio::awaitable<void> QuvaRealtimeManager::setStateListener(StateListener listener) {
  co_await lifecycleManager_->setStateListener(std::move(listener));
}

// The co_return makes this a coroutine although it awaits nothing. An asio awaitable starts
// lazily, so the listener is set only once the caller awaits the result; the quality listeners
// below work the same way.
asio::awaitable<void> QuvaRealtimeManager::setLaunchTimingListener(LaunchTimingListener listener) {
  timing_->setListener(std::move(listener));
  co_return;
}

asio::awaitable<void> QuvaRealtimeManager::setRemoteMediaFrameListener(RemoteMediaFrameListener listener) {
  // Named before it is awaited: g++ 12 destroys the captures of a temporary std::function inside a
  // co_await expression twice.
  std::function<void()> hand = [this, listener = std::move(listener)]() mutable {
    renderController_->setRemoteMediaFrameListener(std::move(listener));
  };
  co_await onMain(std::move(hand));
}

asio::awaitable<void> QuvaRealtimeManager::setUplinkVideoStatisticsListener(UplinkVideoStatisticsListener listener) {
  streamController_->qualityController()->setUplinkStatisticsListener(std::move(listener));
  co_return;
}

asio::awaitable<void> QuvaRealtimeManager::setDownlinkVideoStatisticsListener(
    DownlinkVideoStatisticsListener listener) {
  streamController_->qualityController()->setDownlinkStatisticsListener(std::move(listener));
  co_return;
}

asio::awaitable<void> QuvaRealtimeManager::setNetworkQualityListener(NetworkQualityListener listener) {
  streamController_->qualityController()->setNetworkQualityListener(std::move(listener));
  co_return;
}

asio::awaitable<void> QuvaRealtimeManager::setPerformanceAlarmListener(PerformanceAlarmListener listener) {
  streamController_->qualityController()->setPerformanceAlarmListener(std::move(listener));
  co_return;
}

asio::awaitable<void> QuvaRealtimeManager::setRemoteAudioVolume(float volume) {
  // NaN fails both comparisons, so it is refused by the negated range test; -0.0 equals 0.
  if (!(volume >= 0.0f && volume <= 1.0f)) {
    // Thrown outside the try below, so a refused value such as 1.5 reaches the caller without
    // being reported and the controller is not called.
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kAudioVolumeOutOfRange));
  }
  try {
    // The literal replaces a negative zero, so the controller is handed plain 0.0. The value is
    // passed on as a fraction, not as a percentage.
    streamController_->setRemoteAudioVolume(volume == 0.0f ? 0.0 : double(volume));
  } catch (...) {
    const QuvaError error = QuvaError::from(std::current_exception());
    // A failure in the controller is both reported and thrown, converted to QuvaError in either
    // case.
    QuvaRealtimeErrorManager::report(error);
    throw error;
  }
  co_return;
}

// Runs as a `configuration` operation without a failure scope, so a failure starts no termination
// and leaves the connection up. The body captures a shared pointer, which keeps the manager alive
// while the operation waits for its turn.
asio::awaitable<void> QuvaRealtimeManager::setFrameInterpolationEnabled(bool enabled) {
  // Bodies are coroutines whose state lives in their parameters, never in a lambda's captures.
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this(), enabled](Token token) {
    return runFrameInterpolation(self, enabled, std::move(token));
  };
  co_await lifecycleManager_->run<void>(OperationKind::configuration, std::nullopt, std::move(body));
}

asio::awaitable<void> QuvaRealtimeManager::runFrameInterpolation(std::shared_ptr<QuvaRealtimeManager> self,
    bool enabled, Token token) {
  const RealtimeState state = co_await self->lifecycleManager_->currentState();
  const std::optional<RealtimeVideoFormat> format = co_await self->mediaController_->currentVideoFormat();
  // Both reads above may suspend, and the operation can lose its validity meanwhile. Checking
  // after them keeps an outdated operation from applying the setting with a stale format or task
  // id.
  token.ensureCurrent();
  // The connection manager gets the same check, so it can repeat it after its own suspensions; the
  // callback holds its own copy of the token.
  QuvaRealtimeConnectionManager::EnsureCurrent ensureCurrent = [token] { token.ensureCurrent(); };
  co_await self->connectionManager_->setFrameInterpolationEnabled(enabled, format, state.taskID,
                                                                  std::move(ensureCurrent));
}

}  // namespace quva
