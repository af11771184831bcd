// Counts the heap allocations of the calling thread. The benchmark program replaces malloc and
// its relatives (and operator new and delete, which call them), so every allocation in the
// process is counted, the plugin's and the C++ runtime's included, on the thread that made it.
#pragma once

#include <cstdint>

namespace corvane::bench {

struct AllocationCounts {
  std::uint64_t allocations = 0;  // calls that returned new storage: malloc, calloc, realloc, ...
  std::uint64_t bytes = 0;        // the sizes those calls asked for
};

// What the calling thread has allocated since it started. Subtract two readings to count a
// stretch of code.
[[nodiscard]] AllocationCounts thread_allocations() noexcept;

}  // namespace corvane::bench
