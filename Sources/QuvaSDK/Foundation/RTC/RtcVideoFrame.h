#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quva {

// A local frame converted into the engine's external video frame: every plane's rows tightly packed
// into one buffer. Used under the platform's lock.
class RtcVideoFrame {
 public:
  // Throws QuvaError "INVALID_CONFIGURATION" when the frame's size, planes or plane ranges do not fit
  // its pixel format; no byte outside a plane's buffer is read.
  explicit RtcVideoFrame(const VideoFrame& frame);

  // Re-stamps the frame without touching its pixels.
  void restamp(const VideoFrame& frame);

  RtcExternalVideoFrame value;
};

// Converts local frames, reusing the last conversion for frames that name the same reusable buffer
// (`bufferReuseID`): those are only re-stamped with time and rotation. Used under the platform's
// lock; not thread-safe.
class RtcVideoFrameCache {
 public:
  std::shared_ptr<RtcVideoFrame> frame(const VideoFrame& frame);
  void clear() { cachedFrame_.reset(); }

 private:
  std::optional<std::pair<std::string, std::shared_ptr<RtcVideoFrame>>> cachedFrame_;
};

// Checks a pushed audio packet: 10 ms of 48 kHz mono 16-bit PCM.
struct RtcAudioConverter {
  // The frame's bytes unchanged; throws QuvaError "INVALID_CONFIGURATION" "Audio frame must contain
  // exactly 960 bytes" otherwise.
  static const ByteBuffer& convertFrame(const AudioFrame& frame);
};

}  // namespace quva
