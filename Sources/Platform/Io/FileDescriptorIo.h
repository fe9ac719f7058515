#pragma once

#include <cstddef>

namespace orvina::platform {

// Writes all `size` bytes to `fd`, retrying interrupted calls and short writes. Returns false on
// any other error (errno tells which) or when the descriptor accepts no byte; the descriptor's
// blocking mode is used as it is. Any thread.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace orvina::platform
