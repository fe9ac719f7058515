/*
 * Drives the media of one RTC room and the start, confirmation and end of a generation in it. A
 * room is configured first, then local media is published, then a start registers a waiter and
 * sends its signal through the room controller. Two paths lead to the same confirmation step: a
 * publication event, and the check made once the signal has left the queue. Where a method needs
 * both locks, it takes the operation lock first and the state lock inside it. State is copied or
 * changed in short locked blocks, and outside calls work on the copies.
 */
#include "QuvaSDK/Stream/StreamController.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Timeout.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "QuvaSDK/Stream/StreamLogTitles.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::isCancellation;

namespace {


// The logger is a function-local static, so it is built on the first failure and shared by later
// ones. The error text is rendered inside the callback handed to the logger.
void logFailure(std::string_view title, const std::exception_ptr& error) {
  static const QuvaLogger logger("Stream");
  logger.write(
      QuvaLogger::Level::error,
      [&] { return LogRecord(std::string(title)).field(log_labels::reason, localizedDescription(error)).text(); },
      QuvaLoggerOption::business);
}

// Runs a teardown step; its failure is logged under `title` and goes no further.
template <class Action>
void performCleanup(std::string_view title, Action&& action) {
  try {
    action();
  } catch (...) {
    logFailure(title, std::current_exception());
  }
}

QuvaError error(QuvaErrorCode code, std::string_view message) { return QuvaError(code, std::string(message)); }

}  // namespace

// Registration needs a shared_ptr that already owns the controller, which does not exist while the
// constructor runs. That is why the constructor is private and this factory does the second step.
std::shared_ptr<StreamController> StreamController::make(Dependencies dependencies) {
  auto controller = std::shared_ptr<StreamController>(new StreamController(std::move(dependencies)));
  controller->dependencies_.rtcManager->setEventListener(controller);
  return controller;
}

StreamController::StreamController(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// A confirmation task holds its waiter strongly but the controller only weakly, so it can outlive
// the controller. Failing the channel here ends that wait with a cancelled error instead of
// leaving it pending.
StreamController::~StreamController() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(stateLock_);
    waiter = std::move(state_.generationWaiter);
  }
  if (waiter) {
    waiter->timeoutTask.cancel();
    waiter->channel.fail(std::make_exception_ptr(error(QuvaErrorCode::cancelled, stream_errors::generationStartCancelled)));
  }
}

// One lock covers the whole copy, so the fields describe the same moment.
StreamController::Snapshot StreamController::snapshot() const {
  std::lock_guard guard(stateLock_);
  // The values are matched to Snapshot's fields by position. Neighbours of the same type, such as
  // the two strings or the two flags, would swap silently if either order changed.
  return {state_.roomID,
          state_.botName,
          state_.localVideoPublished,
          state_.localAudioPublished,
          state_.subscribedRemoteUserIDs,
          state_.subscribedRemoteAudioUserIDs,
          state_.generationTask,
          state_.generationWaiter != nullptr,
          state_.activeRemoteStream,
          remoteAudioVolumePercentage_};
}

// True from the registration of a start until a stop or reset, so also while the start still waits
// and after its confirmation was rejected.
bool StreamController::hasGenerationTask() const {
  std::lock_guard guard(stateLock_);
  return state_.generationTask.has_value();
}

bool StreamController::isLocalAudioPublished() const {
  std::lock_guard guard(stateLock_);
  return state_.localAudioPublished;
}

int StreamController::remoteAudioVolumePercentage() const {
  std::lock_guard guard(stateLock_);
  return remoteAudioVolumePercentage_;
}

// Room, publication and audio.

