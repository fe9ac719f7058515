/*
 * Binds one external source to the local track, its preview and the RTC side, and takes all of it
 * down again. create settles the formats, builds and stores the parts, then awaits bindOrUndo,
 * which runs startBinding and calls stop if that fails. Frames given to the sink's listener go to
 * the preview dispatcher first and then to the caller's listener. source_, sink_, presenter_ and
 * dispatcher_ are used on the main thread without a lock, while track_ and storedHasAudio_ are
 * guarded by lock_ for the getters. A stop may run while the source is still starting, so the code
 * after that await cannot assume its binding still stands.
 */
#include "QuvaSDK/Media/External/ExternalVideoController.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/ExecutorCheck.h"
#include "Platform/Async/RunToEnd.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Media/External/ExternalMediaMessages.h"
#include "QuvaSDK/Media/LocalMediaLogTitles.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"

#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;

namespace {

constexpr const char* kTrackID = "external0";
constexpr const char* kStreamID = "stream-local";

const QuvaLogger& logger() {
  static const QuvaLogger instance("Media");
  return instance;
}

// Used by stop for failures it logs and then carries on from. With labelled set, the error text
// goes under the reason label; otherwise it stands alone.
void logStopFailure(std::string_view title, const std::exception& error, bool labelled) {
  logger().write(
      QuvaLogger::Level::error,
      [&] {
        const std::string description = localizedDescription(error);
        LogRecord record{std::string(title)};
        if (labelled) {
          record.field(log_labels::reason, description);
        } else {
          record.bare(description);
        }
        return record.text();
      },
      QuvaLoggerOption::business);
}

// Copies of an asio cancellation state share the same underlying state, so one fetched before an
// await also shows a cancellation that arrived during it.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

ExternalVideoController::ExternalVideoController(std::shared_ptr<RtcManaging> rtcManager,
                                                 std::shared_ptr<const MediaServicing> mediaService,
                                                 orvina::platform::Executor mainThread,
                                                 VideoFrameListener videoFrameListener,
                                                 AudioFrameListener audioFrameListener, ErrorListener errorListener)
    : rtcManager_(std::move(rtcManager)),
      mediaService_(std::move(mediaService)),
      mainThread_(std::move(mainThread)),
      videoFrameListener_(std::move(videoFrameListener)),
      audioFrameListener_(std::move(audioFrameListener)),
      errorListener_(std::move(errorListener)) {}

std::shared_ptr<RealtimeVideoTrack> ExternalVideoController::currentTrack() const {
  std::lock_guard guard(lock_);
  return track_;
}

bool ExternalVideoController::hasAudio() const {
  std::lock_guard guard(lock_);
  return storedHasAudio_;
}

asio::awaitable<RealtimeMediaStream> ExternalVideoController::create(std::shared_ptr<RealtimeExternalVideoSource> source,
                                                                     std::optional<RealtimeVideoFormat> videoFormat) {
  ORVINA_CHECK_ON_EXECUTOR(mainThread_);
  // source_ doubles as the mark of a standing binding. It is set before the source starts, so a
  // second create is refused during setup too.
  if (source_) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(external_messages::kAlreadyBound));
  }
  const RealtimeVideoFormat sourceFormat = source->videoFormat();
  sourceFormat.validate();
  RealtimeVideoFormat outputFormat = videoFormat.value_or(sourceFormat);
  const bool sourceHasAudio = source->hasAudio();
  // Validated before the media service sees the size and again afterwards, because the resolved
  // size is new and loses its fraction: a width of 719.8 would become 719.
  outputFormat.validate();
  const RealtimeSize resolved = mediaService_->resolveMediaSize(
      {double(outputFormat.width), double(outputFormat.height)}, RealtimeMediaSource::external);
  outputFormat.width = std::int64_t(resolved.width);
  outputFormat.height = std::int64_t(resolved.height);
  outputFormat.validate();
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // Nothing has been stored yet, so there is nothing to undo, and this cancellation leaves as it
  // is, without becoming a QuvaError.
  if (isCancelled(cancellation)) orvina::platform::throwCancelled();

  auto track = std::make_shared<RealtimeVideoTrack>(kTrackID, outputFormat);
  auto presenter = std::make_shared<DecodedVideoPreviewPresenter>();
  auto dispatcher = std::make_shared<DecodedVideoPreviewDispatcher>(presenter, mainThread_);
  // Captures the dispatcher and a copy of the listener rather than the controller, so the sink
  // does not depend on the controller's lifetime. The preview gets the frame first, so a listener
  // that throws does not cost it that frame.
  auto frameListener = [dispatcher, listener = videoFrameListener_](const VideoFrame& frame) {
    dispatcher->enqueue(frame);
    listener(frame);
  };
  auto sink = std::make_shared<ExternalVideoFrameSink>(sourceFormat, outputFormat, std::move(frameListener),
                                                       sourceHasAudio, audioFrameListener_, errorListener_);
  // Everything is stored before the source starts, so that stop can find and undo a binding that
  // is only half made.
  source_ = source;
  sink_ = sink;
  presenter_ = presenter;
  dispatcher_ = dispatcher;
  {
    std::lock_guard guard(lock_);
    track_ = track;
    storedHasAudio_ = sourceHasAudio;
  }

  // From here a failure, a cancellation included, first takes everything down again.
  std::exception_ptr failure;
  try {
    co_await orvina::platform::runToEnd(bindOrUndo(source, sink, track, presenter, sourceHasAudio));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The caller's own cancellation state counts as well as the exception: a different error
    // raised while this operation is cancelled is still reported as cancelled.
    if (orvina::platform::isCancellation(failure) || isCancelled(cancellation)) {
      throw QuvaError(QuvaErrorCode::cancelled, std::string(external_messages::kBindingCancelled));
    }
    throw QuvaError::from(failure);
  }
  co_return RealtimeMediaStream{kStreamID, track};
}

