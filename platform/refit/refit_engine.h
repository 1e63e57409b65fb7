// The refit-engine extension "qzmarn" (contract: module/abi/refit_engine.h).
//
// Its parts, each in a file of its own:
//   refit_engine.cpp      the contract's operations and the extension object
//   engine.*              an engine's state and the scheduling of its tasks
//                         on the thread pool it borrows (worker_pools.h)
//   compiled_program.*    the refit program compiled and bound, and a
//                         worker's instance of it
//   task_run.*            one task: its copy, its run and minimisation by
//                         the optimiser the module lends
//                         (module/abi/refit_optimizer.h)
//   task_constraints.cpp  a task's fixed and free parameters, constraints
//   record_pass.cpp       a task's pass over the records
//   engine_counters.*     the CPU and wall clocks benchmarks read
//   line_allocator.h      vectors on cache lines of their own
//
// An engine compiles its program text with the model-program compiler in a
// program of its own. A run pulls the provider's records serially, then runs
// the tasks on threads: each task gets its dependent (and carried) values
// from its data callback and minimises the sum of the objective over the
// records; a record counts by the rule of the procedure's own passes
// (module/abi/observation_rule.h).
#pragma once

#include <cstdint>

#include "module/abi/refit_engine.h"

namespace kov {

// A new extension object (release frees it); null never.
kovdorv::HostExtension* make_refit_extension();

// Sums over every batch of every engine in the process, for benchmarks that
// show where a run's time goes (take the difference of two readings).
struct RefitEngineCounters {
  double worker_cpu_seconds = 0;  // CPU time of the engine's threads running the tasks
  double caller_cpu_seconds = 0;  // CPU time of the calling threads while a batch ran (from run to wait's end)
  double batch_seconds = 0;       // wall time from run to wait's end
  std::int64_t batches = 0;
};
RefitEngineCounters refit_engine_counters();

}  // namespace kov
