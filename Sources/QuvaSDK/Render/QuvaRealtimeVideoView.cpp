/*
 * Records what a video view was asked to show, without drawing it: a content mode, the latest
 * local and remote frames, and a count of each. Local and remote display calls share the one
 * content mode, so the later call decides it. Rendering errors are turned into log text here as
 * well.
 */
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

namespace quva {

// The new value is stored before the handler runs, so the handler can read it. Nothing is
// compared, so setting the same value runs the handler again.
void QuvaRealtimeVideoView::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  // Copied first: the handler may replace or clear itself.
  if (const auto handler = nativePreviewUpdateHandler) handler();
}

void QuvaRealtimeVideoView::prepareDecodedVideoPreview(VideoContentMode contentMode) {
  decodedPreviewContentMode_ = contentMode;
}

// Kept apart from mirrored_ and does not run the update handler.
void QuvaRealtimeVideoView::setDecodedVideoPreviewMirrored(bool mirrored) { decodedSourceMirrored_ = mirrored; }

void QuvaRealtimeVideoView::displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode) {
  decodedPreviewContentMode_ = contentMode;
  lastDisplayedFrame_ = frame;
  ++displayedFrameCount_;
}

void QuvaRealtimeVideoView::displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode) {
  decodedPreviewContentMode_ = contentMode;
  lastRemoteFrame_ = frame;
  ++remoteFrameCount_;
}

// The frame counters and the source's mirroring survive a clear.
void QuvaRealtimeVideoView::clearDecodedVideoPreview() {
  decodedPreviewContentMode_.reset();
  lastDisplayedFrame_.reset();
  lastRemoteFrame_.reset();
}

// The handler goes first, so nothing set off by releasing the preview can call it.
void QuvaRealtimeVideoView::clearNativeVideoPreview() {
  nativePreviewUpdateHandler = {};
  nativeVideoPreview.reset();
}

std::string QuvaRealtimeVideoView::renderingFailureText(std::string_view title, const std::exception& error) {
  return LogRecord(std::string(title)).field(log_labels::reason, localizedDescription(error)).text();
}

void QuvaRealtimeVideoView::logRenderingFailure(std::string_view title, const std::exception& error) {
  static const QuvaLogger logger("Render");
  // The lambda refers to title and error by reference, so it is valid only while this call lasts.
  logger.write(QuvaLogger::Level::error, [&] { return renderingFailureText(title, error); },
               QuvaLoggerOption::business);
}

}  // namespace quva
