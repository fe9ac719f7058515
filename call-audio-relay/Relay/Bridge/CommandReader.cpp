/*
 * Turns raw input bytes into JSON commands and paces their delivery. Bytes from the reader go
 * through feed(), which puts the object of each complete line into a waiting queue; handOn() then
 * empties that queue from the front while mayDeliver allows. The splitter's callback points at its
 * own Held, so a Held must stay where it was built.
 */
#include "Relay/Bridge/CommandReader.h"

#include <utility>

namespace orvina::relay {

void CommandLineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    // Without a line feed this is the whole remainder, which stays in line_ for the next call.
    const std::string_view part = bytes.substr(0, newline);
    if (!skipping_) {
      if (line_.size() + part.size() > maximumLine_ + 1) {
        // One byte of slack for a "\r" before the line feed, which is not part of the line.
        skipping_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(part);
      }
    }
    if (newline == std::string_view::npos) return;
    complete();
    bytes.remove_prefix(newline + 1);
  }
}

void CommandLineSplitter::finish() {
  if (!line_.empty() || skipping_) complete();
}

void CommandLineSplitter::complete() {
  const bool skipped = skipping_;
  skipping_ = false;
  std::string line = std::move(line_);
  // A moved-from string has no specified value, so the next line needs this.
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // With a limit of 10, an 11-byte line ending in "\r" passes as 10 bytes; any other 11-byte line
  // got in on the slack and is dropped here.
  if (skipped || line.size() > maximumLine_) return;
  auto parsed = json::parse(line);
  if (parsed && parsed->is_object()) deliver_(std::move(*parsed), line.size());
}

CommandReader::Held::Held(CommandLineSplitter::DeliverSized deliver, std::function<void()> ended,
                          std::function<bool()> mayDeliver)
    : deliver(std::move(deliver)),
      ended(std::move(ended)),
      mayDeliver(std::move(mayDeliver)),
      splitter([this](json::Json command, std::size_t bytes) { waiting.emplace_back(std::move(command), bytes); }) {}

bool CommandReader::Held::handOn() {
  // Asked again before each command, since the one just delivered may have used up the room.
  while (!waiting.empty() && (!mayDeliver || mayDeliver())) {
    auto [command, bytes] = std::move(waiting.front());
    waiting.pop_front();
    deliver(std::move(command), bytes);
  }
  return waiting.empty();
}

platform::PacedReader::Taker CommandReader::taker(Held& held, Pacing& pacing) {
  return {[&held](std::string_view bytes) {
            held.splitter.feed(bytes);
            return true;
          },
          // A last line without a line feed still counts.
          [&held] { held.splitter.finish(); },
          [&held] { return held.handOn(); },
          std::move(pacing.outputStalledSince),
          [&held](platform::PacedReader::Ending) { held.ended(); }};
}

CommandReader::CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended)
    : CommandReader(fd,
                    CommandLineSplitter::DeliverSized(
                        [deliver = std::move(deliver)](json::Json command, std::size_t) { deliver(std::move(command)); }),
                    std::move(ended), Pacing{}) {}

// held_ must be built before reader_ and destroyed after it, because the reader's callbacks refer
// to it.
CommandReader::CommandReader(int fd, CommandLineSplitter::DeliverSized deliver, std::function<void()> ended,
                             Pacing pacing)
    : held_(std::move(deliver), std::move(ended), std::move(pacing.mayDeliver)),
      reader_(fd, taker(held_, pacing), pacing.wakeup, pacing.patience) {}

}  // namespace orvina::relay
