#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace orvina::platform {

// Memory for the one handler a sequence keeps out at a time (a hop that is scheduled at most once),
// reused from hop to hop: a thread outside every executor has no recycled handler memory of its
// own, so each of its posts would otherwise allocate. A handler that comes while the block is taken,
// or that does not fit, gets ordinary memory. The owner outlives every handler made with it.
// Thread-safe: the block is taken on one thread and given back on another.
class HandlerSlot {
 public:
  static constexpr std::size_t kSize = 128;

  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  void* take(std::size_t size, std::size_t alignment) {
    if (size <= kSize && alignment <= alignof(std::max_align_t) && !taken_.exchange(true, std::memory_order_acquire)) {
      return block_;
    }
    return ::operator new(size, std::align_val_t(alignment));
  }

  void give(void* memory, std::size_t alignment) noexcept {
    if (memory == block_) {
      taken_.store(false, std::memory_order_release);
    } else {
      ::operator delete(memory, std::align_val_t(alignment));
    }
  }

 private:
  alignas(std::max_align_t) std::byte block_[kSize];
  std::atomic<bool> taken_{false};
};

// The allocator that an executor uses for a handler's memory, over one slot.
template <class T>
class HandlerSlotAllocator {
 public:
  using value_type = T;

  explicit HandlerSlotAllocator(HandlerSlot& slot) noexcept : slot_(&slot) {}
  template <class U>
  HandlerSlotAllocator(const HandlerSlotAllocator<U>& other) noexcept : slot_(other.slot_) {}

  T* allocate(std::size_t count) { return static_cast<T*>(slot_->take(count * sizeof(T), alignof(T))); }
  void deallocate(T* memory, std::size_t) noexcept { slot_->give(memory, alignof(T)); }

  friend bool operator==(const HandlerSlotAllocator& left, const HandlerSlotAllocator& right) noexcept {
    return left.slot_ == right.slot_;
  }

 private:
  template <class U>
  friend class HandlerSlotAllocator;

  HandlerSlot* slot_;
};

}  // namespace orvina::platform
