// The RTC manager's lifecycle: engine lease, room join and leave, room events and notifications.

#include "QuvaSDK/Foundation/RTC/RtcManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Overloaded.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Text/Text.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::isCancellation;
using orvina::platform::OneShot;
using orvina::platform::Task;

namespace {

QuvaError initializationCancelled() {
  return QuvaError(QuvaErrorCode::cancelled, "RTC initialization was cancelled");
}

// Serves a cancelled caller and leaveRoomNow() alike, so a join ended by leaving or destroying
// reports the same error as one its caller gave up.
QuvaError joinCancelled() { return QuvaError(QuvaErrorCode::cancelled, "RTC join room was cancelled"); }

// Read synchronously from the state the coroutine fetched once: after a cancellation, awaiting
// anything further would itself throw the cancellation error and skip the clean-up that follows.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Takes the manager by value so that the coroutine frame keeps it alive until acquire() ends, even
// if the RtcManager that spawned the task is gone.
asio::awaitable<std::shared_ptr<const RtcEngineLease>> acquireLease(std::shared_ptr<RtcEngineManager> manager) {
  co_return co_await manager->acquire();
}

}  // namespace

std::shared_ptr<RtcManager> RtcManager::make(std::shared_ptr<RtcEngineManager> engineManager,
                                             orvina::platform::Clock::Duration joinTimeout, Context context) {
  // The constructor is private, which rules out make_shared; shared ownership is still required,
  // because the callbacks rely on weak_from_this().
  return std::shared_ptr<RtcManager>(new RtcManager(std::move(engineManager), joinTimeout, std::move(context)));
}

// The strand is made from the member context_, not from the moved-from parameter, which works
// because context_ is declared before background_.
RtcManager::RtcManager(std::shared_ptr<RtcEngineManager> engineManager, orvina::platform::Clock::Duration joinTimeout,
                       Context context)
    : engineManager_(std::move(engineManager)),
      joinTimeout_(joinTimeout),
      context_(std::move(context)),
      background_(asio::make_strand(context_.background)) {}

// A manager dropped without destroy() still leaves its room and gives the engine back, so the next
// realtime manager of the process is not left waiting for a lease nobody holds any more.
RtcManager::~RtcManager() {
  // The room goes first, while the engine that created it is still leased. Callbacks hold the
  // manager weakly and can no longer lock it here, so the fields below are read without
  // stateLock_.
  leaveRoomNow();
  if (initialization_) initialization_->task.cancel();
  if (engineLease_) engineManager_->release(engineLease_);
}

bool RtcManager::isInitialized() const {
  std::lock_guard guard(stateLock_);
  return engineLease_ != nullptr;
}

// Counts a room that is still joining as well as an active one, whereas requireRoom() accepts only
// the active one.
bool RtcManager::hasRoom() const {
  std::lock_guard guard(stateLock_);
  return activeRoom_ || pendingJoin_;
}

// Initialization.

asio::awaitable<void> RtcManager::initialize() {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) throw initializationCancelled();
  // Waiters, initializations and joins draw from one atomic counter, so their ids never coincide.
  // On a new manager the first caller becomes waiter 1 and creates initialization 2; a second
  // concurrent caller becomes waiter 3 of the same record.
  const auto waiterID = nextID_++;
  std::shared_ptr<Initialization> record;
  {
    // Checking for a lease, finding or creating the record and registering the waiter form one
    // locked step. Otherwise the last other waiter could cancel in between and take down the task
    // this caller is about to await.
    std::lock_guard guard(stateLock_);
    if (engineLease_) co_return;
    if (!initialization_) {
      initialization_ = std::make_shared<Initialization>();
      initialization_->id = nextID_++;
      initialization_->task = Task<Lease>::spawn(background_, acquireLease(engineManager_));
    }
    initialization_->waiterIDs.insert(waiterID);
    record = initialization_;
  }

  Lease lease;
  std::exception_ptr failure;
  try {
    const std::weak_ptr<RtcManager> weak = weak_from_this();
    // Cancelling one caller only withdraws that caller; the lease task is shared and may still
    // serve others.
    auto onCancel = [weak, record, waiterID] {
      if (const auto self = weak.lock()) self->cancelInitializationWaiter(record, waiterID);
    };
    lease = co_await orvina::platform::shielded(record->task.join(), onCancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    {
      std::lock_guard guard(stateLock_);
      record->waiterIDs.erase(waiterID);
    }
    // Drops the failed record so that the next initialize() starts a fresh task instead of joining
    // one that has already failed.
    clearInitialization(record->id);
    if (isCancellation(failure)) throw initializationCancelled();
    std::rethrow_exception(failure);
  }

  // The record may have been dropped while the lease was on its way, for example by destroy(). The
  // manager then refuses the lease, and it goes straight back to the engine manager.
  if (!finishInitialization(record, lease)) {
    engineManager_->release(lease);
    throw initializationCancelled();
  }
  if (isCancelled(cancellation)) {
    clearInitialization(record->id);
    giveBackUnclaimedLease(record, waiterID, lease);
    throw initializationCancelled();
  }
  // Leaving the waiter set and claiming the lease happen under one lock. A sibling cancelled
  // between the two would see no waiters and no claim, and would release the engine this caller is
  // about to use.
  std::lock_guard guard(stateLock_);
  record->waiterIDs.erase(waiterID);
  record->succeeded = true;
}

