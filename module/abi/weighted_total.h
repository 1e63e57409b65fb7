// The scale of the test that takes a sum of squares for an exact fit, in one
// place for the fit (module/proc/fit.cpp) and the host's refit engine, whose
// refits must stop where the fit from the same start on the same data stops.
//
// A sum of squares counts as 0 below the singularity tolerance times the
// uncorrected total sum w y^2 of the observations used, so that the test does
// not depend on the units of the dependent variable or of the weights. Each
// weight counts in that total at most kTotalWeightCap times the median weight:
// one observation far heavier than the others would otherwise set the total
// alone, and a fit that reproduces it to a few digits would count as exact
// while the others are not yet fitted at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kovdorv {

inline constexpr double kTotalWeightCap = 0x1p20;

// The middle value of `v` (the upper of the two middle ones), which it
// reorders; `v` is not empty.
inline double median_of(std::vector<double>& v) {
  const std::size_t middle = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(middle), v.end());
  return v[middle];
}

// sum min(w_i, kTotalWeightCap median(w)) y_i^2 over the n observations
// (w and y n values each); `scratch` holds a copy of the weights. 0 for none.
inline double capped_weighted_total(const double* w, const double* y, std::size_t n, std::vector<double>& scratch) {
  if (n == 0) return 0;
  scratch.assign(w, w + n);
  const double cap = kTotalWeightCap * median_of(scratch);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) total += std::min(w[i], cap) * y[i] * y[i];
  return total;
}

}  // namespace kovdorv
