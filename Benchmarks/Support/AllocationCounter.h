#pragma once

// Counts every heap allocation of the process, so that a benchmark can show that its timed loop
// allocates nothing. Include it in exactly one source file of a benchmark executable: it replaces
// the global operator new and delete (malloc and free pair up underneath).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvina::benchmarks {

inline std::atomic<std::uint64_t> gAllocations{0};

inline std::uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace orvina::benchmarks

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  orvina::benchmarks::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
