/*
 * Manages one local media source at a time, camera or external, and coordinates creating, changing
 * and stopping it. Public calls on the source hop onto the strand, where the state is kept, while
 * creation and capture stop run as tasks on the main thread. The strand is free during an await,
 * so such steps are recorded in mediaOperation_, stopOperation_ and captureStopOperation_ with the
 * ID of their source. Later calls join or cancel a step through its record, and IDs are compared
 * again after a wait before state is cleared. A full stop ends the creation, stops the source,
 * destroys the RTC engine and then frees activeSource_.
 */
#include "QuvaSDK/Media/MediaController.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Foundation/Errors/CancellationFailure.h"
#include "Platform/Async/RunToEnd.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Async/Timeout.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Media/LocalMediaLogTitles.h"
#include "QuvaSDK/Media/LocalMediaMessages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::Task;
namespace messages = local_media_messages;

namespace {

const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

QuvaError creationCancelled() {
  return QuvaError(QuvaErrorCode::cancelled, std::string(messages::kCreationCancelled));
}

// Spawned work never starts inline in the spawning call, so its owner has recorded it first.
asio::awaitable<void> yieldOnce() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Brings up the RTC engine and creates the source in one task, so that cancelling the task reaches
// both halves.
asio::awaitable<RealtimeMediaStream> runCreation(std::shared_ptr<RtcManaging> rtcManager,
                                                 std::function<asio::awaitable<RealtimeMediaStream>()> operation) {
  co_await yieldOnce();
  co_await rtcManager->initialize();
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // A cancellation that came in during initialize() ends the creation here, before the source is
  // touched.
  if (isCancelled(cancellation)) orvina::platform::throwCancelled();
  co_return co_await operation();
}

// Holds the camera controller itself, so the stop does not depend on the media controller staying
// alive.
asio::awaitable<void> runCaptureStop(std::shared_ptr<CameraControlling> camera) {
  co_await yieldOnce();
  co_await camera->stopLocalCameraStream();
}

// Waits for the creation without its stream, so the wait can be given a time limit. The parameter
// keeps the task alive meanwhile.
asio::awaitable<void> completion(std::shared_ptr<Task<RealtimeMediaStream>> task) { (void)co_await task->join(); }

}  // namespace

std::shared_ptr<MediaController> MediaController::make(std::shared_ptr<RtcManaging> rtcManager,
                                                       std::shared_ptr<CameraControlling> cameraController,
                                                       std::shared_ptr<ExternalVideoControlling> externalController,
                                                       InteractionController::Listener interactionListener,
                                                       Context context) {
  return std::shared_ptr<MediaController>(new MediaController(std::move(rtcManager), std::move(cameraController),
                                                              std::move(externalController),
                                                              std::move(interactionListener), std::move(context)));
}

// context.sleeper must be set, since it is dereferenced here. The interaction controller gets the
// plain executor and makes its own strand, so its work is not ordered against this controller's.
MediaController::MediaController(std::shared_ptr<RtcManaging> rtcManager,
                                 std::shared_ptr<CameraControlling> cameraController,
                                 std::shared_ptr<ExternalVideoControlling> externalController,
                                 InteractionController::Listener interactionListener, Context context)
    : rtcManager_(std::move(rtcManager)),
      cameraController_(std::move(cameraController)),
      externalController_(std::move(externalController)),
      interactionController_(InteractionController::make(context.executor, std::move(interactionListener))),
      strand_(asio::make_strand(context.executor)),
      mainThread_(std::move(context.mainThread)),
      sleeper_(*context.sleeper),
      creationStopBound_(context.creationStopBound) {}

// Bodies capture `this` and often the caller's arguments by reference; `self` and the waiting
// caller's frame keep these alive. The body object stays here as a parameter because a lambda
// coroutine reads its captures from the lambda itself. The strand orders the stretches between
// awaits, not whole calls: while one body waits, another may run, so bodies must check state again
// after an await.
template <class T>
asio::awaitable<T> MediaController::onStrand(std::function<asio::awaitable<T>()> body) {
  const auto self = shared_from_this();
  auto operation = orvina::platform::awaitOn(strand_, orvina::platform::runToEnd(body()));
  co_return co_await std::move(operation);
}

