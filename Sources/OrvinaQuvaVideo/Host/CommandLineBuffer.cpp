/*
 * Cuts the input bytes at line feeds and parses each whole line, keeping the unfinished tail for
 * the next call.
 */
#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"

namespace orvina::video {

bool CommandLineBuffer::append(std::string_view chunk, std::vector<CommandLine>& commands) {
  buffer_.append(chunk);
  if (buffer_.size() > kMaximumBufferedBytes) return false;
  std::size_t lineStart = 0;
  for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos; end = buffer_.find('\n', lineStart)) {
    auto object = json::parse(std::string_view(buffer_).substr(lineStart, end - lineStart));
    if (object && object->is_object()) commands.push_back({std::move(*object), end - lineStart});
    lineStart = end + 1;
  }
  buffer_.erase(0, lineStart);
  // The tail holds no line feed, so the next search starts after it.
  scanned_ = buffer_.size();
  return true;
}

}  // namespace orvina::video
