#pragma once

#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <cstdint>
#include <exception>

namespace quva {

// Where an embedding program's source pushes its video and audio. Implemented by the SDK and handed
// to the source when it starts. Thread-safe: the source pushes from any of its threads. Nothing here
// fails towards the source; after the sink's first problem, or once the SDK stopped it,
// isRequestingFrames() reads false and every push is ignored.
class RealtimeExternalFrameSink {
 public:
  virtual ~RealtimeExternalFrameSink() = default;

  // The format the SDK sends: the resolved size, the requested frame rate and bitrates.
  virtual RealtimeVideoFormat videoFormat() const = 0;
  virtual bool isRequestingFrames() const = 0;
  // One frame of exactly the source's own size, '420v' or 'BGRA'.
  virtual void pushVideo(const orvina::platform::PixelBuffer& buffer, orvina::platform::MediaTime timestamp) = 0;
  // Linear PCM audio; ignored unless the source has audio.
  virtual void pushAudio(const orvina::platform::AudioSampleBuffer& buffer) = 0;
  // The source's own failure.
  virtual void reportError(const std::exception& error) = 0;

  // A timestamp in microseconds.
  void pushVideo(const orvina::platform::PixelBuffer& buffer, std::int64_t timestampUs) {
    pushVideo(buffer, orvina::platform::MediaTime(timestampUs, 1'000'000));
  }
};

}  // namespace quva
