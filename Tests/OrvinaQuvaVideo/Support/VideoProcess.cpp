/*
 * Runs the video program as a child process and talks to it through three pipes: its standard
 * input, its standard output and descriptor 3 for frames. The constructor wires the pipes and
 * spawns the child. After that, text lines and frame bytes are read separately, with waits that go
 * through one poll helper and a deadline. The exit is waited for in the same way, through a
 * process descriptor. The exit status is kept once the child has been reaped, and the destructor
 * relies on it to decide whether there is still a process to stop.
 */
#include "OrvinaQuvaVideo/Support/VideoProcess.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace orvina::testing {
namespace {

using Clock = std::chrono::steady_clock;

void makePipe(int fds[2]) {
  // Close-on-exec keeps these descriptors out of the child except where a spawn action duplicates
  // them. A stray copy of the input's write end there would keep the child from ever seeing its
  // input end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Waits until `fd` is readable (or hung up); false when `deadline` passed first.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so an interrupted poll does not extend the wait. The cast
    // truncates toward zero, so a limit of 0 still polls once when under a millisecond has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, int(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Resetting to -1 makes a second call do nothing, so the destructor can follow closeInput().
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// This process's environment with `overrides` replacing or adding variables.
std::vector<std::string> childEnvironment(const VideoProcess::Environment& overrides) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    // Overridden names are left out here, so each appears once in the child's environment.
    if (!overrides.contains(std::string(variable.substr(0, variable.find('='))))) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
  return variables;
}

// `environment` with `option` added to the sanitizer's options this process runs with.
VideoProcess::Environment withSanitizerOption(VideoProcess::Environment environment, const std::string& option) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = (sanitizer ? std::string(sanitizer) + ":" : "") + option;
  return environment;
}

}  // namespace

VideoProcess::VideoProcess(std::vector<std::string> arguments, bool frameChannel, const Environment& environment,
                           OutputPipe outputPipe, std::vector<std::string> launcher) {
  // With the signal ignored, writing to a child that has gone fails with an error instead of
  // ending this process. The setting is process-wide and the child inherits it.
  std::signal(SIGPIPE, SIG_IGN);
  int input[2], output[2], frames[2];
  makePipe(input);
  makePipe(output);
  makePipe(frames);
  if (outputPipe.nonBlocking) ::fcntl(output[1], F_SETFL, ::fcntl(output[1], F_GETFL) | O_NONBLOCK);
  if (outputPipe.size > 0 && ::fcntl(output[1], F_SETPIPE_SZ, outputPipe.size) < 0) {
    throw std::runtime_error("F_SETPIPE_SZ failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, frames[1], 3);
  if (!frameChannel) posix_spawn_file_actions_addclose(&actions, 3);
  // A memory file takes the errors without anyone draining it, where a full pipe would block the
  // child.
  if (outputPipe.keepErrors) {
    errors_ = ::memfd_create("video-process-stderr", MFD_CLOEXEC);
    if (errors_ < 0) throw std::runtime_error("memfd_create failed");
    posix_spawn_file_actions_adddup2(&actions, errors_, 2);
  }
  // With a launcher, its first element is what gets spawned and the program's path becomes one of
  // its arguments. No search of PATH is made.
  std::vector<std::string> argv = std::move(launcher);
  argv.push_back(ORVINA_VIDEO_PROGRAM);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // The pointers refer into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  auto variables = childEnvironment(environment);
  std::vector<char*> variablePointers;
  for (auto& variable : variables) variablePointers.push_back(variable.data());
  variablePointers.push_back(nullptr);
  const int status =
      ::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, pointers.data(), variablePointers.data());
  // The child's ends are closed here next, since the output pipes only report their end once no
  // write end is open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ::close(frames[1]);
  input_ = input[1];
  output_ = output[0];
  frames_ = frames[0];
  if (status != 0) throw std::runtime_error("posix_spawn failed");
  // A process descriptor polls as readable when the process exits, which lets waitForExit() use a
  // deadline.
  pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) throw std::runtime_error("pidfd_open failed");
}

