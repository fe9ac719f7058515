#pragma once

#include "Relay/Calls/RunningProcesses.h"

namespace orvina::relay::testing {

// The process table as a test sets it.
struct FakeRunningProcesses final : RunningProcesses {
  std::vector<RunningProcess> processes;
  std::vector<RunningProcess> all() const override { return processes; }
};

}  // namespace orvina::relay::testing
