// Refits that fail at a bound. The optimiser holds a bound once a step runs
// into it where the point already lies on it; a refit that approaches a bound
// from inside spends iterations getting there and may end at the iteration
// limit just short of it. Such a refit runs again from where it ended, with
// the parameters on (or past) their one-parameter bounds held there, and its
// result replaces the failed one when that refit converges with an SSE no
// higher.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/proc/proc_block.h"
#include "module/proc/refit_group.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct StepRun;

// The rerun of one failed refit: its start and constraints (the failed
// task's, then those holding parameters on their bounds). The task points
// into it: keep it in place (or moved, never copied) while the task runs.
struct BoundRerun {
  std::vector<double> start;
  std::vector<RefitConstraint> held;
  std::vector<const RefitConstraint*> constraints;
  RefitTask task;
};

// For a failed task that ended at `estimates` (p values): true with the
// rerun prepared when some parameter the task does not fix ended within
// 1e-6 of the magnitude of one of its one-parameter bounds (of the task's
// start when the bound is 0), or on or past it, and every
// estimate is finite. The rerun task keeps the failed task's number, data
// and options.
bool prepare_bound_rerun(const std::vector<ParamBound>& bounds, const RefitTask& failed,
                         const std::vector<double>& estimates, BoundRerun& rerun);

// The outcome of one collected refit (a null result is a failed refit):
// whether it failed, and its SSE when it used observations. `value` is left
// to the caller.
RefitOutcome refit_outcome(const RefitResult* r);

// After a batch of refits: whether the step was interrupted (Ctrl-C) while
// they ran; the engine stops its refits as soon as it sees the request. The
// interrupt is taken here, at a safe point of the host, and sets
// `refits_interrupted`: the driver gives up its refits for the group, the
// group's other output is written, and then the step ends as interrupted.
bool refits_interrupted(StepRun& run);

// Whether a rerun's result replaces the failed refit's: it converged with
// an SSE no higher (to a relative 1e-9).
bool rerun_replaces(const RefitOutcome& rerun, const RefitOutcome& failed);

// The failed refits of a batch just collected (`tasks`, `count` of them)
// that ended on a bound run again with the bound held, as one batch on the
// engine, which still holds the group's records; each rerun keeps its task's
// number and data, and its result replaces the failed one in `fits` when
// rerun_replaces says so. Nothing runs without BOUNDS. 0, or why the engine
// failed (refit_group.h).
std::int32_t rerun_on_bounds(RefitEngine* engine, const std::vector<ParamBound>& bounds, const RefitTask* tasks,
                             std::size_t count, std::size_t p, RefitFits& fits);

}  // namespace kovdorv
