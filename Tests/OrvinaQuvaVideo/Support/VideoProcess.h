#pragma once

// Runs the built OrvinaQuvaVideo as a child process with pipes on standard input, standard output
// and (optionally) descriptor 3. Every wait is bounded; nothing sleeps.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::testing {

class VideoProcess {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{20'000};

  // Variables set for the child (the program's settings) on top of this process's environment; a
  // name given here replaces the inherited value.
  using Environment = std::map<std::string, std::string>;

  // Without `frameChannel` the child starts with descriptor 3 closed.
  explicit VideoProcess(std::vector<std::string> arguments, bool frameChannel = true, const Environment& environment = {});
  ~VideoProcess();
  VideoProcess(const VideoProcess&) = delete;
  VideoProcess& operator=(const VideoProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; false once the child no longer reads it.
  bool write(std::string_view bytes);
  void closeInput();

  // The next line of standard output without its line feed; none at end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = kDefaultLimit);
  // Exactly `count` bytes of descriptor 3; none at its end or time-out.
  std::optional<std::vector<std::uint8_t>> readFrameBytes(std::size_t count,
                                                          std::chrono::milliseconds limit = kDefaultLimit);
  // Whatever descriptor 3 holds (up to 1 MiB) once it is readable: empty after `limit` without
  // bytes, none at its end.
  std::optional<std::vector<std::uint8_t>> readSomeFrameBytes(std::chrono::milliseconds limit);
  // The same into the caller's buffer, which a reader of many frames reuses (fresh memory is slow
  // to fault in under a sanitizer): how many bytes were read, 0 after `limit`, none at the end.
  std::optional<std::size_t> readSomeFrameBytes(std::span<std::uint8_t> into, std::chrono::milliseconds limit);
  // Whether descriptor 3 has bytes (or has ended) within `limit`; reads nothing.
  bool waitForFrameBytes(std::chrono::milliseconds limit);
  // The buffer size of the frame channel's pipe.
  int frameChannelPipeSize() const;
  // How many bytes of descriptor 3 wait unread in its pipe.
  int frameBytesWaiting() const;
  // The exit status; none when the child has not exited in time.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = kDefaultLimit);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int frames_ = -1;
  std::string outputBuffer_;
  std::optional<int> status_;
};

}  // namespace orvina::testing
