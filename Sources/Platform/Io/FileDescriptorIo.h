#pragma once

#include <cstddef>

namespace orvina::platform {

// Writes all `size` bytes to `fd`, retrying interrupted calls and short writes. Returns false on
// any other error (errno tells which) or when the descriptor accepts no byte; the descriptor's
// blocking mode is used as it is. Any thread.
bool writeAll(int fd, const void* data, std::size_t size);

// A descriptor of its own, write-only, close-on-exec and non-blocking, on the pipe that `fd` writes
// to; -1 when `fd` is no pipe or the pipe cannot be opened again. Setting O_NONBLOCK on `fd` itself
// would change the description that the parent process shares; this one is ours alone. The caller
// closes it. Any thread.
int openNonBlockingPipeWriter(int fd);

}  // namespace orvina::platform