// Withdraws one waiter and stops the lease task once nobody is left. With waiters 1 and 3,
// cancelling 1 leaves the task running; cancelling 3 then empties the set, drops the record and
// cancels the task.
void RtcManager::cancelInitializationWaiter(const std::shared_ptr<Initialization>& record, std::uint64_t waiterID) {
  bool cancelTask = false;
  {
    std::lock_guard guard(stateLock_);
    if (!record->waiterIDs.erase(waiterID)) return;
    // A record that is no longer current has been finished, cleared or taken by destroy(), so its
    // task is not cancelled from here.
    if (initialization_ == record && record->waiterIDs.empty()) {
      initialization_.reset();
      cancelTask = true;
    }
  }
  if (cancelTask) record->task.cancel();
}

// Matching by id protects a newer attempt: if initialization 2 fails after initialization 5 has
// replaced it, clearing 2 leaves 5 in place.
void RtcManager::clearInitialization(std::uint64_t id) {
  std::lock_guard guard(stateLock_);
  if (initialization_ && initialization_->id == id) initialization_.reset();
}

// Runs once for each waiter that received the lease. The first stores it and clears the record;
// the others find the same lease id already stored and succeed too. False means that the record
// was dropped and the caller must release the lease.
bool RtcManager::finishInitialization(const std::shared_ptr<Initialization>& record, const Lease& lease) {
  std::lock_guard operation(operationLock_);
  std::lock_guard guard(stateLock_);
  // This test has to come before the record test, because the first waiter has already reset
  // initialization_ and its siblings would otherwise be refused.
  if (engineLease_ && engineLease_->id == lease->id) return true;
  if (initialization_ != record) return false;
  engineLease_ = lease;
  initialization_.reset();
  return true;
}

// A caller cancelled after its lease was accepted does not keep the engine for nobody: unless
// another caller of the same initialization returned with it or still waits for it, the lease is
// given back, so that a cancelled initialization never blocks every later acquire.
void RtcManager::giveBackUnclaimedLease(const std::shared_ptr<Initialization>& record, std::uint64_t waiterID,
                                        const Lease& lease) {
  bool giveBack = false;
  {
    std::lock_guard operation(operationLock_);
    std::lock_guard guard(stateLock_);
    record->waiterIDs.erase(waiterID);
    // The id comparison keeps a lease from a later initialization in place if the manager was
    // destroyed and initialized again in the meantime.
    if (record->waiterIDs.empty() && !record->succeeded && engineLease_ && engineLease_->id == lease->id) {
      engineLease_.reset();
      giveBack = true;
    }
  }
  if (giveBack) engineManager_->release(lease);
}

asio::awaitable<void> RtcManager::destroy() {
  leaveRoomNow();
  Lease lease;
  std::shared_ptr<Initialization> record;
  {
    // Taking both operation locks waits out camera and engine calls in progress, so the lease is
    // not withdrawn in the middle of one. The moves leave both fields null, which makes a second
    // destroy() find nothing to release.
    std::lock_guard camera(cameraOperationLock_);
    std::lock_guard operation(operationLock_);
    std::lock_guard guard(stateLock_);
    lease = std::move(engineLease_);
    record = std::move(initialization_);
  }
  if (record) record->task.cancel();
  if (lease) engineManager_->release(lease);
  co_return;
}

