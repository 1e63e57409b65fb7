// The observation diagnostics of a BY group after its fit: which the step
// asks for, the passes over the group's observations at the estimates, and
// the OutputStatistics table.
//
// The passes read the group through an ObservationSource (pass.h) by rows
// (visit_rows) and visit every observation read, in read order, with its
// index, whether the fit used it (its bit in the fit's used-observation
// mask) and, when the model program ran for it, its values, first and
// second derivatives and regressor values; observations skipped for a
// missing value are visited too. The last pass writes the OutputStatistics
// table row by row; what the readers after the group need stays in a
// GroupObservationStatistics (observation_stats.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/diag/obs_diagnostics.h"
#include "module/proc/observation_stats.h"
#include "module/proc/pass.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"
#include "module/resample/graph_requests.h"

namespace kovdorv {

// A variable of the model as the DATA= data set describes it: its name as
// the data set spells it and its label (empty when it has none); the name
// alone when the data set has no such variable.
VariableNames input_variable(const StepSetup& setup, const std::string& name);

// The regressors: the numeric input variables the model depends on, in the
// compiler's order, each once.
std::vector<HostSymbol*> model_regressors(const StepRun& run);

// What asks for the diagnostics in this step: the OUTPUT keywords RESEXPEC,
// PROJRES, PROJSTUDENT, J, LMAX; BIAS, DORVMEASURES and HOUGAARD.
DiagAskers step_diag_askers(const StepRun& run);
// The request of the step (the same for every BY group).
DiagRequest step_diag_request(const StepRun& run);
// Whether the groups' OutputStatistics tables are written (they show the ID
// variables).
bool output_statistics_written(const StepRun& run);
// True when the step's diagnostics or HOUGAARD need the model's second
// derivatives.
bool diagnostics_need_second_derivatives(const StepRun& run);

// Observation j of `rows` (index `index` in read order) as the engine reads
// it; `used` is its bit in the fit's used-observation mask. Its derivatives
// and cells point into `rows`.
DiagObservation diag_observation(const ObservationRows& rows, std::int32_t j, std::int64_t index, bool used);

// The fit of a group as the diagnostics engine reads it; `inverse` (packed
// order p, may be null) must outlive the passes; the pivot is the fit's.
DiagFit diag_fit_of(const FitResults& r, bool uncorrected_df, bool sigsq_given, double sigsq, const double* inverse);

// What the fit of a group leaves for the diagnostics, and where.
struct DiagnosticsInput {
  DiagRequest request;
  const FitResults* results = nullptr;
  bool sigsq_given = false;
  double sigsq = 0;
  bool uncorrected_df = false;
  std::vector<std::string> regressor_names;
  std::vector<const HostSymbol*> regressor_cells;  // read after each observation's run
  std::vector<IdColumn> ids;                       // ID variables read at each observation
  // The OUTPUT= diagnostics the step asks for (output_diagnostics' order),
  // and whether their columns of GroupObservationStatistics::output_columns
  // are kept for the readers after the group (not when a LastPassRows takes
  // them in the pass and nothing else reads them).
  std::array<bool, 5> output_columns{};
  bool keep_output_columns = true;
};

// What the readers after the group need of the per-observation diagnostics:
// the OUTPUT= keywords RESEXPEC, PROJRES, PROJSTUDENT, J and LMAX, and the
// Jacobian leverages a residual BOOTSTRAP scales by.
std::array<bool, 5> kept_output_columns(const DiagAskers& askers);

// Receives the statistics of every observation read, in read order, from
// the last pass of compute_observation_statistics.
class StatisticsRows {
 public:
  virtual ~StatisticsRows() = default;
  // Once, before the last pass: the group's statistics so far (its
  // variances, regressor ranges and skewness; `read` the observations the
  // fit read).
  virtual void begin(GroupObservationStatistics& g) = 0;
  // One observation: its statistics and the values of the regressors after
  // its run (null when the program did not run for it). With ID columns the
  // program's cells then hold the observation's values.
  virtual void row(const ObservationStatistics& s, const double* regressors) = 0;
};

// Receives every observation of the last pass, in read order, as the pass
// reads it, with its OUTPUT= diagnostics (those DiagnosticsInput::
// output_columns names, missing for the others and where the fit did not
// use the observation). For a writer of rows that
// would otherwise need a pass of its own at the same estimates.
class LastPassRows {
 public:
  virtual ~LastPassRows() = default;
  // Whether every cell of the program must hold the observation's values
  // when it is handed over (the pass then runs one observation at a time).
  virtual bool current_cells() const = 0;
  // Once, before the last pass.
  virtual void begin() = 0;
  // Observation j of `read` (index `obs.index`); `form`, when not null,
  // its g'Cg as the pass formed it (TangentForm), C the packed inverse of
  // the fit's results (through FitResults::inverse_factor_or_null when the
  // fit has that factor).
  virtual void observation(const ObservationRows& read, std::int32_t j, const DiagObservation& obs,
                           const std::array<double, 5>& diagnostics, const double* form) = 0;
  // After the last pass, which read `read` observations.
  virtual void end(std::int64_t read) = 0;
};

// Every pass of the group over `source`, at the estimates of the fit: the
// group's statistics, each observation's handed to `rows` and to `last`
// (either may be null).
std::shared_ptr<GroupObservationStatistics> compute_observation_statistics(const DiagnosticsInput& input,
                                                                           ObservationSource& source,
                                                                           StatisticsRows* rows = nullptr,
                                                                           LastPassRows* last = nullptr);

// The step's road: when the step asks for diagnostics, runs them for the
// group on the procedure's own source, keeps the statistics in the step
// (run.observation_statistics), puts Hougaard's skewness into
// results.skewness and writes the OutputStatistics table; `last` (may be
// null) receives the observations of the last pass. Nothing otherwise
// (`last` then receives nothing).
void run_observation_diagnostics(StepRun& run, FitResults& results, LastPassRows* last = nullptr);

}  // namespace kovdorv
