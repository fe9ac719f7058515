#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvina::platform {

// A program's channel to its host on standard output: whole lines, in the order sent, and no sender
// ever waits for the host to read. Whatever kind of file the descriptor is, it is written without
// blocking: a socket with MSG_DONTWAIT, a pipe or a terminal through a description of our own opened
// non-blocking (the host's own description keeps its mode), a pipe that cannot be opened again only
// as far as poll says it takes at once, a file as it is. A line goes straight out from the sender's
// thread while nothing waits before it and the output takes it whole; whatever the output does not
// take waits in a queue that the writer's own thread writes out as the output takes more. Lines are
// never cut or interleaved: one thread at a time writes, and the sender writes outside the mutex,
// so a send never waits on another sender's write.
//
// Bounded, with visible policies, one per kind of line:
// - kept lines are never dropped. While `Limits::keptLines` of them or `Limits::keptBytes` of their
//   bytes wait, hasRoom() is false, and whoever produces them (the command reader) holds back until
//   `roomReturned` is called: what waits is bounded by the answers of the commands already taken.
// - droppable lines wait up to `Limits::droppableLines` lines and `Limits::droppableBytes` bytes; a
//   new one beyond either drops the oldest waiting ones. The drops of one stall are reported once,
//   when the lines that waited at its first drop have gone out (or the queue runs empty): a host
//   that stays behind is told too, about once for every queue's worth it reads.
// - a replacing line (sendReplacing) drops the unwritten line of its key and goes last: a host that
//   is behind gets the newest of each key.
// The rest of a line the output took only part of is kept, whatever its kind.
//
// A reader that is gone loses the line being written (the next is tried); a failed wait for the
// output (poll) gives the output up, as stop() does.
//
// Thread-safe. stop() (or destruction) writes what it can, abandons the rest and joins the writer's
// thread, which never blocks: a host that never reads cannot hold the program up. The grace is
// for a host that still reads: the output is given up once it has taken nothing for the grace
// (at once when it had taken nothing for as long already), so a host that reads slowly but
// steadily gets every line; no line is begun after kStopBoundGraces graces in all. The line begun
// when either comes is finished while the output takes it: it is cut only once the output has
// taken nothing for a whole grace (a host that no longer reads). Nothing is queued after the stop.
class LineWriter {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  struct Limits {
    std::size_t keptLines = kUnbounded;
    std::size_t keptBytes = kUnbounded;
    std::size_t droppableLines = kUnbounded;
    std::size_t droppableBytes = kUnbounded;
  };
  enum class Kind { kept, droppable };
  // Called on the writer's thread with the number of droppable lines one stall dropped.
  using DropReport = std::function<void(std::uint64_t dropped)>;
  // Called on the writer's thread when room returns after hasRoom() was false.
  using RoomReturned = std::function<void()>;

  // Writes to `fd` (standard output in a program), which is not closed.
  LineWriter(int fd, Limits limits, DropReport dropped = {}, RoomReturned roomReturned = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // `line` ends with its line feed.
  void send(std::string line, Kind kind = Kind::kept);
  // A line that replaces the unwritten line of the same `key` (any number the caller chooses).
  void sendReplacing(std::string line, int key);

  // Fewer kept lines than the limits wait, and the output is neither stopped nor given up.
  bool hasRoom() const;

  // At most this many graces in all for a host that keeps reading.
  static constexpr int kStopBoundGraces = 10;

  void stop(std::chrono::milliseconds grace);

  // Lines waiting in the queue; bytes not yet written (the queue's and what is left of the line
  // being written); droppable lines dropped so far.
  std::size_t queuedLines() const;
  std::size_t waitingBytes() const;
  std::uint64_t droppedLines() const;
  // Since when the output's reader (the host) has taken nothing of what waits for it, unread in
  // the output or queued here; none while nothing waits. For a pipe, a socket or a terminal the
  // output says how much of what was written is still unread, so this is when the host last read,
  // however long the output had room after that; for another kind of output, since when the writer's
  // thread has waited for the output to take more. Any thread.
  std::optional<std::chrono::steady_clock::time_point> stalledSince() const;

 private:
  static constexpr int kNoKey = -1;
  struct Line {
    std::string text;
    std::size_t offset = 0;  // bytes already written
    Kind kind = Kind::kept;
    int key = kNoKey;
    std::uint64_t sequence = 0;  // the order of sending
    std::size_t remaining() const { return text.size() - offset; }
  };
  // How the output is written without blocking.
  enum class Mode { socket, ownDescription, pollFirst, plain };
  // How the output tells the bytes written to it that its reader has not taken yet.
  enum class UnreadQuery { none, pipe, socket, terminal };

  void queue(Line line);
  // With the mutex held: queues `line` under its kind's policy; `first` when it was tried straight
  // out and must go before whatever was queued meanwhile.
  void keep(Line line, bool first);
  // With the mutex held: counts `lines` droppable lines dropped.
  void dropped(std::uint64_t lines);
  void run();
  // Writes the rest of `line` as the output takes it; false when the output was given up (its
  // grace ran out, or the wait for it failed).
  bool writeOut(Line& line);
  // Writes what the output takes now without waiting; only by the thread that holds `writing_`, and
  // without the mutex.
  void writeNow(Line& line);
  // One write that never blocks: the bytes taken, or -1 with errno (EAGAIN when none fit now).
  long writeSome(const char* data, std::size_t size);
  // Bytes written that the output's reader has not taken yet; -1 when the output cannot tell.
  long unreadBytes() const;
  // Notes what the output's reader has taken so far (call after writes, without the mutex).
  void sampleTaken() const;
  // False when no droppable line waits.
  bool dropOldestDroppable();
  void count(const Line& line, bool adding);
  bool roomLocked() const;

  int fd_;
  int ownFd_ = -1;
  Mode mode_ = Mode::plain;
  UnreadQuery unreadQuery_ = UnreadQuery::none;
  int wake_[2] = {-1, -1};  // wakes the writer's wait for the output when stopping
  const Limits limits_;
  const DropReport dropped_;
  const RoomReturned roomReturned_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Line> lines_;
  std::size_t keptLines_ = 0;
  std::size_t keptBytes_ = 0;
  std::size_t droppableLines_ = 0;
  std::size_t droppableBytes_ = 0;
  std::size_t writingBytes_ = 0;  // what is left of the line the writer's thread holds
  // A thread writes a line that is in no queue: the writer's thread one it took, or a sender its own
  // while nothing waited. Only that thread writes to the output meanwhile.
  bool writing_ = false;
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t droppedInStall_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t stallEndsAt_ = 0;  // the stall's drops are reported once this line is past
  std::chrono::milliseconds grace_{0};
  bool stopping_ = false;
  bool ended_ = false;  // the writer's thread has left: stopped, or the output given up
  std::chrono::steady_clock::time_point deadline_{};  // past it, no line is begun after a stop
  // Since when the writer's thread has waited for the output to take more, without a byte taken.
  std::optional<std::chrono::steady_clock::time_point> stalledSince_;
  std::uint64_t written_ = 0;  // bytes written to the output
  // What the output's reader had taken when last looked at, and since when it has taken no more.
  mutable std::uint64_t taken_ = 0;
  mutable std::chrono::steady_clock::time_point takenAt_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

}  // namespace orvina::platform
