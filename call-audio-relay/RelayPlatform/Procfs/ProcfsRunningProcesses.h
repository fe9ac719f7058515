#pragma once

#include "Relay/Calls/RunningProcesses.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orvina::relay {

// The running processes as /proc describes them: the executable's directory and file name; for a
// Windows program run by Wine (whose executable is the Wine loader) those of the program's own
// Windows path, with a backslash read as "/". A process that ends while it is read is left out.
//
// The call monitor looks twice a second, and reading every process's stat file is most of the cost
// of a look, so what was read is kept per process instance and only what can change is read again:
// - a pid names the same process while its /proc directory keeps its inode, which the directory
//   listing reports (a new process under a reused pid gets a new one; an inode that is merely
//   evicted only costs a full read);
// - exec keeps the pid, the parent and the start time but changes the executable, so the exe link
//   is read at every look and a changed target is resolved again; except for kernel threads (often
//   half of all processes), which have none and never exec (the helper programs a kernel runs
//   start as processes of their own);
// - Wine rewrites its own command line after start, so a Wine loader's is read at every look;
// - the parent changes only when it exits, so stat is read again when the parent seen before is no
//   longer the same running process.
// Thread-safe: a look may run on any thread of a blocking pool, so the kept state has a mutex.
class ProcfsRunningProcesses final : public RunningProcesses {
 public:
  explicit ProcfsRunningProcesses(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
  std::vector<RunningProcess> all() const override;

 private:
  struct Known {
    ino_t instance = 0;
    std::string exeTarget;
    RunningProcess process;
    bool readNow = false;  // read in full at this look
    std::uint64_t seenAt = 0;  // the last look that listed it
    bool kernelThread = false;
  };

  std::string procRoot_;
  mutable std::mutex mutex_;
  mutable std::map<std::int32_t, Known> known_;
  mutable std::uint64_t looks_ = 0;
};

}  // namespace orvina::relay
