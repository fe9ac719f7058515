#include "OrvinaQuvaVideo/Entry/FrameDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvina::video {

void reserveFrameDescriptor() {
  if (::fcntl(kFrameDescriptor, F_GETFD) != -1 || errno != EBADF) return;
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0 || placeholder == kFrameDescriptor) return;
  // A lower number was free: move the placeholder onto the frame descriptor.
  ::dup3(placeholder, kFrameDescriptor, O_CLOEXEC);
  ::close(placeholder);
}

}  // namespace orvina::video
