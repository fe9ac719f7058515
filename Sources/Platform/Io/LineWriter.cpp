#include "Platform/Io/LineWriter.h"

#include "Platform/Io/FileDescriptorIo.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace orvina::platform {

using Clock = std::chrono::steady_clock;

LineWriter::LineWriter(int fd, Limits limits, DropReport dropped, RoomReturned roomReturned)
    : fd_(fd), limits_(limits), dropped_(std::move(dropped)), roomReturned_(std::move(roomReturned)) {
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISSOCK(info.st_mode)) {
    unreadQuery_ = UnreadQuery::socket;
  } else if (known && S_ISFIFO(info.st_mode)) {
    unreadQuery_ = UnreadQuery::pipe;
  } else if (known && S_ISCHR(info.st_mode) && ::isatty(fd) == 1) {
    unreadQuery_ = UnreadQuery::terminal;
  }
  if (known && S_ISSOCK(info.st_mode)) {
    mode_ = Mode::socket;  // a socket takes MSG_DONTWAIT per call and cannot be opened again
  } else if (known && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    mode_ = Mode::plain;  // a file never waits for a reader
  } else if ((ownFd_ = openNonBlockingWriter(fd)) >= 0) {
    mode_ = Mode::ownDescription;
    fd_ = ownFd_;
  } else {
    mode_ = Mode::pollFirst;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  stop(std::chrono::milliseconds(0));
  for (const int fd : {wake_[0], wake_[1], ownFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineWriter::send(std::string line, Kind kind) { queue(Line{std::move(line), 0, kind, kNoKey}); }

void LineWriter::sendReplacing(std::string line, int key) {
  queue(Line{std::move(line), 0, Kind::droppable, key});
}

void LineWriter::queue(Line line) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_ || ended_) return;
    line.sequence = nextSequence_++;
    if (lines_.empty() && !writing_) {
      // The output is this thread's while `writing_` holds it: others queue behind, and the
      // writer's thread waits. The write itself runs without the mutex.
      writing_ = true;
      writingBytes_ = line.remaining();
      lock.unlock();
      writeNow(line);
      lock.lock();
      writing_ = false;
      writingBytes_ = 0;
      written_ += line.offset;
      if (line.remaining() == 0 || ended_) {
        lock.unlock();
        changed_.notify_all();
        sampleTaken();
        return;
      }
      // What the output did not take goes before whatever was queued meanwhile.
      keep(std::move(line), true);
    } else {
      keep(std::move(line), false);
    }
  }
  changed_.notify_all();
}

void LineWriter::keep(Line line, bool first) {
  if (line.offset > 0) {
    // The rest of a line begun must follow it, whatever comes later.
    line.kind = Kind::kept;
    line.key = kNoKey;
  }
  if (line.key != kNoKey) {
    const auto same = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.key == line.key; });
    if (same != lines_.end()) {
      // A line of the key queued while this one was tried is the newer: this one is replaced.
      if (first) return;
      count(*same, false);
      lines_.erase(same);
    }
  } else if (line.kind == Kind::droppable) {
    // A line tried first is the oldest waiting, and goes first when the bounds are full.
    if (first && (droppableLines_ >= limits_.droppableLines ||
                  droppableBytes_ + line.remaining() > limits_.droppableBytes)) {
      dropped(1);
      return;
    }
    while ((droppableLines_ >= limits_.droppableLines ||
            droppableBytes_ + line.remaining() > limits_.droppableBytes) &&
           dropOldestDroppable()) {
    }
  }
  count(line, true);
  if (first) {
    lines_.push_front(std::move(line));
  } else {
    lines_.push_back(std::move(line));
  }
}

void LineWriter::dropped(std::uint64_t lines) {
  // A stall's drops are reported once the lines that waited at its first drop have gone out.
  if (droppedInStall_ == 0) stallEndsAt_ = nextSequence_ - 1;
  droppedTotal_ += lines;
  droppedInStall_ += lines;
}

bool LineWriter::dropOldestDroppable() {
  const auto oldest = std::find_if(lines_.begin(), lines_.end(),
                                   [](const Line& l) { return l.kind == Kind::droppable && l.key == kNoKey; });
  if (oldest == lines_.end()) return false;
  count(*oldest, false);
  lines_.erase(oldest);
  dropped(1);
  return true;
}

void LineWriter::count(const Line& line, bool adding) {
  // Replacing lines are bounded by their keys and count towards neither bound.
  if (line.key != kNoKey) return;
  auto& lines = line.kind == Kind::kept ? keptLines_ : droppableLines_;
  auto& bytes = line.kind == Kind::kept ? keptBytes_ : droppableBytes_;
  if (adding) {
    ++lines;
    bytes += line.remaining();
  } else {
    --lines;
    bytes -= line.remaining();
  }
}

