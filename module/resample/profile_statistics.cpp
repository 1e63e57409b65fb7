/*
 * Turns finished refits into the pivots that the data set rows and graphs show. profile_reference
 * has to come first, since its s2 scales the likelihood-ratio statistics, which both
 * profile_data_stats and profile_series get through signed_tau. Failures travel as missing values,
 * not as errors, so the series keeps one row per refit. For a jackknife, the numbers from
 * jackknife_observation_numbers go into profile_series to label its rows.
 */
#include "module/resample/profile_statistics.h"

#include <cmath>

#include "module/abi/constants.h"
#include "module/abi/weighted_total.h"
#include "module/numeric/distributions.h"

namespace kovdorv {
namespace {

// sqrt((A - ref SSE) / s2), or missing when the refit lies below the
// reference or s2 is not usable.
double root_excess(double a, const ProfileReference& ref) {
  // Testing s2 before the division matters for an exact reference fit, which arrives with s2 equal
  // to 0.
  if (!std::isfinite(a) || !std::isfinite(ref.sse) || !std::isfinite(ref.s2) || a < ref.sse || !(ref.s2 > 0))
    return missing_value();
  return std::sqrt((a - ref.sse) / ref.s2);
}

double signed_tau(double a, double b, double est, const ProfileReference& ref) {
  const double x = root_excess(a, ref);
  // A missing x stays missing under the minus sign, and B equal to est counts as positive.
  return est > b ? -x : x;
}

}  // namespace

bool standard_error_usable(double se, double est) {
  // The last test scales with est: at 1e6 the floor is about 1.1e-10, so 1e-9 passes and 1e-11
  // fails. A NaN est fails it too.
  return std::isfinite(se) && se > 0 && se > kProfileEpsilon * std::fabs(est);
}

ProfileReference profile_reference(double reference_sse, double df, double sum_wy2) {
  // Written as a negation so that a NaN df also ends up here.
  if (!(df > 0)) return {reference_sse, missing_value(), df};
  const bool exact = std::isfinite(reference_sse) && reference_sse < exact_fit_floor(sum_wy2);
  return {reference_sse, exact ? 0.0 : reference_sse / df, df};
}

ProfileDataStats profile_data_stats(const RefitOutcome& r, double point, double est, double se,
                                    const ProfileReference& ref) {
  if (!r.ok) return {missing_value(), missing_value()};
  // The Wald pivot is the grid point itself, not recomputed from B; B only has to be finite.
  const double m = !std::isfinite(r.value) || !standard_error_usable(se, est) ? missing_value() : point;
  // The grid point at the estimate is 0 by definition, whatever rounding
  // leaves in its refit's SSE.
  if (std::isfinite(m) && std::fabs(m) < kProfileZeroPoint) return {0.0, 0.0};
  const double a = r.sse_valid ? r.sse : missing_value();
  return {signed_tau(a, r.value, est, ref), m};
}

ProfileTQuantiles profile_t_quantiles(double df) {
  auto q = [df](double p) {
    double t = 0;
    if (!(df > 0) || compute_t_quantile(p, df, &t) != 0 || !std::isfinite(t)) return missing_value();
    return t;
  };
  // Two-sided limits: 0.975 leaves 2.5 per cent in either tail, so t_975 is the 95 per cent line.
  return {q(0.995), q(0.975), q(0.95), q(0.90)};
}

ProfileJackknifeSeries profile_series(ProfileRowKind kind, const std::vector<RefitOutcome>& refits, double est,
                                      double se, const ProfileReference& ref,
                                      const std::vector<std::int32_t>& observations) {
  ProfileJackknifeSeries s;
  s.kind = kind;
  s.quantiles = profile_t_quantiles(ref.df);
  const bool jack = kind == ProfileRowKind::Jackknife;
  const double nan = missing_value();
  for (std::size_t t = 0; t < refits.size(); ++t) {
    const RefitOutcome& r = refits[t];
    ProfileJackknifeOutputStatistics row;
    row.observation = jack && t < observations.size() ? observations[t] : -1;
    row.stat_type = jack ? 2 : 1;
    row.reference_value = est;
    // The fields default to 0, which would pass for a real statistic, so they are blanked first; a
    // jackknife row keeps its pivots missing.
    row.lr_stat = row.wald_stat = row.x_value = row.upper_wald = row.lower_wald = nan;
    row.parameter_value = row.percent_change = nan;
    if (r.ok) {
      const double b = r.value;
      row.parameter_value = b;
      if (!jack) {
        const double a = r.sse_valid ? r.sse : nan;
        row.lr_stat = signed_tau(a, b, est, ref);
        row.wald_stat = !std::isfinite(b) || !standard_error_usable(se, est) ? nan : (b - est) / se;
        row.x_value = root_excess(a, ref);
        if (std::isfinite(row.x_value)) {
          const ProfileTQuantiles& q = s.quantiles;
          // A missing quantile compares false, so its line is never reached. With 17 df, a |tau|
          // of 2 lies between 1.74 and 2.11 and sets reach_90 and reach_80 only.
          s.reach_99 = s.reach_99 || row.x_value > q.t_995;
          s.reach_95 = s.reach_95 || row.x_value > q.t_975;
          s.reach_90 = s.reach_90 || row.x_value > q.t_95;
          s.reach_80 = s.reach_80 || row.x_value > q.t_90;
          if (std::isfinite(se)) {
            row.upper_wald = est + row.x_value * se;
            row.lower_wald = est - row.x_value * se;
          }
        }
      }
      row.percent_change = est == 0 || !std::isfinite(est) ? nan : std::fabs((b - est) / est) * 100.0;
    }
    s.rows.push_back(row);
  }
  return s;
}

std::vector<std::int32_t> jackknife_observation_numbers(const std::vector<std::uint8_t>& used, std::int32_t read) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t i = 0; i < read; ++i) {
    const std::size_t byte = static_cast<std::size_t>(i) / 8;
    // With a first byte of 0xDD, i = 2 tests 0x20, finds it clear and skips observation 3.
    // Positions past the end of the map count as unused.
    if (byte < used.size() && (used[byte] & (0x80u >> (i % 8))) != 0) numbers.push_back(i + 1);
  }
  return numbers;
}

}  // namespace kovdorv
