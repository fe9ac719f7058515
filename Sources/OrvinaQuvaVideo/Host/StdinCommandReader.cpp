/*
 * Turns the bytes the paced reader delivers into commands and hands them to the stream in arrival
 * order, while both the stream and the reply output have room. The reader drives this through
 * callbacks that share one Held.
 */
#include "OrvinaQuvaVideo/Host/StdinCommandReader.h"

namespace orvina::video {

// held_ must exist before reader_, whose thread starts at once and calls back into it.
StdinCommandReader::StdinCommandReader(int fd, CommandStream& stream, const NativeControlOutput& output,
                                       platform::ReaderWakeup& wakeup, std::chrono::milliseconds patience)
    : held_{stream, output, {}, {}, {}}, reader_(fd, taker(held_), &wakeup, patience) {}

// A front command without room blocks smaller ones behind it, which keeps the order.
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
          {},  // an unterminated last line is dropped
          [&held] { return held.handOn(); },
          [&held] { return held.output.stalledSince(); },
          // Commands still held here were given up with a host that has gone.
          [&held](platform::PacedReader::Ending) { held.stream.finish(); }};
}

}  // namespace orvina::video
