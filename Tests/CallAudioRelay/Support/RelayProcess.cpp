/*
 * Runs a program with its standard input and output held by the test, one JSON value a line each
 * way. Commands are written from the test's thread, while a reader thread splits the output into
 * lines and appends them to lines_. The mutex guards lines_ and paused_, and one condition
 * variable announces changes to both, to the paused reader as well as to waitFor(). The reader
 * ends at end of file, so it is joined only after the child has been reaped and reading resumed.
 */
#include "Support/RelayProcess.h"

#include <cerrno>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvina::relay::testing {

RelayProcess::RelayProcess(const std::vector<std::string>& arguments, Output output, const std::string& executable) {
  int in[2];
  int out[2];
  // A relay that ended while a command is being written must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the test's ends out of the child. If the child held in[1] itself,
  // closeInput() would never give it an end of file. The copies made by dup2 below do not carry
  // the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  const int made = output == Output::socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out)
                                            : ::pipe2(out, O_CLOEXEC);
  if (made != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, pointers.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The test has now closed its copies of in[0] and out[1]; while it held out[1], the reader would
  // never see end of file.
  input_ = in[1];
  output_ = out[0];
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[65536];
    ssize_t n;
    for (;;) {
      {
        std::unique_lock guard(mutex_);
        // The pause is checked between reads, so a read that is already waiting still takes one
        // more chunk. After that the output stays in the pipe or socket, and the relay's writes
        // block once it is full.
        changed_.wait(guard, [&] { return !paused_; });
      }
      if ((n = ::read(output_, buffer, sizeof buffer)) <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      // A read may end in the middle of a line: the rest stays in `pending` until its newline
      // arrives, and a last piece without one is never stored.
      while ((newline = pending.find('\n')) != std::string::npos) {
        // The view points into `pending`, so the parse has to come before the erase. It is done
        // without the lock, which is held only for the append.
        auto parsed = json::parse(std::string_view(pending).substr(0, newline));
        pending.erase(0, newline + 1);
        std::lock_guard guard(mutex_);
        // An unparsable line still takes its place, so indexes count every line; waitFor() passes
        // over it because it is no object.
        lines_.push_back(parsed ? std::move(*parsed) : json::Json("unparsable"));
        changed_.notify_all();
      }
    }
  });
}

void RelayProcess::setReading(bool reading) {
  {
    std::lock_guard guard(mutex_);
    paused_ = !reading;
  }
  changed_.notify_all();
}

long RelayProcess::residentKilobytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks and stops at the unit: "VmRSS:    5124 kB" gives 5124.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

RelayProcess::~RelayProcess() {
  // A paused reader would sleep through the end of the output, and the join below would never
  // return.
  setReading(true);
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, because the reader uses this descriptor until it ends.
  if (output_ >= 0) ::close(output_);
}

void RelayProcess::send(const json::Json& command) {
  const std::string text = json::dumpSorted(command) + "\n";
  std::size_t written = 0;
  while (input_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    // With SIGPIPE ignored, a relay that has gone shows up here as a failed write, and the rest of
    // the command is dropped.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::size_t RelayProcess::flood(const std::function<json::Json(std::size_t)>& make, std::size_t count,
                               std::chrono::milliseconds patience) {
  if (input_ < 0) return 0;
  // The flag is set only for this call, since send() counts on blocking writes. It belongs to the
  // test's end of the pipe, so the relay's reads are unaffected.
  const int flags = ::fcntl(input_, F_GETFL);
  ::fcntl(input_, F_SETFL, flags | O_NONBLOCK);
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    const std::string text = json::dumpSorted(make(sent)) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd room{input_, POLLOUT, 0};
      // A full pipe is waited on for `patience`, and the wait starts afresh whenever some bytes
      // have gone through.
      if (::poll(&room, 1, static_cast<int>(patience.count())) <= 0) break;
    }
    if (written < text.size()) break;
  }
  ::fcntl(input_, F_SETFL, flags);
  return sent;
}

void RelayProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The -1 turns later calls of send() and flood() into no-ops and keeps the descriptor from being
  // closed twice.
  input_ = -1;
}

void RelayProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int RelayProcess::waitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // pid_ stays set here, so the destructor still kills and reaps the process.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pid is reaped and may be given to another process, so signal() and the destructor must no
  // longer use it.
  pid_ = 0;
  // The relay is gone: what it left in the pipe is taken now, even from a paused reader.
  setReading(true);
  // After the join, lines() holds all the complete lines the reader took. A process ended by
  // SIGKILL returns 128 + 9 = 137.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<json::Json> RelayProcess::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::optional<std::size_t> RelayProcess::waitFor(const std::function<bool(const json::Json&)>& matches,
                                                 std::size_t from, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  // The condition is tested before the first wait, so a line already collected is found at once.
  // `matches` runs with mutex_ held and must not call lines(), waitFor() or setReading().
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].is_object() && matches(lines_[i])) {
        found = i;
        return true;
      }
    }
    // Lines already looked at are not tested again after the next wake-up. The maximum keeps a
    // start beyond the end: with 3 lines and `from` 5, it stays 5.
    from = std::max(from, lines_.size());
    return false;
  });
  return found;
}

}  // namespace orvina::relay::testing
