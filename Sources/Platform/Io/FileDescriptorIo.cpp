/*
 * Writes whole buffers to POSIX descriptors and reopens pipes and character devices for
 * non-blocking output.
 */
#include "Platform/Io/FileDescriptorIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace orvina::platform {

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero makes no progress, so retrying could loop forever; errno is not set here.
    if (written == 0) return false;
    next += written;
    size -= std::size_t(written);
  }
  return true;
}

int openNonBlockingWriter(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) return -1;
  // Opening through /proc creates a new open file description; dup() would share its status flags
  // with `fd`.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace orvina::platform
