#pragma once

// Page faults as the kernel counts them: how much memory a piece of code touched for the first
// time. A buffer that is written through before it is needed costs none when it is used.

#include <sys/resource.h>

#include <cstdint>

namespace orvina::testing {

// ThreadSanitizer keeps shadow memory beside the program's own and drops and refaults it as
// memory is reused, so under it page faults no longer tell whether the program's memory was in
// place.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kPageFaultsTellMemoryUse = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kPageFaultsTellMemoryUse = false;
#else
inline constexpr bool kPageFaultsTellMemoryUse = true;
#endif
#else
inline constexpr bool kPageFaultsTellMemoryUse = true;
#endif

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
