#pragma once

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"
#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "Platform/Io/PacedReader.h"

#include <chrono>
#include <deque>

namespace orvina::video {

// Reads command lines from a descriptor on its own thread and pushes each object to a stream,
// finishing the stream at end of input, on a read error, or when more than 8 MiB wait without a line
// end (CommandLineBuffer). A command is pushed only while the stream has room for it and the host is
// not behind on the replies (each command may answer with a line as long as itself); otherwise the
// commands read are held, nothing more is read, and the host's writes meet a full pipe. Every
// command the host wrote before it closed its end is pushed, as room returns, while it reads the
// replies; a host that has closed and whose replies stand still for `patience` has gone, and the
// commands still held or unread are dropped (platform::PacedReader). `wakeup` is rung by the stream
// and the output when room returns. The thread starts in the constructor; stop() (or the
// destructor) stops and joins it, after which nothing of the reader runs and nothing more is pushed.
class StdinCommandReader {
 public:
  StdinCommandReader(int fd, CommandStream& stream, const NativeControlOutput& output, platform::ReaderWakeup& wakeup,
                     std::chrono::milliseconds patience);

  // The commands read and not yet pushed are dropped; the stream is not finished.
  void stop() { reader_.stop(); }

 private:
  // Only the reader's thread touches these.
  struct Held {
    CommandStream& stream;
    const NativeControlOutput& output;
    CommandLineBuffer buffer;
    std::vector<CommandLine> read;
    std::deque<CommandLine> waiting;
    bool handOn();
  };

  static platform::PacedReader::Taker taker(Held& held);

  Held held_;
  platform::PacedReader reader_;
};

}  // namespace orvina::video