asio::awaitable<void> ExternalVideoController::bindOrUndo(std::shared_ptr<RealtimeExternalVideoSource> source,
                                                          std::shared_ptr<ExternalVideoFrameSink> sink,
                                                          std::shared_ptr<RealtimeVideoTrack> track,
                                                          std::shared_ptr<DecodedVideoPreviewPresenter> presenter,
                                                          bool hasAudio) {
  // C++ does not allow co_await inside a catch handler, so the failure is kept here and stop is
  // awaited after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await startBinding(source, std::move(sink), std::move(track), std::move(presenter), hasAudio);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A stop while the source was starting has taken this binding down already, and a later binding
  // may stand now: only this binding is undone.
  if (source_ == source) co_await stop();
  std::rethrow_exception(failure);
}

asio::awaitable<void> ExternalVideoController::startBinding(std::shared_ptr<RealtimeExternalVideoSource> source,
                                                            std::shared_ptr<ExternalVideoFrameSink> sink,
                                                            std::shared_ptr<RealtimeVideoTrack> track,
                                                            std::shared_ptr<DecodedVideoPreviewPresenter> presenter,
                                                            bool hasAudio) {
  // The RTC side and the render binding are set up before the source starts, as frames may come as
  // soon as it does.
  rtcManager_->useExternalVideoSource();
  // storedHasAudio_ is already set by now, so the undo also calls stopExternalAudioSource when
  // this call throws.
  if (hasAudio) rtcManager_->startExternalAudioSource();

  // The registered binding holds the presenter weakly and so does not keep it alive. Once it is
  // gone, attaching does nothing, while detaching still clears the view.
  const std::weak_ptr<DecodedVideoPreviewPresenter> weakPresenter = presenter;
  auto attach = [weakPresenter](const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode) {
    const auto target = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(view);
    if (!target) throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(external_messages::kViewRequired));
    if (const auto shown = weakPresenter.lock()) shown->attach(target, contentMode);
  };
  auto detach = [weakPresenter](const std::shared_ptr<RtcVideoView>& view) {
    const auto target = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(view);
    // Attaching another kind of view is an error, but detaching one is ignored, since attach would
    // never have accepted it.
    if (!target) return;
    if (const auto shown = weakPresenter.lock()) {
      shown->detach(target);
    } else {
      target->clearDecodedVideoPreview();
    }
  };
  VideoRenderRegistry::shared().registerBinding(*track,
                                                std::make_shared<VideoRenderBinding>(std::move(attach), std::move(detach)));

  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_await source->start(sink);
  // A source may finish starting normally although a cancellation came in meanwhile; throwing here
  // makes bindOrUndo take the binding down.
  if (isCancelled(cancellation)) orvina::platform::throwCancelled();
  // The sink, not the controller's field: a stop while the source was starting has let go of it.
  if (!sink->isRequestingFrames()) {
    throw QuvaError(QuvaErrorCode::mediaError, std::string(external_messages::kFailedDuringSetup));
  }
}

// Each field is emptied as it is taken, so a repeated or overlapping stop finds nothing left to
// do. The sink and the pending frame go before the view is cleared, so that what feeds the preview
// is shut off first.
asio::awaitable<void> ExternalVideoController::stop() {
  ORVINA_CHECK_ON_EXECUTOR(mainThread_);
  if (const auto sink = std::exchange(sink_, nullptr)) sink->deactivate();
  if (const auto dispatcher = std::exchange(dispatcher_, nullptr)) dispatcher->dropPendingFrame();
  if (const auto presenter = std::exchange(presenter_, nullptr)) {
    if (const auto view = presenter->view.lock()) view->clearDecodedVideoPreview();
    presenter->view.reset();
  }
  const auto source = std::exchange(source_, nullptr);
  std::shared_ptr<RealtimeVideoTrack> track;
  bool hadAudio = false;
  {
    // The lock covers only the exchange and is released before the RTC manager, the registry or
    // the source is called.
    std::lock_guard guard(lock_);
    track = std::exchange(track_, nullptr);
    hadAudio = std::exchange(storedHasAudio_, false);
  }
  if (hadAudio) {
    // A failure here is logged rather than passed on, so that the render binding and the source
    // are still dealt with.
    try {
      rtcManager_->stopExternalAudioSource();
    } catch (const std::exception& error) {
      logStopFailure(local_media_log::kStopExternalAudioFailed, error,
                     true);
    }
  }
  if (track) {
    auto& registry = VideoRenderRegistry::shared();
    // The view is detached while the binding can still be looked up; the track is unregistered
    // afterwards even if detaching threw an exception caught here.
    if (const auto binding = registry.binding(*track)) {
      if (const auto view = binding->attachedView()) {
        try {
          binding->detach(view);
        } catch (const std::exception& error) {
          logStopFailure(local_media_log::kDetachExternalPreviewFailed, error,
                         false);
        }
      }
    }
    registry.unregister(*track);
  }
  // The only await in stop comes last, so no other main-thread task runs between the steps above.
  // source_ is already empty, so create can accept a new source while this one is still stopping.
  if (source) co_await source->stop();
}

}  // namespace quva