// Room join.

asio::awaitable<void> RtcManager::joinRoom(RoomJoinConfiguration configuration) {
  // Trimming serves only this check: an ID made of blanks is rejected, while an accepted ID is
  // passed on untrimmed.
  if (orvina::text::trimmed(configuration.roomID).empty() || orvina::text::trimmed(configuration.userAccount).empty()) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC room ID and user account cannot be empty");
  }
  // A caller cancelled before it got here fails as a failed join request does: with the
  // cancellation converted, not with the join's own "CANCELLED".
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) throw QuvaError::from(orvina::platform::cancellationError());
  const JoinID id = nextID_++;
  const auto continuation = std::make_shared<OneShot<bool>>();
  {
    // The lock covers only the start of the join. Room events, the timeout and the cancellation
    // handler need it to complete the wait below, so it must be free by then.
    std::lock_guard operation(operationLock_);
    beginJoin(id, configuration, continuation);
  }
  const std::weak_ptr<RtcManager> weak = weak_from_this();
  // Does nothing once the join has an outcome: failPendingJoin() no longer finds this id pending,
  // and a room that has become active stays joined.
  auto onCancel = [weak, id] {
    if (const auto self = weak.lock()) {
      std::lock_guard operation(self->operationLock_);
      self->failPendingJoin(id, joinCancelled());
    }
  };
  co_await orvina::platform::shielded(continuation->wait(), onCancel);
}

namespace {

// Sleeps out the join timeout; then, unless cancelled meanwhile, fails the join it belongs to.
asio::awaitable<void> joinTimeoutBody(orvina::platform::Sleeper& sleeper, orvina::platform::Clock::Duration timeout,
                                      std::function<void()> onTimeout) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // The outcome of the sleep is ignored and the cancellation state decides: a cancelled timer ends
  // quietly, while a sleep that failed for another reason counts as a timeout.
  try {
    co_await sleeper.sleepFor(timeout);
  } catch (...) {
  }
  if (isCancelled(cancellation)) co_return;
  onTimeout();
}

}  // namespace

// Starts a join and reports each failure through the continuation instead of throwing, so
// joinRoom() has a single place to wait for the outcome. Everything an early room event needs is
// in place before join() is called.
void RtcManager::beginJoin(JoinID id, const RoomJoinConfiguration& configuration,
                           const std::shared_ptr<OneShot<bool>>& continuation) {
  try {
    const auto engine = requireEngine();
    {
      std::lock_guard guard(stateLock_);
      // The caller's operation lock keeps this check valid until the new join is registered below,
      // so two joins cannot both pass it.
      if (activeRoom_ || pendingJoin_) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is already active");
    }
    auto room = engine->createRoom(configuration.roomID);
    auto context = std::make_shared<RoomContext>(RoomContext{id, configuration.roomID, room});
    auto pending = std::make_shared<PendingJoin>();
    pending->context = context;
    pending->continuation = continuation;
    {
      std::lock_guard guard(stateLock_);
      // Must precede the listener and the join, because handleRoomEvent() drops events whose id is
      // neither active nor pending.
      pendingJoin_ = pending;
    }
    const std::weak_ptr<RtcManager> weak = weak_from_this();
    room->setEventListener([weak, id](const RtcRoomEvent& event) {
      if (const auto self = weak.lock()) {
        std::lock_guard operation(self->operationLock_);
        self->handleRoomEvent(event, id);
      }
    });
    std::function<void()> onTimeout = [weak, id] {
      if (const auto self = weak.lock()) {
        std::lock_guard operation(self->operationLock_);
        self->failPendingJoin(id, QuvaError(QuvaErrorCode::timeout, "RTC join room timed out"));
      }
    };
    // Started before join(), so that a result reported during that call finds a timer to cancel.
    pending->timeoutTask =
        Task<void>::spawn(background_, joinTimeoutBody(*context_.sleeper, joinTimeout_, std::move(onTimeout)));
    room->join(configuration);
  } catch (...) {
    const auto error = QuvaError::from(std::current_exception());
    bool isPending = false;
    {
      std::lock_guard guard(stateLock_);
      // Tells how far the attempt got. If join 8 is refused because room 5 is active, nothing is
      // pending for 8 and only its continuation fails, leaving room 5 untouched. After
      // registration, the new room and its timer have to be cleaned up as well.
      isPending = pendingJoin_ && pendingJoin_->context->id == id;
    }
    if (isPending) {
      failPendingJoin(id, error);
    } else {
      continuation->fail(std::make_exception_ptr(error));
    }
  }
}

