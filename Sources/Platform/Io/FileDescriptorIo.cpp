#include "Platform/Io/FileDescriptorIo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvina::platform {

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    next += written;
    size -= std::size_t(written);
  }
  return true;
}

}  // namespace orvina::platform