void StreamController::configureRoom(std::string_view roomID, std::optional<std::string_view> botName) {
  // Both names are trimmed before any check, so a room of blanks counts as empty. A missing bot
  // name is stored as an empty string, which later means that any remote user is accepted.
  const std::string room = orvina::text::trimmed(roomID);
  const std::string bot = botName ? orvina::text::trimmed(*botName) : std::string();
  if (room.empty()) throw error(QuvaErrorCode::invalidConfiguration, stream_errors::emptyRoomID);
  std::lock_guard operation(operationLock_);
  std::lock_guard guard(stateLock_);
  // The room may be replaced only while nothing hangs on it. Changing it with media published or a
  // task running would leave the flags and sets describing the previous room.
  if (state_.localVideoPublished || state_.localAudioPublished || !state_.subscribedRemoteUserIDs.empty() ||
      state_.generationTask) {
    throw error(QuvaErrorCode::invalidConfiguration, stream_errors::resetBeforeConfiguring);
  }
  state_.roomID = room;
  state_.botName = bot;
}

// Publishes only what is not published yet, so calls can be repeated. For example, a call with
// false followed by one with true publishes the video first and then adds only the audio.
void StreamController::publishLocalStream(bool includeAudio) {
  std::lock_guard operation(operationLock_);
  bool videoPublished, audioPublished;
  {
    std::lock_guard guard(stateLock_);
    if (state_.roomID.empty()) throw error(QuvaErrorCode::invalidConfiguration, stream_errors::configureBeforePublishing);
    videoPublished = state_.localVideoPublished;
    audioPublished = state_.localAudioPublished;
  }
  bool publishedVideoNow = false;
  if (!videoPublished) {
    try {
      dependencies_.rtcManager->publishLocalVideo();
    } catch (...) {
      throw QuvaError::from(std::current_exception());
    }
    {
      // The flag is set only after the manager call returned, so a throw leaves the video recorded
      // as unpublished and a later call tries again.
      std::lock_guard guard(stateLock_);
      state_.localVideoPublished = true;
    }
    publishedVideoNow = true;
    dependencies_.qualityController->setUplinkVideoStatisticsEnabled(true);
  }
  if (!includeAudio || audioPublished) return;
  try {
    dependencies_.rtcManager->publishLocalAudio();
    std::lock_guard guard(stateLock_);
    state_.localAudioPublished = true;
    return;
  } catch (...) {
    // The audio error is kept before the rollback starts, because the rollback may throw too. The
    // caller gets the audio error, while a rollback failure is only logged.
    const auto audioError = std::current_exception();
    if (publishedVideoNow) {
      // Video that this call published goes back with the failed audio; earlier video stays.
      dependencies_.qualityController->setUplinkVideoStatisticsEnabled(false);
      // The flag is cleared only when unpublishing succeeded. If it throws, the video still counts
      // as published, and a reset will try to unpublish it again.
      try {
        dependencies_.rtcManager->unpublishLocalVideo();
        std::lock_guard guard(stateLock_);
        state_.localVideoPublished = false;
      } catch (...) {
        logFailure(stream_log::kRollbackLocalVideoFailed, std::current_exception());
      }
    }
    throw QuvaError::from(audioError);
  }
}

// Applies the volume to the users whose audio is subscribed and then stores it for later
// subscriptions. A volume of 0.256 gives 25.6, which is rounded to 26 percent. With no subscribed
// users it is only stored.
void StreamController::setRemoteAudioVolume(double volume) {
  const int percentage = int(std::lround(volume * 100));  // halves away from zero
  std::lock_guard operation(operationLock_);
  std::set<std::string> users;
  {
    std::lock_guard guard(stateLock_);
    users = state_.subscribedRemoteAudioUserIDs;
  }
  try {
    for (const auto& user : users) dependencies_.rtcManager->setRemoteAudioVolume(percentage, user);
  } catch (...) {
    throw QuvaError::from(std::current_exception());
  }
  // Reached only when no manager call threw, so after a failure the stored percentage is still the
  // previous one.
  std::lock_guard guard(stateLock_);
  remoteAudioVolumePercentage_ = percentage;
}

