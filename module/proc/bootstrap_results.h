// BOOTSTRAP's results of the current BY group. They live in BOOTSTRAP's
// state (BootstrapStep::results) from its set-up to the end of the step:
// the driver (bootstrap_run.h) fills them after each group's refits, and
// the parameter estimates, the BootstrapCov and BootstrapCorr tables and
// the bootstrap graphs read them (bootstrap_results_of_group, analyses.h).
#pragma once

#include <string>
#include <vector>

#include "module/resample/bootstrap_intervals.h"
#include "module/resample/bootstrap_output.h"

namespace kovdorv {

struct OutputObject;

struct BootstrapGroupResults {
  // The kinds of the bootstrap columns (no values): what the parameter
  // estimates show for a group whose bootstrap did not run.
  BootstrapIntervals layout;
  // The group's statistics and its converged samples, when `valid` (the
  // group's bootstrap ran to its end).
  bool valid = false;
  BootstrapIntervals intervals;
  BootstrapOutputStatistics samples;
};

// The statistics of the group, or null when it has none (`results` null:
// the step has no BOOTSTRAP).
const BootstrapIntervals* bootstrap_intervals(const BootstrapGroupResults* results);
// The bootstrap columns of the parameter estimates: the group's statistics,
// or, when its bootstrap did not run, the kinds the request asks for without
// values (every cell missing); null without a BOOTSTRAP request.
const BootstrapIntervals* bootstrap_columns(const BootstrapGroupResults* results);
// The converged samples of the group, or null when it has none.
const BootstrapOutputStatistics* bootstrap_samples(const BootstrapGroupResults* results);

// BootstrapCov and BootstrapCorr of the group, when requested; 1 when an
// output message failed.
int write_bootstrap_matrices(OutputObject* manager, const std::vector<std::string>& names,
                             const BootstrapIntervals& intervals);

}  // namespace kovdorv
