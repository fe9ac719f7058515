#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvina::relay {

// One running process of the system, as the relay identifies applications: its parent, where its
// executable lives (the directory holding it, the Linux counterpart of an application bundle's
// location) and the executable's file name. For a Windows program run by Wine both come from the
// program's own Windows path (a backslash read as "/") and `windowsProgram` is set. `location` and
// `executable` are empty when they cannot be read.
struct RunningProcess {
  RunningProcess() = default;
  RunningProcess(std::int32_t pid, std::int32_t parentPid, std::string location = {}, std::string executable = {},
                 bool windowsProgram = false)
      : pid(pid),
        parentPid(parentPid),
        location(std::move(location)),
        executable(std::move(executable)),
        windowsProgram(windowsProgram) {}

  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::string location;
  std::string executable;
  bool windowsProgram = false;
};

// The system's running processes. Thread-safe; every call reads the current state.
class RunningProcesses {
 public:
  virtual ~RunningProcesses() = default;
  // Every readable process, by ascending pid.
  virtual std::vector<RunningProcess> all() const = 0;
};

}  // namespace orvina::relay
