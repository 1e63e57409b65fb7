/*
 * Gives failed refits a second run with the parameters that ended at a bound turned into equality
 * constraints. rerun_on_bounds drives the work: it has prepare_bound_rerun build a task for each
 * failed refit, starts and collects them as one batch, and merges the results that rerun_replaces
 * accepts. The rerun tasks point into storage owned by the local list of reruns, so that list must
 * outlive the collection.
 */
#include "module/proc/bound_rerun.h"

#include <algorithm>
#include <cmath>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/proc/interrupt.h"
#include "module/proc/step_run.h"

namespace kovdorv {

bool prepare_bound_rerun(const std::vector<ParamBound>& bounds, const RefitTask& failed,
                         const std::vector<double>& estimates, BoundRerun& rerun) {
  const std::size_t p = estimates.size();
  // A parameter that already has an equality constraint is skipped, so a bound never adds a
  // second, possibly conflicting one.
  auto fixed = [&failed](std::int32_t j) {
    for (std::int32_t k = 0; k < failed.constraint_count; ++k)
      if (failed.constraints[k]->form == kConstraintOneParameter && failed.constraints[k]->sense == kConstraintEq &&
          failed.constraints[k]->index == j)
        return true;
    return false;
  };
  rerun.start = estimates;
  rerun.held.clear();
  for (const ParamBound& b : bounds) {
    if (b.other >= 0 || b.param < 0 || static_cast<std::size_t>(b.param) >= p || fixed(b.param)) continue;
    double& v = rerun.start[static_cast<std::size_t>(b.param)];
    // Within 1e-6 of the bound's magnitude, or of where the task started
    // when the bound is 0 (on or past it when that is 0 too): a distance in
    // the parameter's units would hold an estimate in small units that is
    // well inside the bound.
    const double start = failed.start != nullptr ? failed.start[b.param] : 0.0;
    const double size = b.value != 0 ? std::fabs(b.value) : std::isfinite(start) ? std::fabs(start) : 0.0;
    // With c <= 0.1 the margin is 1e-7: an estimate of 0.09999995 is held, 0.0999 is not.
    const double margin = 1e-6 * size;
    // Written as a negated test so that a NaN estimate is skipped here; the finiteness check below
    // then rejects the whole rerun.
    if (!(b.upper ? v >= b.value - margin : v <= b.value + margin)) continue;
    v = b.value;
    rerun.held.push_back({b.value, kConstraintOneParameter, kConstraintEq, b.param, nullptr, nullptr});
  }
  if (rerun.held.empty() ||
      !std::all_of(rerun.start.begin(), rerun.start.end(), [](double v) { return std::isfinite(v); }))
    return false;
  rerun.constraints.assign(failed.constraints, failed.constraints + std::max(failed.constraint_count, 0));
  // Pointers are taken only once `held` is complete, since growing it could move its records.
  for (const RefitConstraint& c : rerun.held) rerun.constraints.push_back(&c);
  rerun.task = failed;
  rerun.task.start = rerun.start.data();
  rerun.task.constraint_flag = kRefitConstrained;
  rerun.task.constraint_count = static_cast<std::int32_t>(rerun.constraints.size());
  rerun.task.constraints = rerun.constraints.data();
  return true;
}

RefitOutcome refit_outcome(const RefitResult* r) {
  RefitOutcome o;
  if (r == nullptr) return o;
  o.ok = r->status >= 0;
  o.sse_valid = r->count > 0 && r->sse != nullptr;
  o.sse = o.sse_valid ? *r->sse : missing_value();
  return o;
}

bool refits_interrupted(StepRun& run) {
  try {
    host_sweep_step_done();
  } catch (const StepInterrupt&) {
    // The flag is only set here, never cleared, so later calls keep returning true.
    run.refits_interrupted = true;
  }
  return run.refits_interrupted;
}

bool rerun_replaces(const RefitOutcome& rerun, const RefitOutcome& failed) {
  // A failed SSE of 2 admits a rerun up to 2.000000002; without a valid failed SSE, any valid one
  // will do.
  return rerun.ok && rerun.sse_valid && (!failed.sse_valid || rerun.sse <= failed.sse * (1 + 1e-9));
}

std::int32_t rerun_on_bounds(RefitEngine* engine, const std::vector<ParamBound>& bounds, const RefitTask* tasks,
                             std::size_t count, std::size_t p, RefitFits& fits) {
  if (bounds.empty()) return 0;
  std::vector<std::size_t> which;
  std::vector<BoundRerun> reruns;
  for (std::size_t k = 0; k < count; ++k) {
    if (!refit_failed(fits.outcomes[k])) continue;
    BoundRerun r;
    if (!prepare_bound_rerun(bounds, tasks[k], fits.estimates[k], r)) continue;
    which.push_back(k);
    // Moving hands over the vectors' buffers, so the task's pointers stay valid.
    reruns.push_back(std::move(r));
  }
  if (which.empty()) return 0;
  std::vector<RefitTask> again;
  for (const BoundRerun& r : reruns) again.push_back(r.task);
  RefitFits second;
  std::int32_t st = start_refit_batch(engine, again.data(), static_cast<std::int32_t>(again.size()));
  if (st == 0) st = collect_refit_batch(engine, again.size(), p, second);
  // An engine failure returns before `fits` is touched.
  if (st != 0) return st;
  for (std::size_t k = 0; k < which.size(); ++k) {
    // If tasks 2 and 5 failed, `which` is {2, 5} and second result 1 belongs to task 5.
    if (!rerun_replaces(second.outcomes[k], fits.outcomes[which[k]])) continue;
    fits.outcomes[which[k]] = second.outcomes[k];
    fits.estimates[which[k]] = std::move(second.estimates[k]);
  }
  return 0;
}

}  // namespace kovdorv
