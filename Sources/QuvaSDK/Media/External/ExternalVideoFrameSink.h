#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"
#include "QuvaSDK/Media/External/ExternalAudioFrameConverter.h"
#include "QuvaSDK/Media/External/RealtimeExternalFrameSink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quva {

// The SDK's sink for one binding of an external source: checks every pushed picture (increasing
// timestamps, the source's size, '420v' or 'BGRA'), converts it to the output size and hands the
// frame to its listener; turns audio into 10 ms packets. The first problem is reported once through
// the error listener and switches the sink off for good; so does the controller's deactivate().
//
// Thread-safe: one mutex serialises all operations, and the listeners run under it, so the frames,
// packets and failure report of one sink never overlap. Listeners must not call back into the sink
// and should only hand work on (post), since they hold up the source's thread.
class ExternalVideoFrameSink final : public RealtimeExternalFrameSink {
 public:
  using FrameListener = std::function<void(const VideoFrame&)>;        // may throw
  using AudioFrameListener = std::function<void(const AudioFrame&)>;   // may throw
  using ErrorListener = std::function<void(const QuvaError&)>;

  ExternalVideoFrameSink(RealtimeVideoFormat sourceVideoFormat, RealtimeVideoFormat videoFormat,
                         FrameListener frameListener, bool hasAudio, AudioFrameListener audioFrameListener,
                         ErrorListener errorListener);

  RealtimeVideoFormat videoFormat() const override { return videoFormat_; }
  bool isRequestingFrames() const override;
  using RealtimeExternalFrameSink::pushVideo;
  void pushVideo(const orvina::platform::PixelBuffer& buffer, orvina::platform::MediaTime timestamp) override;
  void pushAudio(const orvina::platform::AudioSampleBuffer& buffer) override;
  void reportError(const std::exception& error) override;

  // The controller's stop: inactive for good, audio converter dropped.
  void deactivate();

 private:
  // Switches the sink off and reports `error`; the lock is held.
  void fail(const QuvaError& error);

  const RealtimeVideoFormat videoFormat_;
  const RealtimeVideoFormat sourceVideoFormat_;
  const FrameListener frameListener_;
  const AudioFrameListener audioFrameListener_;
  const ErrorListener errorListener_;

  mutable std::mutex lock_;
  bool active_ = true;
  std::int64_t lastTimestampUs_ = -1;
  std::unique_ptr<ExternalAudioFrameConverter> audioConverter_;
  VideoFrameConverter converter_;  // its pool makes a steady stream allocate nothing per frame
};

}  // namespace quva
