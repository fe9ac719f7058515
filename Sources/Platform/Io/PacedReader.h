#pragma once

#include <functional>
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
// commands stay in its pipe, which pushes back. Meanwhile the input is still watched for the host's
// close (a hang-up), which ends the input as its end does, the held commands dropped: a host that
// neither reads the replies nor writes any more can always end the program by closing.
//
// The taker's functions run on the reader's thread and must only hand work on. stop() (or
// destruction) wakes and joins the thread; after it returns none runs. The thread starts in the
// constructor.
class PacedReader {
 public:
  // How the input ended.
  enum class Ending {
    end,     // end of input, a failed read, or the taker's refusal of more
    hangUp,  // the host closed while commands were held
  };
  struct Taker {
    // Bytes just read; false ends the input there (as its end does).
    std::function<bool(std::string_view bytes)> take;
    // Hands on the commands held, as far as there is room; true once none is held.
    std::function<bool()> handOn;
    // Once, when the input has ended (never after stop()).
    std::function<void(Ending)> ended;
  };

  // `wakeup` (may be null: then nothing wakes a hold but the input's close) outlives the reader.
  PacedReader(int fd, Taker taker, ReaderWakeup* wakeup);
  ~PacedReader();
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  void stop();

 private:
  void run();

  int fd_;
  Taker taker_;
  ReaderWakeup* wakeup_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvina::platform
