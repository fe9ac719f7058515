#pragma once

#include "Platform/Json/JsonText.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvina::relay {

// Bridge mode's output channel: each send() puts out one line of compact JSON (keys sorted), in
// order, and no sender ever waits for the host to read. Whatever kind of file standard output is (a
// pipe, a socket, a terminal, a file), it is written without blocking: a socket with MSG_DONTWAIT, a
// pipe or a terminal through a description of our own opened non-blocking, anything else only as far
// as poll says it takes at once. A line goes straight out from the sender's thread while nothing
// waits before it and the output takes it whole (a call sends dozens of chunks a second, and a hop to
// another thread for each costs more than the line itself); whatever the output does not take waits
// in a queue that the writer's own thread writes out.
//
// Bounded, with a visible overflow policy: at most `Limits::chunkLines` "audio-chunk" lines wait;
// a new chunk beyond that drops the oldest waiting chunk (its sequence number stays used, so the
// host sees the gap). Other lines are never dropped; while `Limits::eventLines` of them or
// `Limits::eventBytes` of their bytes wait, hasRoom() is false, and whoever produces them (the
// command reader) holds back until `roomReturned` is called, so memory stays bounded whatever the
// host does. The drops of one stall are reported once, when the queue next runs empty.
//
// Thread-safe. stop() (or destruction) writes what it can within a grace period, abandons the rest
// and joins the thread: a host that never reads cannot hold the program up.
class OutputWriter {
 public:
  struct Limits {
    std::size_t chunkLines = 256;
    std::size_t eventLines = 1024;
    std::size_t eventBytes = 4 * 1024 * 1024;
  };
  // Called on the writer's thread with the number of chunks one stall dropped.
  using DropReport = std::function<void(std::uint64_t dropped)>;
  // Called on the writer's thread when room for events returns after hasRoom() was false.
  using RoomReturned = std::function<void()>;

  OutputWriter(int fd, Limits limits, DropReport dropped, RoomReturned roomReturned = {});
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // A value that cannot be serialised (a non-finite number, text that is not UTF-8) queues nothing.
  // After stop() nothing is queued.
  void send(const json::Json& message);
  // One line already written as JSON text, ending in a line feed; `chunk` when it is an
  // "audio-chunk" event (which a stall may drop).
  void sendLine(std::string line, bool chunk);

  // Fewer events than the limits wait, and the writer has not been stopped.
  bool hasRoom() const;

  void stop(std::chrono::milliseconds grace);

  // Lines waiting (chunks and others) and chunks dropped so far.
  std::size_t queuedLines() const;
  std::uint64_t droppedChunks() const;

 private:
  struct Line {
    std::string text;
    bool chunk = false;
  };
  // How the output is written without blocking.
  enum class Kind { socket, ownDescription, pollFirst, plain };

  void run();
  // Writes the whole line unless the writer is stopping past its grace; false when abandoned.
  bool writeLine(const std::string& text);
  // With the mutex held: writes what the output takes now without waiting; the bytes written.
  std::size_t writeNow(const std::string& text);
  // One write that never blocks: the bytes taken, or -1 with errno (EAGAIN when none fit now).
  ssize_t writeSome(const char* data, std::size_t size);
  bool roomLocked() const;

  int fd_;
  int ownFd_ = -1;
  Kind kind_ = Kind::plain;
  int wake_[2] = {-1, -1};
  Limits limits_;
  DropReport dropped_;
  RoomReturned roomReturned_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> lines_;
  std::size_t chunkCount_ = 0;
  // Bytes of the waiting lines that are not chunks.
  std::size_t eventBytes_ = 0;
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t droppedInStall_ = 0;
  bool stopping_ = false;
  // The writer's thread holds a line it took from the queue and has not written whole yet.
  bool writing_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::thread thread_;
};

}  // namespace orvina::relay
