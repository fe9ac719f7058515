#pragma once

#include "Platform/Json/JsonText.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace orvina::relay {

// Splits a byte stream into command lines: every complete line (without "\n" or "\r\n") that parses
// as a JSON object is handed on; other lines are skipped without any reply. A line longer than
// `maximumLine` bytes is skipped as soon as it grows past the limit, and the rest of it is thrown
// away as it arrives, so memory stays bounded by the limit whatever the input. Not thread-safe; one
// reader.
class CommandLineSplitter {
 public:
  static constexpr std::size_t defaultMaximumLine = 2 * 1024 * 1024;

  using Deliver = std::function<void(json::Json command)>;
  // The same, with the length of the command's line in bytes.
  using DeliverSized = std::function<void(json::Json command, std::size_t lineBytes)>;

  explicit CommandLineSplitter(Deliver deliver, std::size_t maximumLine = defaultMaximumLine)
      : CommandLineSplitter(DeliverSized([deliver = std::move(deliver)](json::Json command, std::size_t) {
                              deliver(std::move(command));
                            }),
                            maximumLine) {}
  explicit CommandLineSplitter(DeliverSized deliver, std::size_t maximumLine = defaultMaximumLine)
      : deliver_(std::move(deliver)), maximumLine_(maximumLine) {}

  void feed(std::string_view bytes);
  // End of input: a last line without a line feed still counts.
  void finish();

  // Bytes held for the line being read.
  std::size_t bufferedBytes() const noexcept { return line_.size(); }

 private:
  void complete();

  DeliverSized deliver_;
  std::size_t maximumLine_;
  std::string line_;
  bool skipping_ = false;
};

// Wakes a command reader that holds commands back: rung by whoever makes room for more (the output
// writer, the bridge as it runs commands), from any thread. Thread-safe; an eventfd that stays
// readable from a ring until the reader clears it.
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

// Reads commands from a file descriptor (standard input) on its own thread until end of input, then
// calls `ended` once. Commands are handed on while `mayDeliver` allows (without pacing, always); the
// others wait, and no more input is read until they are handed on, so the host's further commands
// stay in its pipe. While commands wait, the reader still watches the input for the host's close
// (a hang-up): the host that closes its end ends the reader as end of input does, and the waiting
// commands are dropped. The callbacks run on the reader thread and must only hand work on (the
// bridge posts to its strand). stop() (or destruction) wakes and joins the thread; after it returns
// no callback runs.
class CommandReader {
 public:
  struct Pacing {
    // Any thread: whether one more command may be handed on now.
    std::function<bool()> mayDeliver;
    // Rung whenever `mayDeliver` may have turned true; may be null (then never rung).
    ReaderWakeup* wakeup = nullptr;
  };

  CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended);
  CommandReader(int fd, CommandLineSplitter::DeliverSized deliver, std::function<void()> ended, Pacing pacing);
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  void stop();

 private:
  void run(CommandLineSplitter::DeliverSized deliver, std::function<void()> ended);

  int fd_;
  Pacing pacing_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvina::relay