// Needs a running task and a confirmed remote stream, since the user to hear is taken from that
// stream. A second call for the same user returns without touching the manager.
void StreamController::activateRemoteAudio() {
  std::lock_guard operation(operationLock_);
  std::string user;
  int volume;
  {
    std::lock_guard guard(stateLock_);
    if (!state_.generationTask || !state_.activeRemoteStream) {
      throw error(QuvaErrorCode::rtcError, stream_errors::remoteAudioUnavailable);
    }
    user = state_.activeRemoteStream->userID;
    if (state_.subscribedRemoteAudioUserIDs.contains(user)) return;
    volume = remoteAudioVolumePercentage_;
  }
  try {
    // The volume goes out before the subscription, so the stored level is already requested when
    // the audio is turned on.
    dependencies_.rtcManager->setRemoteAudioVolume(volume, user);
    dependencies_.rtcManager->subscribeRemoteAudio(user, true);
  } catch (...) {
    throw QuvaError::from(std::current_exception());
  }
  std::lock_guard guard(stateLock_);
  state_.subscribedRemoteAudioUserIDs.insert(user);
}

void StreamController::unsubscribeRemoteAudio(const std::string& userID) {
  bool subscribed;
  {
    std::lock_guard guard(stateLock_);
    // The user leaves the set before the manager is called, and the erase count tells whether
    // there was anything to undo. A repeated call therefore does nothing, and a failed manager
    // call is logged without restoring the entry.
    subscribed = state_.subscribedRemoteAudioUserIDs.erase(userID) > 0;
  }
  if (subscribed) {
    performCleanup(stream_log::kUnsubscribeRemoteAudioFailed, [&] { dependencies_.rtcManager->subscribeRemoteAudio(userID, false); });
  }
}

// Turns off downlink statistics and tells the listener that there is no stream. A listener that
// throws is only logged, so teardown goes on.
void StreamController::clearRemoteStream() {
  dependencies_.qualityController->setDownlinkVideoStatisticsUser(std::nullopt);
  try {
    if (dependencies_.remoteStreamListener) dependencies_.remoteStreamListener(std::nullopt);
  } catch (...) {
    logFailure(stream_log::kClearRemoteStreamFailed, std::current_exception());
  }
}

asio::awaitable<void> StreamController::clearRemoteStreamOnMain() {
  auto self = shared_from_this();
  // The controller is passed as a parameter and not captured. Parameters are stored in the
  // coroutine frame, whereas captures would live in the lambda object, which is gone before the
  // coroutine is awaited.
  auto clearing = orvina::platform::awaitOn(dependencies_.mainExecutor,
                                            [](std::shared_ptr<StreamController> controller) -> asio::awaitable<void> {
                                              controller->clearRemoteStream();
                                              co_return;
                                            }(self));
  co_await std::move(clearing);
}

// Engine events.

