#include "Relay/Bridge/CommandReader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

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
  if (parsed && parsed->is_object()) deliver_(std::move(*parsed));
}

CommandReader::CommandReader(int fd, CommandLineSplitter::Deliver deliver, std::function<void()> ended) : fd_(fd) {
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

void CommandReader::run(CommandLineSplitter::Deliver deliver, std::function<void()> ended) {
  CommandLineSplitter splitter(std::move(deliver));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    const nfds_t count = wake_[0] >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && fds[1].revents != 0) return;  // stopped: no callback after stop()
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  splitter.finish();
  ended();
}

}  // namespace orvina::relay
