#include "Relay/Output/OutputWriter.h"

#include "Platform/Io/FileDescriptorIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>

namespace orvina::relay {

OutputWriter::OutputWriter(int fd, Limits limits, DropReport dropped, RoomReturned roomReturned)
    : fd_(fd), limits_(limits), dropped_(std::move(dropped)), roomReturned_(std::move(roomReturned)) {
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISSOCK(info.st_mode)) {
    kind_ = Kind::socket;  // a socket takes MSG_DONTWAIT per call and cannot be opened again
  } else if (known && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    kind_ = Kind::plain;  // a file never waits for a reader
  } else if ((ownFd_ = platform::openNonBlockingWriter(fd)) >= 0) {
    // A pipe, a terminal or another character device: a description of our own, non-blocking.
    kind_ = Kind::ownDescription;
    fd_ = ownFd_;
  } else {
    kind_ = Kind::pollFirst;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

OutputWriter::~OutputWriter() {
  stop(std::chrono::milliseconds(0));
  for (const int fd : {wake_[0], wake_[1], ownFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void OutputWriter::send(const json::Json& message) {
  auto text = json::write(message);
  if (!text) return;
  text->push_back('\n');
  const auto type = message.is_object() ? message.find("type") : message.end();
  const bool chunk = type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "audio-chunk";
  sendLine(std::move(*text), chunk);
}

void OutputWriter::sendLine(std::string line, bool chunk) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (lines_.empty() && !writing_) {
      const std::size_t written = writeNow(line);
      if (written == line.size()) return;
      if (written > 0) {
        // The rest of a line begun must follow it, whatever a stall drops later.
        line.erase(0, written);
        chunk = false;
      }
    }
    if (chunk && chunkCount_ >= limits_.chunkLines) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (!it->chunk) continue;
        lines_.erase(it);
        --chunkCount_;
        ++droppedTotal_;
        ++droppedInStall_;
        break;
      }
    }
    if (chunk) {
      ++chunkCount_;
    } else {
      eventBytes_ += line.size();
    }
    lines_.push_back(Line{std::move(line), chunk});
  }
  changed_.notify_all();
}

ssize_t OutputWriter::writeSome(const char* data, std::size_t size) {
  switch (kind_) {
    case Kind::socket:
      return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::pollFirst: {
      // Without a description of our own, only what poll promises is written: a pipe with room
      // takes PIPE_BUF bytes at once.
      pollfd ready{fd_, POLLOUT, 0};
      const int count = ::poll(&ready, 1, 0);
      if (count < 0) return -1;
      if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EPIPE;
        return -1;
      }
      if (count == 0 || (ready.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
    }
    case Kind::ownDescription:
    case Kind::plain:
      break;
  }
  return ::write(fd_, data, size);
}

std::size_t OutputWriter::writeNow(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = writeSome(text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return text.size();  // the reader is gone: the line is lost, as the writer's thread would lose it
    } else {
      break;
    }
  }
  return written;
}

bool OutputWriter::roomLocked() const {
  return !stopping_ && lines_.size() - chunkCount_ < limits_.eventLines && eventBytes_ < limits_.eventBytes;
}

bool OutputWriter::hasRoom() const {
  std::lock_guard lock(mutex_);
  return roomLocked();
}

void OutputWriter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + grace;
    }
  }
  changed_.notify_all();
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t OutputWriter::queuedLines() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::uint64_t OutputWriter::droppedChunks() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void OutputWriter::run() {
  for (;;) {
    Line line;
    bool roomReturned = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
      if (lines_.empty() || (stopping_ && std::chrono::steady_clock::now() >= deadline_)) return;
      const bool hadRoom = roomLocked();
      line = std::move(lines_.front());
      lines_.pop_front();
      if (line.chunk) {
        --chunkCount_;
      } else {
        eventBytes_ -= line.text.size();
      }
      roomReturned = !hadRoom && roomLocked();
      writing_ = true;
    }
    if (roomReturned && roomReturned_) roomReturned_();
    const bool written = writeLine(line.text);
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!written) return;
      if (lines_.empty() && droppedInStall_ > 0) std::swap(dropped, droppedInStall_);
    }
    if (dropped > 0 && dropped_) dropped_(dropped);
  }
}

bool OutputWriter::writeLine(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = writeSome(text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // the reader is gone: the line is lost, the next may still go
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
    }
    std::array<pollfd, 2> fds{pollfd{fd_, POLLOUT, 0}, pollfd{wake_[0], POLLIN, 0}};
    const nfds_t count = wake_[0] >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) return false;
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      char drain[16];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
  }
  return true;
}

}  // namespace orvina::relay
