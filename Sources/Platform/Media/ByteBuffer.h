#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvina::platform {

// An immutable, reference-counted run of bytes: copies share the storage, nothing writes to it once
// it is wrapped. Thread-safe to copy and read. The storage may come from a pool (BufferPool), which
// takes it back when the last copy goes away.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::vector<std::uint8_t> bytes);
  // Shares `owner`'s storage: `data` must stay valid for as long as `owner` lives.
  ByteBuffer(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // True when both refer to the same storage (not merely equal bytes).
  bool sharesStorageWith(const ByteBuffer& other) const noexcept {
    return !owner_.owner_before(other.owner_) && !other.owner_.owner_before(owner_) && data_ == other.data_;
  }

  // Equal bytes, wherever they are stored.
  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b);

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvina::platform
