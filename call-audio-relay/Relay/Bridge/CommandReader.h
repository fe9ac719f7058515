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

  explicit CommandLineSplitter(Deliver deliver, std::size_t maximumLine = defaultMaximumLine)
      : deliver_(std::move(deliver)), maximumLine_(maximumLine) {}

  void feed(std::string_view bytes);
  // End of input: a last line without a line feed still counts.
  void finish();

  // Bytes held for the line being read.
  std::size_t bufferedBytes() const noexcept { return line_.size(); }

 private:
  void complete();

  Deliver deliver_;
  std::size_t maximumLine_;
  std::string line_;
  bool skipping_ = false;
};

// Reads commands from a file descriptor (standard input) on its own thread until end of input, then
// calls `ended` once. The callbacks run on the reader thread and must only hand work on (the bridge
// posts to its strand). stop() (or destruction) wakes and joins the thread; after it returns no
// callback runs.
class CommandReader {
 public:
  CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended);
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  void stop();

 private:
  void run(CommandLineSplitter::Deliver deliver, std::function<void()> ended);

  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvina::relay
