/*
 * Runs a generation's start, condition change and end as coroutines on one strand, which guards
 * the remembered context and face-restoration flag. A start signals the room, waits for
 * confirmation, opens interaction, waits for the first remote frame and then turns remote audio
 * on; a failure on this way is undone before it is thrown. The strand is free during a wait, so
 * other calls can run in between, and the caller's ensureCurrent is asked between steps to stop
 * work that has been overtaken. Calls that leave out the context reuse the last accepted one until
 * reset().
 */
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Foundation/Errors/CancellationFailure.h"
#include "QuvaSDK/Realtime/GenerationTaskID.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;

namespace {

// Awaits `step` untouched by the caller's cancellation: clean-up after a cancelled start must still
// reach the components.
asio::awaitable<void> runToEnd(asio::awaitable<void> step) {
  // The handler that shielded() gets for a cancellation does nothing here, so the step is not told
  // of it; the confirmation wait in a start passes one that cancels.
  std::function<void()> ignore = [] {};
  co_await orvina::platform::shielded(std::move(step), std::move(ignore));
}

}  // namespace

std::shared_ptr<QuvaRealtimeGenerationManager> QuvaRealtimeGenerationManager::make(Dependencies dependencies) {
  return std::shared_ptr<QuvaRealtimeGenerationManager>(new QuvaRealtimeGenerationManager(std::move(dependencies)));
}

// The strand is built from the member because the parameter has been moved from by then;
// dependencies_ must therefore stay declared ahead of strand_.
QuvaRealtimeGenerationManager::QuvaRealtimeGenerationManager(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), strand_(asio::make_strand(dependencies_.sdkExecutor)) {
  if (!dependencies_.taskIDGenerator) dependencies_.taskIDGenerator = &QuvaRealtimeGenerationManager::createTaskID;
}

QuvaRealtimeGenerationManager::~QuvaRealtimeGenerationManager() = default;

std::string QuvaRealtimeGenerationManager::createTaskID() { return createGenerationTaskID(); }

template <class T>
asio::awaitable<T> QuvaRealtimeGenerationManager::onStrand(asio::awaitable<T> work) {
  return orvina::platform::awaitOn(strand_, std::move(work));
}

