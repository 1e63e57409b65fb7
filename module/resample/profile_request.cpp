/*
 * Merges a step's PROFILE statements into one request in two passes. The first walks them in
 * program order, raises the step-wide and per-parameter flags, and keeps the grid of each
 * statement beside the parameters it covers. The second folds those grids into one per profiled
 * parameter, and runs only if profile t or a confidence curve is wanted. An unknown name costs
 * just a note, whereas a missing RANGE= value ends the first pass on the spot.
 */
#include "module/resample/profile_request.h"

#include <algorithm>
#include <cmath>

#include "module/abi/constants.h"
#include "module/abi/messages.h"
#include "module/host/return_codes.h"

namespace kovdorv {
namespace {

bool same_name(const std::string& a, const std::string& b) {
  // Sizes are compared first because this form of std::equal reads b for the whole length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::toupper is undefined for a negative char.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::int32_t build_profile_request(const std::vector<const ProfileStatement*>& statements,
                                   const std::vector<std::string>& parameter_names, ProfileRequest& r,
                                   std::vector<ProfileRequestNote>& notes) {
  const std::size_t p = parameter_names.size();
  // A reused r starts clean, but notes is only appended to, so clearing it is up to the caller.
  r = ProfileRequest{};
  r.t_flags.assign(p, 0);
  r.curve_flags.assign(p, 0);
  r.jackknife_flags.assign(p, 0);
  struct Range {
    double lower, upper, step;
    std::vector<std::int32_t> members;
  };
  std::vector<Range> ranges;
  for (const ProfileStatement* s : statements) {
    // Without TPLOT, CONFCURV, JACKKNIFE or ALL a statement asks for profile
    // t and the confidence curve; JACKKNIFE alone asks for the jackknife only.
    const bool plain = !s->all && !s->tplot && !s->confcurv && !s->jackknife;
    const bool t = s->tplot || s->all || plain;
    const bool c = s->confcurv || s->all || plain;
    const bool j = s->jackknife || s->all;
    // Raised before the names are looked up, so a want flag can be true while profiled stays
    // empty.
    r.want_profile_t |= t;
    r.want_confidence_curve |= c;
    r.want_jackknife |= j;
    if (s->profdata.given) {
      r.profdata_given = true;
      r.profdata_set = s->profdata.data_set;
    }
    // A statement asking for the jackknife alone keeps this missing range, which the second pass
    // skips.
    Range range{missing_value(), missing_value(), missing_value(), {}};
    auto take = [&](std::int32_t k) {
      if (std::find(r.profiled.begin(), r.profiled.end(), k) == r.profiled.end()) r.profiled.push_back(k);
      if (std::find(range.members.begin(), range.members.end(), k) == range.members.end()) range.members.push_back(k);
      r.t_flags[static_cast<std::size_t>(k)] |= t ? 1 : 0;
      r.curve_flags[static_cast<std::size_t>(k)] |= c ? 1 : 0;
      r.jackknife_flags[static_cast<std::size_t>(k)] |= j ? 1 : 0;
    };
    if (s->parameters.empty()) {
      for (std::size_t k = 0; k < p; ++k) take(static_cast<std::int32_t>(k));
    } else {
      for (const NameRef& n : s->parameters.names) {
        const auto at = std::find_if(parameter_names.begin(), parameter_names.end(),
                                     [&](const std::string& q) { return same_name(q, n.name); });
        if (at == parameter_names.end()) {
          notes.push_back({proc_msg::kProfileNotAParameter, n.name});
          continue;
        }
        take(static_cast<std::int32_t>(at - parameter_names.begin()));
      }
    }
    if (t || c) {
      if (s->range_given) {
        // Reached only for profile t or the curve: a jackknife-only statement with a missing
        // RANGE= value passes without a note.
        if (std::isnan(s->range_lower) || std::isnan(s->range_upper) || std::isnan(s->range_step)) {
          notes.push_back({proc_msg::kProfileRangeMissing, {}});
          return RC_STATEMENT_ERROR;
        }
        range.lower = s->range_lower;
        range.upper = s->range_upper;
        range.step = s->range_step;
      } else {
        range.lower = kProfileDefaultLower;
        range.upper = kProfileDefaultUpper;
        range.step = kProfileDefaultStep;
      }
    }
    ranges.push_back(std::move(range));
  }
  if (!r.want_profile_t && !r.want_confidence_curve) return 0;
  // Each parameter's grid covers every statement that names it: the lowest
  // start, the highest end and the finest step.
  const std::size_t k = r.profiled.size();
  r.lower.assign(k, missing_value());
  r.upper.assign(k, missing_value());
  r.step.assign(k, missing_value());
  for (std::size_t i = 0; i < k; ++i) {
    for (const Range& g : ranges) {
      if (!std::isfinite(g.lower) || !std::isfinite(g.upper) || !std::isfinite(g.step)) continue;
      if (std::find(g.members.begin(), g.members.end(), r.profiled[i]) == g.members.end()) continue;
      // NaN means no grid yet, and std::min would keep it, so the first grid is copied. The
      // default -2 to 2 by 0.2 with -4 to 4 by 0.5 gives -4 to 4 by 0.2.
      r.lower[i] = std::isnan(r.lower[i]) ? g.lower : std::min(r.lower[i], g.lower);
      r.upper[i] = std::isnan(r.upper[i]) ? g.upper : std::max(r.upper[i], g.upper);
      r.step[i] = std::isnan(r.step[i]) ? g.step : std::min(r.step[i], g.step);
    }
  }
  return 0;
}

double profile_grid_count(double lower, double upper, double step) {
  // From 0 to 1 by 0.3 this truncates 4.33 to 4. An end below the start can give a negative count:
  // 2 to -2 by 0.5 is -6. A step of 0 divides to infinity or NaN and returns 0.
  const double g = std::trunc((upper - lower) / step + 1.00001);
  return std::isfinite(g) ? g : 0.0;
}

}  // namespace kovdorv
