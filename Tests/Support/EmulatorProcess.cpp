/*
 * Spawns a child with its stdout on a pipe, reads one line of JSON from it and keeps the result
 * for the accessors. The constructor either ends with a running child and a parsed line or cleans
 * up and throws. The destructor asks the child to stop, then forces it.
 */
#include "EmulatorProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quva::testing {

namespace {

// Waits for the child to exit within `limit` (its pidfd turns readable); true when it did and was
// reaped.
bool reap(pid_t pid, int pidFd, std::chrono::milliseconds limit) {
  pollfd exited{pidFd, POLLIN, 0};
  if (pidFd >= 0 && ::poll(&exited, 1, int(limit.count())) <= 0) return false;
  return ::waitpid(pid, nullptr, 0) == pid;
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& program, std::vector<std::string> arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses close-on-exec, while both original pipe ends keep it and vanish
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn
  // returns.
  for (auto& argument : all) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int status = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  output_ = fds[0];
  if (status != 0) {
    ::close(output_);
    throw std::runtime_error("cannot start " + program);
  }
  // The child is not reaped yet, so its pid still names it even if it has already exited.
  pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // One read may bring only part of the line. The deadline covers all reads together, so slow
  // output cannot extend it.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0) break;
    char buffer[4096];
    const auto got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, std::size_t(got));
  }
  const auto end = line.find('\n');
  // With exceptions off, bad JSON gives a discarded value, so the cleanup below still runs.
  const auto parsed = nlohmann::json::parse(line.substr(0, end), nullptr, false);
  if (end == std::string::npos || !parsed.is_object() || !parsed.contains("api_base_url")) {
    ::kill(pid_, SIGKILL);
    // A throwing constructor never reaches the destructor, so the child and descriptors are
    // released here.
    reap(pid_, pidFd_, kStartLimit);
    ::close(output_);
    if (pidFd_ >= 0) ::close(pidFd_);
    throw std::runtime_error("quva-emulator printed no startup line");
  }
  startup_ = parsed;
}

EmulatorProcess::~EmulatorProcess() {
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, pidFd_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    reap(pid_, pidFd_, std::chrono::seconds(10));
  }
  ::close(output_);
  if (pidFd_ >= 0) ::close(pidFd_);
}

std::string EmulatorProcess::origin() const {
  const std::string base = apiBaseUrl();
  // Without that path in the base, find gives npos and the whole string is returned.
  return base.substr(0, base.find("/open/api/v1"));
}

}  // namespace quva::testing
