// A library preloaded into a whole kov process (LD_PRELOAD) for the tests of
// allocations that fail: it replaces the plain forms of operator new (single
// and array, with and without std::nothrow) for every library of the
// process, counts their calls on every thread and fails one of them.
//
//   KOV_FAIL_ALLOCATION=N      the N-th call (from 1) fails, once: it throws
//                              std::bad_alloc (the nothrow forms return null)
//   KOV_FAIL_MALLOC=1          malloc, calloc, realloc and the aligned forms
//                              are counted among the calls too, from every
//                              library (the C library's own among them), and
//                              the one that fails returns null with ENOMEM
//   KOV_FAIL_BACKTRACE=path    where that call came from, written to `path`
//   KOV_COUNT_ALLOCATIONS=path the number of calls, written to `path` when
//                              the process exits
//   KOV_ALLOCATION_PLACES=path the number of each call that is the first from
//                              its place (the same return addresses on the
//                              innermost kPlaceFrames frames of its caller's
//                              stack), one a line, written to `path` when the
//                              process exits
//
// The memory comes from the C library's allocator (its own entry points,
// which no count sees twice), which the library's operator delete frees.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

// Calls made while this library works (its backtraces and tables allocate)
// are neither counted nor failed.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inside = false;
struct Inside {
  bool was = t_inside;
  Inside() { t_inside = true; }
  ~Inside() { t_inside = was; }
};

struct Settings {
  unsigned long long fail_at = 0;  // 0: none
  const char* backtrace_path = nullptr;
  const char* count_path = nullptr;
  const char* places_path = nullptr;
  bool malloc_too = false;
};

const Settings& settings() {
  static const Settings s = [] {
    const Inside inside;
    Settings r;
    if (const char* n = std::getenv("KOV_FAIL_ALLOCATION")) r.fail_at = std::strtoull(n, nullptr, 10);
    r.backtrace_path = std::getenv("KOV_FAIL_BACKTRACE");
    r.count_path = std::getenv("KOV_COUNT_ALLOCATIONS");
    r.places_path = std::getenv("KOV_ALLOCATION_PLACES");
    if (const char* m = std::getenv("KOV_FAIL_MALLOC")) r.malloc_too = std::strcmp(m, "1") == 0;
    if (r.backtrace_path != nullptr || r.places_path != nullptr) {
      // The first backtrace loads the unwinder, which allocates: done now,
      // not in the call that fails.
      void* frames[2];
      backtrace(frames, 2);
    }
    return r;
  }();
  return s;
}

std::atomic<unsigned long long> g_calls{0};

// The places seen: an open-addressing set of the hashes of their stacks in
// memory of its own (malloc's, never operator new's), and the number of
// each place's first call.
constexpr int kPlaceFrames = 6;
constexpr std::size_t kPlaceSlots = std::size_t{1} << 20;
struct Places {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  unsigned long long* hashes = nullptr;  // 0: empty
  unsigned long long* firsts = nullptr;
  std::size_t count = 0;
};
Places g_places;

void note_place(unsigned long long call) {
  void* frames[kPlaceFrames + 3];
  // Frames 0 to 2 are this library's: the caller's stack starts at 3.
  const int n = backtrace(frames, kPlaceFrames + 3);
  unsigned long long h = 1469598103934665603ull;
  for (int i = 3; i < n; ++i) h = (h ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  if (h == 0) h = 1;
  while (g_places.busy.test_and_set(std::memory_order_acquire)) {}
  if (g_places.hashes == nullptr) {
    g_places.hashes = static_cast<unsigned long long*>(std::calloc(kPlaceSlots, sizeof(unsigned long long)));
    g_places.firsts = static_cast<unsigned long long*>(std::malloc(kPlaceSlots * sizeof(unsigned long long)));
  }
  if (g_places.hashes != nullptr && g_places.firsts != nullptr && g_places.count < kPlaceSlots / 2) {
    for (std::size_t s = h & (kPlaceSlots - 1);; s = (s + 1) & (kPlaceSlots - 1)) {
      if (g_places.hashes[s] == h) break;
      if (g_places.hashes[s] == 0) {
        g_places.hashes[s] = h;
        g_places.firsts[g_places.count++] = call;
        break;
      }
    }
  }
  g_places.busy.clear(std::memory_order_release);
}

// Writes where the failing call came from, without allocating.
void write_backtrace(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
}

// True when this call is the one that fails.
bool fails() {
  if (t_inside) return false;
  const Inside inside;
  const Settings& s = settings();
  const unsigned long long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.places_path != nullptr) note_place(n);
  if (n != s.fail_at) return false;
  if (s.backtrace_path != nullptr) write_backtrace(s.backtrace_path);
  return true;
}

void* allocate(std::size_t n) {
  if (fails()) throw std::bad_alloc();
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t n) noexcept {
  if (fails()) return nullptr;
  return __libc_malloc(n == 0 ? 1 : n);
}

// malloc's family: counted (and failed) only when asked for.
bool malloc_fails() {
  if (t_inside) return false;
  {
    const Inside inside;
    if (!settings().malloc_too) return false;
  }
  if (!fails()) return false;
  errno = ENOMEM;
  return true;
}

[[gnu::destructor]] void write_count() {
  const Inside inside;
  if (const char* path = settings().count_path)
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%llu\n", g_calls.load());
      std::fclose(f);
    }
  if (const char* path = settings().places_path)
    if (FILE* f = std::fopen(path, "w")) {
      while (g_places.busy.test_and_set(std::memory_order_acquire)) {}
      for (std::size_t i = 0; i < g_places.count; ++i) std::fprintf(f, "%llu\n", g_places.firsts[i]);
      g_places.busy.clear(std::memory_order_release);
      std::fclose(f);
    }
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) { return malloc_fails() ? nullptr : __libc_malloc(n); }
void* calloc(std::size_t count, std::size_t n) { return malloc_fails() ? nullptr : __libc_calloc(count, n); }
void* realloc(void* p, std::size_t n) {
  // realloc(p, 0) frees: it takes no memory.
  return n != 0 && malloc_fails() ? nullptr : __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  return malloc_fails() ? nullptr : __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return malloc_fails() ? nullptr : __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (malloc_fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
// The compiler sees delete meet free once these are inlined: they are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
