#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"

#include "Platform/Io/FileDescriptorIo.h"

namespace orvina::video {

NativeControlOutput::NativeControlOutput(int fd) : fd_(fd) {}

void NativeControlOutput::send(const json::Json& object) {
  if (!object.is_object()) return;
  const auto text = json::write(object);
  if (!text) return;
  std::lock_guard guard(lock_);
  if (platform::writeAll(fd_, text->data(), text->size())) platform::writeAll(fd_, "\n", 1);
}

void NativeControlOutput::report(std::string_view type, json::Json fields) {
  if (!fields.is_object()) fields = json::Json::object();
  fields["event"] = "report";
  fields["type"] = type;
  send(fields);
}

}  // namespace orvina::video
