// The refit-engine extension "qzmarn" (contract: module/abi/refit_engine.h).
//
// An engine compiles its program text with the model-program compiler in a
// program of its own, binds the parameters and variables by name, and
// derives the MODEL target's first derivatives. The compiled program is not
// changed after the first run; every worker thread runs its own instance of
// it. A run pulls the provider's records serially, then runs the tasks on
// a thread pool the engine borrows for its life (worker_pools.h): each task
// gets its dependent (and carried) values from its data callback and
// minimises the sum of the objective with the optimiser the module lends in
// the description (module/abi/refit_optimizer.h): the engine makes the
// passes over the records, the optimiser decides where.
//
// A form-0 equality fixes its parameter at the right-hand side exactly (the
// parameter is taken out of the free set); inequalities are kept as the main
// fit keeps BOUNDS: c(x) >= 0 with c = x - rhs (at least), rhs - x (at most),
// rhs - sum c_t x_t (a sum at most). A record counts when its objective,
// weight (positive), MODEL value and derivatives are all numbers.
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