void StreamController::onRemoteVideoPublished(const std::string& rawUserID, bool published) {
  const std::string userID = orvina::text::trimmed(rawUserID);
  if (userID.empty()) return;
  std::string roomID, botName;
  std::optional<RemoteStream> active;
  {
    std::lock_guard guard(stateLock_);
    roomID = state_.roomID;
    botName = state_.botName;
    active = state_.activeRemoteStream;
  }
  // Events are dropped before a room is configured and after a reset. With bot name "bot", an
  // event from "guest" is ignored; with an empty bot name both pass.
  if (roomID.empty() || (!botName.empty() && userID != botName)) return;

  if (published) {
    {
      std::lock_guard operation(operationLock_);
      bool subscribed;
      {
        // A repeated publication event finds the user in the set and skips the subscription, but
        // it still goes on to the confirmation below.
        std::lock_guard guard(stateLock_);
        subscribed = state_.subscribedRemoteUserIDs.contains(userID);
      }
      if (!subscribed) {
        try {
          dependencies_.rtcManager->subscribeRemoteVideo(userID, true);
          std::lock_guard guard(stateLock_);
          state_.subscribedRemoteUserIDs.insert(userID);
        } catch (...) {
          const auto failure = QuvaError::from(std::current_exception());
          // A failed subscription is reported once: to the pending start if there is one,
          // otherwise to the error listener. The rejection takes the operation lock again on this
          // thread, which the recursive mutex permits.
          std::optional<std::string> waitingTask;
          {
            std::lock_guard guard(stateLock_);
            if (state_.generationTask && state_.generationWaiter) waitingTask = state_.generationTask;
          }
          if (waitingTask) {
            rejectGenerationStart(*waitingTask, failure);
          } else if (dependencies_.errorListener) {
            dependencies_.errorListener(failure);
          }
        }
      }
    }
    // Also reached after a failed subscription. The user is then absent from the subscribed set,
    // so the confirmation returns without effect.
    confirmRemoteStream({roomID, userID});
    return;
  }

  // A withdrawal removes the user from the subscribed set in any case. Audio, statistics and the
  // listener are touched only when that user owned the confirmed stream.
  bool heldConfirmedStream = false;
  {
    std::lock_guard operation(operationLock_);
    {
      std::lock_guard guard(stateLock_);
      state_.subscribedRemoteUserIDs.erase(userID);
      heldConfirmedStream = state_.activeRemoteStream && state_.activeRemoteStream->userID == userID;
    }
    if (!heldConfirmedStream) return;
    unsubscribeRemoteAudio(userID);
    std::lock_guard guard(stateLock_);
    state_.activeRemoteStream.reset();
    // Only a confirmed stream of the running task is set here: stops and resets clear it before
    // the bot withdraws, so they never reach the report below.
    heldConfirmedStream = state_.generationTask.has_value();
  }
  clearRemoteStream();
  if (heldConfirmedStream && dependencies_.errorListener) {
    // The bot withdrew the video of a running generation: without this the session would go on
    // generating with no frames and no error.
    dependencies_.errorListener(error(QuvaErrorCode::rtcError, stream_errors::remoteVideoUnavailable));
  }
}

// While a start is waiting, the failure settles that start and the error listener is not called.
// Without a waiter it goes to the listener, if one is set.
void StreamController::onRtcFailure(const QuvaError& failure) {
  std::optional<std::string> waitingTask;
  {
    std::lock_guard guard(stateLock_);
    if (state_.generationWaiter) waitingTask = state_.generationWaiter->taskID;
  }
  if (waitingTask) {
    rejectGenerationStart(*waitingTask, failure);
  } else if (dependencies_.errorListener) {
    dependencies_.errorListener(failure);
  }
}

// Generation start and confirmation.

StreamController::WaitingTask StreamController::beginGenerationConfirmation(std::string_view rawTaskID) {
  const std::string taskID = orvina::text::trimmed(rawTaskID);
  if (taskID.empty()) throw error(QuvaErrorCode::invalidConfiguration, stream_errors::emptyTaskID);
  // The operation lock is held until the timeout task is stored in the waiter. Confirming,
  // rejecting and stopping need the same lock, so they cannot take the waiter and cancel a timeout
  // that is not yet assigned.
  std::lock_guard operation(operationLock_);
  auto waiter = std::make_shared<Waiter>(taskID);
  {
    std::lock_guard guard(stateLock_);
    if (state_.roomID.empty()) throw error(QuvaErrorCode::rtcError, stream_errors::roomNotConfigured);
    if (state_.generationTask) throw error(QuvaErrorCode::rtcError, stream_errors::generationAlreadyActive);
    // Task and waiter are set under one lock, so no reader sees one without the other. They part
    // later: settling the start removes the waiter, while the task stays until a stop or reset.
    state_.generationTask = taskID;
    state_.generationWaiter = waiter;
  }
  waiter->timeoutTask = orvina::platform::Task<void>::spawn(
      dependencies_.mainExecutor, timeOut(weak_from_this(), waiter, dependencies_.sleeper,
                                          dependencies_.generationTiming.timeout));
  return std::make_shared<orvina::platform::Task<void>>(
      orvina::platform::Task<void>::spawn(dependencies_.mainExecutor, waitForConfirmation(weak_from_this(), waiter)));
}

