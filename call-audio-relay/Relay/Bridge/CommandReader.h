#pragma once

#include "Platform/Io/PacedReader.h"
#include "Platform/Json/JsonText.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Rung by whoever makes room for commands held back (the output writer, the bridge as it runs
// commands).
using platform::ReaderWakeup;

// Reads commands from a file descriptor (standard input) on its own thread until end of input, then
// calls `ended` once. Commands are handed on while `mayDeliver` allows (without pacing, always); the
// others wait, and no more input is read until they are handed on, so the host's further commands
// stay in its pipe. Every command the host wrote before it closed its end is handed on, as room
// returns, while the host reads the output; a host that has closed and whose output stands still
// for `patience` has gone, and the commands still waiting or unread are dropped
// (platform::PacedReader). The callbacks run on the reader thread and must only hand work on (the
// bridge posts to its strand). stop() (or destruction) wakes and joins the thread; after it returns
// no callback runs.
class CommandReader {
 public:
  struct Pacing {
    // Any thread: whether one more command may be handed on now.
    std::function<bool()> mayDeliver;
    // Rung whenever `mayDeliver` may have turned true; may be null (then never rung).
    ReaderWakeup* wakeup = nullptr;
    // Since when the output has taken nothing of what waits for it; may be null (never).
    std::function<std::optional<platform::PacedReader::TimePoint>()> outputStalledSince;
    std::chrono::milliseconds patience{0};
  };

  CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended);
  CommandReader(int fd, CommandLineSplitter::DeliverSized deliver, std::function<void()> ended, Pacing pacing);

  void stop() { reader_.stop(); }

 private:
  // Only the reader's thread touches these.
  struct Held {
    CommandLineSplitter::DeliverSized deliver;
    std::function<void()> ended;
    std::function<bool()> mayDeliver;
    // Commands read but not yet handed on: at most one read's worth, or one line.
    std::deque<std::pair<json::Json, std::size_t>> waiting;
    CommandLineSplitter splitter;
    explicit Held(CommandLineSplitter::DeliverSized deliver, std::function<void()> ended, std::function<bool()> mayDeliver);
    bool handOn();
  };

  static platform::PacedReader::Taker taker(Held& held, Pacing& pacing);

  Held held_;
  platform::PacedReader reader_;
};

}  // namespace orvina::relay
