// The process-wide sums of the refit engines' clocks (engine_counters.h).
#include "platform/refit/engine_counters.h"

#include <time.h>

#include <atomic>
#include <chrono>

#include "platform/refit/refit_engine.h"

namespace kov {
namespace refit {
namespace {

// The process-wide sums, in nanoseconds.
struct Sums {
  std::atomic<std::int64_t> worker_cpu{0}, caller_cpu{0}, batch_wall{0}, batches{0};
};
Sums g_sums;

}  // namespace

// Each thread has its own such clock, so only two readings on the same thread can be subtracted,
// as run_tasks does.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Relaxed suffices: workers add concurrently, but the sum orders no other memory.
void add_worker_cpu(std::int64_t ns) { g_sums.worker_cpu.fetch_add(ns, std::memory_order_relaxed); }

void add_batch(bool last, std::int64_t caller_cpu_ns, std::int64_t wall) {
  // Overlapping batches share one busy period: two queued together count as two batches, but their
  // time is added once, with the last.
  if (last) {
    g_sums.caller_cpu.fetch_add(caller_cpu_ns, std::memory_order_relaxed);
    g_sums.batch_wall.fetch_add(wall, std::memory_order_relaxed);
  }
  g_sums.batches.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace refit

RefitEngineCounters refit_engine_counters() {
  // Each sum is loaded separately, so a reading taken while engines run may mix moments.
  RefitEngineCounters c;
  c.worker_cpu_seconds = 1e-9 * static_cast<double>(refit::g_sums.worker_cpu.load());
  c.caller_cpu_seconds = 1e-9 * static_cast<double>(refit::g_sums.caller_cpu.load());
  c.batch_seconds = 1e-9 * static_cast<double>(refit::g_sums.batch_wall.load());
  c.batches = refit::g_sums.batches.load();
  return c;
}

}  // namespace kov
