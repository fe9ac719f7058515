#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvina::relay {

// One running process of the system, as the relay identifies applications: its parent and where its
// executable lives (the directory holding it, the Linux counterpart of an application bundle's
// location). `location` is empty when it cannot be read.
struct RunningProcess {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::string location;
};

// The system's running processes. Thread-safe; every call reads the current state.
class RunningProcesses {
 public:
  virtual ~RunningProcesses() = default;
  // Every readable process, by ascending pid.
  virtual std::vector<RunningProcess> all() const = 0;
};

}  // namespace orvina::relay