template <class T>
asio::awaitable<T> MediaController::onMainThread(asio::awaitable<T> body) {
  return orvina::platform::awaitOn(mainThread_, std::move(body));
}

// Getters and forwarded calls.

asio::awaitable<std::vector<CameraDevice>> MediaController::listCameraDevices() {
  co_return co_await onStrand<std::vector<CameraDevice>>(
      [this]() -> asio::awaitable<std::vector<CameraDevice>> { co_return cameraController_->listCameraDevices(); });
}

// The active source decides which controller is asked. activeSource_ is set before the creation
// has finished, so having a source does not yet mean having a track.
std::shared_ptr<RealtimeVideoTrack> MediaController::trackOnStrand() const {
  if (!activeSource_) return nullptr;
  if (activeSource_->kind == Kind::external) return externalController_ ? externalController_->currentTrack() : nullptr;
  return cameraController_->currentTrack();
}

asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> MediaController::currentTrack() {
  co_return co_await onStrand<std::shared_ptr<RealtimeVideoTrack>>(
      [this]() -> asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> { co_return trackOnStrand(); });
}

asio::awaitable<std::optional<RealtimeVideoFormat>> MediaController::currentVideoFormat() {
  co_return co_await onStrand<std::optional<RealtimeVideoFormat>>(
      [this]() -> asio::awaitable<std::optional<RealtimeVideoFormat>> {
        const auto track = trackOnStrand();
        co_return track ? track->videoFormat() : std::nullopt;
      });
}

asio::awaitable<bool> MediaController::isExternalVideo() {
  // True from the beginning of a creation until the source has been stopped or cleaned up after a
  // failure.
  co_return co_await onStrand<bool>([this]() -> asio::awaitable<bool> { co_return isActive(Kind::external); });
}

asio::awaitable<bool> MediaController::hasAudio() {
  co_return co_await onStrand<bool>([this]() -> asio::awaitable<bool> {
    if (!activeSource_) co_return false;
    if (activeSource_->kind == Kind::external) co_return externalController_ && externalController_->hasAudio();
    co_return cameraController_->hasAudio();
  });
}

asio::awaitable<void> MediaController::setCameraPreviewReadyHandler(CameraControlling::PreviewReadyHandler handler) {
  co_await onStrand<void>([this, &handler]() -> asio::awaitable<void> {
    cameraController_->setPreviewReadyHandler(std::move(handler));
    co_return;
  });
}

asio::awaitable<bool> MediaController::owns(RealtimeMediaStream stream) {
  co_return co_await onStrand<bool>([this, &stream]() -> asio::awaitable<bool> {
    // Without the null test, a stream that has no video track would count as owned whenever no
    // source is active, because both sides would be null.
    co_return stream.videoTrack != nullptr && stream.videoTrack == trackOnStrand();
  });
}

asio::awaitable<void> MediaController::startInteraction(std::string taskID, RealtimeVideoFormat videoFormat) {
  // Interaction calls bypass this strand and do not ask whether a source is active.
  co_await interactionController_->startInteraction(std::move(taskID), std::move(videoFormat));
}

asio::awaitable<void> MediaController::stopInteraction() { co_await interactionController_->stopInteraction(); }

asio::awaitable<void> MediaController::submitInteraction(InteractionFrame frame) {
  co_await interactionController_->submitInteraction(std::move(frame));
}

// Creation.

asio::awaitable<RealtimeMediaStream> MediaController::createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                              std::optional<std::string> deviceID,
                                                                              bool mirror, bool useMicrophone) {
  auto camera = cameraController_;
  // Captures the camera controller and the arguments by value, since the operation runs later in a
  // task of its own, after the RTC engine is up.
  Operation operation = [camera, videoFormat, deviceID, mirror, useMicrophone] {
    return camera->createLocalCameraStream(videoFormat, deviceID, mirror, useMicrophone);
  };
  co_return co_await onStrand<RealtimeMediaStream>(
      [this, &operation] { return createSource(Kind::camera, std::move(operation)); });
}