long LineWriter::writeSome(const char* data, std::size_t size) {
  switch (mode_) {
    case Mode::socket:
      return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::pollFirst: {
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
    case Mode::ownDescription:
    case Mode::plain:
      break;
  }
  return ::write(fd_, data, size);
}

void LineWriter::writeNow(Line& line) {
  while (line.remaining() > 0) {
    const long n = writeSome(line.text.data() + line.offset, line.remaining());
    if (n > 0) {
      line.offset += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      line.offset = line.text.size();  // the reader is gone: the line is lost, as on the writer's thread
    } else {
      return;
    }
  }
}

bool LineWriter::roomLocked() const {
  return !stopping_ && !ended_ && keptLines_ < limits_.keptLines && keptBytes_ < limits_.keptBytes;
}

bool LineWriter::hasRoom() const {
  std::lock_guard lock(mutex_);
  return roomLocked();
}

void LineWriter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      grace_ = grace;
      const auto now = Clock::now();
      // A host that reads keeps the output moving and gets what waits, within a bound of its own.
      deadline_ = now + kStopBoundGraces * grace;
    }
  }
  changed_.notify_all();
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t LineWriter::queuedLines() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::size_t LineWriter::waitingBytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = writingBytes_;
  for (const auto& line : lines_) bytes += line.remaining();
  return bytes;
}

long LineWriter::unreadBytes() const {
  int unread = 0;
  switch (unreadQuery_) {
    case UnreadQuery::pipe:
      return ::ioctl(fd_, FIONREAD, &unread) == 0 ? long(unread) : -1;
    case UnreadQuery::socket:
      return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 ? long(unread) : -1;
    case UnreadQuery::terminal:
      return ::ioctl(fd_, TIOCOUTQ, &unread) == 0 ? long(unread) : -1;
    case UnreadQuery::none:
      break;
  }
  return -1;
}

void LineWriter::sampleTaken() const {
  if (unreadQuery_ == UnreadQuery::none) return;
  // What was written is read first: a write between the two can only make the reader seem to
  // have taken less, never more.
  std::uint64_t written = 0;
  {
    std::lock_guard lock(mutex_);
    written = written_;
  }
  const long unread = unreadBytes();
  if (unread < 0) return;
  const auto now = Clock::now();
  const std::uint64_t taken = written > std::uint64_t(unread) ? written - std::uint64_t(unread) : 0;
  std::lock_guard lock(mutex_);
  if (taken > taken_) {
    taken_ = taken;
    takenAt_ = now;
  }
}

std::optional<std::chrono::steady_clock::time_point> LineWriter::stalledSince() const {
  if (unreadQuery_ == UnreadQuery::none || unreadBytes() < 0) {
    std::lock_guard lock(mutex_);
    return stalledSince_;
  }
  sampleTaken();
  std::lock_guard lock(mutex_);
  // An output given up takes nothing more, whatever was left in it.
  if (ended_) return stalledSince_;
  const bool waiting = written_ > taken_ || writing_ || !lines_.empty();
  if (!waiting) return std::nullopt;
  return takenAt_;
}

std::uint64_t LineWriter::droppedLines() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void LineWriter::run() {
  for (;;) {
    Line line;
    bool roomReturned = false;
    {
      std::unique_lock lock(mutex_);
      // A sender that writes its line straight out holds the output until it is done.
      changed_.wait(lock, [&] { return !writing_ && (stopping_ || !lines_.empty()); });
      // No line is begun once the output has stood still for the grace, or past the bound; the rest
      // of one a sender began still goes.
      if (lines_.empty()) break;
      if (stopping_ && lines_.front().offset == 0) {
        const auto now = Clock::now();
        if (now >= deadline_ || (stalledSince_ && now - *stalledSince_ >= grace_)) break;
      }
      const bool hadRoom = roomLocked();
      line = std::move(lines_.front());
      lines_.pop_front();
      count(line, false);
      roomReturned = !hadRoom && roomLocked();
      writing_ = true;
      writingBytes_ = line.remaining();
    }
    if (roomReturned && roomReturned_) roomReturned_();
    const bool written = writeOut(line);
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      writingBytes_ = 0;
      if (!written) break;
      if (droppedInStall_ > 0 && (lines_.empty() || line.sequence >= stallEndsAt_)) std::swap(dropped, droppedInStall_);
    }
    if (dropped > 0 && dropped_) dropped_(dropped);
  }
  std::lock_guard lock(mutex_);
  // Whatever is left is abandoned with the output, which takes nothing more from now on.
  ended_ = true;
  if (!stalledSince_) stalledSince_ = Clock::now();
  lines_.clear();
  keptLines_ = keptBytes_ = droppableLines_ = droppableBytes_ = 0;
}

bool LineWriter::writeOut(Line& line) {
  while (line.remaining() > 0) {
    const long n = writeSome(line.text.data() + line.offset, line.remaining());
    if (n > 0) {
      line.offset += std::size_t(n);
      {
        std::lock_guard lock(mutex_);
        writingBytes_ = line.remaining();
        written_ += std::uint64_t(n);
        stalledSince_.reset();
      }
      sampleTaken();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The reader is gone: this line is lost, the next may still go.
      std::lock_guard lock(mutex_);
      stalledSince_.reset();
      return true;
    }
    int timeout = wake_[0] >= 0 ? -1 : 100;  // without a wake pipe, look at `stopping_` now and then
    {
      std::lock_guard lock(mutex_);
      if (!stalledSince_) stalledSince_ = Clock::now();
      if (stopping_) {
        // The output is given up once it has taken nothing for the whole grace; a line not begun
        // also at the bound. A line begun is finished while the host reads: never a fragment as
        // its last line.
        const auto idleBound = *stalledSince_ + grace_;
        const auto giveUpAt = line.offset > 0 ? idleBound : std::min(idleBound, deadline_);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - Clock::now());
        if (left.count() <= 0) return false;
        timeout = int(left.count());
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

}  // namespace orvina::platform
