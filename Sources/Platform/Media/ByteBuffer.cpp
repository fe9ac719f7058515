/*
 * Wraps bytes with the owner that keeps them alive, and compares buffers by content.
 */
#include "Platform/Media/ByteBuffer.h"

#include <algorithm>

namespace orvina::platform {

ByteBuffer::ByteBuffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Moving the shared pointer into owner_ leaves the vector in place, so data_ stays valid.
  data_ = storage->data();
  size_ = storage->size();
  owner_ = std::move(storage);
}

ByteBuffer::ByteBuffer(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
    : owner_(std::move(owner)), data_(size == 0 ? nullptr : data), size_(data ? size : 0) {}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

}  // namespace orvina::platform
