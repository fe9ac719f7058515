#include "Relay/Output/ProtocolOutput.h"

#include <cerrno>
#include <unistd.h>

namespace orvina::relay {

ProtocolOutput& ProtocolOutput::shared() {
  static ProtocolOutput output(STDOUT_FILENO);
  return output;
}

void ProtocolOutput::send(const json::Json& message) {
  auto text = json::write(message);
  if (!text) return;
  text->push_back('\n');
  std::lock_guard guard(lock_);
  const char* data = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace orvina::relay
