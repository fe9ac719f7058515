#include "Platform/Io/PacedReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace orvina::platform {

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

PacedReader::PacedReader(int fd, Taker taker, ReaderWakeup* wakeup, std::chrono::milliseconds patience)
    : fd_(fd), taker_(std::move(taker)), wakeup_(wakeup), patience_(patience) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

PacedReader::~PacedReader() {
  stop();
  for (const int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void PacedReader::stop() {
  if (!thread_.joinable()) return;
  if (stop_[1] >= 0) {
    const char byte = 0;
    while (::write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  thread_.join();
}

void PacedReader::run() {
  using Clock = std::chrono::steady_clock;
  const int wakeup = wakeup_ != nullptr ? wakeup_->fd() : -1;
  std::vector<char> buffer(64 * 1024);
  bool reading = true;       // more input may come
  bool hostClosed = false;   // the host's close was seen while commands were held
  Ending ending = Ending::end;
  for (;;) {
    const bool holding = !taker_.handOn();
    if (!reading && !holding) break;
    // While commands are held, the input is not read, only watched for the host's close; once it
    // has closed (or ended), only the output tells whether the host is still there.
    const bool watchInput = reading && !(holding && hostClosed);
    int timeout = -1;
    if (holding && !watchInput) {
      const auto now = Clock::now();
      const auto stalled = taker_.outputStalledSince ? taker_.outputStalledSince() : std::nullopt;
      if (stalled && now - *stalled >= patience_) {
        ending = Ending::hangUp;
        break;
      }
      // Looked at again when the output could first have stood still for the patience.
      const auto next = (stalled ? *stalled : now) + patience_;
      timeout = int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()) + 1;
    }
    std::array<pollfd, 3> fds{pollfd{watchInput ? fd_ : -1, short(holding ? POLLRDHUP : POLLIN), 0},
                              pollfd{stop_[0], POLLIN, 0}, pollfd{wakeup, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopped: nothing runs after stop()
    if (fds[2].revents != 0) wakeup_->clear();
    if (!watchInput || fds[0].revents == 0) continue;
    if (holding) {
      if ((fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) hostClosed = true;
      continue;
    }
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      reading = false;
      if (taker_.finish) taker_.finish();
    } else if (!taker_.take(std::string_view(buffer.data(), std::size_t(n)))) {
      reading = false;
    }
  }
  taker_.ended(ending);
}

}  // namespace orvina::platform
