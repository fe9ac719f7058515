#include "Relay/Bridge/CommandReader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <deque>
#include <utility>

namespace orvina::relay {

void CommandLineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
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
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (skipped || line.size() > maximumLine_) return;
  auto parsed = json::parse(line);
  if (parsed && parsed->is_object()) deliver_(std::move(*parsed), line.size());
}

ReaderWakeup::ReaderWakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ReaderWakeup::~ReaderWakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void ReaderWakeup::ring() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void ReaderWakeup::clear() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

CommandReader::CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended)
    : CommandReader(fd,
                    CommandLineSplitter::DeliverSized(
                        [deliver = std::move(deliver)](json::Json command, std::size_t) { deliver(std::move(command)); }),
                    std::move(ended), Pacing{}) {}

CommandReader::CommandReader(int fd, CommandLineSplitter::DeliverSized deliver, std::function<void()> ended,
                             Pacing pacing)
    : fd_(fd), pacing_(std::move(pacing)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this, deliver = std::move(deliver), ended = std::move(ended)]() mutable {
    run(std::move(deliver), std::move(ended));
  });
}

CommandReader::~CommandReader() {
  stop();
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void CommandReader::stop() {
  if (!thread_.joinable()) return;
  if (wake_[1] >= 0) {
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  thread_.join();
}

void CommandReader::run(CommandLineSplitter::DeliverSized deliver, std::function<void()> ended) {
  // Commands read but not yet handed on: at most one read's worth, or one line.
  std::deque<std::pair<json::Json, std::size_t>> waiting;
  CommandLineSplitter splitter(
      [&waiting](json::Json command, std::size_t bytes) { waiting.emplace_back(std::move(command), bytes); });
  const auto handOn = [&] {
    while (!waiting.empty() && (!pacing_.mayDeliver || pacing_.mayDeliver())) {
      auto [command, bytes] = std::move(waiting.front());
      waiting.pop_front();
      deliver(std::move(command), bytes);
    }
  };
  const int wakeup = pacing_.wakeup != nullptr ? pacing_.wakeup->fd() : -1;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    handOn();
    const bool holding = !waiting.empty();
    // While commands wait, the input is not read, only watched for the host's close.
    std::array<pollfd, 3> fds{pollfd{fd_, static_cast<short>(holding ? POLLRDHUP : POLLIN), 0},
                              pollfd{wake_[0], POLLIN, 0}, pollfd{wakeup, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopped: no callback after stop()
    if (fds[2].revents != 0) pacing_.wakeup->clear();
    if (holding) {
      if ((fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) break;
      continue;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      splitter.finish();
      handOn();
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ended();
}

}  // namespace orvina::relay