asio::awaitable<std::optional<RealtimeContext>> QuvaRealtimeGenerationManager::currentContext() {
  // `self` is a parameter and not a capture: parameters are kept in the coroutine's frame, while
  // captures would die with the temporary lambda before the work runs. The other lambdas here
  // follow the same pattern.
  auto work = [](std::shared_ptr<QuvaRealtimeGenerationManager> self) -> asio::awaitable<std::optional<RealtimeContext>> {
    co_return self->currentContext_;
  }(shared_from_this());
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<bool> QuvaRealtimeGenerationManager::currentFaceRestoration() {
  auto work = [](std::shared_ptr<QuvaRealtimeGenerationManager> self) -> asio::awaitable<bool> {
    co_return self->currentFaceRestoration_;
  }(shared_from_this());
  co_return co_await onStrand(std::move(work));
}

// The given context wins, then the remembered one; with neither it throws. It reads shared state,
// so callers have to be on the strand.
RealtimeContext QuvaRealtimeGenerationManager::resolveContext(const std::optional<RealtimeContext>& context) const {
  if (context) return *context;
  if (currentContext_) return *currentContext_;
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(realtime_messages::kContextRequired));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::validateContext(std::optional<RealtimeContext> context) {
  auto work = [](std::shared_ptr<QuvaRealtimeGenerationManager> self,
                 std::optional<RealtimeContext> given) -> asio::awaitable<void> {
    self->resolveContext(given);
    co_return;
  }(shared_from_this(), std::move(context));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::setInteractionEnabled(bool enabled) {
  auto work = [](std::shared_ptr<RenderControlling> render, bool on) -> asio::awaitable<void> {
    render->setInteractionEnabled(on);
    co_return;
  }(dependencies_.renderController, enabled);
  // The render controller is called on the main executor, and the caller goes on only after that
  // call has returned, so switching off and on around an interaction keeps its order.
  auto hop = orvina::platform::awaitOn(dependencies_.mainExecutor, std::move(work));
  co_await std::move(hop);
}

// Start and condition change.

asio::awaitable<std::string> QuvaRealtimeGenerationManager::start(RealtimeVideoFormat videoFormat,
                                                                  std::optional<RealtimeSize> targetSize,
                                                                  std::optional<RealtimeContext> context,
                                                                  bool faceRestoration,
                                                                  RealtimeVideoFormat generationVideoFormat,
                                                                  bool paddingContain, EnsureCurrent ensureCurrent) {
  auto work = shared_from_this()->startOnStrand(std::move(videoFormat), targetSize, std::move(context),
                                                faceRestoration, std::move(generationVideoFormat), paddingContain,
                                                std::move(ensureCurrent));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<std::string> QuvaRealtimeGenerationManager::startOnStrand(
    RealtimeVideoFormat videoFormat, std::optional<RealtimeSize> targetSize, std::optional<RealtimeContext> context,
    bool faceRestoration, RealtimeVideoFormat generationVideoFormat, bool paddingContain,
    EnsureCurrent ensureCurrent) {
  const auto self = shared_from_this();
  // Cancellation still reaches the waits below through their slots; the clean-up must run after it.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Resolved before any component is touched, so a missing context throws with nothing to undo.
  const RealtimeContext resolved = resolveContext(context);
  const std::string taskID = dependencies_.taskIDGenerator();
  co_await setInteractionEnabled(false);
  // A failure of the signal itself has nothing to undo: the stream controller withdrew the start.
  const auto waiting = co_await dependencies_.streamController->beginGeneration(
      taskID, generationVideoFormat, targetSize, resolved, faceRestoration, paddingContain);

  std::exception_ptr failure;
  try {
    // Unlike the clean-up, this wait has to end early on a cancellation: the handler cancels the
    // confirmation itself, and anything join() throws goes through the undo below.
    std::function<void()> cancelConfirmation = [waiting] { waiting->cancel(); };
    co_await orvina::platform::shielded(waiting->join(), std::move(cancelConfirmation));
    // A throw from here lands in the catch below, so a start that has been overtaken is undone
    // before it opens interaction or remote audio.
    ensureCurrent();
    co_await dependencies_.interactionController->startInteraction(taskID, videoFormat);
    ensureCurrent();
    co_await setInteractionEnabled(true);
    ensureCurrent();
    co_await dependencies_.renderController->waitUntilRemoteFrameReady();
    ensureCurrent();
    if (dependencies_.timing) dependencies_.timing->finishFirstFrame(taskID);
    dependencies_.streamController->activateRemoteAudio();
    ensureCurrent();
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the undo has to
    // wait for components.
    failure = std::current_exception();
  }
  if (failure) {
    co_await undoStart(taskID);
    // A cancellation stays one, so the lifecycle manager sees it as such.
    if (isCancellationFailure(failure)) std::rethrow_exception(failure);
    throw QuvaError::from(failure);
  }
  // Remembered only once the steps have succeeded: a start with context B that fails in them
  // leaves an earlier A in place for the next call without one.
  currentContext_ = resolved;
  currentFaceRestoration_ = faceRestoration;
  ensureCurrent();
  co_return taskID;
}

// Each step has its own try, so one that fails does not keep the next from running. Interaction is
// closed first, so that no new points come in for a task that is being stopped.
asio::awaitable<void> QuvaRealtimeGenerationManager::undoStart(std::string taskID) {
  try {
    co_await runToEnd(setInteractionEnabled(false));
  } catch (...) {
  }
  try {
    co_await runToEnd(dependencies_.interactionController->stopInteraction());
  } catch (...) {
  }
  try {
    co_await runToEnd(dependencies_.streamController->stopGeneration(std::move(taskID)));
  } catch (...) {
    // The start's own failure is the one reported; the stream controller logs its stop.
  }
}

asio::awaitable<void> QuvaRealtimeGenerationManager::changeCondition(std::string taskID,
                                                                     RealtimeVideoFormat videoFormat,
                                                                     std::optional<RealtimeContext> context,
                                                                     bool faceRestoration,
                                                                     RealtimeVideoFormat generationVideoFormat,
                                                                     bool paddingContain,
                                                                     EnsureCurrent ensureCurrent) {
  auto work = shared_from_this()->changeConditionOnStrand(std::move(taskID), std::move(videoFormat),
                                                          std::move(context), faceRestoration,
                                                          std::move(generationVideoFormat), paddingContain,
                                                          std::move(ensureCurrent));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::changeConditionOnStrand(
    std::string taskID, RealtimeVideoFormat videoFormat, std::optional<RealtimeContext> context,
    bool faceRestoration, RealtimeVideoFormat generationVideoFormat, bool paddingContain,
    EnsureCurrent ensureCurrent) {
  const auto self = shared_from_this();
  const RealtimeContext resolved = resolveContext(context);
  try {
    // The same task goes on under the new condition, so there is no new ID and no wait for a
    // frame. If the signal fails, it throws before interaction and the remembered context are
    // touched.
    co_await dependencies_.streamController->roomController()->changeGenerationCondition(
        taskID, generationVideoFormat, std::nullopt, resolved, faceRestoration, paddingContain);
  } catch (...) {
    const auto failure = std::current_exception();
    if (isCancellationFailure(failure)) throw;
    throw QuvaError::from(failure);
  }
  ensureCurrent();
  // Interaction is shut while the controller starts over with the new video format, and opened
  // again only if the change is still current.
  co_await setInteractionEnabled(false);
  co_await dependencies_.interactionController->startInteraction(taskID, videoFormat);
  ensureCurrent();
  co_await setInteractionEnabled(true);
  ensureCurrent();
  // After a start with context A and a change to B, a later call without a context gets B.
  currentContext_ = resolved;
  currentFaceRestoration_ = faceRestoration;
  ensureCurrent();
}

// Ending a generation.

asio::awaitable<void> QuvaRealtimeGenerationManager::stopInteraction() {
  auto work = [](std::shared_ptr<QuvaRealtimeGenerationManager> self) -> asio::awaitable<void> {
    co_await self->setInteractionEnabled(false);
    co_await self->dependencies_.interactionController->stopInteraction();
  }(shared_from_this());
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::stopGeneration(std::string taskID) {
  auto work = [](std::shared_ptr<QuvaRealtimeGenerationManager> self, std::string id) -> asio::awaitable<void> {
    // Leaves the remembered context and flag alone; reset() is what forgets them.
    co_await self->dependencies_.streamController->stopGeneration(std::move(id));
  }(shared_from_this(), std::move(taskID));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::reset(std::string taskID) {
  auto work = shared_from_this()->resetOnStrand(std::move(taskID));
  co_await onStrand(std::move(work));
}

asio::awaitable<void> QuvaRealtimeGenerationManager::resetOnStrand(std::string taskID) {
  const auto self = shared_from_this();
  // Cleared before the first wait, so the old context is gone even if a component's stop throws;
  // the next start without a context then fails with invalidConfiguration.
  currentContext_.reset();
  currentFaceRestoration_ = false;
  co_await setInteractionEnabled(false);
  co_await dependencies_.interactionController->stopInteraction();
  co_await dependencies_.streamController->stopGeneration(std::move(taskID));
}

}  // namespace quva
