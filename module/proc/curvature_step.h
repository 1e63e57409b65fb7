// The curvature measures and Box's bias of a BY group's fit (DORVMEASURES,
// BIAS), as a step computes and shows them.
//
// After the fit, passes over the group's observations at the estimates with
// first and second derivatives feed the diagnostics engine: its accumulation
// pass rotates the rows sqrt(w) (g, H) into the factor the measures read
// (module/diag/derivative_factor.h), and for DORVMEASURES the projection
// pass gives the projected residual variance of the NonlinearityMeasures
// table. The curvature room of module/diag then reads nothing but that
// factor: the maximisations, the RMS measures and the bias make no pass of
// their own. Only the observations the fit used take part.
//
// Passes over the source, per group:
//   BIAS alone          the accumulation pass; no solver;
//   DORVMEASURES        the accumulation and projection passes.
// When the group's observation diagnostics ran (OUTPUT keywords, HOUGAARD),
// their passes serve the measures too.
#pragma once

#include <cstdint>
#include <vector>

#include "module/diag/curvature.h"
#include "module/diag/obs_diagnostics.h"
#include "module/proc/pass.h"
#include "module/proc/proc_block.h"

namespace kovdorv {

struct StepRun;
struct OutputObject;

// Visits every observation of `source`, in read order, at `estimates`, with
// its first and second derivatives: `ran` when the source took it (the
// program ran and its values are numbers), `used` when it also has its bit
// in the fit's used-observation mask. One pass; returns the observations read.
template <class Visit>
std::int64_t visit_observations_at(ObservationSource& source, const std::vector<double>& estimates,
                                   const std::vector<std::uint8_t>& used_mask, Visit&& visit) {
  return visit_rows(source, estimates.data(), static_cast<std::int32_t>(estimates.size()), true, {}, false,
                    [&](const ObservationRows& rows, std::int32_t j, std::int64_t index) {
                      DiagObservation obs;
                      obs.index = index;
                      obs.ran = rows.kind[j] == ObservationKind::Used;
                      obs.used = obs.ran && observation_used(used_mask, static_cast<std::int32_t>(index));
                      obs.observed = rows.dependent[j];
                      obs.predicted = rows.predicted[j];
                      obs.weight = rows.weight[j];
                      obs.gradient = rows.gradient.data() + static_cast<std::size_t>(j) * rows.p;
                      obs.hessian = rows.hessian.data() + static_cast<std::size_t>(j) * rows.b;
                      visit(obs);
                    });
}

// The solver of the maximisations: made at its first use in the step, reset
// and reused by later BY groups, released with the step.
struct StepCurvatureSolver {
  CurvatureSolver holder;
  StepCurvatureSolver() = default;
  StepCurvatureSolver(const StepCurvatureSolver&) = delete;
  StepCurvatureSolver& operator=(const StepCurvatureSolver&) = delete;
  ~StepCurvatureSolver() { holder.release(); }
};

struct CurvatureAsk {
  bool dorvmeasures = false;  // the NonlinearityMeasures table
  bool bias = false;          // the Bias and PerBias columns
};

// The group's measures from its fit: writes results.bias and
// results.percent_bias (BIAS) and results.nonlinearity (DORVMEASURES), every
// value that cannot be computed missing; a measure that cannot be computed
// at all leaves a note in the log. Nothing is written when nothing is asked.
// `group_state`, when not null, is the diagnostics state the group's
// observation diagnostics left (their request covering BIAS and
// DORVMEASURES): its matrices are read instead of making the passes again.
// Returns the passes made over `source`.
std::int32_t compute_fit_curvature(const CurvatureAsk& ask, const ProcOptionsRun& options, ObservationSource& source,
                                   CurvatureSolver& solver, FitResults& results,
                                   const DiagState* group_state = nullptr);

// The step's call after a group's fit: the request from the procedure
// statement, the step's input and solver.
void run_curvature_analysis(StepRun& run, FitResults& results);

// The NonlinearityMeasures table: five curvature facts (width 8, 4
// decimals), the mean square error and the projected residual variance.
// A table the host cannot make is reported and skipped.
void write_nonlinearity_measures(OutputObject* manager, const NonlinearityFacts& facts);

}  // namespace kovdorv
