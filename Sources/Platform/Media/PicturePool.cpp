/*
 * Hands out pictures in blocks from a BufferPool, which is replaced by one with larger blocks when
 * a picture does not fit; smaller pictures keep using the large blocks.
 */
#include "Platform/Media/PicturePool.h"

#include <algorithm>
#include <cstring>

namespace orvina::platform {

PicturePool::PicturePool(std::size_t maximumLive) : maximumLive_(maximumLive) {}

std::optional<MutablePixelBuffer> PicturePool::acquire(PixelFormat format, std::int32_t width, std::int32_t height) {
  const auto bytes = std::size_t(packedByteCount(format, width, height));
  std::optional<WritableBlock> block;
  bool made = false;
  {
    std::lock_guard lock(mutex_);
    if (!blocks_ || blocks_->blockSize() < bytes) {
      // A 1280 x 720 NV12 picture needs 1,382,400 bytes but gets a 3,110,400-byte block.
      const auto blockBytes = bytes >= kLargePictureBytes ? std::max(bytes, kMinimumBlockBytes) : bytes;
      blocks_ = std::make_unique<BufferPool>(blockBytes, maximumLive_);
      ++blockSizes_;
    }
    // The mutex keeps other acquires out, so a changed count means this block is new.
    const auto allocations = blocks_->allocationCount();
    block = blocks_->acquire();
    made = blocks_->allocationCount() != allocations;
  }
  if (!block) return std::nullopt;
  if (made) std::memset(block->data(), 0, block->size());
  return MutablePixelBuffer(format, width, height, std::move(*block));
}

std::uint64_t PicturePool::blockSizes() const {
  std::lock_guard lock(mutex_);
  return blockSizes_;
}

}  // namespace orvina::platform
