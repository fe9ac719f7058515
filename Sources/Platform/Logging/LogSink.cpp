/*
 * Writes each log entry as one line to a descriptor, and counts a line as dropped instead of
 * waiting when a pipe or socket is full. The constructor picks the way of writing from the kind of
 * descriptor, and write() follows that choice. A second sink keeps copies of entries in memory
 * under a mutex, and a process-wide slot holds the sink in use.
 */
#include "Platform/Logging/LogSink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvina::platform {

StderrLogSink::StderrLogSink(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    sendWithoutBlocking_ = true;  // a socket takes MSG_DONTWAIT per call
  } else if (S_ISFIFO(info.st_mode)) {
    // O_NONBLOCK belongs to the open file description, which the parent shares: set it on a new
    // description of the same pipe, never on the inherited one.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      ownsFd_ = true;
    } else {
      pollBeforeWrite_ = true;  // without /proc: a pipe with room for PIPE_BUF takes one record at once
    }
  }
}

StderrLogSink::~StderrLogSink() {
  if (ownsFd_) ::close(fd_);
}

void StderrLogSink::write(const LogEntry& entry) {
  std::size_t length = entry.text.size();
  // A pipe takes up to PIPE_BUF bytes whole or not at all, so the text leaves one byte for the
  // line feed. The cut never splits a UTF-8 character: with PIPE_BUF 4096 and a three-byte
  // character at 4094, byte 4095 is a continuation, so length steps back to 4094.
  if (length > PIPE_BUF - 1) {
    length = PIPE_BUF - 1;
    while (length > 0 && (static_cast<unsigned char>(entry.text[length]) & 0xC0) == 0x80) --length;
  }
  std::string line(entry.text.substr(0, length));
  line.push_back('\n');
  if (pollBeforeWrite_) {
    pollfd descriptor{fd_, POLLOUT, 0};
    if (::poll(&descriptor, 1, 0) != 1 || (descriptor.revents & POLLOUT) == 0) {
      std::lock_guard lock(countMutex_);
      ++dropped_;
      return;
    }
  }
  ssize_t n;
  do {
    n = sendWithoutBlocking_ ? ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A partial write counts as dropped too, since its rest is not sent again.
  if (n != static_cast<ssize_t>(line.size())) {
    std::lock_guard lock(countMutex_);
    ++dropped_;
  }
}

std::uint64_t StderrLogSink::droppedCount() const {
  std::lock_guard lock(countMutex_);
  return dropped_;
}

bool CapturingLogSink::isEnabled(LogType type) const {
  std::lock_guard lock(mutex_);
  return !disabled_[static_cast<int>(type)];
}

void CapturingLogSink::setEnabled(LogType type, bool enabled) {
  std::lock_guard lock(mutex_);
  disabled_[static_cast<int>(type)] = !enabled;
}

void CapturingLogSink::write(const LogEntry& entry) {
  std::lock_guard lock(mutex_);
  records_.push_back({std::string(entry.subsystem), std::string(entry.category), entry.type, std::string(entry.text)});
}

std::vector<CapturingLogSink::Record> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CapturingLogSink::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& record : records_) texts.push_back(record.text);
  return texts;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

namespace {
std::mutex sinkMutex;
// Call with sinkMutex held; the local static is built on first use, whatever the initialization
// order.
std::shared_ptr<LogSink>& sinkSlot() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}
}  // namespace

std::shared_ptr<LogSink> processLogSink() {
  std::lock_guard lock(sinkMutex);
  auto& sink = sinkSlot();
  // Setting a null sink therefore brings the default back at the next request.
  if (!sink) sink = std::make_shared<StderrLogSink>();
  return sink;
}

void setProcessLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex);
  // The replaced sink lives on while a caller still holds its pointer.
  sinkSlot() = std::move(sink);
}

}  // namespace orvina::platform