VideoProcess::~VideoProcess() {
  closeFd(input_);
  // A known status means the child was already reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!status_ && !waitForExit(std::chrono::milliseconds(5000))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(output_);
  closeFd(frames_);
  closeFd(pidFd_);
  if (errors_ >= 0) {
    const auto kept = errorOutput();
    [[maybe_unused]] const auto written = ::write(2, kept.data(), kept.size());
    closeFd(errors_);
  }
}

std::string VideoProcess::errorOutput() const {
  std::string text;
  if (errors_ < 0) return text;
  char chunk[65536];
  // The child shares this file's offset, so reading with pread leaves the place where it writes
  // next untouched.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(errors_, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, std::size_t(n));
    at += n;
  }
}

bool VideoProcess::write(std::string_view bytes) {
  // A pipe may take only part of the bytes, so the rest is offered again.
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void VideoProcess::closeInput() { closeFd(input_); }

std::optional<std::string> VideoProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Only new bytes are searched: a line may be megabytes long.
    if (const auto end = outputBuffer_.find('\n', outputScanned_); end != std::string::npos) {
      std::string line = outputBuffer_.substr(0, end);
      outputBuffer_.erase(0, end + 1);
      // What follows the line may already hold another newline, so the search restarts at the
      // front. After "ab", reading "c\nd" returns "abc" and keeps "d".
      outputScanned_ = 0;
      return line;
    }
    outputScanned_ = outputBuffer_.size();
    // An unfinished line stays in the buffer for the next call.
    if (!waitReadable(output_, deadline)) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    outputBuffer_.append(chunk, std::size_t(n));
  }
}

int VideoProcess::outputBytesWaiting() const {
  int count = 0;
  return ::ioctl(output_, FIONREAD, &count) == 0 ? count : -1;
}

std::optional<std::vector<std::uint8_t>> VideoProcess::readFrameBytes(std::size_t count,
                                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  // One deadline covers the whole count, however many reads it takes.
  while (filled < count) {
    if (!waitReadable(frames_, deadline)) return std::nullopt;
    const ssize_t n = ::read(frames_, bytes.data() + filled, count - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += std::size_t(n);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> VideoProcess::readSomeFrameBytes(std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> bytes(1 << 20);
  const auto count = readSomeFrameBytes(bytes, limit);
  if (!count) return std::nullopt;
  bytes.resize(*count);
  return bytes;
}

std::optional<std::size_t> VideoProcess::readSomeFrameBytes(std::span<std::uint8_t> into,
                                                            std::chrono::milliseconds limit) {
  // Zero means nothing came in time, while none means the channel ended or the read failed.
  if (!waitReadable(frames_, Clock::now() + limit)) return 0;
  for (;;) {
    const ssize_t n = ::read(frames_, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return std::size_t(n);
  }
}

std::optional<int> VideoProcess::waitForExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (!waitReadable(pidFd_, Clock::now() + limit)) return std::nullopt;
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
  // A death by signal is reported as a shell does: signal 9 gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

long VideoProcess::peakResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The peak is readable only until the child is reaped; the number parse skips the leading
    // blanks and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

VideoProcess::Environment VideoProcess::withSmallQuarantine(Environment environment) {
  // Setting the threshold explicitly also stops glibc from raising it as large blocks are freed.
  environment["MALLOC_MMAP_THRESHOLD_"] = "131072";  // the library's own starting value
  return withSanitizerOption(std::move(environment), "quarantine_size_mb=4");
}

VideoProcess::Environment VideoProcess::withoutLeakCheckAtExit(Environment environment) {
  return withSanitizerOption(std::move(environment), "detect_leaks=0");
}

bool VideoProcess::waitForFrameBytes(std::chrono::milliseconds limit) {
  // Takes no bytes, and is also true at the channel's end, which the next read then reports.
  return waitReadable(frames_, Clock::now() + limit);
}

int VideoProcess::frameChannelPipeSize() const { return ::fcntl(frames_, F_GETPIPE_SZ); }

int VideoProcess::frameBytesWaiting() const {
  int count = 0;
  return ::ioctl(frames_, FIONREAD, &count) == 0 ? count : -1;
}

}  // namespace orvina::testing
