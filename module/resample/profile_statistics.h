// What the profile and jackknife refits give: the pivotal statistics of the
// rows of the profile data set (_LSTAT_, _WSTAT_), the rows of the
// ProfileJackknifeOutputStatistics data object that the profile t plots,
// confidence curves and jackknife plots draw, and the jackknife's
// observation numbers.
//
// Notation: for a refit, A is its SSE and B its estimate of the profiled
// parameter; est and se are the reference estimate and standard error of
// that parameter; s2 = reference SSE / df, with df the error degrees of
// freedom of the fit's inference (rank based, DF= respected).
//   profile t (likelihood-ratio pivot)  tau = sign(B - est) sqrt((A - ref SSE) / s2)
//   Wald pivot                          delta = (B - est) / se
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovdorv {

// A standard error at or below this share of its estimate's magnitude is
// within the estimate's rounding: the grid est + g se would not move it.
inline constexpr double kProfileEpsilon = 1.110223024625157e-16;

// Whether `se` can set a grid about `est`: finite, positive and above the
// rounding of `est` (kProfileEpsilon |est|), in any units of the parameter.
bool standard_error_usable(double se, double est);
// A grid point this close to 0 standard errors is the estimate itself.
inline constexpr double kProfileZeroPoint = 1e-4;

// Kind of a batch of refits and of its rows.
enum class ProfileRowKind : std::int32_t { Reference = 0, Profile = 1, Jackknife = 2 };

// One refit as the statistics read it.
struct RefitOutcome {
  bool ok = false;         // the refit did not fail
  bool sse_valid = false;  // it used some observations
  double sse = 0;          // A
  double value = 0;        // B
};

// The reference of the statistics: SSE, s2 (missing when df <= 0; 0 when
// the reference fit is exact, its SSE below exact_fit_floor of the total
// sum w y^2, module/abi/weighted_total.h) and df. The profile t needs s2
// above 0: an exact fit has none, in any units of the data.
struct ProfileReference {
  double sse = 0;
  double s2 = 0;
  double df = 0;
};
ProfileReference profile_reference(double reference_sse, double df, double sum_wy2);

// _LSTAT_ and _WSTAT_ of the profile data set's PROF row of grid point
// `point` (in standard errors); missing for a failed refit.
struct ProfileDataStats {
  double lstat, wstat;
};
ProfileDataStats profile_data_stats(const RefitOutcome& r, double point, double est, double se,
                                    const ProfileReference& ref);

// One row of the ProfileJackknifeOutputStatistics data object. Missing
// values are NaN (the missing value).
struct ProfileJackknifeOutputStatistics {
  std::int32_t observation = -1;  // Observation: the left-out observation (jackknife), else -1
  std::int32_t stat_type = 1;     // StatType: 1 profile, 2 jackknife
  double lr_stat = 0;             // LikelihoodRatioPivotalStat: tau
  double wald_stat = 0;           // WaldPivotalStat: delta
  double x_value = 0;             // xValue: |tau|
  double upper_wald = 0;          // UWaldValue: est + |tau| se
  double lower_wald = 0;          // LWaldValue: est - |tau| se
  double percent_change = 0;      // ParameterPercentageChange: |B - est| / |est| x 100
  double parameter_value = 0;     // ParameterValue: B
  double reference_value = 0;     // ReferenceParameterValue: est
};

// The t quantiles of the confidence curve's reference lines (df degrees of
// freedom; missing when they cannot be had), and whether a parameter's |tau|
// reaches each of them.
struct ProfileTQuantiles {
  double t_995 = 0, t_975 = 0, t_95 = 0, t_90 = 0;
};
ProfileTQuantiles profile_t_quantiles(double df);

// The rows of one parameter's batch, with what its graphs draw besides the
// rows. This is the data the graphs of PROFILE read; the driver fills it
// and nothing changes it afterwards.
struct ProfileJackknifeSeries {
  std::string parameter;  // the parameter's name
  std::int32_t parameter_index = 0;
  ProfileRowKind kind = ProfileRowKind::Profile;
  std::vector<ProfileJackknifeOutputStatistics> rows;  // one per refit, in order
  ProfileTQuantiles quantiles;
  bool reach_99 = false, reach_95 = false, reach_90 = false, reach_80 = false;  // some |tau| exceeds the line
};

// The series of one batch: for kind Profile the refits of the parameter's
// grid, for kind Jackknife every leave-one-out refit (observations[t] the
// left-out observation of refit t).
ProfileJackknifeSeries profile_series(ProfileRowKind kind, const std::vector<RefitOutcome>& refits, double est,
                                      double se, const ProfileReference& ref,
                                      const std::vector<std::int32_t>& observations = {});

// The 1-based position among the observations read of each used
// observation, in order: refit t of the jackknife leaves out observation
// numbers[t]. `used` has one bit per observation read (most significant
// first).
std::vector<std::int32_t> jackknife_observation_numbers(const std::vector<std::uint8_t>& used, std::int32_t read);

}  // namespace kovdorv