asio::awaitable<void> StreamController::timeOut(std::weak_ptr<StreamController> weak, std::weak_ptr<Waiter> waiter,
                                                orvina::platform::Sleeper* sleeper,
                                                orvina::platform::Clock::Duration timeout) {
  co_await sleeper->sleepFor(timeout);  // a cancelled sleep ends the task here
  // Only weak references are held during the sleep, so a pending timeout keeps neither the
  // controller nor the waiter alive. If the start was settled meanwhile, the rejection finds no
  // waiter and does nothing.
  const auto self = weak.lock();
  const auto current = waiter.lock();
  if (!self || !current) co_return;
  self->rejectGenerationStart(current->taskID, error(QuvaErrorCode::timeout, stream_errors::generationStartTimedOut));
}

asio::awaitable<void> StreamController::waitForConfirmation(std::weak_ptr<StreamController> weak,
                                                            std::shared_ptr<Waiter> waiter) {
  // The failure is carried out of the handler before it is sorted. Errors put into the channel are
  // rethrown unchanged, and only a cancellation of this wait takes the path below.
  std::exception_ptr failure;
  try {
    co_await waiter->channel.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!isCancellation(failure)) std::rethrow_exception(failure);
  const auto cancelled = error(QuvaErrorCode::cancelled, stream_errors::generationStartCancelled);
  // Cancelling the wait does not settle the start by itself. Removing the waiter also cancels its
  // timeout and keeps later bot video from confirming a start that nobody awaits.
  if (const auto self = weak.lock()) self->rejectGenerationStart(waiter->taskID, cancelled);
  throw cancelled;
}

// Returns once the start signal is out, not once video has arrived; the returned task completes or
// fails with the confirmation. The caller has to await that task to learn the outcome.
asio::awaitable<StreamController::WaitingTask> StreamController::beginGeneration(
    std::string taskID, RealtimeVideoFormat videoFormat, std::optional<RealtimeSize> targetSize,
    RealtimeContext context, bool faceRestoration, bool paddingContain) {
  auto self = shared_from_this();
  if (dependencies_.timing) dependencies_.timing->beginSignal(taskID);
  // The waiter exists before the signal is sent, so bot video that arrives during the sending
  // belongs to this start. It cannot confirm yet, because the signal is not marked as sent.
  auto waiting = beginGenerationConfirmation(taskID);
  taskID = orvina::text::trimmed(taskID);

  // C++ does not allow co_await inside a catch handler, so the error is stored and the
  // asynchronous cleanup runs after it.
  std::exception_ptr failure;
  try {
    co_await dependencies_.roomController->startGeneration(taskID, videoFormat, targetSize, context, faceRestoration,
                                                           paddingContain);
    const bool sent = co_await orvina::platform::withTimeout(*dependencies_.sleeper, dependencies_.generationTiming.timeout,
                                                             dependencies_.rtcManager->awaitPendingMessages());
    if (!sent) throw error(QuvaErrorCode::timeout, stream_errors::generationStartTimedOut);
    // The awaits above can finish normally although cancellation was requested meanwhile. Such a
    // start is treated as failed and stopped again.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) orvina::platform::throwCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await failStart(waiting, taskID);
    if (isCancellation(failure)) throw error(QuvaErrorCode::cancelled, stream_errors::generationStartCancelled);
    throw QuvaError::from(failure);
  }
  co_await confirmPublishedRemoteStreamOnMain(taskID);
  co_return waiting;
}