asio::awaitable<RealtimeMediaStream> MediaController::createExternalVideoStream(
    std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) {
  // Refused before the hop, so no source is claimed and the RTC engine is not started.
  if (!externalController_) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kExternalUnavailable));
  }
  auto external = externalController_;
  Operation operation = [external, source, videoFormat] { return external->create(source, videoFormat); };
  co_return co_await onStrand<RealtimeMediaStream>(
      [this, &operation] { return createSource(Kind::external, std::move(operation)); });
}

// Claims the source slot, runs the creation as a task and waits for it. It ends in one of three
// ways: with the stream, with the cancelled error when a stop has taken the source over, or, once
// the RTC engine is destroyed again, with the creation's own failure as a QuvaError.
asio::awaitable<RealtimeMediaStream> MediaController::createSource(Kind kind, Operation operation) {
  ORVINA_CHECK_ON(strand_);
  if (activeSource_) throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kStopBeforeCreating));
  const ID sourceID = nextID_++;
  // A capture stop's record outlives its task so that captureStopped() stays true for that source;
  // a new source begins without one.
  captureStopOperation_.reset();
  // Set before the first await, so a second creation that arrives meanwhile is refused by the
  // check above.
  activeSource_ = ActiveSource{sourceID, kind};
  // Sources and operations draw from one counter. With nextID_ at 7, the source gets 7 and this
  // creation 8; if it fails with no other ID taken in between, its cleanup gets 9.
  const ID operationID = nextID_++;
  auto task = std::make_shared<Task<RealtimeMediaStream>>(
      Task<RealtimeMediaStream>::spawn(mainThread_, runCreation(rtcManager_, std::move(operation))));
  mediaOperation_ = CreationRecord{operationID, sourceID, task};

  // Named, not a temporary of the co_await expression: g++ 12 destroys a lambda's captures there twice.
  const std::function<void()> cancelCreation = [task] { task->cancel(); };
  std::exception_ptr failure;
  try {
    auto stream = co_await orvina::platform::shielded(task->join(), cancelCreation);
    // A stop may have begun while this waited, even though the creation succeeded. The stream is
    // then withheld and the failure path below decides who cleans up.
    ensureCreationActive(sourceID);
    clearMediaOperation(operationID);
    co_return stream;
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a handler, and the cleanup has to
    // wait.
    failure = std::current_exception();
  }
  clearMediaOperation(operationID);
  // A stop that took the source over also gives the engine back: this creation only reports.
  const bool stillActive = activeSource_ && activeSource_->id == sourceID;
  // The caller then sees the cancelled error, whatever the creation itself failed with.
  if (!stillActive || (stopOperation_ && stopOperation_->sourceID == sourceID)) throw creationCancelled();

  // Recorded as the source's stop, so that a stop arriving meanwhile joins it instead of destroying
  // the RTC manager a second time.
  const ID stopID = nextID_++;
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would stay in the lambda object, which the spawned task could outlast.
  auto cleanup = [](std::weak_ptr<MediaController> weak, ID failedSourceID, ID ownID) -> asio::awaitable<void> {
    co_await yieldOnce();
    const auto self = weak.lock();
    if (!self) co_return;
    co_await self->rtcManager_->destroy();
    // Checked by ID, since the strand was free during destroy().
    if (self->activeSource_ && self->activeSource_->id == failedSourceID) self->activeSource_.reset();
    if (self->stopOperation_ && self->stopOperation_->id == ownID) self->stopOperation_.reset();
  };
  auto stopTask = std::make_shared<Task<void>>(Task<void>::spawn(strand_, cleanup(weak_from_this(), sourceID, stopID)));
  // The cleanup yields first so that this record is in place before it runs. If it ran through
  // earlier, its reset would miss the record, which would then stay and block camera changes.
  stopOperation_ = StopRecord{stopID, sourceID, stopTask};
  co_await orvina::platform::shielded(stopTask->join(), {});
  throw QuvaError::from(failure);
}

