/*
 * Opens a realtime connection, tears it down and answers questions about it. Public coroutines hop
 * through onStrand to bodies that share activeSession_, activeRemoteTrack_ and currentTargetSize_;
 * the strand stops those bodies from running in parallel, but they can still interleave at a
 * co_await. connect fills the session and track together near its end, and rollbackConnection
 * empties all three for both a failed connect and a disconnect. Target size and format updates act
 * only between those points. Render controller calls go through small free coroutines that onMain
 * runs on the main executor.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionSupport.h"
#include "QuvaSDK/Realtime/RealtimeMessages.h"

#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;
namespace messages = realtime_messages;
using namespace realtime_connection;

namespace {

void logReasoned(std::string_view chinese, std::string_view english, const std::exception_ptr& error) {
  connectionLogger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(LogRecord::title(chinese, english))
            .field(log_labels::reason, localizedDescription(error))
            .text();
      },
      QuvaLoggerOption::business);
}

// Passes an interaction frame of the remote view on; the controller may be gone by then.
asio::awaitable<void> submitInteraction(std::weak_ptr<InteractionControlling> weak, InteractionFrame frame) {
  if (const auto controller = weak.lock()) co_await controller->submitInteraction(std::move(frame));
}

// Takes its arguments by value so that the coroutine frame owns them after the hop to the main
// executor; a reference could dangle while the frame waits to be resumed.
asio::awaitable<void> registerOnMain(std::shared_ptr<RenderControlling> renderController,
                                     std::shared_ptr<RealtimeVideoTrack> track, RealtimeSize mediaSize,
                                     std::weak_ptr<InteractionControlling> interactionController) {
  // The listener holds the interaction controller weakly, so a registration kept by the render
  // side does not prolong that controller's life.
  TrajectoryBinding::Listener listener = [interactionController](InteractionFrame frame) {
    return submitInteraction(interactionController, std::move(frame));
  };
  renderController->registerRemoteTrack(track, mediaSize, std::move(listener));
  co_return;
}

asio::awaitable<void> resetOnMain(std::shared_ptr<RenderControlling> renderController,
                                  std::shared_ptr<RealtimeVideoTrack> track) {
  co_await renderController->resetRemoteTrack(std::move(track));
}

// Changes the videoFormat field alone and leaves the rest of the track's metadata as it is.
asio::awaitable<void> storeFormatOnMain(std::shared_ptr<RealtimeVideoTrack> track, RealtimeVideoFormat format) {
  track->updateMetadata([&](RealtimeVideoTrack::Metadata& metadata) { metadata.videoFormat = format; });
  co_return;
}

}  // namespace

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so callers on the strand and elsewhere can share the one logger.
const QuvaLogger& realtime_connection::connectionLogger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

QuvaError realtime_connection::connectionCancelledError() {
  return QuvaError(QuvaErrorCode::cancelled, std::string(messages::kConnectionCancelled));
}

// Replaces width and height and keeps the other fields of the format. The casts cut off fractions:
// a target of 853.3 × 480 gives 853 × 480. Without a target the format comes back unchanged.
RealtimeVideoFormat realtime_connection::withTargetSize(RealtimeVideoFormat format,
                                                        const std::optional<RealtimeSize>& targetSize) {
  if (targetSize) {
    format.width = static_cast<std::int64_t>(targetSize->width);
    format.height = static_cast<std::int64_t>(targetSize->height);
  }
  return format;
}

std::shared_ptr<QuvaRealtimeConnectionManager> QuvaRealtimeConnectionManager::make(
    std::shared_ptr<RealtimeSessionServicing> sessionService,
    std::shared_ptr<InteractionControlling> interactionController, std::shared_ptr<RenderControlling> renderController,
    std::shared_ptr<StreamControlling> streamController, std::shared_ptr<RealtimeTiming> timing,
    std::shared_ptr<MediaServicing> mediaService, std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
    Context context) {
  // The constructor is private, so std::make_shared could not call it. The object has to be owned
  // by a shared_ptr because the state readers call shared_from_this().
  return std::shared_ptr<QuvaRealtimeConnectionManager>(new QuvaRealtimeConnectionManager(
      std::move(sessionService), std::move(interactionController), std::move(renderController),
      std::move(streamController), std::move(timing), std::move(mediaService), std::move(errorManager),
      std::move(context)));
}

QuvaRealtimeConnectionManager::QuvaRealtimeConnectionManager(
    std::shared_ptr<RealtimeSessionServicing> sessionService,
    std::shared_ptr<InteractionControlling> interactionController, std::shared_ptr<RenderControlling> renderController,
    std::shared_ptr<StreamControlling> streamController, std::shared_ptr<RealtimeTiming> timing,
    std::shared_ptr<MediaServicing> mediaService, std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
    Context context)
    : errorManager_(std::move(errorManager)),
      mediaService_(std::move(mediaService)),
      sessionService_(std::move(sessionService)),
      interactionController_(std::move(interactionController)),
      renderController_(std::move(renderController)),
      streamController_(std::move(streamController)),
      timing_(std::move(timing)),
      strand_(asio::make_strand(context.sdkExecutor)),
      mainExecutor_(std::move(context.mainExecutor)) {}

// Connect.

asio::awaitable<RealtimeMediaStream> QuvaRealtimeConnectionManager::connect(
    RealtimeModel model, RealtimeVideoFormat videoFormat, std::optional<RealtimeSize> targetSize,
    bool includeLocalAudio, IsCurrent isCurrent, HeartbeatFailureHandler onHeartbeatFailure) {
  co_return co_await onStrand(connectOnStrand(model, videoFormat, targetSize, includeLocalAudio, std::move(isCurrent),
                                              std::move(onHeartbeatFailure)));
}

asio::awaitable<RealtimeMediaStream> QuvaRealtimeConnectionManager::connectOnStrand(
    RealtimeModel model, RealtimeVideoFormat videoFormat, std::optional<RealtimeSize> targetSize,
    bool includeLocalAudio, IsCurrent isCurrent, HeartbeatFailureHandler onHeartbeatFailure) {
  // Captures by reference, which is fine for a helper that is used only inside this coroutine's
  // own frame.
  const auto ensureCurrent = [&isCurrent] {
    if (!isCurrent()) throw connectionCancelledError();
  };
  // Set before the first wait because registerRemoteTrack reads it later. While activeSession_ is
  // empty, updateTargetSizeOnStrand returns early and cannot overwrite it.
  currentTargetSize_ = targetSize;
  // These two values steer the cleanup: an id with sessionIsActive still false means the service
  // has a session that no member records, so this call has to close it.
  std::optional<std::string> createdSessionID;
  bool sessionIsActive = false;
  std::exception_ptr failure;
  try {
    ensureCurrent();
    if (timing_) timing_->beginSession();
    // Shielded from the caller's cancellation: once the request is out the service may have made the
    // session, and only its answer names it. A cancelled connect still learns the id and closes the
    // session below, rather than abandoning the request and leaving the session open at the service
    // until it times out there.
    RealtimeSession session = co_await orvina::platform::shielded(sessionService_->createSession(model), {});
    // Recorded ahead of any check that can throw, so that each failure from here on knows which
    // session to close.
    createdSessionID = session.id;
    if (timing_) timing_->finishSession();
    // The shield keeps a cancellation from interrupting the request, so it is looked up by hand
    // once the answer is in. A connect cancelled during createSession gets here with an id,
    // throws, and closes that session below.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw connectionCancelledError();
    }

    ensureCurrent();
    if (!session.connection) {
      throw QuvaError(QuvaErrorCode::sessionError, std::string(messages::kIncompleteJoinInformation));
    }
    // A copy, so it does not depend on session, which is moved into activeSession_ further down.
    // The botName view and the reference given to registerRemoteTrack both point into it.
    const RealtimeSessionConnection connection = *session.connection;

    ensureCurrent();
    std::optional<std::string_view> botName;
    if (connection.botName) botName = *connection.botName;
    streamController_->configureRoom(connection.roomID, botName);
    // Captures isCurrent by value, unlike ensureCurrent above, because this callable is handed to
    // the room controller and must not refer back to this frame.
    RoomControlling::EnsureActive ensureActive = [isCurrent] {
      if (!isCurrent()) throw connectionCancelledError();
    };
    co_await streamController_->roomController()->join(connection, std::move(ensureActive));

    ensureCurrent();
    if (timing_) timing_->beginPublication();
    streamController_->publishLocalStream(includeLocalAudio);
    if (timing_) timing_->finishPublication();

    ensureCurrent();
    // Starts before the remote track is registered. If registration then fails while the caller is
    // current, rollbackConnection stops the heartbeat again.
    sessionService_->startHeartbeat(session.id, onHeartbeatFailure);

    auto track = co_await registerRemoteTrack(connection, videoFormat);
    // The session, the track and the flag are set with no wait between them, so another operation
    // on the strand sees either none of this connection or all of it.
    activeSession_ = std::move(session);
    activeRemoteTrack_ = track;
    // From here the session belongs to activeSession_, so the failure path below does not close
    // it; disconnect finds its id there.
    sessionIsActive = true;

    ensureCurrent();
    co_return RealtimeMediaStream{kRemoteStreamID, std::move(track)};
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the exception is kept and the cleanup runs
    // after the try block.
    failure = std::current_exception();
  }

  // Rollback works on shared state and controllers, so a stale connect leaves them alone: a newer
  // operation may already be using them. Closing the session below needs no such check, because
  // the id belongs to this attempt.
  if (isCurrent()) co_await rollbackConnection();
  if (createdSessionID && !sessionIsActive) co_await closeSessionAfterFailedConnection(*createdSessionID);
  // A cancelled caller gets the connection's own cancellation, never a wrapped platform error.
  if (!isCurrent() || orvina::platform::isCancellation(failure)) throw connectionCancelledError();
  // Still the first failure: the close above logs its own errors instead of throwing, so it cannot
  // replace the reason the connect failed.
  throw QuvaError::from(failure);
}

// Builds the track and registers it with the renderer. The two get different sizes when a target
// is set: with a 1280 × 720 format and a 640 × 360 target, the track's format says 640 × 360 while
// mediaSize is 1280 × 720. A connection without a bot name gives the track the id "video-remote".
asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> QuvaRealtimeConnectionManager::registerRemoteTrack(
    const RealtimeSessionConnection& connection, RealtimeVideoFormat videoFormat) {
  auto track = std::make_shared<RealtimeVideoTrack>(connection.botName.value_or(kDefaultRemoteTrackID),
                                                    withTargetSize(videoFormat, currentTargetSize_));
  const RealtimeSize mediaSize{double(videoFormat.width), double(videoFormat.height)};
  std::weak_ptr<InteractionControlling> interaction = interactionController_;
  co_await onMain(registerOnMain(renderController_, track, mediaSize, std::move(interaction)));
  co_return track;
}

// Teardown.

asio::awaitable<void> QuvaRealtimeConnectionManager::rollbackConnection() {
  // Taken out before the first wait: an operation that runs meanwhile finds the manager idle.
  auto track = std::move(activeRemoteTrack_);
  activeRemoteTrack_.reset();
  // The service is not told here. disconnectOnStrand copies the session before it calls this, or
  // its id would be lost at this point.
  activeSession_.reset();
  currentTargetSize_.reset();

  // The heartbeat stops first, before any wait. Rendering is then detached from the track before
  // the stream is reset, and the room is left last.
  sessionService_->stopHeartbeat();
  co_await resetRemoteRendering(std::move(track));
  streamController_->qualityController()->resetQuality();
  co_await streamController_->resetStream();
  co_await streamController_->roomController()->leave();
}

// Logs a failure instead of passing it on, so the stream reset and the room leave that follow in
// rollbackConnection still run. The track is null when nothing was registered.
asio::awaitable<void> QuvaRealtimeConnectionManager::resetRemoteRendering(std::shared_ptr<RealtimeVideoTrack> track) {
  try {
    co_await onMain(resetOnMain(renderController_, std::move(track)));
  } catch (...) {
    logReasoned(messages::kResetRemoteRenderingFailedChinese, messages::kResetRemoteRenderingFailedEnglish,
                std::current_exception());
  }
}

// Owns its copy of the id, and turns a failed close into a log entry so that connect can go on to
// throw its original error.
asio::awaitable<void> QuvaRealtimeConnectionManager::closeSessionAfterFailedConnection(std::string sessionID) {
  try {
    // Shielded: the connect that failed may have been cancelled, and the close must still go out
    // and be answered.
    co_await orvina::platform::shielded(sessionService_->closeSession(std::move(sessionID)), {});
  } catch (...) {
    logReasoned(messages::kRollbackCloseFailedChinese, messages::kRollbackCloseFailedEnglish,
                std::current_exception());
  }
}

asio::awaitable<std::optional<std::string>> QuvaRealtimeConnectionManager::disconnect() {
  co_return co_await onStrand(disconnectOnStrand());
}

asio::awaitable<std::optional<std::string>> QuvaRealtimeConnectionManager::disconnectOnStrand() {
  // Copied before the rollback clears the member. A second disconnect that starts during the
  // rollback finds it empty and returns no id, so the session is not closed twice.
  const auto session = activeSession_;
  co_await rollbackConnection();
  if (!session) co_return std::nullopt;
  // Runs after the local teardown, so an exception from here reaches the caller with the
  // connection already dismantled.
  co_await sessionService_->closeSession(session->id);
  co_return session->id;
}

// State.

asio::awaitable<std::optional<std::string>> QuvaRealtimeConnectionManager::activeSessionID() {
  // The manager is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, whereas captures stay in the lambda object. The shared_ptr also keeps the manager alive
  // during the hop.
  auto read = [](std::shared_ptr<QuvaRealtimeConnectionManager> self) -> asio::awaitable<std::optional<std::string>> {
    if (!self->activeSession_) co_return std::nullopt;
    co_return self->activeSession_->id;
  };
  co_return co_await onStrand(read(shared_from_this()));
}

asio::awaitable<std::optional<RealtimeMediaStream>> QuvaRealtimeConnectionManager::currentRemoteStream() {
  auto read = [](std::shared_ptr<QuvaRealtimeConnectionManager> self)
      -> asio::awaitable<std::optional<RealtimeMediaStream>> {
    if (!self->activeSession_ || !self->activeRemoteTrack_) co_return std::nullopt;
    co_return RealtimeMediaStream{kRemoteStreamID, self->activeRemoteTrack_};
  };
  co_return co_await onStrand(read(shared_from_this()));
}

asio::awaitable<std::string> QuvaRealtimeConnectionManager::currentSessionID() {
  co_return (co_await activeSessionID()).value_or(std::string());
}

// Can already hold a value while a connect is under way, since connectOnStrand stores the size
// before it creates the session.
asio::awaitable<std::optional<RealtimeSize>> QuvaRealtimeConnectionManager::currentTargetSize() {
  auto read = [](std::shared_ptr<QuvaRealtimeConnectionManager> self) -> asio::awaitable<std::optional<RealtimeSize>> {
    co_return self->currentTargetSize_;
  };
  co_return co_await onStrand(read(shared_from_this()));
}

// Target size and the remote track's format.

asio::awaitable<void> QuvaRealtimeConnectionManager::updateTargetSize(RealtimeSize size,
                                                                     RealtimeVideoFormat videoFormat) {
  co_await onStrand(updateTargetSizeOnStrand(size, videoFormat));
}

asio::awaitable<void> QuvaRealtimeConnectionManager::updateTargetSizeOnStrand(RealtimeSize size,
                                                                             RealtimeVideoFormat videoFormat) {
  // Between the start of a connect and its end the size is the connect's own.
  if (!activeSession_) co_return;
  currentTargetSize_ = size;
  // Already on the strand, so it calls the strand body directly. The size stored just above then
  // replaces the width and height of videoFormat.
  co_await updateRemoteVideoFormatOnStrand(videoFormat);
}

asio::awaitable<void> QuvaRealtimeConnectionManager::updateRemoteVideoFormat(RealtimeVideoFormat videoFormat) {
  co_await onStrand(updateRemoteVideoFormatOnStrand(videoFormat));
}

asio::awaitable<void> QuvaRealtimeConnectionManager::updateRemoteVideoFormatOnStrand(RealtimeVideoFormat videoFormat) {
  if (!activeRemoteTrack_) co_return;
  // A local copy, because a rollback may clear the member during the wait below; both writes must
  // reach the same track.
  auto track = activeRemoteTrack_;
  const auto format = withTargetSize(videoFormat, currentTargetSize_);
  track->updateMetadata([&](RealtimeVideoTrack::Metadata& metadata) { metadata.videoFormat = format; });
  // Stored once more from the main thread, after whatever the render side has queued there.
  co_await onMain(storeFormatOnMain(std::move(track), format));
}

// Caps the baseline by the level's maximum, then lets the media service choose the size within
// those inputs. It reads no strand state, which is why it needs no hop. The baseline's frame rate
// is not carried over, but its encoder preference is.
RealtimeVideoFormat QuvaRealtimeConnectionManager::resolveTargetVideoFormat(const RealtimeVideoFormat& baseline,
                                                                            RealtimeQualityLevel level,
                                                                            bool interpolation) const {
  baseline.validate();
  const RealtimeSize base{double(baseline.width), double(baseline.height)};
  const auto maximum = QualityVideoFormat::resolveDownlinkMaximumSize(base, level);
  const auto size = mediaService_->resolveTargetSize(base, maximum, interpolation);
  RealtimeVideoFormat format;
  // Fractions are cut off, not rounded: 719.8 becomes 719.
  format.width = static_cast<std::int64_t>(size.width);
  format.height = static_cast<std::int64_t>(size.height);
  format.fps = QualityVideoFormat::downlinkFrameRate;
  format.encoderPreference = baseline.encoderPreference;
  return format;
}

}  // namespace quva
