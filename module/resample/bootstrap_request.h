// The BOOTSTRAP request of a step: the options of every BOOTSTRAP (BOOT)
// statement merged into one record, with the checks of SEED= and DGP=.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/statement_records.h"
#include "module/resample/bootstrap_sample.h"

namespace kovdorv {

inline constexpr std::int32_t kDefaultBootstrapSamples = 1000;
inline constexpr std::int32_t kLargestSeed = 2147483647;

struct BootstrapRequest {
  std::int32_t sample_count = kDefaultBootstrapSamples;  // B: 1000, or the largest NSAMPLES= above it
  std::int32_t requested_samples = 0;                    // the largest NSAMPLES=, 0 when none
  std::int32_t seed = 0;                                 // SEED=, 0 when absent or refused
  bool write_data_set = false;                           // BOOTDATA=
  DataSet* data_set = nullptr;
  std::int32_t kind = kResampleResidual;
  std::int32_t scaling = kScaleSseAdjusted;
  bool hist_plots = false, scatter_plots = false;
  bool want_bc = false, want_percentile = false, want_normal = false;
  bool want_matrix = false;         // BOOTCOV or BOOTCORR
  bool want_both_matrices = false;  // BOOTCOV and BOOTCORR
  bool want_correlation = false;    // BOOTCORR
  bool any_interval() const { return want_bc || want_percentile || want_normal; }
};

// What the merge found that the log reports (in this order).
struct BootstrapRequestNotes {
  bool seed_too_large = false;  // SEED= of 2147483647 or more
  bool seed_negative = false;
  bool residual_with_weights = false;  // DGP=RESIDUAL with _WEIGHT_: wild is used
  bool wild_without_weights = false;   // DGP=WILD without _WEIGHT_: residual is used
};

// Merges the statements, in order. With _WEIGHT_ the wild bootstrap is
// used, without it residual resampling (ADJSSE unless a statement names a
// scaling: the first of ADJSSE, JAC, RAW, TAN given in that statement).
// Plots only when graphics are on (then histograms by default); the
// bias-corrected limits when no interval kind is named.
BootstrapRequest merge_bootstrap_statements(const std::vector<const BootstrapStatement*>& statements, bool has_weight,
                                            bool graphics_on, BootstrapRequestNotes* notes);

}  // namespace kovdorv
