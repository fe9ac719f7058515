// Quality levels of the realtime manager: the level getters, the embedding program's level changes
// and adaptive steps driven by network samples.
//
// How adaptation works: after every successful generation start the quality controller gets a
// listener bound to that start's task id. Each sample it delivers (on the main executor) starts a
// task of its own on the manager's strand, owned by the manager. A step runs only when no other step
// is in flight (`qualityPending_`, strand only) and the lifecycle manager admits it as a background
// operation; samples arriving meanwhile are dropped, not queued. A step that could not run, or that
// failed for the generation it was meant for, resets the sample counters so the next proposal
// starts from fresh evidence.

#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"

#include "Platform/Async/ExecutorCheck.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;

asio::awaitable<std::optional<RealtimeQualityLevel>> QuvaRealtimeManager::uplinkQualityLevel() {
  co_return co_await qualityLevel(false);
}

asio::awaitable<std::optional<RealtimeQualityLevel>> QuvaRealtimeManager::downlinkQualityLevel() {
  co_return co_await qualityLevel(true);
}

asio::awaitable<std::optional<RealtimeQualityLevel>> QuvaRealtimeManager::qualityLevel(bool downlink) {
  const auto state = co_await lifecycleManager_->currentState();
  if (state.connectionState != RealtimeConnectionState::connected &&
      state.connectionState != RealtimeConnectionState::generating) {
    co_return std::nullopt;
  }
  const auto directions = streamController_->qualityController()->qualityDirections();
  if (!directions.prepared()) co_return std::nullopt;
  co_return downlink ? directions.downlink->level() : directions.uplink->level();
}

asio::awaitable<void> QuvaRealtimeManager::setUplinkQualityLevel(RealtimeQualityLevel level) {
  co_await setQualityLevel(level, false);
}

asio::awaitable<void> QuvaRealtimeManager::setDownlinkQualityLevel(RealtimeQualityLevel level) {
  co_await setQualityLevel(level, true);
}

asio::awaitable<void> QuvaRealtimeManager::setQualityLevel(RealtimeQualityLevel level, bool downlink) {
  // Named before it is awaited: g++ 12 destroys a temporary std::function's captures there twice.
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this(), level,
                                                   downlink](Token token) -> asio::awaitable<void> {
    const auto state = co_await self->lifecycleManager_->currentState();
    token.ensureCurrent();
    const bool prepared = self->streamController_->qualityController()->qualityDirections().prepared();
    if (state.connectionState != RealtimeConnectionState::generating || !state.taskID || !prepared) {
      throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kQualityOnlyWhileGenerating));
    }
    // A failure reaches the caller; the generation keeps running.
    QuvaRealtimeConnectionManager::EnsureCurrent ensureCurrent = [token] { token.ensureCurrent(); };
    co_await self->connectionManager_->applyQualityLevel(level, downlink, *state.taskID, std::move(ensureCurrent));
  };
  co_await lifecycleManager_->run<void>(OperationKind::configuration, std::nullopt, std::move(body));
}

void QuvaRealtimeManager::installAdaptiveListener(std::string taskID) {
  const auto& quality = streamController_->qualityController();
  if (!options_.isAdaptiveQualityEnabled) {
    quality->setAdaptiveListener(nullptr);
    return;
  }
  quality->setAdaptiveListener([weak = weak_from_this(), taskID = std::move(taskID)](
                                   const RealtimeNetworkQuality& sample, double sampledAt) {
    if (const auto self = weak.lock()) self->startAdaptiveStep(sample, sampledAt, taskID);
  });
}

void QuvaRealtimeManager::startAdaptiveStep(RealtimeNetworkQuality sample, double sampledAt, std::string taskID) {
  asio::post(strand_, [weak = weak_from_this(), sample, sampledAt, taskID = std::move(taskID)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    std::erase_if(self->adaptiveSteps_, [](const orvina::platform::Task<void>& step) { return step.done(); });
    self->adaptiveSteps_.push_back(
        orvina::platform::Task<void>::spawn(self->strand_, self->adaptQuality(sample, sampledAt, std::move(taskID))));
  });
}

asio::awaitable<void> QuvaRealtimeManager::adaptQuality(RealtimeNetworkQuality sample, double sampledAt,
                                                        std::string taskID) {
  // The step keeps the manager alive until it has cleared its flag.
  const auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  if (qualityPending_) co_return;
  qualityPending_ = true;
  co_await asio::this_coro::throw_if_cancelled(false);

  bool ran = false;
  bool failed = false;
  try {
    QuvaRealtimeLifecycleManager::Body<void> body = [self, sample, sampledAt,
                                                     taskID](Token token) -> asio::awaitable<void> {
      co_await self->adaptiveOperation(sample, sampledAt, taskID, std::move(token));
    };
    ran = co_await lifecycleManager_->runAdaptiveConfiguration(std::move(body));
  } catch (...) {
    failed = true;
  }
  if (!failed && !ran) resetSampleCounters();
  if (failed) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) {
      try {
        // Only a failure of the generation the sample was meant for says anything about it.
        const auto state = co_await lifecycleManager_->currentState();
        if (state.taskID == taskID) resetSampleCounters();
      } catch (...) {
        // Nothing to reset against; the step is over either way.
      }
    }
  }
  qualityPending_ = false;
}

asio::awaitable<void> QuvaRealtimeManager::adaptiveOperation(RealtimeNetworkQuality sample, double sampledAt,
                                                             std::string taskID, Token token) {
  const auto state = co_await lifecycleManager_->currentState();
  token.ensureCurrent();
  // A sample of an earlier generation changes nothing.
  if (state.connectionState != RealtimeConnectionState::generating || state.taskID != taskID) co_return;
  const auto change = streamController_->qualityController()->proposeQuality(sample, sampledAt);
  const QuvaRealtimeConnectionManager::EnsureCurrent ensureCurrent = [token] { token.ensureCurrent(); };
  if (change.uplink) {
    try {
      co_await connectionManager_->applyQualityLevel(*change.uplink, false, taskID, ensureCurrent);
    } catch (...) {
      // The connection manager has recorded the failed level; the downlink still gets its turn.
    }
  }
  token.ensureCurrent();
  if (change.downlink) {
    try {
      co_await connectionManager_->applyQualityLevel(*change.downlink, true, taskID, ensureCurrent);
    } catch (...) {
      // As above: recorded by the connection manager, never reported to the embedding program.
    }
  }
}

void QuvaRealtimeManager::resetSampleCounters() { streamController_->qualityController()->resetSampleCounters(); }

}  // namespace quva
