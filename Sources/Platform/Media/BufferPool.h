#pragma once

#include "Platform/Media/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvina::platform {

// One writable block of bytes with a single writer. Move-only. `freeze()` turns it into an
// immutable ByteBuffer for readers; a pooled block goes back to its pool once the writer and every
// reader have let go of it.
class WritableBlock {
 public:
  // A fresh block outside any pool, zero-filled.
  explicit WritableBlock(std::size_t size);

  WritableBlock(WritableBlock&&) noexcept = default;
  WritableBlock& operator=(WritableBlock&&) noexcept = default;
  WritableBlock(const WritableBlock&) = delete;
  WritableBlock& operator=(const WritableBlock&) = delete;

  std::uint8_t* data() noexcept;
  std::size_t size() const noexcept;

  ByteBuffer freeze() &&;

 private:
  friend class BufferPool;
  struct Slot;
  explicit WritableBlock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// A bounded pool of equal-sized blocks, reused once nobody holds them. Its blocks are not cleared,
// new or reused: a writer overwrites every byte it hands on. Thread-safe: blocks may be
// released on any thread. At most `maximumLive` blocks exist at once; when all are held, acquire()
// refuses instead of growing. Blocks outlive the pool if readers still hold them.
//
// How it works: the pool keeps a strong reference to each block it made; a block whose only
// reference is the pool's is free. Handing a block out and sharing it with readers only copies
// reference counts, so steady reuse allocates nothing.
class BufferPool {
 public:
  BufferPool(std::size_t blockSize, std::size_t maximumLive);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A free block, reusing one where possible; none when `maximumLive` blocks are in use.
  std::optional<WritableBlock> acquire();
  // Allocates up to `count` blocks ahead of use (bounded by `maximumLive`).
  void preallocate(std::size_t count);

  std::size_t blockSize() const noexcept { return blockSize_; }
  std::size_t maximumLive() const noexcept { return maximumLive_; }
  // How many blocks were ever allocated: the misses of acquire().
  std::uint64_t allocationCount() const;
  // How many blocks are held by writers or readers right now.
  std::size_t inUseCount() const;

 private:
  const std::size_t blockSize_;
  const std::size_t maximumLive_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WritableBlock::Slot>> slots_;
  std::uint64_t allocations_ = 0;
};

}  // namespace orvina::platform
