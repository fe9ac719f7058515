#pragma once

// Counts every call into the C heap of the process (malloc and its relatives), so that a benchmark
// can show what its timed loop allocates, inside libraries too: C libraries (OpenCV's own buffers
// among them) allocate with malloc, not with operator new. glibc only: the calls are passed on to
// glibc's allocator under its internal names. Include it in exactly one source file of a benchmark
// executable, and in no executable that also includes AllocationCounter.h.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace orvina::benchmarks {

inline std::atomic<std::uint64_t> gHeapCalls{0};

inline std::uint64_t heapCallCount() { return gHeapCalls.load(std::memory_order_relaxed); }

}  // namespace orvina::benchmarks

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  orvina::benchmarks::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer) return ENOMEM;
  *result = pointer;
  return 0;
}
void free(void* pointer) noexcept { __libc_free(pointer); }
}
