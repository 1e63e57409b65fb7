// Allocation failures on demand, for tests of what a step does when memory
// runs out. Included by exactly one source of a test program: it replaces
// the plain forms of operator new and delete of that whole program (the array
// and aligned forms stay the library's, each freed by its own kind).
//
//   kov::testing::fail_next_allocation(1 << 20);  // the next one of 1 MB or more
//   ... the code under test throws std::bad_alloc there, once ...
//   kov::testing::fail_next_allocation(-1);       // none (after a test that did not reach it)
//
//   kov::testing::fail_allocation_after(k);      // the one after the next k, whatever its size
//   ... bool reached = kov::testing::fail_allocation_after(-1);  // false: fewer than k + 1 were made
//
//   { kov::testing::NoMemory none;  ... every allocation fails until the scope ends ... }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <streambuf>
#include <string>

namespace kov::testing {

// The size from which the next allocation fails, or -1 for none.
inline std::atomic<long long> next_failing_allocation{-1};
inline void fail_next_allocation(long long at_least) { next_failing_allocation.store(at_least); }

// Allocations still to be made before the one that fails, or -1 for none.
inline std::atomic<long long> allocations_before_failure{-1};
// Sets the count (-1: none); returns whether the failure set before came.
inline bool fail_allocation_after(long long k) { return allocations_before_failure.exchange(k) < 0; }

// While set, every allocation fails: memory that has run out, not one
// request too many (what the code under test does to report it fails too).
inline std::atomic<bool> all_allocations_fail{false};
struct NoMemory {
  NoMemory() { all_allocations_fail.store(true); }
  ~NoMemory() { all_allocations_fail.store(false); }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// A log's lines kept in a fixed buffer: writing them takes no memory, so
// what a step says when nothing can be allocated any more can be read.
class FixedLog : public std::streambuf {
 public:
  FixedLog() { setp(buf_, buf_ + sizeof buf_); }
  std::string text() const { return std::string(pbase(), pptr()); }

 private:
  char buf_[4096];
};

}  // namespace kov::testing

void* operator new(std::size_t n) {
  if (kov::testing::all_allocations_fail.load(std::memory_order_relaxed)) throw std::bad_alloc();
  long long at_least = kov::testing::next_failing_allocation.load(std::memory_order_relaxed);
  if (at_least >= 0 && static_cast<long long>(n) >= at_least &&
      kov::testing::next_failing_allocation.compare_exchange_strong(at_least, -1))
    throw std::bad_alloc();
  for (long long k = kov::testing::allocations_before_failure.load(std::memory_order_relaxed); k >= 0;)
    if (kov::testing::allocations_before_failure.compare_exchange_weak(k, k - 1)) {
      if (k == 0) throw std::bad_alloc();
      break;
    }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
// The compiler sees delete meet free once these are inlined: they are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
