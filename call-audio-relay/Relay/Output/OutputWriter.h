#pragma once

#include "Platform/Io/LineWriter.h"
#include "Platform/Json/JsonText.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvina::relay {

// Bridge mode's output channel: each send() puts out one line of compact JSON (keys sorted), in
// order, and no sender ever waits for the host to read. The platform's line writer does the
// writing (never blocking, whatever kind of file standard output is); this says which lines a host
// that is behind may lose.
//
// Bounded, with a visible overflow policy: at most `Limits::chunkLines` "audio-chunk" lines wait;
// a new chunk beyond that drops the oldest waiting chunk (its sequence number stays used, so the
// host sees the gap). Other lines are never dropped; while `Limits::eventLines` of them or
// `Limits::eventBytes` of their bytes wait, hasRoom() is false, and whoever produces them (the
// command reader) holds back until `roomReturned` is called, so memory stays bounded whatever the
// host does. The drops of one stall are reported once, when the chunks that waited at its first
// drop have gone out: a host that stays behind is told too.
//
// Thread-safe. stop() (or destruction) writes what the host reads until the output has taken nothing
// for a grace period, abandons the rest and joins the writer's thread: a host that never reads
// cannot hold the program up.
class OutputWriter {
 public:
  struct Limits {
    std::size_t chunkLines = 256;
    std::size_t eventLines = 1024;
    std::size_t eventBytes = 4 * 1024 * 1024;
  };
  // Called on the writer's thread with the number of chunks one stall dropped.
  using DropReport = platform::LineWriter::DropReport;
  // Called on the writer's thread when room for events returns after hasRoom() was false.
  using RoomReturned = platform::LineWriter::RoomReturned;

  OutputWriter(int fd, Limits limits, DropReport dropped, RoomReturned roomReturned = {});

  // A value that cannot be serialised (a non-finite number, text that is not UTF-8) queues nothing.
  // After stop() nothing is queued.
  void send(const json::Json& message);
  // One line already written as JSON text, ending in a line feed; `chunk` when it is an
  // "audio-chunk" event (which a stall may drop).
  void sendLine(std::string line, bool chunk);

  // Fewer events than the limits wait, and the writer has not been stopped.
  bool hasRoom() const { return writer_.hasRoom(); }
  // Since when the host has taken nothing of what waits for it; none while it reads.
  std::optional<std::chrono::steady_clock::time_point> stalledSince() const { return writer_.stalledSince(); }

  void stop(std::chrono::milliseconds grace) { writer_.stop(grace); }

  // Lines waiting (chunks and others) and chunks dropped so far.
  std::size_t queuedLines() const { return writer_.queuedLines(); }
  std::uint64_t droppedChunks() const { return writer_.droppedLines(); }

 private:
  platform::LineWriter writer_;
};

}  // namespace orvina::relay
