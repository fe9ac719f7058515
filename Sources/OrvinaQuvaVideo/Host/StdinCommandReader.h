#pragma once

#include "OrvinaQuvaVideo/Host/CommandStream.h"

#include <thread>

namespace orvina::video {

// Reads command lines from a descriptor on its own thread and pushes each object to a stream,
// finishing the stream at end of input, on a read error, or when more than 8 MiB wait without a
// line end (CommandLineBuffer). While the stream holds its most pending commands, the thread waits
// and reads nothing, so the host's writes meet a full pipe. The thread starts in the constructor and
// leaves its loop only then; the destructor joins it, so the owner destroys the reader only after
// the stream has finished.
class StdinCommandReader {
 public:
  StdinCommandReader(int fd, CommandStream& stream);
  ~StdinCommandReader();
  StdinCommandReader(const StdinCommandReader&) = delete;
  StdinCommandReader& operator=(const StdinCommandReader&) = delete;

 private:
  void run(int fd, CommandStream& stream);
  std::thread thread_;
};

}  // namespace orvina::video