// A finished creation comes too late if its source is gone or replaced, is being stopped, or has
// had its camera capture stopped. Comparing IDs keeps records of other sources out of it.
void MediaController::ensureCreationActive(ID sourceID) const {
  const bool replaced = !activeSource_ || activeSource_->id != sourceID;
  const bool stopping = stopOperation_ && stopOperation_->sourceID == sourceID;
  const bool captureStopping = captureStopOperation_ && captureStopOperation_->sourceID == sourceID;
  if (replaced || stopping || captureStopping) throw creationCancelled();
}

void MediaController::clearMediaOperation(ID id) {
  // Leaves the record alone when it already belongs to a newer creation.
  if (mediaOperation_ && mediaOperation_->id == id) mediaOperation_.reset();
}

// Stays true after the capture stop has finished, until the source is given up, so a camera
// without capture cannot be switched or reformatted.
bool MediaController::captureStopped() const {
  return activeSource_ && captureStopOperation_ && captureStopOperation_->sourceID == activeSource_->id;
}

void MediaController::ensureNoOperationInProgress() const {
  if (mediaOperation_ || stopOperation_ || captureStopped()) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kOperationInProgress));
  }
}

// Stopping.

asio::awaitable<void> MediaController::stopExternalVideoStream() {
  co_await onStrand<void>([this] { return stopSource(Kind::external); });
}

asio::awaitable<void> MediaController::stopLocalCameraStream() {
  co_await onStrand<void>([this] { return stopSource(Kind::camera); });
}

asio::awaitable<void> MediaController::stopLocalStream() {
  co_await onStrand<void>([this]() -> asio::awaitable<void> {
    // The kind is read on the strand and so matches the source active at that moment; without one,
    // nothing happens.
    if (activeSource_) co_await stopSource(activeSource_->kind);
  });
}

asio::awaitable<void> MediaController::stopLocalCapture() {
  co_await onStrand<void>([this] { return stopCapture(); });
}

// The first stop for a source starts the task and later ones join it, which also covers the
// cleanup of a failed creation, recorded in the same place. A call for the kind that is not active
// returns at once.
asio::awaitable<void> MediaController::stopSource(Kind kind) {
  ORVINA_CHECK_ON(strand_);
  if (!isActive(kind)) co_return;
  const ID sourceID = activeSource_->id;
  std::shared_ptr<Task<void>> task;
  if (stopOperation_ && stopOperation_->sourceID == sourceID) {
    task = stopOperation_->task;
  } else {
    const ID operationID = nextID_++;
    auto body = [](std::weak_ptr<MediaController> weak, ID stoppedID, ID ownID) -> asio::awaitable<void> {
      co_await yieldOnce();
      // The task holds the controller weakly until it runs; from then on `self` keeps it alive to
      // the end of the stop.
      if (const auto self = weak.lock()) co_await self->performStop(stoppedID, ownID);
    };
    task = std::make_shared<Task<void>>(Task<void>::spawn(strand_, body(weak_from_this(), sourceID, operationID)));
    stopOperation_ = StopRecord{operationID, sourceID, task};
  }
  // Other callers may be waiting for the same task, so no cancel action is given here, unlike in
  // createSource().
  co_await orvina::platform::shielded(task->join(), {});
}

// The order matters: the creation ends, the source stops, the RTC engine is destroyed, and the
// slot is freed last. Until then createSource() refuses a new source, so none can begin on an
// engine that is being taken down.
asio::awaitable<void> MediaController::performStop(ID sourceID, ID operationID) {
  ORVINA_CHECK_ON(strand_);
  // The task is passed as a shared pointer of its own, because the ending creation clears
  // mediaOperation_ during this wait.
  if (mediaOperation_ && mediaOperation_->sourceID == sourceID) co_await awaitCreationForStop(mediaOperation_->task);
  // The strand was free during the wait, so the source is looked up again.
  if (activeSource_ && activeSource_->id == sourceID) {
    if (activeSource_->kind == Kind::external) {
      if (externalController_) co_await onMainThread(externalController_->stop());
    } else {
      // Joins a capture stop already recorded for this source, so the camera is not stopped a
      // second time after stopLocalCapture().
      co_await stopCapture();
    }
    co_await rtcManager_->destroy();
    if (activeSource_ && activeSource_->id == sourceID) activeSource_.reset();
  }
  if (stopOperation_ && stopOperation_->id == operationID) stopOperation_.reset();
}

