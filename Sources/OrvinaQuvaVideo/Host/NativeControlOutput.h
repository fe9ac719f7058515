#pragma once

#include "Platform/Io/LineWriter.h"
#include "Platform/Json/JsonText.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace orvina::video {

// The writer of the host channel: one JSON object per line, keys sorted, compact, in the order sent.
// Thread-safe, and no sender ever waits for the host to read: the main thread (which runs the SDK),
// the frame queues and the SDK's callbacks only queue. The platform's line writer does the writing
// (never blocking, whatever kind of file standard output is); this says how each line waits while
// the host is behind. Lines are never cut or interleaved.
//
// Bounded in bytes, with a visible policy for each kind of line:
// - replies are never dropped. While `behindBytes` of them wait, hasRoom() is false and the command
//   reader holds back (until `roomReturned`), so that what waits is bounded by the answers of the
//   commands already taken;
// - a periodic report ("source-health", "native-statistics") replaces the unwritten one of its type
//   and goes last: a host that is behind gets the newest of each;
// - one-time reports wait up to kReportBytes; a new one beyond that drops the oldest waiting
//   one-time reports, and each stall's drops are logged once on standard error.
//
// close() (the destructor closes without grace) writes what the host reads, until the output has
// taken nothing for the grace (platform::LineWriter::stop), abandons the rest and ends the writer's
// thread; a send after it is dropped.
class NativeControlOutput {
 public:
  static constexpr std::size_t kBehindBytes = 128 * 1024;
  static constexpr std::size_t kReportBytes = 64 * 1024;
  // How long the program's exit waits for unread lines while the host takes none of them.
  static constexpr std::chrono::milliseconds kExitGrace{300};

  // Writes to `fd`: standard output in the program, a pipe in tests. The descriptor is not closed.
  // `roomReturned` is called (on the writer's thread) when room returns after hasRoom() was false.
  explicit NativeControlOutput(int fd, std::size_t behindBytes = kBehindBytes,
                               platform::LineWriter::RoomReturned roomReturned = {});
  ~NativeControlOutput() { close(std::chrono::milliseconds(0)); }
  NativeControlOutput(const NativeControlOutput&) = delete;
  NativeControlOutput& operator=(const NativeControlOutput&) = delete;

  // An object that is not writable JSON (a non-finite number, text that is not UTF-8) is dropped.
  void send(const json::Json& object);

  // Sends `fields` with "event": "report" and "type": `type` added.
  void report(std::string_view type, json::Json fields);

  // Fewer than `behindBytes` of replies wait, and the output is not closed.
  bool hasRoom() const { return writer_.hasRoom(); }

  // Bytes queued and not yet written.
  std::size_t waitingBytes() const { return writer_.waitingBytes(); }

  // Since when the host has taken nothing of what waits for it; none while it reads.
  std::optional<std::chrono::steady_clock::time_point> stalledSince() const { return writer_.stalledSince(); }

  void close(std::chrono::milliseconds grace) { writer_.stop(grace); }

 private:
  platform::LineWriter writer_;
};

}  // namespace orvina::video
