#pragma once

#include "Relay/Calls/RunningProcesses.h"

#include <string>

namespace orvina::relay {

// The running processes as /proc describes them. A process's location is the directory of its
// executable; for a Windows program run by Wine (whose executable is the Wine loader) it is the
// directory of the program's own path, with "\" read as "/". Thread-safe (stateless); a process that
// ends while it is read is left out.
class ProcfsRunningProcesses final : public RunningProcesses {
 public:
  explicit ProcfsRunningProcesses(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
  std::vector<RunningProcess> all() const override;

 private:
  std::string procRoot_;
};

}  // namespace orvina::relay
