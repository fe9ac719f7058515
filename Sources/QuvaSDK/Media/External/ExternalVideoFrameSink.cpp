/*
 * Checks and converts pictures and sound on the source's own threads and hands the results to the
 * listeners within the same call, under one lock. The flag active_ gates every push: it starts
 * true, and both fail() and deactivate() turn it false with no way back. An exception thrown by
 * the video listener is treated like a failed conversion, so it ends the sink too.
 */
#include "QuvaSDK/Media/External/ExternalVideoFrameSink.h"

#include "QuvaSDK/Media/External/ExternalMediaMessages.h"

namespace quva {

using orvina::platform::MediaTime;
using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;

ExternalVideoFrameSink::ExternalVideoFrameSink(RealtimeVideoFormat sourceVideoFormat, RealtimeVideoFormat videoFormat,
                                               FrameListener frameListener, bool hasAudio,
                                               AudioFrameListener audioFrameListener, ErrorListener errorListener)
    : videoFormat_(std::move(videoFormat)),
      sourceVideoFormat_(std::move(sourceVideoFormat)),
      frameListener_(std::move(frameListener)),
      audioFrameListener_(std::move(audioFrameListener)),
      errorListener_(std::move(errorListener)),
      audioConverter_(hasAudio ? std::make_unique<ExternalAudioFrameConverter>() : nullptr) {}

bool ExternalVideoFrameSink::isRequestingFrames() const {
  std::lock_guard guard(lock_);
  return active_;
}

void ExternalVideoFrameSink::pushVideo(const PixelBuffer& buffer, MediaTime timestamp) {
  // An unusable timestamp drops the frame silently and leaves the sink on, unlike a wrong size or
  // format, which ends it.
  if (!timestamp.isNumeric() || timestamp.epoch() != 0 || timestamp.value() < 0) return;
  const MediaTime micros = timestamp.convertScale(1'000'000);
  if (!micros.isNumeric() || micros.value() < 0) return;
  const std::int64_t timestampUs = micros.value();

  std::lock_guard guard(lock_);
  // Two timestamps that fall on the same microsecond after the conversion count as equal, and the
  // second frame is dropped. lastTimestampUs_ starts at -1, so a first frame at 0 passes.
  if (!active_ || timestampUs <= lastTimestampUs_) return;
  try {
    // Thrown to be caught below, so that size, format, converter and listener failures share one
    // report with the same prefix.
    if (buffer.width() != sourceVideoFormat_.width || buffer.height() != sourceVideoFormat_.height) {
      throw QuvaError(QuvaErrorCode::mediaError, std::string(external_messages::kDimensionsMismatch));
    }
    if (buffer.format() != PixelFormat::nv12VideoRange && buffer.format() != PixelFormat::bgra) {
      throw QuvaError(QuvaErrorCode::mediaError, std::string(external_messages::kPixelFormatUnsupported));
    }
    const VideoFrame frame =
        converter_.convert(buffer, videoFormat_.width, videoFormat_.height, VideoRotation::rotation0, timestampUs);
    lastTimestampUs_ = timestampUs;
    frameListener_(frame);
  } catch (...) {
    fail(QuvaError(QuvaErrorCode::mediaError,
                   std::string(external_messages::kFrameFailedPrefix) + localizedDescription(std::current_exception())));
  }
}

void ExternalVideoFrameSink::pushAudio(const orvina::platform::AudioSampleBuffer& buffer) {
  std::lock_guard guard(lock_);
  if (!active_ || !audioConverter_) return;
  try {
    audioConverter_->append(buffer, audioFrameListener_);
  } catch (...) {
    audioConverter_.reset();
    fail(QuvaError::from(std::current_exception()));
  }
}

void ExternalVideoFrameSink::reportError(const std::exception& error) {
  std::lock_guard guard(lock_);
  if (!active_) return;
  fail(QuvaError(QuvaErrorCode::mediaError,
                 std::string(external_messages::kSourceFailedPrefix) + localizedDescription(error)));
}

// Waits for the lock, so a push in progress finishes first, its listener call included. Calling
// this from a listener would lock the mutex twice on one thread.
void ExternalVideoFrameSink::deactivate() {
  std::lock_guard guard(lock_);
  active_ = false;
  audioConverter_.reset();
}

// Callers have checked active_ under the same lock, which keeps the report to one per sink. The
// flag falls before the listener runs, so a throwing listener still leaves the sink off.
void ExternalVideoFrameSink::fail(const QuvaError& error) {
  active_ = false;
  // The report is the listener's business; nothing of it may reach the source's thread.
  try {
    errorListener_(error);
  } catch (...) {
  }
}

}  // namespace quva
