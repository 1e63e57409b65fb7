// The clocks behind refit_engine_counters() (refit_engine.h): the CPU time
// of the threads that run refits and of the callers waiting for them, and
// the wall time of the batches, summed over every engine of the process.
// Benchmarks read them to show where a run's time goes; the engine only
// adds to them.
#pragma once

#include <cstdint>

namespace kov::refit {

// CPU time of the calling thread, and a steady wall clock, in nanoseconds.
std::int64_t thread_cpu_ns();
std::int64_t wall_ns();

// Adds a worker's CPU time spent running tasks.
void add_worker_cpu(std::int64_t ns);
// Adds a collected batch; `caller_cpu_ns` and `wall_ns` are the caller's CPU
// and the wall time since the engine became busy, added when the last
// queued batch was collected (`last`), else 0.
void add_batch(bool last, std::int64_t caller_cpu_ns, std::int64_t wall_ns);

}  // namespace kov::refit