// A start whose own steps failed: its confirmation is cancelled and the generation stopped again.
asio::awaitable<void> StreamController::failStart(WaitingTask waiting, std::string taskID) {
  waiting->cancel();
  // An error from the stop is swallowed, so that the caller receives the failure that broke the
  // start.
  try {
    co_await stopGeneration(std::move(taskID));
  } catch (...) {
  }
}

asio::awaitable<void> StreamController::confirmPublishedRemoteStreamOnMain(std::string taskID) {
  auto confirming = orvina::platform::awaitOn(
      dependencies_.mainExecutor,
      [](std::shared_ptr<StreamController> controller, std::string id) -> asio::awaitable<void> {
        controller->confirmPublishedRemoteStream(id);
        co_return;
      }(shared_from_this(), std::move(taskID)));
  co_await std::move(confirming);
}

void StreamController::confirmPublishedRemoteStream(const std::string& taskID) {
  std::optional<RemoteStream> stream;
  {
    std::lock_guard guard(stateLock_);
    const auto& waiter = state_.generationWaiter;
    if (!waiter || waiter->taskID != taskID) return;
    // From here on a publication event may confirm the start. Users already subscribed sent their
    // event earlier, so the loop looks for them now.
    waiter->signalSent = true;
    // The set is sorted, so without a bot name the smallest id wins: of "a" and "b", "a" is
    // chosen.
    for (const auto& user : state_.subscribedRemoteUserIDs) {
      if (state_.botName.empty() || user == state_.botName) {
        stream = RemoteStream{state_.roomID, user};
        break;
      }
    }
  }
  // Called after the state lock is released, because the confirmation locks that non-recursive
  // mutex itself.
  if (stream) confirmRemoteStream(*stream);
}

void StreamController::confirmRemoteStream(const RemoteStream& stream) {
  std::lock_guard operation(operationLock_);
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(stateLock_);
    const auto& candidate = state_.generationWaiter;
    // Both halves must be present: the signal sent and the user subscribed. Room and bot must
    // still match too, so an event gathered before a reconfiguration does not confirm the new
    // room. The pending flag admits one confirmation per waiter, even if the listener calls back
    // in.
    if (!state_.generationTask || !candidate || !candidate->signalSent || candidate->confirmationPending ||
        !state_.subscribedRemoteUserIDs.contains(stream.userID) || stream.roomID != state_.roomID ||
        (!state_.botName.empty() && state_.botName != stream.userID)) {
      return;
    }
    candidate->confirmationPending = true;
    waiter = candidate;
  }
  try {
    // Runs with the operation lock held but not the state lock, so the listener can call back into
    // the controller on this thread. If it throws, the start is rejected and no stream becomes
    // active.
    if (dependencies_.remoteStreamListener) dependencies_.remoteStreamListener(stream);
  } catch (...) {
    rejectGenerationStart(waiter->taskID, QuvaError::from(std::current_exception()));
    return;
  }
  bool current;
  {
    std::lock_guard guard(stateLock_);
    // The listener may have led to a stop. If the waiter is for "t1" and the task is now empty,
    // the comparison is false, no stream is stored, and the resolve below finds no waiter.
    current = state_.generationTask == waiter->taskID;
    if (current) state_.activeRemoteStream = stream;
  }
  if (current) dependencies_.qualityController->setDownlinkVideoStatisticsUser(stream.userID);
  resolveGenerationStart(waiter->taskID);
}

// The id must match both the task and the waiter, so a late signal for another task changes
// nothing. Moving the pointer out leaves the state's copy null, which is how a start is settled at
// most once.
std::shared_ptr<StreamController::Waiter> StreamController::takeWaiter(const std::string& taskID) {
  std::lock_guard guard(stateLock_);
  if (!state_.generationTask || *state_.generationTask != taskID || !state_.generationWaiter ||
      state_.generationWaiter->taskID != taskID) {
    return nullptr;
  }
  return std::move(state_.generationWaiter);
}