// Timeout, cancellation, room failure and start failure all end here. The first one takes
// pendingJoin_ out under the lock; later ones find it empty or under another id and return.
void RtcManager::failPendingJoin(JoinID id, const QuvaError& error) {
  std::shared_ptr<PendingJoin> pending;
  {
    std::lock_guard guard(stateLock_);
    if (!pendingJoin_ || pendingJoin_->context->id != id) return;
    pending = std::move(pendingJoin_);
  }
  pending->timeoutTask.cancel();
  tearDownRoom(pending->context);
  // Comes after the teardown, so a caller that reacts by joining again does not meet the old room.
  pending->continuation->fail(std::make_exception_ptr(error));
}

// Promotes the pending room to the active one in a single locked step, so hasRoom() sees no gap
// between the two. A repeated join report finds nothing pending and is ignored.
void RtcManager::finishJoin(const std::shared_ptr<RoomContext>& context) {
  std::shared_ptr<PendingJoin> pending;
  {
    std::lock_guard guard(stateLock_);
    if (!pendingJoin_ || pendingJoin_->context != context) return;
    activeRoom_ = context;
    pending = std::move(pendingJoin_);
  }
  pending->timeoutTask.cancel();
  pending->continuation->set(true);
}

void RtcManager::handleRoomEvent(const RtcRoomEvent& event, JoinID id) {
  std::shared_ptr<RoomContext> context;
  {
    std::lock_guard guard(stateLock_);
    if (activeRoom_ && activeRoom_->id == id) {
      context = activeRoom_;
    } else if (pendingJoin_ && pendingJoin_->context->id == id) {
      context = pendingJoin_->context;
    }
  }
  // The join was left, failed or replaced after the room raised this event.
  if (!context) return;
  std::visit(orvina::Overloaded{
                 [&](const RtcRoomEvent::Joined&) { finishJoin(context); },
                 [&](const RtcRoomEvent::Failure& failure) {
                   bool joining = false;
                   {
                     std::lock_guard guard(stateLock_);
                     joining = pendingJoin_ && pendingJoin_->context->id == id;
                   }
                   // A failure ends a join that is still pending, but for an active room it is
                   // only reported: the room stays until somebody leaves it.
                   if (joining) {
                     failPendingJoin(id, failure.error);
                   } else {
                     notifyEventListener(id, [error = failure.error](RtcEventListener& l) { l.onRtcFailure(error); });
                   }
                 },
                 [&](const RtcRoomEvent::Publication& publication) {
                   notifyEventListener(id, [publication](RtcEventListener& l) {
                     l.onRemoteVideoPublished(publication.userID, publication.published);
                   });
                 },
                 [&](const RtcRoomEvent::Quality& quality) {
                   notifyQualityListener(id, [quality](RtcQualityListener& l) {
                     l.onNetworkQuality(quality.uplink, quality.downlink);
                   });
                 },
                 [&](const RtcRoomEvent::UplinkStatistics& statistics) {
                   notifyQualityListener(id, [statistics](RtcQualityListener& l) {
                     l.onUplinkVideoStatistics(statistics.statistics);
                   });
                 },
                 [&](const RtcRoomEvent::DownlinkStatistics& statistics) {
                   notifyQualityListener(id, [statistics](RtcQualityListener& l) {
                     l.onDownlinkVideoStatistics(statistics.statistics);
                   });
                 },
                 [&](const RtcRoomEvent::Performance& performance) {
                   notifyQualityListener(id, [performance](RtcQualityListener& l) {
                     l.onPerformanceAlarm(performance.limited, performance.width, performance.height,
                                          performance.frameRate);
                   });
                 },
             },
             event.value);
}

