// Vectors whose storage takes whole cache lines of its own, for the arrays a
// refit touches at every record.
//
// The small arrays a pass reads or writes at every record would otherwise
// share lines with blocks the allocator hands to other threads (a block
// freed on one thread is reused by the next allocation there), and each
// worker's writes would keep evicting the others' lines.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kov::refit {

template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::size_t kLine = 64;
  LineAllocator() = default;
  template <class U>
  explicit LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
    return static_cast<T*>(::operator new (bytes, std::align_val_t{kLine}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{kLine}); }
  bool operator==(const LineAllocator&) const { return true; }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace kov::refit
