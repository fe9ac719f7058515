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

// ThreadSanitizer's shadow memory grows with every byte a program touches: a size judged on a child
// built with it (as this test is) is allowed this factor more.
#if defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizerSizeFactor = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr long kSanitizerSizeFactor = 4;
#else
inline constexpr long kSanitizerSizeFactor = 1;
#endif
#else
inline constexpr long kSanitizerSizeFactor = 1;
#endif

// How the child's standard output pipe is made, as a host may make it, and where its standard error
// goes.
struct OutputPipe {
  bool nonBlocking = false;  // O_NONBLOCK on the description the child writes to
  int size = 0;              // the pipe's buffer size in bytes (at least a page); 0 keeps the default
  // Standard error into a file that errorOutput() reads (and that is copied to the test's own
  // standard error when the child has gone) instead of the test's standard error.
  bool keepErrors = false;
};

class VideoProcess {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{20'000};

  // Variables set for the child (the program's settings) on top of this process's environment; a
  // name given here replaces the inherited value.
  using Environment = std::map<std::string, std::string>;

  // Without `frameChannel` the child starts with descriptor 3 closed. A `launcher` runs the program:
  // its words come before the program's path (the first one a path itself).
  explicit VideoProcess(std::vector<std::string> arguments, bool frameChannel = true, const Environment& environment = {},
                        OutputPipe outputPipe = {}, std::vector<std::string> launcher = {});
  ~VideoProcess();
  VideoProcess(const VideoProcess&) = delete;
  VideoProcess& operator=(const VideoProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's peak resident size so far ("VmHWM"), in KiB.
  long peakResidentKiB() const;
  // What the child's environment needs for its peak size to show what it holds (added to
  // `environment`): a sanitizer's quarantine of freed memory, which would count as held, made small;
  // and the C library's threshold for mapping a block of its own fixed, so that a large block goes
  // back to the system when freed. Left to itself the library raises the threshold past the first
  // large block freed and carves later ones from its per-thread arenas, which keep them: the peak
  // then varies with the threads' timing (on a busy machine, by more than what the program holds).
  static Environment withSmallQuarantine(Environment environment);
  // What the child's environment needs for the time of its exit to show what it does: a
  // sanitizer's leak check, whose scan of the heap would count as exit time, left out (every other
  // test that runs the program checks its leaks).
  static Environment withoutLeakCheckAtExit(Environment environment);

  // Writes to the child's standard input; false once the child no longer reads it.
  bool write(std::string_view bytes);
  void closeInput();

  // What the child has written to standard error so far; empty unless it is kept (OutputPipe).
  std::string errorOutput() const;

  // How many bytes of standard output wait unread in its pipe.
  int outputBytesWaiting() const;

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
  int errors_ = -1;  // the file of standard error, when kept
  std::string outputBuffer_;
  std::size_t outputScanned_ = 0;  // bytes of outputBuffer_ known to hold no line feed
  std::optional<int> status_;
};

}  // namespace orvina::testing
