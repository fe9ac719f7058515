#pragma once

#include <cstddef>

namespace orvina::platform {

// Writes all `size` bytes to `fd`, retrying interrupted calls and short writes. Returns false on
// any other error (errno tells which) or when the descriptor accepts no byte; the descriptor's
// blocking mode is used as it is. Any thread.
bool writeAll(int fd, const void* data, std::size_t size);

// A descriptor of its own, write-only, close-on-exec and non-blocking, on the pipe, terminal or other
// character device that `fd` writes to; -1 for a socket or a file (which cannot be opened again this
// way, or never wait), or when it cannot be opened again. Setting O_NONBLOCK on `fd` itself would
// change the description that the parent process shares; this one is ours alone. The caller closes
// it. Any thread.
int openNonBlockingWriter(int fd);

}  // namespace orvina::platform
