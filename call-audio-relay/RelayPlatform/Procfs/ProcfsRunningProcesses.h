#pragma once

#include "Relay/Calls/RunningProcesses.h"

#include <string>

namespace orvina::relay {

// The running processes as /proc describes them: the executable's directory and file name; for a
// Windows program run by Wine (whose executable is the Wine loader) those of the program's own
// Windows path, with a backslash read as "/". Thread-safe (stateless); a process that
// ends while it is read is left out.
class ProcfsRunningProcesses final : public RunningProcesses {
 public:
  explicit ProcfsRunningProcesses(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
  std::vector<RunningProcess> all() const override;

 private:
  std::string procRoot_;
};

}  // namespace orvina::relay
