#include "OrvinaQuvaVideo/Host/StdinCommandReader.h"

namespace orvina::video {

StdinCommandReader::StdinCommandReader(int fd, CommandStream& stream, const NativeControlOutput& output,
                                       platform::ReaderWakeup& wakeup)
    : held_{stream, output, {}, {}, {}}, reader_(fd, taker(held_), &wakeup) {}

bool StdinCommandReader::Held::handOn() {
  while (!waiting.empty() && output.hasRoom() && stream.hasRoom(waiting.front().bytes)) {
    stream.push(std::move(waiting.front().object), waiting.front().bytes);
    waiting.pop_front();
  }
  return waiting.empty();
}

platform::PacedReader::Taker StdinCommandReader::taker(Held& held) {
  return {[&held](std::string_view bytes) {
            const bool open = held.buffer.append(bytes, held.read);
            for (auto& command : held.read) held.waiting.push_back(std::move(command));
            held.read.clear();
            return open;
          },
          [&held] { return held.handOn(); },
          // An unterminated last line, and commands held at the host's close, are dropped.
          [&held](platform::PacedReader::Ending) { held.stream.finish(); }};
}

}  // namespace orvina::video
