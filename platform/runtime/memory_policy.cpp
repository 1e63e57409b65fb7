#include "platform/runtime/memory_policy.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "platform/core/large_stack.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kov {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The stack of a thread started without a size of its own: the library's
// default, or its own fallback under an unlimited stack limit.
std::size_t default_thread_stack() {
  pthread_attr_t attr;
  std::size_t bytes = 8 * kMiB;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 8 * kMiB;
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

}  // namespace

AddressBudget address_budget(std::uint64_t limit) {
  AddressBudget b;
  b.step_stack = kLargeStackBytes;
  if (limit == 0) return b;
  b.step_stack = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit / 8, std::min<std::uint64_t>(8 * kMiB, kLargeStackBytes), kLargeStackBytes));
  // One arena, the main heap, which grows in place and reserves nothing
  // ahead; one more for each whole gigabyte (64 MB reserved each).
  b.arenas = static_cast<int>(std::clamp<std::uint64_t>(limit / kGiB, 1, 64));
  b.thread_stack = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit / 128, 2 * kMiB, 8 * kMiB));
  return b;
}

std::size_t step_stack_bytes() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return kLargeStackBytes;
  return address_budget(static_cast<std::uint64_t>(as.rlim_cur)).step_stack;
}

void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    // A fixed mapping threshold also stops the library from raising the
    // trim threshold on its own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
    const AddressBudget b = address_budget(static_cast<std::uint64_t>(as.rlim_cur));
#if defined(__GLIBC__)
    if (b.arenas > 0) mallopt(M_ARENA_MAX, b.arenas);
#endif
    // Only ever smaller than the library's default.
    if (b.thread_stack > 0 && b.thread_stack < default_thread_stack()) {
      pthread_attr_t attr;
      if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, b.thread_stack) == 0) pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
      }
    }
  });
}

}  // namespace kov
