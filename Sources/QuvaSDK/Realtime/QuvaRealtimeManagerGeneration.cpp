/*
 * Starts, changes and restarts generations, and switches the camera around a running one. Each
 * public call runs as a lifecycle operation whose body ends up in performStartGeneration, directly
 * or after connecting or switching. That method changes the running task when the state is
 * generating with a task ID, and otherwise starts a new task. Timing begins in the run functions,
 * and is finished by startNewGeneration on success or by their catch blocks on failure. The Token
 * is checked after suspensions, so an operation that has been replaced stops before it publishes
 * state.
 */
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"
#include "QuvaSDK/Realtime/RealtimeManagerMessages.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"
#include "QuvaSDK/Render/RenderControlling.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_manager_messages;
using State = RealtimeConnectionState;

namespace {

[[noreturn]] void fail(QuvaErrorCode code, std::string_view message) { throw QuvaError(code, std::string(message)); }

// A function-local static is built on first use, so the logger does not depend on the order in
// which globals are initialized.
const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

}  // namespace

void QuvaRealtimeManager::beginTimingMeasurement() { timing_->begin(); }

asio::awaitable<void> QuvaRealtimeManager::startGeneration(std::optional<RealtimeContext> context,
                                                           bool faceRestoration) {
  // Named before it is awaited: g++ 12 destroys the captures of a temporary std::function inside a
  // co_await expression twice.
  QuvaRealtimeLifecycleManager::Body<void> body = [self = shared_from_this(), context = std::move(context),
                                                   faceRestoration](Token token) {
    return runStartGeneration(self, context, faceRestoration, std::move(token));
  };
  co_await lifecycleManager_->run<void>(OperationKind::generation, std::nullopt, std::move(body));
}

// Differs from the overload above in that it connects first when no session is open, and returns
// the remote stream.
asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::startGeneration(RealtimeMediaStream localStream,
                                                                          std::optional<RealtimeContext> context,
                                                                          bool faceRestoration) {
  QuvaRealtimeLifecycleManager::Body<RealtimeMediaStream> body =
      [self = shared_from_this(), localStream = std::move(localStream), context = std::move(context),
       faceRestoration](Token token) {
        return runStartGenerationFrom(self, localStream, context, faceRestoration, std::move(token));
      };
  co_return co_await lifecycleManager_->run<RealtimeMediaStream>(OperationKind::generation, std::nullopt,
                                                                 std::move(body));
}

// Needs an open session. The failure scope applies to a new start; a change of the running
// generation does not use it.
asio::awaitable<void> QuvaRealtimeManager::performStartGeneration(std::optional<RealtimeContext> context,
                                                                  bool faceRestoration, Token token,
                                                                  TerminationScope failureScope) {
  token.ensureCurrent();
  const std::string sessionID = co_await activeSessionID();
  const RealtimeState state = co_await lifecycleManager_->currentState();
  const bool open = state.connectionState == State::connected || state.connectionState == State::generating;
  // The session ID and the state are read in separate awaits, so both must agree that the
  // connection is open.
  if (sessionID.empty() || !open) fail(QuvaErrorCode::rtcError, messages::kConnectionNotOpen);
  // The format is read afresh, because a camera switch may have changed it since the connection
  // was made.
  const std::optional<RealtimeVideoFormat> currentFormat = co_await mediaController_->currentVideoFormat();
  if (!currentFormat) fail(QuvaErrorCode::rtcError, messages::kConnectionNotOpen);

  // The resolved size also decides paddingContain below, by comparing integer cross products,
  // which avoids rounding. For 1920x1080 into 1280x720 both products are 1382400, so no padding is
  // needed. For 1280x720 into 1280x704 they are 901120 and 921600, so the picture is padded.
  const RealtimeSize generationSize = mediaService_->resolveGenerationSize(
      {static_cast<double>(currentFormat->width), static_cast<double>(currentFormat->height)});
  RealtimeVideoFormat generationFormat = *currentFormat;
  // The casts drop any fraction, so 719.9 would become 719.
  generationFormat.width = static_cast<std::int64_t>(generationSize.width);
  generationFormat.height = static_cast<std::int64_t>(generationSize.height);
  // Different aspect ratios: the generation fits the local picture inside its own.
  const bool paddingContain =
      currentFormat->width * generationFormat.height != currentFormat->height * generationFormat.width;
  token.ensureCurrent();

  // A generating state without a task ID has no task to change, so it takes the branch that starts
  // a new one.
  if (state.connectionState == State::generating && state.taskID) {
    co_await changeCondition(*state.taskID, *currentFormat, generationFormat, paddingContain, std::move(context),
                             faceRestoration, std::move(token));
  } else {
    co_await startNewGeneration(sessionID, *currentFormat, generationFormat, paddingContain, std::move(context),
                                faceRestoration, std::move(token), failureScope);
  }
}