// Checks the room twice. The check here drops events from a room that is still joining; the one on
// the main executor drops those whose room was left while they were queued.
void RtcManager::notifyEventListener(JoinID id, std::function<void(RtcEventListener&)> call) {
  {
    std::lock_guard guard(stateLock_);
    if (!activeRoom_ || activeRoom_->id != id) return;
  }
  asio::post(context_.mainExecutor, [weak = weak_from_this(), id, call = std::move(call)] {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<RtcEventListener> listener;
    {
      std::lock_guard guard(self->stateLock_);
      // The listener is looked up at delivery, so a notification already queued goes to whichever
      // listener is installed by then. It is called after the lock is released and may therefore
      // call back into the manager.
      if (self->activeRoom_ && self->activeRoom_->id == id) listener = self->eventListener_.lock();
    }
    if (listener) call(*listener);
  });
}

// Has no check before posting, unlike notifyEventListener(): a report raised during the join is
// delivered if the room has become active by the time it runs.
void RtcManager::notifyQualityListener(JoinID id, std::function<void(RtcQualityListener&)> call) {
  asio::post(context_.mainExecutor, [weak = weak_from_this(), id, call = std::move(call)] {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<RtcQualityListener> listener;
    {
      std::lock_guard guard(self->stateLock_);
      if (self->activeRoom_ && self->activeRoom_->id == id) listener = self->qualityListener_.lock();
    }
    if (listener) call(*listener);
  });
}

// Leave.

asio::awaitable<void> RtcManager::leaveRoom() {
  // Does not wait for queued messages; a caller that needs them sent awaits awaitPendingMessages()
  // first.
  leaveRoomNow();
  co_return;
}

void RtcManager::leaveRoomNow() {
  std::lock_guard operation(operationLock_);
  std::shared_ptr<RoomContext> active;
  std::shared_ptr<PendingJoin> pending;
  {
    // Both fields are emptied before any teardown, so the old room's id is stale from here on, and
    // a repeated call finds nothing to do.
    std::lock_guard guard(stateLock_);
    active = std::move(activeRoom_);
    pending = std::move(pendingJoin_);
  }
  if (pending) {
    pending->timeoutTask.cancel();
    pending->continuation->fail(std::make_exception_ptr(joinCancelled()));
    tearDownRoom(pending->context);
  }
  if (active) tearDownRoom(active);
}

void RtcManager::tearDownRoom(const std::shared_ptr<RoomContext>& context) {
  // Removed first, so that events raised while the room is being destroyed no longer reach the
  // manager.
  context->room->setEventListener({});
  context->room->destroy();
}

asio::awaitable<void> RtcManager::awaitPendingMessages() {
  std::shared_ptr<RtcRoom> room;
  {
    std::lock_guard operation(operationLock_);
    // The copied pointer keeps the room object alive through the wait below, which runs without
    // the lock and may overlap a leave. Throws when no room is active.
    room = requireRoom()->room;
  }
  co_await room->awaitPendingMessages();
}

// Shared steps.

std::shared_ptr<RtcPlatform> RtcManager::requireEngine() const {
  auto engine = engineOrNothing();
  if (!engine) throw QuvaError(QuvaErrorCode::rtcError, "RTC engine is not initialized");
  return engine;
}

// Returns its own reference, so the engine object outlives the state lock. Stop operations use
// this form to do nothing without an engine, while requireEngine() turns the same case into an
// error.
std::shared_ptr<RtcPlatform> RtcManager::engineOrNothing() const {
  std::lock_guard guard(stateLock_);
  return engineLease_ ? engineLease_->engine : nullptr;
}

std::shared_ptr<RtcManager::RoomContext> RtcManager::requireRoom() const {
  auto room = roomOrNothing();
  if (!room) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
  return room;
}

// A pending join yields null here, so room operations become available only after finishJoin().
std::shared_ptr<RtcManager::RoomContext> RtcManager::roomOrNothing() const {
  std::lock_guard guard(stateLock_);
  return activeRoom_;
}

}  // namespace quva
