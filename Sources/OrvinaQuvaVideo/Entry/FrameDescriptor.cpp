#include "OrvinaQuvaVideo/Entry/FrameDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvina::video {

void reserveFrameDescriptor() {
  if (::fcntl(kFrameDescriptor, F_GETFD) != -1) {
    // A packet of a 1080p frame is 8 MB: with the default 64 KiB pipe a reader that takes its bytes
    // in small steps costs a context switch every 64 KiB and the writer misses frame times. Ask for
    // the largest pipe an unprivileged process may have; a refusal (not a pipe, lower limit) is fine.
    ::fcntl(kFrameDescriptor, F_SETPIPE_SZ, kFramePipeBytes);
    return;
  }
  if (errno != EBADF) return;
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0 || placeholder == kFrameDescriptor) return;
  // A lower number was free: move the placeholder onto the frame descriptor.
  ::dup3(placeholder, kFrameDescriptor, O_CLOEXEC);
  ::close(placeholder);
}

}  // namespace orvina::video
