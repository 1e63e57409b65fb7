// What PROFILE and BOOTSTRAP share of their refits on the host's refit
// engine (refit_engine.h): the observations of a BY group read for the
// engine, those the fit did not use marked, the engine made for the step's
// refit program, BOUNDS as the engine's constraints, the tasks, and a batch
// started and collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/proc/pass.h"
#include "module/proc/proc_block.h"
#include "module/proc/refit_program.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct StepRun;
struct StepSetup;

// ---- the group's observations ----------------------------------------------------

// One observation the fit read, as the refits read it: its index among the
// observations read, its input variables as read, before the program runs
// on it (a record of the refit program's layout, `record_width()` doubles),
// whether the fit used it, and the program's values at the estimates
// (filled only when the program runs). False ends the pass.
using GroupObservationVisit =
    std::function<bool(std::int32_t index, const double* record, bool used, const ObservationValues& values)>;

// One pass over the observations of the current BY group that the fit read,
// one at a time, through the model source. With `run_program` the program
// runs on each at the fit's estimates, with derivatives (so that retained
// values build up as in the fit; `values.gradient`, when set, receives
// them), and an observation on which it fails counts as not used; without,
// the data are read as they stand and the program does not run. Every
// observation read goes to `visit`, in order: the refits run the program on
// each, as the fit did, and keep those the fit did not use out of their
// sums. False when `visit` ended the pass.
bool visit_group_observations(StepRun& run, const FitResults& results, const RefitProgram& program, bool run_program,
                              ObservationValues& values, const GroupObservationVisit& visit);

// Which of a group's records the fit used: the bits of those it did not use
// (the provider's `outside`) and the record of each used observation.
class RecordUse {
 public:
  // The next record, used or not.
  void add(bool used);
  std::int32_t records() const { return records_; }
  std::int32_t used_count() const { return static_cast<std::int32_t>(used_.size()); }
  // The record of each used observation, ascending.
  const std::vector<std::int32_t>& used() const { return used_; }
  // The provider's `outside` bits; null while every record is used.
  const unsigned char* outside() const { return used_count() == records_ ? nullptr : outside_.data(); }

 private:
  std::vector<unsigned char> outside_;
  std::vector<std::int32_t> used_;
  std::int32_t records_ = 0;
};

// ---- the engine ------------------------------------------------------------------

// Hands `engine` the group's records for its next batch of `tasks` tasks, or,
// at the first batch of the step, makes it: for the step's refit program, the
// parameters in order, on the step's refit threads (`refit_threads`, decided
// once by the front end). 0, or why the engine failed (kRefitRefused,
// kRefitNoMemory, kRefitNoThreads); an engine refused at its making is
// released, and `engine` stays null.
std::int32_t attach_refit_engine(RefitEngine*& engine, RefitExtension* refit, const StepSetup& setup,
                                 const RefitProgram& program, const RefitDataProvider& provider, std::int32_t tasks);

// ---- constraints and tasks -------------------------------------------------------

// BOUNDS as the engine's constraints (bounds_constraints) and the list a
// task points at. The records point into the object: it is neither copied
// nor moved.
class RefitBounds {
 public:
  RefitBounds() = default;
  explicit RefitBounds(const std::vector<ParamBound>& bounds) { set(bounds); }
  RefitBounds(const RefitBounds&) = delete;
  RefitBounds& operator=(const RefitBounds&) = delete;

  void set(const std::vector<ParamBound>& bounds);
  const std::vector<const RefitConstraint*>& list() const { return list_; }

 private:
  std::vector<std::int32_t> terms_;
  std::vector<double> coefficients_;
  std::vector<RefitConstraint> constraints_;
  std::vector<const RefitConstraint*> list_;
};

// A task from `start` with the step's METHOD= and SMETHOD=, MAXITER=,
// MAXSUBIT=, CONVERGE= and singularity tolerance, its data callback and
// context, under `constraints` (none when empty; the task points into the
// list, which must outlive its submission). Its number is 0.
RefitTask refit_task(const ProcOptionsRun& options, RefitDataCallback data, void* context, const double* start,
                     const std::vector<const RefitConstraint*>& constraints);

// ---- batches ---------------------------------------------------------------------

// The collected refits of one batch, in task order: each one's outcome and
// its p estimates (missing values when the engine gave none). The outcomes'
// `value` is left to the caller.
struct RefitFits {
  std::vector<RefitOutcome> outcomes;
  std::vector<std::vector<double>> estimates;
};

// A refit that failed: it did not converge, or it used no observation.
inline bool refit_failed(const RefitOutcome& o) { return !o.ok || !o.sse_valid; }

// Submits `count` tasks as one batch and starts it (behind a batch that
// still runs). 0, or why the engine failed.
std::int32_t start_refit_batch(RefitEngine* engine, const RefitTask* tasks, std::int32_t count);

// Waits for the oldest batch that runs and collects its `count` results into
// `fits` (p estimates each). 0, or why the engine failed: kRefitNoThreads
// also when no worker could make its program instance, kRefitNoMemory also
// when a refit had no memory for its work.
std::int32_t collect_refit_batch(RefitEngine* engine, std::size_t count, std::size_t p, RefitFits& fits);

}  // namespace kovdorv
