#pragma once

#include "Platform/Json/JsonText.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orvina::video {

// The writer of the host channel: one JSON object per line, keys sorted, compact, in the order sent.
// Thread-safe, and no sender ever waits for the host to read: the main thread (which runs the SDK),
// the frame queues and the SDK's callbacks only queue. A line goes straight to the pipe from the
// sender's thread while nothing waits before it and the pipe takes it without blocking (through a
// non-blocking description of our own); whatever is left waits in a queue that the writer's own
// thread writes out as the descriptor becomes writable, in whatever blocking mode the host gave it.
// Lines are never cut, interleaved or lost on a full pipe.
//
// Bounded in bytes, with a visible policy. Replies and one-time reports are never dropped. A
// periodic report ("source-health", "native-statistics") that finds an unwritten one of its type
// waiting replaces it and goes last: a host that is behind gets the newest of each. While
// `behindBytes` or more wait, waitForRoom() holds the command reader back, so that what can wait is
// bounded by the answers of the commands already taken.
//
// close() (the destructor closes without grace) writes what it can within its grace, abandons the
// rest and ends the writer's thread; a send after it is dropped. A line a writer of a blocking
// descriptor is still writing at the end of the grace is left to the process's end.
class NativeControlOutput {
 public:
  static constexpr std::size_t kBehindBytes = 128 * 1024;
  // How long the program's exit waits for unread lines.
  static constexpr std::chrono::milliseconds kExitGrace{2000};

  // Writes to `fd`: standard output in the program, a pipe in tests. The descriptor is not closed.
  explicit NativeControlOutput(int fd, std::size_t behindBytes = kBehindBytes);
  ~NativeControlOutput();
  NativeControlOutput(const NativeControlOutput&) = delete;
  NativeControlOutput& operator=(const NativeControlOutput&) = delete;

  // An object that is not writable JSON (a non-finite number, text that is not UTF-8) is dropped.
  void send(const json::Json& object);

  // Sends `fields` with "event": "report" and "type": `type` added.
  void report(std::string_view type, json::Json fields);

  // Blocks while `behindBytes` or more wait unwritten. False once the output is closed.
  bool waitForRoom();

  // Bytes queued and not yet written (a line being written counts whole).
  std::size_t waitingBytes() const;

  void close(std::chrono::milliseconds grace);

 private:
  struct State;
  // `periodic`: the index of a periodic report's type, or -1.
  void queue(std::string line, int periodic);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvina::video
