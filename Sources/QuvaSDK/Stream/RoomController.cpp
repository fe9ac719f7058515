/*
 * Takes one RTC room through joining, joined and leaving, and sends generation signals while
 * joined. The coroutine entry points hop onto one strand, which guards the state without a lock.
 * Other work can run on that strand during a wait, so a resumed join or leave checks that it still
 * owns the state before changing it. A leave runs as its own task, shared by later callers, and
 * blocks new joins until it ends. Signals are encoded as text and handed to the RTC manager's
 * queue; only a target size change waits for its result.
 */
#include "QuvaSDK/Stream/RoomController.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Timeout.h"
#include "Platform/Json/JsonText.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Stream/RoomEvent.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "QuvaSDK/Stream/StreamLogTitles.h"

#include <boost/asio/this_coro.hpp>

#include <sstream>

namespace quva {

namespace asio = boost::asio;

namespace {

const QuvaLogger& roomLogger() {
  static const QuvaLogger logger("Room");
  return logger;
}

[[noreturn]] void fail(QuvaErrorCode code, std::string_view message) { throw QuvaError(code, std::string(message)); }

// A cancellation that arrives while nothing is being awaited only marks the coroutine's state.
// This turns the mark into an exception.
asio::awaitable<void> throwIfCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) orvina::platform::throwCancelled();
}

}  // namespace

// The coroutines call shared_from_this, so the controller must be owned by a shared_ptr from the
// start.
std::shared_ptr<RoomController> RoomController::make(std::shared_ptr<RtcManaging> rtcManager,
                                                     const orvina::platform::Executor& executor,
                                                     std::shared_ptr<RealtimeTiming> timing,
                                                     orvina::platform::Sleeper& sleeper,
                                                     RoomHeartbeatSleeper heartbeatSleeper) {
  return std::shared_ptr<RoomController>(
      new RoomController(std::move(rtcManager), executor, std::move(timing), sleeper, heartbeatSleeper));
}

// The heartbeat is built from the members rtcManager_ and strand_, so both must be declared before
// it. The rtcManager parameter has already been moved from by then.
RoomController::RoomController(std::shared_ptr<RtcManaging> rtcManager, const orvina::platform::Executor& executor,
                               std::shared_ptr<RealtimeTiming> timing, orvina::platform::Sleeper& sleeper,
                               RoomHeartbeatSleeper heartbeatSleeper)
    : rtcManager_(std::move(rtcManager)),
      strand_(asio::make_strand(executor)),
      timing_(std::move(timing)),
      sleeper_(sleeper),
      heartbeat_(rtcManager_, strand_, heartbeatSleeper) {}

// The leave task holds only a weak reference and may still be running when the controller goes
// away.
RoomController::~RoomController() {
  if (leaveOperation_) leaveOperation_->task->cancel();
}

// An asio awaitable starts lazily, so the body runs no code until it is awaited on the strand.
template <class T>
asio::awaitable<T> RoomController::onStrand(asio::awaitable<T> body) {
  return orvina::platform::awaitOn(strand_, std::move(body));
}

asio::awaitable<RoomController::State> RoomController::state() {
  // The temporary shared_ptr lives until this co_await finishes and covers the time before the
  // lazily started body takes its own reference. The other entry points rely on the same pattern.
  co_return co_await onStrand(shared_from_this()->stateOnStrand());
}

asio::awaitable<RoomController::State> RoomController::stateOnStrand() {
  auto self = shared_from_this();
  co_return state_;
}

// Join.

asio::awaitable<void> RoomController::join(RealtimeSessionConnection connection, EnsureActive ensureActive) {
  co_await onStrand(shared_from_this()->joinOnStrand(std::move(connection), std::move(ensureActive)));
}

