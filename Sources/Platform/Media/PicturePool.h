#pragma once

#include "Platform/Media/BufferPool.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvina::platform {

// Packed pictures of changing size from one bounded set of reused blocks. Each block holds a full
// HD NV12 picture at least (a larger picture makes blocks of its own size), and is written through
// once when made: memory is faulted in when first written, some 760 page faults for a full HD
// picture (tens of milliseconds on a loaded machine), so a stream whose pictures change size must
// find its memory in place rather than fault in a fresh picture while frames wait for it. Pictures
// below kLargePictureBytes (thumbnails, test patterns) are no such stream: their blocks are made
// of their own size, not of megabytes that would only be cleared.
//
// Thread-safe; pictures are let go of on any thread. At most `maximumLive` blocks are in use at
// once; a picture's bytes are its whole block, and a reused block is not cleared.
class PicturePool {
 public:
  static constexpr std::size_t kMinimumBlockBytes = 1920 * 1080 * 3 / 2;
  static constexpr std::size_t kLargePictureBytes = 64 * 1024;

  explicit PicturePool(std::size_t maximumLive);

  // A picture in a pooled block; none while `maximumLive` blocks are in use. Throws
  // PixelBufferError for an unusable size.
  std::optional<MutablePixelBuffer> acquire(PixelFormat format, std::int32_t width, std::int32_t height);

  // Block sizes so far: one for the first picture, plus one for each picture that outgrew the blocks.
  std::uint64_t blockSizes() const;

 private:
  const std::size_t maximumLive_;
  mutable std::mutex mutex_;  // guards the fields below
  std::unique_ptr<BufferPool> blocks_;
  std::uint64_t blockSizes_ = 0;
};

}  // namespace orvina::platform
