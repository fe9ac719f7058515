#pragma once

#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"

#include <thread>

namespace orvina::video {

// Reads command lines from a descriptor on its own thread and pushes each object to a stream,
// finishing the stream at end of input, on a read error, or when more than 8 MiB wait without a
// line end (CommandLineBuffer). It reads nothing while the stream is at its bounds or while the
// host is behind on the replies (`output` waits at its bound), so the host's writes meet a full pipe
// and nothing the host sends is lost. The thread starts in the constructor and leaves its loop only
// then; the destructor joins it, so the owner destroys the reader only after the stream has
// finished.
class StdinCommandReader {
 public:
  StdinCommandReader(int fd, CommandStream& stream, NativeControlOutput& output);
  ~StdinCommandReader();
  StdinCommandReader(const StdinCommandReader&) = delete;
  StdinCommandReader& operator=(const StdinCommandReader&) = delete;

 private:
  void run(int fd, CommandStream& stream, NativeControlOutput& output);
  std::thread thread_;
};

}  // namespace orvina::video
