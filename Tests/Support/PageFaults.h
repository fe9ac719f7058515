#pragma once

// Page faults as the kernel counts them: how much memory a piece of code touched for the first
// time. A buffer that is written through before it is needed costs none when it is used.

#include <sys/resource.h>

#include <cstdint>

namespace orvina::testing {

// Minor page faults of the calling thread so far.
inline std::int64_t threadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Minor page faults of the whole process so far.
inline std::int64_t processPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The pages of `bytes` bytes of memory.
inline std::int64_t pagesOf(std::int64_t bytes) { return (bytes + 4095) / 4096; }

}  // namespace orvina::testing