// Publishes no state and finishes no timing: the task keeps its ID, and the state stays
// generating.
asio::awaitable<void> QuvaRealtimeManager::changeCondition(std::string taskID, RealtimeVideoFormat currentFormat,
                                                           RealtimeVideoFormat generationFormat, bool paddingContain,
                                                           std::optional<RealtimeContext> context,
                                                           bool faceRestoration, Token token) {
  // The failure scope stays as the caller had it: a failed change leaves the running generation.
  QuvaRealtimeGenerationManager::EnsureCurrent ensureCurrent = [token] { token.ensureCurrent(); };
  co_await generationManager_->changeCondition(std::move(taskID), currentFormat, std::move(context), faceRestoration,
                                               generationFormat, paddingContain, std::move(ensureCurrent));
  token.ensureCurrent();
}

asio::awaitable<void> QuvaRealtimeManager::startNewGeneration(std::string sessionID, RealtimeVideoFormat currentFormat,
                                                              RealtimeVideoFormat generationFormat,
                                                              bool paddingContain,
                                                              std::optional<RealtimeContext> context,
                                                              bool faceRestoration, Token token,
                                                              TerminationScope failureScope) {
  // Validation comes before the failure scope is set, so a rejected context does not by itself
  // widen what a failure tears down.
  co_await generationManager_->validateContext(context);
  token.ensureCurrent();
  token.setFailureScope(failureScope);
  // This is the size left by the latest frame interpolation reconcile, whether that came from
  // connecting or from a camera switch.
  const std::optional<RealtimeSize> targetSize = co_await connectionManager_->currentTargetSize();
  QuvaRealtimeGenerationManager::EnsureCurrent ensureCurrent = [token] { token.ensureCurrent(); };
  const std::string taskID =
      co_await generationManager_->start(currentFormat, targetSize, std::move(context), faceRestoration,
                                         generationFormat, paddingContain, std::move(ensureCurrent));
  token.ensureCurrent();

  const std::string sessionNow = co_await activeSessionID();
  // If the session was replaced while the start was suspended, the new task belongs to the old one
  // and must not be published under the new.
  if (sessionNow != sessionID) fail(QuvaErrorCode::cancelled, realtime_messages::kConnectionCancelled);
  connectionManager_->completeInitialQuality();
  // The listener needs the task ID, so it cannot be installed before the start returns. It is in
  // place before the generating state is published.
  installAdaptiveListener(taskID);
  const RealtimeState generating{State::generating, sessionID, taskID, {}};
  co_await lifecycleManager_->complete(generating, token);

  token.ensureCurrent();
  // Nothing is logged when there is no measurement to finish. The text is passed as a callable,
  // which leaves the formatting to the logger.
  if (const auto measurement = timing_->finish(taskID)) {
    logger().write(QuvaLogger::Level::info, [&] { return RealtimeTiming::format(*measurement); },
                   QuvaLoggerOption::performance);
  }
}

// Returns the error instead of throwing, since one caller reports it before throwing and the other
// just throws.
std::optional<QuvaError> QuvaRealtimeManager::cameraSwitchRefusal(RealtimeConnectionState state) const {
  if (state == State::connecting || state == State::disconnecting) {
    return QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kSwitchWhileTransitioning));
  }
  // A generation task outside the generating state means a start is still in progress. While
  // generating, the switch is allowed, because runSwitchCamera stops the task first.
  if (state != State::generating && streamController_->hasGenerationTask()) {
    return QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kSwitchWhileStarting));
  }
  return std::nullopt;
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::switchCamera(std::string deviceID) {
  const RealtimeState before = co_await lifecycleManager_->currentState();
  // Checked before an operation is requested, so a refused switch does not disturb the one under
  // way. The state can change before the body runs, so runSwitchCamera checks again.
  if (auto refusal = cameraSwitchRefusal(before.connectionState)) {
    QuvaRealtimeErrorManager::report(*refusal);
    throw *refusal;
  }

  QuvaRealtimeLifecycleManager::Body<RealtimeMediaStream> body =
      [self = shared_from_this(), deviceID = std::move(deviceID)](Token token) {
        return runSwitchCamera(self, deviceID, std::move(token));
      };
  co_return co_await lifecycleManager_->run<RealtimeMediaStream>(OperationKind::cameraSwitch, std::nullopt,
                                                                 std::move(body));
}