void StreamController::resolveGenerationStart(const std::string& taskID) {
  std::lock_guard operation(operationLock_);
  const auto waiter = takeWaiter(taskID);
  if (!waiter) return;
  waiter->timeoutTask.cancel();
  waiter->channel.set(true);
}

// Settles only the waiter; the generation task stays set. Until it is stopped or reset, a new
// start is refused as already active.
void StreamController::rejectGenerationStart(const std::string& taskID, const QuvaError& failure) {
  std::lock_guard operation(operationLock_);
  const auto waiter = takeWaiter(taskID);
  if (!waiter) return;
  waiter->timeoutTask.cancel();
  waiter->channel.fail(std::make_exception_ptr(failure));
}

// Stops and reset.

asio::awaitable<std::string> StreamController::stopStreamGeneration(std::string taskID, std::string reason) {
  auto self = shared_from_this();
  std::string stopped;
  std::shared_ptr<Waiter> waiter;
  std::set<std::string> audioUsers;
  {
    std::lock_guard operation(operationLock_);
    {
      std::lock_guard guard(stateLock_);
      stopped = state_.generationTask.value_or("");
      if (!taskID.empty() && taskID != stopped) co_return std::string();
      state_.generationTask.reset();
      waiter = std::move(state_.generationWaiter);
      state_.activeRemoteStream.reset();
      // The audio users are taken out under the lock and unsubscribed afterwards, so the manager
      // is called without the state lock.
      audioUsers = std::exchange(state_.subscribedRemoteAudioUserIDs, {});
    }
    if (waiter) {
      waiter->timeoutTask.cancel();
      waiter->channel.fail(std::make_exception_ptr(error(QuvaErrorCode::cancelled, reason)));
    }
    for (const auto& user : audioUsers) {
      performCleanup(stream_log::kUnsubscribeRemoteAudioFailed, [&] { dependencies_.rtcManager->subscribeRemoteAudio(user, false); });
    }
  }
  // The locks end with the block above. The coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it.
  co_await clearRemoteStreamOnMain();
  co_return stopped;
}

asio::awaitable<void> StreamController::stopGeneration(std::string taskID) {
  const std::string stopped =
      co_await stopStreamGeneration(taskID, std::string(stream_errors::generationStartCancelled));
  // A named task that was not running sends no stop event. With an empty id the event is sent even
  // if nothing was running, and then carries an empty id.
  if (!taskID.empty() && stopped.empty()) co_return;
  co_await dependencies_.roomController->stopGeneration(stopped);
}

asio::awaitable<void> StreamController::resetStream() {
  auto self = shared_from_this();
  dependencies_.qualityController->setUplinkVideoStatisticsEnabled(false);
  // The generation is stopped before the state is wiped, because the stop needs the recorded
  // waiter, stream and audio users to settle and undo them.
  co_await stopStreamGeneration("", std::string(stream_errors::generationStartCancelled));
  std::lock_guard operation(operationLock_);
  State old;
  {
    std::lock_guard guard(stateLock_);
    // Emptying the room id makes later publication events return early and allows a new
    // configuration. The remote audio volume lives outside this struct, so it survives the reset.
    old = std::exchange(state_, State{});
  }
  // Each teardown call is guarded on its own, so one failure does not keep the following ones from
  // running.
  for (const auto& user : old.subscribedRemoteUserIDs) {
    performCleanup(stream_log::kUnsubscribeRemoteVideoFailed, [&] { dependencies_.rtcManager->subscribeRemoteVideo(user, false); });
  }
  if (old.localAudioPublished) performCleanup(stream_log::kUnpublishLocalAudioFailed, [&] { dependencies_.rtcManager->unpublishLocalAudio(); });
  if (old.localVideoPublished) performCleanup(stream_log::kUnpublishLocalVideoFailed, [&] { dependencies_.rtcManager->unpublishLocalVideo(); });
}

}  // namespace quva
