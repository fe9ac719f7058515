#pragma once

#include "Platform/Json/JsonText.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::video {

// One command object and the length of the line it came from, which is what the command channel
// counts against its bound in bytes.
struct CommandLine {
  json::Json object;
  std::size_t bytes = 0;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Turns the bytes of standard input into command objects: one JSON object per line. Lines that are
// not JSON objects (parse errors, empty lines, arrays, bare values) are dropped; bytes after the
// last line feed wait for more input. Used by one thread at a time.
class CommandLineBuffer {
 public:
  // The most bytes the buffer may hold right after a chunk was appended.
  static constexpr std::size_t kMaximumBufferedBytes = 8'388'608;

  // Appends `chunk` and appends every complete line's object to `commands`. Returns false, taking
  // no line out, when the buffer then holds more than kMaximumBufferedBytes: input ends there.
  bool append(std::string_view chunk, std::vector<CommandLine>& commands);

  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes already searched for a line feed
};

}  // namespace orvina::video
