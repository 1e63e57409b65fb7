// The analyses of a step beyond the fit: which the step requests, the list
// of their objects (step_analysis.h) that the entry walks, the host
// extensions they need, and the narrow queries through which one reads
// what another keeps. Each analysis's work is driven from its own file
// (outest, output_data, diag_pass, graphs_run, profile_run, curvature_step,
// bootstrap_run, resampling_graphs_run); its object here holds its state
// from the set-up to the end of the step and calls that work at its hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/step_analysis.h"
#include "module/proc/step_extensions.h"
#include "module/proc/step_run.h"
#include "module/resample/bootstrap_request.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct BootstrapGroupResults;
struct OutestDataSet;

// The requests of the step that need more than the fit.
struct AnalysisRequests {
  bool outest = false;        // OUTEST= on the procedure statement
  bool output = false;        // an OUTPUT statement
  bool profile = false;       // a PROFILE statement
  bool bootstrap = false;     // a BOOTSTRAP statement
  bool bias = false;          // BIAS
  bool dorvmeasures = false;  // DORVMEASURES
  bool plots = false;         // PLOTS, with graphics output on
  bool second_order = false;  // an OUTPUT statement asks for second-order statistics
};
AnalysisRequests analysis_requests(const StepRun& run);
// Whether the step refits its program from the gathered text (PROFILE or
// BOOTSTRAP, however spelt): known once its statements are read.
bool refits_program(const StepRun& run);

// The step's analyses, made once by the start-up from its requests when
// the options are read (before the set-up decides on the second
// derivatives, which BOOTSTRAP's request takes part in), in the order they
// run: OUTEST=, the observation diagnostics, OUTPUT=, the fit graphs,
// PROFILE, the curvature measures and bias, BOOTSTRAP, the graphs of
// PROFILE and BOOTSTRAP. A program text that a WHERE or FORMAT statement
// alters switches PROFILE and BOOTSTRAP off with a warning.
StepAnalyses step_analyses(StepRun& run);

// Loads the host extensions the step's analyses need (their
// extension_needs), in their fixed order; the first that cannot be loaded
// ends the step (the request that needs it named in the message, its code
// returned).
int32_t load_step_extensions(const StepRun& run, StepExtensions& extensions);

// ---- what one analysis reads of another's (null or empty without it) ---------

// The step's OUTEST=, for the rows the grid search and the fit write.
OutestDataSet* outest_of_step(const StepRun& run);
// The step's PROFILE request, or null when PROFILE is not set up.
const ProfileRequest* profile_request_of_step(const StepRun& run);
// The series of the last BY group's PROFILE, one per parameter and batch
// (profile refits, then jackknife), for the graphs; empty when none ran.
const std::vector<ProfileJackknifeSeries>& profile_series_of_group(const StepRun& run);
// The step's BOOTSTRAP request as merged from its statements (also when
// BOOTSTRAP is switched off), or null without a BOOTSTRAP statement.
const BootstrapRequest* bootstrap_request_of_step(const StepRun& run);
// The current group's BOOTSTRAP results (bootstrap_results.h), or null
// when BOOTSTRAP is not set up.
const BootstrapGroupResults* bootstrap_results_of_group(const StepRun& run);

}  // namespace kovdorv
