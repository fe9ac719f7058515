#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"

#include "Platform/Io/FileDescriptorIo.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvina::video {
namespace {

using Clock = std::chrono::steady_clock;

// Reports sent again and again while a session runs; only the newest of each type matters.
constexpr std::array<std::string_view, 2> kPeriodicTypes = {"source-health", "native-statistics"};
constexpr int kNotPeriodic = -1;

int periodicIndex(std::string_view type) {
  for (std::size_t i = 0; i < kPeriodicTypes.size(); ++i) {
    if (kPeriodicTypes[i] == type) return int(i);
  }
  return kNotPeriodic;
}

}  // namespace

// Shared by the owner and the writer's thread, which may be left running past close() (see there).
struct NativeControlOutput::State {
  struct Line {
    std::string text;
    std::size_t offset = 0;  // bytes already written
    int periodic = kNotPeriodic;
    std::size_t remaining() const { return text.size() - offset; }
  };

  State(int fd, std::size_t behind) : behindBytes(behind) {
    ownFd = platform::openNonBlockingWriter(fd);
    descriptor = ownFd >= 0 ? ownFd : fd;
    direct = ownFd >= 0;
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) wake = {-1, -1};
  }
  ~State() {
    for (const int fd : {wake[0], wake[1], ownFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // With `mutex` held, on a sender's thread: what the pipe takes now, without waiting. A descriptor
  // whose reader is gone takes the whole line (it is lost, as it would be on the writer's thread).
  std::size_t writeNow(std::string_view text) const {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
      if (n > 0) {
        written += std::size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return text.size();
      } else {
        break;
      }
    }
    return written;
  }

  // The writer's thread: the queue's lines in order until the output closes and its grace is over.
  void run() {
    for (;;) {
      Line line;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closing || !lines.empty(); });
        if (lines.empty() || (closing && Clock::now() >= deadline)) break;
        line = std::move(lines.front());
        lines.pop_front();
        writing = true;
      }
      const std::size_t bytes = line.remaining();
      const bool written = writeOut(line);
      {
        std::lock_guard lock(mutex);
        writing = false;
        waiting -= bytes;
      }
      changed.notify_all();
      if (!written) break;
    }
    {
      std::lock_guard lock(mutex);
      // Whatever is left is abandoned with the output.
      lines.clear();
      waiting = 0;
      finished = true;
    }
    changed.notify_all();
  }

  // Writes the rest of `line`, waiting for the descriptor to take more; false when the grace of a
  // closing output ran out first.
  bool writeOut(Line& line) {
    while (line.offset < line.text.size()) {
      const ssize_t n = ::write(descriptor, line.text.data() + line.offset, line.text.size() - line.offset);
      if (n > 0) {
        line.offset += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The reader is gone (or the descriptor unusable): this line is lost, the next is tried.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
      int timeout = wake[0] >= 0 ? -1 : 100;  // without a wake pipe, look at `closing` now and then
      {
        std::lock_guard lock(mutex);
        if (closing) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0) return false;
          timeout = int(left);
        }
      }
      std::array<pollfd, 2> fds{pollfd{descriptor, POLLOUT, 0}, pollfd{wake[0], POLLIN, 0}};
      if (::poll(fds.data(), wake[0] >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return true;
      if ((fds[1].revents & POLLIN) != 0) {
        char drained[16];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
      }
    }
    return true;
  }

  const std::size_t behindBytes;
  int ownFd = -1;
  int descriptor = -1;
  // Senders may write themselves: the descriptor is a pipe of our own that never blocks.
  bool direct = false;
  std::array<int, 2> wake{-1, -1};  // wakes the writer's wait for the descriptor when closing

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t waiting = 0;  // bytes of `lines` and of the line being written
  bool writing = false;     // the writer's thread holds a line it took from the queue
  bool closing = false;
  bool finished = false;  // the writer's thread has left its loop
  Clock::time_point deadline{};
};

NativeControlOutput::NativeControlOutput(int fd, std::size_t behindBytes)
    : state_(std::make_shared<State>(fd, behindBytes)) {
  thread_ = std::thread([state = state_] { state->run(); });
}

NativeControlOutput::~NativeControlOutput() { close(std::chrono::milliseconds(0)); }

void NativeControlOutput::send(const json::Json& object) {
  if (!object.is_object()) return;
  auto text = json::write(object);
  if (!text) return;
  text->push_back('\n');
  queue(std::move(*text), kNotPeriodic);
}

void NativeControlOutput::report(std::string_view type, json::Json fields) {
  if (!fields.is_object()) fields = json::Json::object();
  fields["event"] = "report";
  fields["type"] = type;
  auto text = json::write(fields);
  if (!text) return;
  text->push_back('\n');
  queue(std::move(*text), periodicIndex(type));
}

void NativeControlOutput::queue(std::string line, int periodic) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.closing) return;
    std::size_t offset = 0;
    if (state.direct && state.lines.empty() && !state.writing) {
      offset = state.writeNow(line);
      if (offset == line.size()) return;
      // The rest of a line begun must follow it, whatever comes later.
      if (offset > 0) periodic = kNotPeriodic;
    }
    if (periodic != kNotPeriodic) {
      for (auto it = state.lines.begin(); it != state.lines.end(); ++it) {
        if (it->periodic != periodic) continue;
        state.waiting -= it->remaining();
        state.lines.erase(it);
        break;
      }
    }
    state.waiting += line.size() - offset;
    state.lines.push_back({std::move(line), offset, periodic});
  }
  state.changed.notify_all();
}

bool NativeControlOutput::waitForRoom() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.closing || state.waiting < state.behindBytes; });
  return !state.closing;
}

std::size_t NativeControlOutput::waitingBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

void NativeControlOutput::close(std::chrono::milliseconds grace) {
  State& state = *state_;
  Clock::time_point deadline;
  {
    std::lock_guard lock(state.mutex);
    if (!state.closing) {
      state.closing = true;
      state.deadline = Clock::now() + grace;
    }
    deadline = state.deadline;
  }
  state.changed.notify_all();
  if (state.wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(state.wake[1], &byte, 1);
  }
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(state.mutex);
    // A write to a non-blocking descriptor returns by the deadline; a blocking one may not.
    ended = state.changed.wait_until(lock, deadline + std::chrono::milliseconds(200), [&] { return state.finished; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // it holds the state it touches; the process's end stops it
  }
}

}  // namespace orvina::video
