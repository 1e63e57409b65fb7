/*
 * Folds the statements, in order, into one request that starts from the defaults. Switches
 * accumulate, the sample counts keep the largest value, and seed, data set and scaling come from
 * the last statement that sets them. Defaults that depend on the whole list are settled after the
 * loop.
 */
#include "module/resample/bootstrap_request.h"

#include <cmath>

namespace kovdorv {

BootstrapRequest merge_bootstrap_statements(const std::vector<const BootstrapStatement*>& statements, bool has_weight,
                                            bool graphics_on, BootstrapRequestNotes* notes) {
  BootstrapRequest r;
  BootstrapRequestNotes seen;
  bool cov = false, corr = false;
  r.kind = has_weight ? kResampleWild : kResampleResidual;
  for (const BootstrapStatement* s : statements) {
    if (s == nullptr) continue;
    if (s->nsamples.given && !std::isnan(s->nsamples.value)) {
      const double v = s->nsamples.value;
      // Capped before the cast, as a double beyond the int32 range cannot be converted.
      // NSAMPLES=200 sets requested_samples to 200 but leaves sample_count at 1000.
      const auto whole = static_cast<std::int32_t>(std::fmin(std::trunc(v), kLargestSeed));
      if (v > r.requested_samples) r.requested_samples = whole;
      if (v > r.sample_count) r.sample_count = whole;
    }
    if (s->seed.given && !std::isnan(s->seed.value)) {
      const double v = s->seed.value;
      // A refused seed also clears one from an earlier statement. 12.9 is kept as 12, while -0.5
      // already counts as negative.
      if (v >= kLargestSeed) {
        seen.seed_too_large = true;
        r.seed = 0;
      } else if (v < 0) {
        seen.seed_negative = true;
        r.seed = 0;
      } else {
        r.seed = static_cast<std::int32_t>(std::trunc(v));
      }
    }
    if (s->bootdata.given) {
      r.write_data_set = true;
      r.data_set = s->bootdata.data_set;
    }
    if (s->dgp_given) {
      if (has_weight) {
        r.kind = kResampleWild;
        seen.residual_with_weights = seen.residual_with_weights || s->dgp == BOOT_DGP_RESIDUAL;
      } else {
        r.kind = kResampleResidual;
        seen.wild_without_weights = seen.wild_without_weights || s->dgp == BOOT_DGP_WILD;
        // A statement without a scaling flag keeps the scaling chosen before it.
        if (s->adjsse) r.scaling = kScaleSseAdjusted;
        else if (s->jac) r.scaling = kScaleJacobian;
        else if (s->raw) r.scaling = kScaleRaw;
        else if (s->tan) r.scaling = kScaleTangent;
      }
    }
    if (s->bootplots && graphics_on) {
      r.hist_plots = r.hist_plots || s->plots_all || s->plots_hist;
      r.scatter_plots = r.scatter_plots || s->plots_all || s->plots_scatter;
    }
    if (s->bootci) {
      r.want_bc = r.want_bc || s->ci_all || s->ci_bc;
      r.want_percentile = r.want_percentile || s->ci_all || s->ci_perc;
      r.want_normal = r.want_normal || s->ci_all || s->ci_normal;
    }
    // BOOTCOV and BOOTCORR in any statements, in any order, ask for both.
    cov = cov || s->bootcov;
    corr = corr || s->bootcorr;
  }
  r.want_matrix = cov || corr;
  r.want_both_matrices = cov && corr;
  r.want_correlation = corr;
  if (graphics_on && !r.hist_plots && !r.scatter_plots) r.hist_plots = true;
  // Decided only after the loop; set earlier, the default would remain beside a kind named by a
  // later statement.
  if (!r.any_interval()) r.want_bc = true;
  // One of the two DGP notes: with weights only the first can arise.
  if (seen.residual_with_weights) seen.wild_without_weights = false;
  if (notes != nullptr) *notes = seen;
  return r;
}

}  // namespace kovdorv
