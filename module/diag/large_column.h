// Per-observation arrays of a group's diagnostics. A million observations
// make columns of megabytes, and the first touch of each 4 KB page of a
// fresh block is a page fault and its clearing; a block of kLargeBlock bytes
// or more is the host's (host_mem_large_get): whole 2 MB pages backed by huge
// pages where the system offers them, one fault per 2 MB. Smaller blocks
// come from the ordinary heap.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kovdorv {

inline constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

// A block of `bytes` (null for 0); throws std::bad_alloc when none can be had.
void* allocate_large_capable(std::size_t bytes);
// Gives back a block of allocate_large_capable with the same `bytes`.
void release_large_capable(void* block, std::size_t bytes) noexcept;

template <class T>
struct LargeColumnAllocator {
  using value_type = T;
  LargeColumnAllocator() = default;
  template <class U>
  LargeColumnAllocator(const LargeColumnAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_capable(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_large_capable(p, n * sizeof(T)); }
  friend bool operator==(const LargeColumnAllocator&, const LargeColumnAllocator&) { return true; }
  friend bool operator!=(const LargeColumnAllocator&, const LargeColumnAllocator&) { return false; }
};

// One value per observation read.
using ObservationColumn = std::vector<double, LargeColumnAllocator<double>>;

}  // namespace kovdorv
