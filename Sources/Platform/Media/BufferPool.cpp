#include "Platform/Media/BufferPool.h"

#include <algorithm>
#include <atomic>

namespace orvina::platform {

struct WritableBlock::Slot {
  struct Uncleared {};
  explicit Slot(std::size_t size) : bytes(std::make_unique<std::uint8_t[]>(size)), size(size) {}
  // A pooled block: its writer overwrites what it uses, as it must for a reused block anyway, so a
  // new one is not cleared first (a pass over megabytes of fresh pages per picture).
  Slot(std::size_t size, Uncleared) : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size(size) {}
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

WritableBlock::WritableBlock(std::size_t size) : slot_(std::make_shared<Slot>(size)) {}

std::uint8_t* WritableBlock::data() noexcept { return slot_ ? slot_->bytes.get() : nullptr; }

std::size_t WritableBlock::size() const noexcept { return slot_ ? slot_->size : 0; }

ByteBuffer WritableBlock::freeze() && {
  auto slot = std::move(slot_);
  const auto* data = slot->bytes.get();
  const auto size = slot->size;
  return ByteBuffer(std::move(slot), data, size);
}

BufferPool::BufferPool(std::size_t blockSize, std::size_t maximumLive)
    : blockSize_(blockSize), maximumLive_(maximumLive) {
  slots_.reserve(maximumLive_);
}

BufferPool::~BufferPool() = default;

std::optional<WritableBlock> BufferPool::acquire() {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    // Only the pool holds it: no other reference exists that could be copied meanwhile.
    if (slot.use_count() == 1) {
      // Pairs with the release of the last reader, so its reads finish before the next writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      return WritableBlock(slot);
    }
  }
  if (slots_.size() >= maximumLive_) return std::nullopt;
  auto slot = std::make_shared<WritableBlock::Slot>(blockSize_, WritableBlock::Slot::Uncleared{});
  slots_.push_back(slot);
  ++allocations_;
  return WritableBlock(std::move(slot));
}

void BufferPool::preallocate(std::size_t count) {
  std::lock_guard lock(mutex_);
  while (slots_.size() < std::min(count, maximumLive_)) {
    slots_.push_back(std::make_shared<WritableBlock::Slot>(blockSize_, WritableBlock::Slot::Uncleared{}));
    ++allocations_;
  }
}

std::uint64_t BufferPool::allocationCount() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

std::size_t BufferPool::inUseCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& slot : slots_) count += slot.use_count() > 1 ? 1 : 0;
  return count;
}

}  // namespace orvina::platform
