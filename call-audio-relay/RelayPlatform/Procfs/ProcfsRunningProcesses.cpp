#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

namespace orvina::relay {
namespace {

std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Empty when the file cannot be read: a process may exit at any moment, and its /proc entries then
// fail with ESRCH in the middle of a read.
std::string readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      content.clear();
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The parent pid from /proc/<pid>/stat; the command name in parentheses may itself hold ")".
std::int32_t parentOf(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  const auto start = stat.find(' ', close + 3);  // ") S " then the parent pid
  if (start == std::string::npos) return 0;
  const auto end = stat.find(' ', start + 1);
  return parsePid(std::string_view(stat).substr(start + 1, end - start - 1)).value_or(0);
}

// Splits a path into the directory and the file name.
void placeExecutable(RunningProcess& process, const std::string& path) {
  const auto slash = path.rfind('/');
  process.location = slash == std::string::npos ? std::string() : path.substr(0, slash);
  process.executable = slash == std::string::npos ? path : path.substr(slash + 1);
}

void readExecutable(const std::filesystem::path& processDir, RunningProcess& process) {
  std::error_code error;
  const std::string executable = std::filesystem::read_symlink(processDir / "exe", error).string();
  if (error) return;
  const std::string name = executable.substr(executable.rfind('/') + 1);
  if (name.starts_with("wine")) {
    // The Wine loader runs the program named by its first argument, a Windows path.
    std::string program = readFile(processDir / "cmdline");
    program = program.substr(0, program.find('\0'));
    std::replace(program.begin(), program.end(), '\\', '/');
    if (!program.empty() && program.find('/') != std::string::npos) {
      placeExecutable(process, program);
      process.windowsProgram = true;
      return;
    }
  }
  placeExecutable(process, executable);
}

}  // namespace

std::vector<RunningProcess> ProcfsRunningProcesses::all() const {
  std::vector<RunningProcess> processes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
    const auto& entry = *it;
    const auto pid = parsePid(entry.path().filename().string());
    if (!pid) continue;
    const std::string stat = readFile(entry.path() / "stat");
    if (stat.empty()) continue;
    RunningProcess process{*pid, parentOf(stat)};
    readExecutable(entry.path(), process);
    processes.push_back(std::move(process));
  }
  std::sort(processes.begin(), processes.end(),
            [](const RunningProcess& a, const RunningProcess& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace orvina::relay