asio::awaitable<void> QuvaRealtimeManager::runStartGeneration(std::shared_ptr<QuvaRealtimeManager> self,
    std::optional<RealtimeContext> context, bool faceRestoration, Token token) {
  const RealtimeState state = co_await self->lifecycleManager_->currentState();
  token.ensureCurrent();
  // A call made while generating changes the running task, so it is not measured as a start.
  const bool measuring = state.connectionState == State::connected;
  if (measuring) self->beginTimingMeasurement();
  try {
    co_await self->performStartGeneration(context, faceRestoration, token, TerminationScope::connection);
  } catch (...) {
    // Closes the measurement begun above, then rethrows so that the lifecycle manager still sees
    // the failure.
    if (measuring) self->timing_->finishFailure(std::current_exception());
    throw;
  }
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::runStartGenerationFrom(
    std::shared_ptr<QuvaRealtimeManager> self, RealtimeMediaStream localStream,
    std::optional<RealtimeContext> context, bool faceRestoration, Token token) {
  const RealtimeState state = co_await self->lifecycleManager_->currentState();
  const std::string sessionID = co_await self->activeSessionID();
  token.ensureCurrent();
  const State connection = state.connectionState;
  // States such as ready are measured too, so the time then includes connecting as well as
  // starting the generation.
  const bool measuring =
      connection != State::connecting && connection != State::generating && connection != State::disconnecting;
  if (measuring) self->beginTimingMeasurement();
  try {
    // performConnect makes the same check, but it is skipped when a session is already open, so
    // ownership has to be tested here.
    const bool owned = localStream.videoTrack && co_await self->mediaController_->owns(localStream);
    if (!owned) {
      fail(QuvaErrorCode::invalidConfiguration, messages::kForeignLocalStream);
    }
    token.ensureCurrent();
    // Validating before connecting means a bad context fails without a connection having been
    // opened for it.
    co_await self->generationManager_->validateContext(context);
    token.ensureCurrent();
    RealtimeMediaStream remoteStream;
    if (sessionID.empty()) {
      // Passing false keeps the operation open after connecting, because the generation start
      // below completes it.
      remoteStream = co_await self->performConnect(localStream, token, false);
    } else {
      // An open session is reused: the local stream is not sent to the connection again, and the
      // existing remote stream is returned.
      std::optional<RealtimeMediaStream> current = co_await self->connectionManager_->currentRemoteStream();
      if (!current) fail(QuvaErrorCode::rtcError, messages::kNoRemoteStream);
      remoteStream = std::move(*current);
    }
    co_await self->performStartGeneration(context, faceRestoration, token, TerminationScope::connection);
    co_return remoteStream;
  } catch (...) {
    if (measuring) self->timing_->finishFailure(std::current_exception());
    throw;
  }
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeManager::runSwitchCamera(std::shared_ptr<QuvaRealtimeManager> self,
    std::string deviceID, Token token) {
  const RealtimeState state = co_await self->lifecycleManager_->currentState();
  const bool wasGenerating = state.connectionState == State::generating;
  if (wasGenerating) {
    // Set before anything is stopped, so a failure halfway ends the connection rather than leaving
    // a half-stopped generation.
    token.setFailureScope(TerminationScope::connection);
    std::function<void()> interactionOff = [self] { self->renderController_->setInteractionEnabled(false); };
    // Input is switched off before the interaction and the task are stopped, so no new input
    // arrives for a task that is ending.
    co_await self->onMain(std::move(interactionOff));
    co_await self->generationManager_->stopInteraction();
    const std::string runningTask = state.taskID.value_or("");
    co_await self->streamController_->stopGeneration(runningTask);
    // The task ID is dropped on purpose: performStartGeneration reads this state later and
    // therefore starts a new task instead of changing the stopped one.
    const RealtimeState connected{State::connected, state.sessionID, {}, {}};
    co_await self->lifecycleManager_->commit(connected, token);
  } else if (auto refusal = self->cameraSwitchRefusal(state.connectionState)) {
    // The earlier check may be out of date by now, for example when a start began in between.
    throw *refusal;
  }

  // The media controller refuses without a camera source or while a media operation runs.
  RealtimeMediaStream stream = co_await self->mediaController_->switchCamera(deviceID);
  token.ensureCurrent();
  const std::optional<RealtimeVideoFormat> newFormat = trackFormat(stream);
  // The new camera can have another format, so the target size is worked out again before a
  // restart reads it.
  co_await self->connectionManager_->reconcileFrameInterpolation(newFormat);

  if (wasGenerating) {
    // Lets the service finish the stopped task before the next one starts.
    co_await self->context_.sleeper->sleepFor(kCameraSwitchPause);
    // The restart passes no context and reuses the current face restoration setting, since the
    // caller supplied just a device ID. It calls performStartGeneration directly, so no timing
    // measurement is begun.
    const bool faceRestoration = co_await self->generationManager_->currentFaceRestoration();
    co_await self->performStartGeneration(std::nullopt, faceRestoration, token, TerminationScope::connection);
  }
  // This is the local stream of the new camera, not the remote stream that startGeneration
  // returns.
  co_return stream;
}

}  // namespace quva
