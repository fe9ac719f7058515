// The /proc reader on this machine's real processes, across the changes its kept state must notice.
// Children are started with fork and synchronised by pipes, so each look happens at a known point.

#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace orvina::relay {
namespace {

std::optional<RunningProcess> find(const std::vector<RunningProcess>& processes, pid_t pid) {
  for (const auto& process : processes) {
    if (process.pid == pid) return process;
  }
  return std::nullopt;
}

// The same process as a reader with nothing kept sees it.
void expectFresh(const RunningProcess& seen) {
  const auto fresh = find(ProcfsRunningProcesses().all(), seen.pid);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(seen.parentPid, fresh->parentPid);
  EXPECT_EQ(seen.location, fresh->location);
  EXPECT_EQ(seen.executable, fresh->executable);
  EXPECT_EQ(seen.windowsProgram, fresh->windowsProgram);
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Blocks until every write end is closed (the close-on-exec end closes at a successful exec).
  void waitForEof() {
    char byte;
    while (::read(read, &byte, 1) > 0 || errno == EINTR) {
    }
  }
};

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A process that execs the Wine loader is seen as the Windows program the loader runs, at the next
// look of a reader that has already seen it as something else.
TEST(ProcfsRunningProcessesTest, ExecIntoWineIsSeenAtTheNextLook) {
  const auto folder = std::filesystem::temp_directory_path() / ("procfs-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto loader = folder / "wine64-preloader";
  std::filesystem::copy_file("/bin/sleep", loader, std::filesystem::copy_options::overwrite_existing);
  const std::string windowsPath = R"(C:\users\u\AppData\Local\LINE\LineLauncher.exe)";

  Pipe go;
  Pipe execed;
  Child child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    char byte;
    if (::read(go.read, &byte, 1) != 1) ::_exit(1);
    char* const argv[] = {const_cast<char*>(windowsPath.c_str()), const_cast<char*>("600"), nullptr};
    ::execv(loader.c_str(), argv);
    ::_exit(127);
  }
  execed.closeWrite();

  const ProcfsRunningProcesses processes;
  const auto before = find(processes.all(), child.pid);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->windowsProgram);
  EXPECT_EQ(before->parentPid, ::getpid());

  ASSERT_EQ(::write(go.write, "x", 1), 1);
  execed.waitForEof();
  ASSERT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "the exec failed";

  const auto after = find(processes.all(), child.pid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->location, "C:/users/u/AppData/Local/LINE");
  EXPECT_EQ(after->executable, "LineLauncher.exe");
  EXPECT_TRUE(after->windowsProgram);
  EXPECT_EQ(after->parentPid, ::getpid());
  expectFresh(*after);
  std::filesystem::remove_all(folder);
}

// A process whose parent exits is given to another parent; a reader that saw the first parent sees
// the new one.
TEST(ProcfsRunningProcessesTest, ReparentingIsSeenAtTheNextLook) {
  Pipe grandchildPid;
  Pipe release;  // the middle process exits when this closes
  Pipe hold;     // the grandchild exits when this closes
  Child middle;
  middle.pid = ::fork();
  ASSERT_GE(middle.pid, 0);
  if (middle.pid == 0) {
    // Each process keeps only its own pipe ends, so a close by the test is an end of file.
    ::close(hold.write);
    ::close(release.write);
    ::close(grandchildPid.read);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(release.read);
      ::close(grandchildPid.write);
      char byte;
      while (::read(hold.read, &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    if (::write(grandchildPid.write, &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(1);
    char byte;
    while (::read(release.read, &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  release.closeRead();
  hold.closeRead();
  pid_t grandchild = 0;
  ASSERT_EQ(::read(grandchildPid.read, &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ASSERT_GT(grandchild, 0);

  const ProcfsRunningProcesses processes;
  const auto before = find(processes.all(), grandchild);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->parentPid, middle.pid);

  release.closeWrite();
  ASSERT_EQ(::waitpid(middle.pid, nullptr, 0), middle.pid);
  const pid_t exited = middle.pid;
  middle.pid = -1;

  const auto after = find(processes.all(), grandchild);
  ASSERT_TRUE(after);
  EXPECT_NE(after->parentPid, exited);
  EXPECT_GT(after->parentPid, 0);
  expectFresh(*after);
  hold.closeWrite();
}

}  // namespace
}  // namespace orvina::relay
