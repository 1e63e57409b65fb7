// The bootstrap statistics of one BY group: the converged samples loaded
// into a result table ("ConvergedBootstrapSamples": _BOOT_INDEX_, _SEED_,
// _SSE_, PARM_1 ... PARM_p, the first three kept out of the statistics),
// and from the host's statistics over it the standard deviation of every
// parameter, the bias-corrected, percentile and normal limits and the
// bootstrap covariance and correlation matrices.
//
// Levels: percentile alpha/2 and 1 - alpha/2; bias-corrected Phi(2 z0 -+ z)
// with z0 = Phi^-1(#{samples <= estimate} / N) and z = Phi^-1(1 - alpha/2).
// Normal limits: estimate -+ z sd (centred on the fit's estimate).
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/bootstrap_stats.h"
#include "module/abi/record_store.h"
#include "module/resample/bootstrap_request.h"

namespace kovdorv {

// The results the parameter-estimates table and the matrix tables show;
// every value missing until computed.
struct BootstrapIntervals {
  bool bc = false, percentile = false, normal = false;  // kinds shown
  bool matrix = false, both_matrices = false, correlation = false;
  std::vector<double> std_dev, bc_lower, bc_upper, perc_lower, perc_upper, normal_lower, normal_upper;
  // One packed lower triangle of order p, or two (correlations first) with
  // both_matrices; correlations in the first when `correlation`.
  std::vector<double> matrices;
  std::int32_t samples = 0, converged = 0;
  bool computed = false;  // the group's bootstrap ran
  // Its statistics rest on converged samples: at least one, and no fewer
  // than the parameters (else every value is missing).
  bool estimated = false;
};

// Where the statistics come from.
struct BootstrapStatsInput {
  TableExtension* table_extension = nullptr;
  BootstrapStatsExtension* stats_extension = nullptr;
  TableLibrary** library = nullptr;  // made on first use, kept for the step
  RecordStoreService* service = nullptr;
  RecordStore* store = nullptr;  // the converged rows: index, seed, SSE, p estimates
  std::int32_t p = 0;
  std::int32_t failed = 0;
  double alpha = 0.05;
  const double* estimates = nullptr;                // the fit's
  const std::int32_t* count_at_or_below = nullptr;  // per parameter, with want_bc
  std::int32_t thread_count = 1;
};

enum class BootstrapStatsOutcome {
  Done,
  MemoryExit,   // a table, column, array or matrix could not be made
  FailureExit,  // no statistics extension or object, or it failed
};

// Fills `out` (every array sized p and set missing first; matrices too).
// With fewer converged samples than parameters everything stays missing.
BootstrapStatsOutcome compute_bootstrap_statistics(const BootstrapRequest& request, const BootstrapStatsInput& in,
                                                   BootstrapIntervals& out);

// The probability levels asked for, in request order: per parameter the two
// bias-corrected levels (with want_bc), then the two percentile levels.
std::vector<double> bootstrap_levels(const BootstrapRequest& request, std::int32_t p, double alpha,
                                     const std::int32_t* count_at_or_below, std::int32_t converged);

}  // namespace kovdorv
