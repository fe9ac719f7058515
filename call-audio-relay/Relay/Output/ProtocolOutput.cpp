#include "Relay/Output/ProtocolOutput.h"

#include "Platform/Io/FileDescriptorIo.h"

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
  platform::writeAll(fd_, text->data(), text->size());
}

}  // namespace orvina::relay