// The creation is cancelled first and given a bounded time to end: a source whose start ignores
// cancellation is ended by the stop that follows, which could never come if this waited for it.
asio::awaitable<void> MediaController::awaitCreationForStop(std::shared_ptr<Task<RealtimeMediaStream>> task) {
  task->cancel();
  std::exception_ptr failure;
  try {
    (void)co_await orvina::platform::withTimeout(sleeper_, creationStopBound_, completion(task));
  } catch (...) {
    failure = std::current_exception();
  }
  // Success and cancellation are the expected ends. Another failure is logged but not thrown, so
  // that performStop() goes on to the source and the engine.
  if (!failure || isCancellationFailure(failure)) co_return;
  logger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(local_media_log::kAwaitOperationFailed))
            .field(log_labels::reason, localizedDescription(failure))
            .text();
      },
      QuvaLoggerOption::business);
}

// Stops the camera's capture but leaves the source active and the RTC engine up; stopSource() is
// what gives those back.
asio::awaitable<void> MediaController::stopCapture() {
  ORVINA_CHECK_ON(strand_);
  if (!isActive(Kind::camera)) co_return;
  const ID sourceID = activeSource_->id;
  std::shared_ptr<Task<void>> task;
  if (captureStopOperation_ && captureStopOperation_->sourceID == sourceID) {
    task = captureStopOperation_->task;
  } else {
    // A creation still running is cancelled but not waited for. Should it succeed all the same,
    // ensureCreationActive() turns its stream down.
    if (mediaOperation_) mediaOperation_->task->cancel();
    task = std::make_shared<Task<void>>(Task<void>::spawn(mainThread_, runCaptureStop(cameraController_)));
    captureStopOperation_ = StopRecord{nextID_++, sourceID, task};
  }
  co_await orvina::platform::shielded(task->join(), {});
}

// Camera operations.

asio::awaitable<void> MediaController::startMicrophoneCapture() {
  co_await onStrand<void>([this]() -> asio::awaitable<void> {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancellation)) orvina::platform::throwCancelled();
    if (!isActive(Kind::camera)) co_return;
    // Starting now would leave the microphone running for a source whose capture has already been
    // ended, so the call fails as cancelled.
    if (captureStopped()) orvina::platform::throwCancelled();
    cameraController_->startMicrophoneCapture();
  });
}

asio::awaitable<void> MediaController::stopMicrophoneCapture() {
  co_await onStrand<void>([this]() -> asio::awaitable<void> {
    if (isActive(Kind::camera)) cameraController_->stopMicrophoneCapture();
    co_return;
  });
}

asio::awaitable<RealtimeMediaStream> MediaController::switchCamera(std::string deviceID) {
  co_return co_await onStrand<RealtimeMediaStream>([this, &deviceID]() -> asio::awaitable<RealtimeMediaStream> {
    if (!isActive(Kind::camera)) {
      throw QuvaError(QuvaErrorCode::rtcError, std::string(messages::kLocalCameraPreviewNotStarted));
    }
    // isActive() is already true while the camera is being created, so without this check a switch
    // could reach a camera that is not ready or is being stopped.
    ensureNoOperationInProgress();
    co_return co_await onMainThread(cameraController_->switchCamera(std::move(deviceID)));
  });
}

asio::awaitable<void> MediaController::updateCameraFormat(RealtimeVideoFormat videoFormat) {
  co_await onStrand<void>([this, &videoFormat]() -> asio::awaitable<void> {
    // A missing camera counts as an invalid configuration here, but as an RTC error in
    // switchCamera().
    if (!isActive(Kind::camera)) {
      throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(messages::kCameraPreviewNotStarted));
    }
    ensureNoOperationInProgress();
    co_await onMainThread(cameraController_->updateVideoFormat(std::move(videoFormat)));
  });
}

}  // namespace quva
