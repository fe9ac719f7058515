#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

namespace orvina::relay {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// "<pid>/<name>", relative to the /proc directory; built in place, as a look builds hundreds.
struct EntryPath {
  char text[32];
  EntryPath(std::int32_t pid, std::string_view name) {
    char* end = std::to_chars(text, text + 11, pid).ptr;
    *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
  }
  const char* c_str() const { return text; }
};

EntryPath entryPath(std::int32_t pid, std::string_view name) { return EntryPath(pid, name); }

// Empty when the file cannot be read: a process may exit at any moment, and its /proc entries then
// fail with ESRCH in the middle of a read.
std::string readFile(int procFd, const EntryPath& path) {
  const int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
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

// The target of the exe link; empty when it cannot be read (a kernel thread, another user's process,
// a process that is exiting).
using LinkBuffer = std::array<char, PATH_MAX>;
std::string_view readExeTarget(int procFd, std::int32_t pid, LinkBuffer& buffer) {
  const ssize_t n = ::readlinkat(procFd, entryPath(pid, "exe").c_str(), buffer.data(), buffer.size());
  return n <= 0 ? std::string_view() : std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

struct StatFields {
  std::int32_t parentPid = 0;
  bool kernelThread = false;
};

// The parent pid and the kernel-thread flag from /proc/<pid>/stat; the command name in parentheses
// may itself hold ")". Empty when the process is gone.
std::optional<StatFields> readStat(int procFd, std::int32_t pid) {
  constexpr unsigned long kernelThreadFlag = 0x00200000;  // PF_KTHREAD
  const std::string stat = readFile(procFd, entryPath(pid, "stat"));
  if (stat.empty()) return std::nullopt;
  StatFields fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  // After ") ": the state, the parent pid, then the process group, session, terminal, terminal
  // group and the flags.
  std::string_view rest = std::string_view(stat).substr(std::min(close + 2, stat.size()));
  for (int index = 0; index <= 6 && !rest.empty(); ++index) {
    const auto space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    if (index == 1) fields.parentPid = parsePid(field).value_or(0);
    if (index == 6) {
      unsigned long flags = 0;
      if (std::from_chars(field.data(), field.data() + field.size(), flags).ec == std::errc()) {
        fields.kernelThread = (flags & kernelThreadFlag) != 0;
      }
    }
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return fields;
}

bool isWineLoader(std::string_view exeTarget) {
  return exeTarget.substr(exeTarget.rfind('/') + 1).starts_with("wine");
}

// Splits a path into the directory and the file name.
void placeExecutable(RunningProcess& process, const std::string& path) {
  const auto slash = path.rfind('/');
  process.location = slash == std::string::npos ? std::string() : path.substr(0, slash);
  process.executable = slash == std::string::npos ? path : path.substr(slash + 1);
  process.windowsProgram = false;
}

void resolveExecutable(int procFd, RunningProcess& process, const std::string& exeTarget) {
  if (exeTarget.empty()) {
    process.location.clear();
    process.executable.clear();
    process.windowsProgram = false;
    return;
  }
  if (isWineLoader(exeTarget)) {
    // The Wine loader runs the program named by its first argument, a Windows path.
    std::string program = readFile(procFd, entryPath(process.pid, "cmdline"));
    program = program.substr(0, program.find('\0'));
    std::replace(program.begin(), program.end(), '\\', '/');
    if (!program.empty() && program.find('/') != std::string::npos) {
      placeExecutable(process, program);
      process.windowsProgram = true;
      return;
    }
  }
  placeExecutable(process, exeTarget);
}

}  // namespace

std::vector<RunningProcess> ProcfsRunningProcesses::all() const {
  const std::lock_guard guard(mutex_);
  const DirHandle dir(::opendir(procRoot_.c_str()));
  if (!dir) {
    known_.clear();
    return {};
  }
  const int procFd = ::dirfd(dir.get());
  const std::uint64_t look = ++looks_;
  LinkBuffer link;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    // /proc reports the inode of each process directory as the entry's own; 0 and 1 are what it
    // reports when it could not make one, and then the process is read in full.
    const ino_t instance = entry->d_ino;
    auto found = known_.find(*pid);
    if (found != known_.end() && instance > 1 && found->second.instance == instance) {
      Known& known = found->second;
      known.readNow = false;
      if (!known.kernelThread) {
        const std::string_view target = readExeTarget(procFd, *pid, link);
        if (target != known.exeTarget || isWineLoader(target)) {
          known.exeTarget = target;
          resolveExecutable(procFd, known.process, known.exeTarget);
        }
      }
      known.seenAt = look;
    } else {
      const auto stat = readStat(procFd, *pid);
      if (!stat) continue;
      Known known{instance, std::string(readExeTarget(procFd, *pid, link)), RunningProcess{*pid, stat->parentPid},
                  true, look, stat->kernelThread};
      resolveExecutable(procFd, known.process, known.exeTarget);
      known_.insert_or_assign(*pid, std::move(known));
    }
  }
  std::erase_if(known_, [&](const auto& item) { return item.second.seenAt != look; });

  // A process whose parent exited was given to another one; its parent is read again.
  for (auto it = known_.begin(); it != known_.end();) {
    Known& known = it->second;
    const std::int32_t parent = known.process.parentPid;
    const auto parentEntry = known_.find(parent);
    const bool parentSame = parentEntry != known_.end() && !parentEntry->second.readNow;
    if (known.readNow || parent <= 0 || parentSame) {
      ++it;
      continue;
    }
    if (const auto reread = readStat(procFd, it->first)) {
      known.process.parentPid = reread->parentPid;
      ++it;
    } else {
      it = known_.erase(it);
    }
  }

  std::vector<RunningProcess> processes;
  processes.reserve(known_.size());
  for (const auto& [pid, known] : known_) processes.push_back(known.process);
  return processes;
}

}  // namespace orvina::relay
