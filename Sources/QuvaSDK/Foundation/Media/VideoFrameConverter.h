#pragma once

#include "Platform/Media/BufferPool.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/PixelOperations.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace quva {

using orvina::platform::CropRect;

// The centred region of a sourceWidth x sourceHeight picture that has the target's aspect ratio,
// with even size and position (a crop of the whole source is not rounded).
CropRect centerCrop(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t targetWidth,
                    std::int64_t targetHeight);

// Where converted frames get their bytes: pooled blocks of one size, reused once every frame that
// used one is gone, so a steady stream allocates nothing. Thread-safe. When the consumer holds every
// pooled block, a fresh block is made outside the pool rather than failing the frame. A new size
// replaces the pool.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t maximumLive = 6) : maximumLive_(maximumLive) {}

  orvina::platform::WritableBlock acquire(std::size_t byteCount);
  // Blocks allocated so far, pooled or not: the misses.
  std::uint64_t allocationCount() const;

 private:
  const std::size_t maximumLive_;
  mutable std::mutex mutex_;
  std::unique_ptr<orvina::platform::BufferPool> pool_;
  std::uint64_t retiredAllocations_ = 0;
  std::uint64_t unpooledAllocations_ = 0;
};

// Turns NV12 ('420v', '420f') and BGRA pixel buffers into packed frames of the uplink size: centre
// crop to the output's aspect, high-quality resampling, an optional clockwise turn. The result has
// the requested size whatever the turn. Any thread; the object only keeps its buffer pool.
class VideoFrameConverter {
 public:
  // NV12 buffers give an nv12 frame, BGRA buffers a bgra frame; any other format fails with
  // "Video decoder returned a non-NV12 frame". Failures are QuvaError "MEDIA_ERROR", or
  // "INVALID_CONFIGURATION" from the frame's own checks (a negative timestamp).
  VideoFrame convert(const PixelBuffer& buffer, std::int64_t outputWidth, std::int64_t outputHeight,
                     VideoRotation rotation, std::int64_t timestampUs);

  VideoFrame convertNV12(const PixelBuffer& buffer, std::int64_t outputWidth, std::int64_t outputHeight,
                         VideoRotation rotation, std::int64_t timestampUs);
  VideoFrame convertBGRA(const PixelBuffer& buffer, std::int64_t outputWidth, std::int64_t outputHeight,
                         VideoRotation rotation, std::int64_t timestampUs);

  std::uint64_t bufferAllocationCount() const { return buffers_.allocationCount(); }

 private:
  FrameBufferPool buffers_;
};

// The camera back-end's converter: NV12 buffers only. Any thread.
class NV12VideoFrameConverter {
 public:
  VideoFrame convert(const PixelBuffer& buffer, std::int64_t outputWidth, std::int64_t outputHeight,
                     VideoRotation rotation, std::int64_t timestampUs);

 private:
  VideoFrameConverter converter_;
};

}  // namespace quva