asio::awaitable<void> RoomController::joinOnStrand(RealtimeSessionConnection connection, EnsureActive ensureActive) {
  auto self = shared_from_this();  // alive across the waits
  ORVINA_CHECK_ON(strand_);
  try {
    // Checked before anything changes, so a caller that is no longer active leaves the state and
    // the heartbeat untouched.
    ensureActive();
  } catch (...) {
    throw QuvaError::from(std::current_exception());
  }
  // Idle alone is not enough: a leave sets the state to idle at once, while its task may still be
  // leaving the room.
  if (!std::holds_alternative<Idle>(state_) || leaveOperation_) {
    fail(QuvaErrorCode::invalidConfiguration, stream_errors::leaveBeforeJoining);
  }
  // The ID lets this join recognise itself after a wait. If join 7 is overtaken by a leave and a
  // later join 9, it sees a different ID and leaves that state alone.
  const std::uint64_t joinID = nextID_++;
  state_ = Joining{joinID};
  heartbeat_.stop();
  if (timing_) timing_->beginRoomJoin();

  // A co_await is not allowed inside a catch handler, so the exception is stored and the rollback
  // runs after the handler has ended.
  std::exception_ptr failure;
  // A named value: g++ 12 destroys a braced temporary inside a co_await expression twice.
  RoomJoinConfiguration configuration{connection.roomID, connection.userID, connection.token};
  try {
    co_await rtcManager_->joinRoom(std::move(configuration));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await rollBack(joinID, failure);
  if (timing_) timing_->finishRoomJoin();

  try {
    // The caller may have become inactive during the wait. The room has been joined by now, so
    // this failure needs the rollback as well.
    ensureActive();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await rollBack(joinID, failure);
  // A leave that arrived during the wait has taken over the state and leaves the room itself, so
  // this join only reports that it was cancelled.
  if (!isJoining(joinID)) fail(QuvaErrorCode::cancelled, stream_errors::joinCancelled);
  state_ = Joined{connection.userID};
  heartbeat_.start(connection.userID);
}

// Always throws the cause, as a QuvaError.
asio::awaitable<void> RoomController::rollBack(std::uint64_t joinID, std::exception_ptr cause) {
  // If a leave has taken over, the room is no longer this join's to leave, and only the cause is
  // thrown. Otherwise the leaving state refuses new joins during the wait and makes a concurrent
  // leave return at once.
  if (isJoining(joinID)) {
    state_ = Leaving{};
    heartbeat_.stop();
    co_await rtcManager_->leaveRoom();
    if (std::holds_alternative<Leaving>(state_)) state_ = Idle{};
  }
  throw QuvaError::from(cause);
}

// A running leave operation counts as losing the join, whatever the state says.
bool RoomController::isJoining(std::uint64_t joinID) const {
  const auto* joining = std::get_if<Joining>(&state_);
  return joining && joining->joinID == joinID && !leaveOperation_;
}

// Leave.

asio::awaitable<void> RoomController::leave() {
  try {
    co_await onStrand(shared_from_this()->leaveOnStrand());
  } catch (...) {
    // A cancelled caller stops waiting; the leave itself goes on. Nothing else can fail here.
  }
}

asio::awaitable<void> RoomController::leaveOnStrand() {
  auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  // A second caller during a leave skips this block and waits for the same task, so the room is
  // not left twice.
  if (!leaveOperation_) {
    // In the leaving state a failed join is already giving the room back.
    if (std::holds_alternative<Idle>(state_) || std::holds_alternative<Leaving>(state_)) co_return;
    const std::uint64_t id = nextID_++;
    // The state reads idle from here on; the operation keeps joins out until the room is left.
    state_ = Idle{};
    heartbeat_.stop();
    leaveOperation_ = LeaveOperation{
        id, std::make_shared<orvina::platform::Task<void>>(
                orvina::platform::Task<void>::spawn(strand_, performLeave(weak_from_this(), id)))};
  }
  // Copied because performLeave clears leaveOperation_ while this caller is still waiting on the
  // task.
  const auto task = leaveOperation_->task;
  co_await task->join();
}

// Takes a weak pointer so that a slow leave does not keep the controller alive. The strong
// reference lasts only for the first block; the copied manager pointer carries the two waits.
asio::awaitable<void> RoomController::performLeave(std::weak_ptr<RoomController> weak, std::uint64_t operationID) {
  std::shared_ptr<RtcManaging> rtcManager;
  orvina::platform::Sleeper* sleeper = nullptr;
  if (const auto self = weak.lock()) {
    rtcManager = self->rtcManager_;
    sleeper = &self->sleeper_;
  } else {
    co_return;
  }
  // Queued events, a "stop" among them, go out before the room and its queue go away; a stuck queue
  // holds the leave only up to the limit. Without a room or with an empty queue this returns at once.
  try {
    co_await orvina::platform::withTimeout(*sleeper, kLeaveDrainLimit, rtcManager->awaitPendingMessages());
  } catch (...) {
  }
  // A failure is swallowed so that the operation is still cleared below; if it stayed set, every
  // later join would be refused.
  try {
    co_await rtcManager->leaveRoom();
  } catch (...) {
  }
  if (const auto self = weak.lock()) {
    // The ID makes sure that a task clears only its own operation.
    if (self->leaveOperation_ && self->leaveOperation_->id == operationID) self->leaveOperation_.reset();
  }
}

// Signals.

const std::string& RoomController::requireJoined() const {
  const auto* joined = std::get_if<Joined>(&state_);
  if (!joined) fail(QuvaErrorCode::rtcError, stream_errors::roomNotJoined);
  return joined->userID;
}

std::shared_ptr<RtcMessageTask> RoomController::send(const std::string& text, bool reportFailure,
                                                     const std::optional<std::string>& replacingPendingMessage,
                                                     bool discardPending) {
  std::shared_ptr<RtcMessageTask> task;
  try {
    // Discarding comes before sending; in the other order the new message could be discarded too.
    if (discardPending) rtcManager_->discardPendingMessages(std::nullopt);
    task = rtcManager_->sendRoomMessage(text, reportFailure, replacingPendingMessage);
  } catch (...) {
    throw QuvaError::from(std::current_exception());
  }
  // Reached only when the manager took the text without throwing, so a rejected signal leaves no
  // record here.
  roomLogger().write(QuvaLogger::Level::debug, [&] { return formatSignalLog(text); }, QuvaLoggerOption::business);
  return task;
}

asio::awaitable<void> RoomController::startGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                                      std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                                      bool faceRestoration, bool paddingContain) {
  co_await onStrand(shared_from_this()->signalOnStrand(Signal::start, std::move(taskID), std::move(videoFormat), targetSize,
                                                       std::move(context), faceRestoration, paddingContain));
}

asio::awaitable<void> RoomController::changeGenerationCondition(std::string taskID, RealtimeVideoFormat videoFormat,
                                                                std::optional<RealtimeSize> targetSize,
                                                                RealtimeContext context, bool faceRestoration,
                                                                bool paddingContain) {
  co_await onStrand(shared_from_this()->signalOnStrand(Signal::conditionChange, std::move(taskID), std::move(videoFormat),
                                                       targetSize, std::move(context), faceRestoration,
                                                       paddingContain));
}

// Shared by start and condition change, and throws when no room is joined. The message task is
// dropped, so the caller returns once the signal is queued, not when it is delivered; the true
// flag asks the manager to report a failure instead.
asio::awaitable<void> RoomController::signalOnStrand(Signal signal, std::string taskID, RealtimeVideoFormat videoFormat,
                                                     std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                                     bool faceRestoration, bool paddingContain) {
  auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  const auto userID = requireJoined();
  if (signal == Signal::start) {
    const auto params = RoomEvent::GenerationParameters::forStart(videoFormat, targetSize, context, faceRestoration,
                                                                  paddingContain);
    send(RoomEvent::encode(RoomEvent::StartPayload{params, userID, taskID}), true, std::nullopt, true);
  } else {
    // A condition change never carries a target size, mirror or bitrates.
    const auto params =
        RoomEvent::GenerationParameters::forConditionChange(videoFormat, context, faceRestoration, paddingContain);
    send(RoomEvent::encode(RoomEvent::ChangeConditionPayload{params, userID, taskID}), true, std::nullopt, true);
  }
  co_return;
}

asio::awaitable<void> RoomController::changeTargetSize(std::string taskID, RealtimeSize targetSize,
                                                       EnsureActive ensureActive) {
  // Every failure leaves as a QuvaError: a cancelled send or wait too (as an internal error).
  try {
    co_await onStrand(
        shared_from_this()->changeTargetSizeOnStrand(std::move(taskID), targetSize, std::move(ensureActive)));
  } catch (...) {
    throw QuvaError::from(std::current_exception());
  }
}

asio::awaitable<void> RoomController::changeTargetSizeOnStrand(std::string taskID, RealtimeSize targetSize,
                                                               EnsureActive ensureActive) {
  auto self = shared_from_this();
  // Runs on the strand with no wait between it and the send, so no other strand work can come in
  // between.
  ensureActive();
  const auto userID = requireJoined();
  const auto params = RoomEvent::TargetSizeParameters::make(targetSize);
  // Failure reporting is off because the caller gets the failure from the wait below. Pending
  // messages are kept, so a queued start is not lost to a resize.
  auto task = send(RoomEvent::encode(RoomEvent::ChangeTargetSizePayload{params, userID, taskID}), false, std::nullopt,
                   false);
  co_await RtcMessageQueue::waitForCompletion(std::move(task));
}

asio::awaitable<void> RoomController::stopGeneration(std::string taskID) {
  co_await onStrand(shared_from_this()->stopOnStrand(std::move(taskID)));
}

asio::awaitable<void> RoomController::stopOnStrand(std::string taskID) {
  auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  const auto* joined = std::get_if<Joined>(&state_);
  // A stop without a task or a joined room is a quiet no-op, whereas the other signals throw when
  // no room is joined.
  if (taskID.empty() || !joined) co_return;
  // Not awaited: a leave drains the queue before the room goes.
  send(RoomEvent::encode(RoomEvent::StopPayload{joined->userID, taskID}), true, std::nullopt, true);
}

asio::awaitable<void> RoomController::sendTracks(std::string taskID, std::vector<RealtimePoint> points) {
  // Checked before the hop, so a cancelled caller queues no points.
  co_await throwIfCancelled();
  co_await onStrand(shared_from_this()->tracksOnStrand(std::move(taskID), std::move(points)));
}

asio::awaitable<void> RoomController::tracksOnStrand(std::string taskID, std::vector<RealtimePoint> points) {
  auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  // Comes before the joined check, so empty input returns quietly even without a room.
  if (taskID.empty() || points.empty()) co_return;
  const auto userID = requireJoined();
  // The key is per task, such as "tracks:t1", and names the pending message that these points
  // replace. Nothing else is discarded, so a waiting start or stop stays queued.
  send(RoomEvent::tracks(userID, taskID, points), true, "tracks:" + taskID, false);
}

// Signal record.

std::string RoomController::formatSignalLog(std::string_view text) {
  const std::string title(stream_log::kOutboundRoomSignaling);
  const auto parsed = orvina::json::parse(text);
  if (parsed && parsed->is_object()) {
    try {
      const std::string pretty = parsed->dump(2);
      const auto event = orvina::json::stringMember(*parsed, "event");
      std::ostringstream record;
      // For {"event":"stop"} this line ends in "stop"; an object without a string event shows
      // "unknown".
      record << title << "\n├─ " << log_labels::type.current() << event.value_or("unknown") << "\n└─ "
             << stream_log::kContent.current();
      std::istringstream lines(pretty);
      // The dump spans several lines, and each gets three spaces so that it stays under the
      // content branch.
      for (std::string line; std::getline(lines, line);) record << "\n   " << line;
      return record.str();
    } catch (const std::exception&) {
      // Not writable as UTF-8: the raw text below.
    }
  }
  return title + "\n└─ " + std::string(stream_log::kContent.current()) + std::string(text);
}

}  // namespace quva
