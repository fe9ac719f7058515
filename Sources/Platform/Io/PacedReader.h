#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace orvina::platform {

// Wakes a reader that holds input back: rung by whoever makes room for more (the output writer, the
// command queue as commands are taken), from any thread. Thread-safe; an eventfd that stays readable
// from a ring until the reader clears it.
class ReaderWakeup {
 public:
  ReaderWakeup();
  ~ReaderWakeup();
  ReaderWakeup(const ReaderWakeup&) = delete;
  ReaderWakeup& operator=(const ReaderWakeup&) = delete;

  void ring() noexcept;
  void clear() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Reads a descriptor (a program's standard input) on a thread of its own and gives what it reads to
// its taker, which splits it into commands and hands them on as far as their consumers have room.
// While the taker holds commands it could not hand on, nothing more is read: the host's further
// commands stay in its pipe, which pushes back.
//
// The input is read to its end: what the host wrote before it closed is handed on whole, as room
// returns. A pipe reports its writer's close (POLLHUP) while bytes are still unread, so the close
// alone says nothing of whether the host still reads the replies; what says it is the output. Once
// the host has closed while commands are held, the held commands and the rest of the input are given
// up only when the output has taken nothing for `patience` (Ending::hangUp): a host that neither
// reads the replies nor writes any more ends the program by closing, and one that still reads gets
// everything. While the host keeps its input open, held commands wait for room however long.
//
// The taker's functions run on the reader's thread and must only hand work on. stop() (or
// destruction) wakes and joins the thread; after it returns none runs. The thread starts in the
// constructor.
class PacedReader {
 public:
  // How the input ended.
  enum class Ending {
    end,     // end of input, a failed read, or the taker's refusal of more; all read was handed on
    hangUp,  // the host closed and the output stood still for the patience: the rest was given up
  };
  using TimePoint = std::chrono::steady_clock::time_point;
  // The patience both programs give a host that has closed its input. The output tells when the
  // host last took anything (LineWriter::stalledSince()): one that had stopped reading a second
  // before it closed is let go at once, and one that still reads is let go only if it then takes
  // nothing for a second, which even a host slowed down by a loaded machine rarely does. A host
  // that stops reading just as it closes keeps the program up to a second.
  static constexpr std::chrono::milliseconds kHostPatience{1000};
  struct Taker {
    // Bytes just read; false ends the input there (as its end does).
    std::function<bool(std::string_view bytes)> take;
    // Once, at the end of input or a failed read (not after take's refusal): a last line without a
    // line feed may count. May be null.
    std::function<void()> finish;
    // Hands on the commands held, as far as there is room; true once none is held.
    std::function<bool()> handOn;
    // Since when the output, which the commands handed on answer into, has taken nothing though
    // some waits for it; none while it moves or nothing waits. May be null: the output then never
    // counts as standing still.
    std::function<std::optional<TimePoint>()> outputStalledSince;
    // Once, when the input has ended and what was read is handed on or given up (never after
    // stop()).
    std::function<void(Ending)> ended;
  };

  // `wakeup` (may be null: then nothing wakes a hold but the checks of the output) outlives the
  // reader. `patience`: how long the output may stand still after the host's close before what is
  // held is given up.
  PacedReader(int fd, Taker taker, ReaderWakeup* wakeup, std::chrono::milliseconds patience);
  ~PacedReader();
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  void stop();

 private:
  void run();

  int fd_;
  Taker taker_;
  ReaderWakeup* wakeup_;
  std::chrono::milliseconds patience_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvina::platform
