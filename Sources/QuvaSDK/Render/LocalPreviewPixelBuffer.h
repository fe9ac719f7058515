#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quva {

// Copies `rowCount` rows of `rowByteCount` bytes from a frame plane into `destination`. Every size
// is computed in checked 64-bit arithmetic: a frame whose stride times row count (or offset plus
// that) does not fit is refused like any other plane that is too short. Throws QuvaError
// "MEDIA_ERROR" "Video preview frame is invalid" for every unmet requirement. Any thread.
void copyPlane(const VideoFramePlane& plane, std::int64_t rowByteCount, std::int64_t rowCount,
               const orvina::platform::MutablePlaneView& destination);

// Packs local preview frames (nv12 or bgra) into pictures of a pool made for their format; the pool
// is made again only when the format changes. Throws QuvaError "MEDIA_ERROR" "Video preview frame is
// invalid" for a frame it cannot pack. Main thread only.
class LocalPreviewPixelBuffers {
 public:
  PixelBuffer make(const VideoFrame& frame);
  void reset();

  const std::optional<VideoFormat>& format() const { return format_; }
  // How many pools were made: a test's view of "once per format".
  std::uint64_t poolsMade() const { return poolsMade_; }

 private:
  std::unique_ptr<orvina::platform::PixelBufferPool> pool_;
  std::optional<VideoFormat> format_;
  std::uint64_t poolsMade_ = 0;
};

}  // namespace quva
