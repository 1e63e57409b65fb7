// The test that takes a sum of squares for an exact fit, in one place for the
// fit (module/proc/fit.cpp), its inverse (module/proc/inference.cpp) and the
// host's refit engine, whose refits must stop where the fit from the same
// start on the same data stops.
//
// A fit reproduces its data exactly when its residuals are at the rounding
// level of the data: a sum of squares below kExactFitShare (2^10 u^2, u the
// double's unit roundoff 2^-53, about 1.3e-29) times the uncorrected total
// sum w y^2 of the observations used, residuals of about 32 units of
// rounding of the dependent values on the whole. The share is a property of
// the arithmetic, not of the data or of SINGULAR= (the rank tolerance): a
// larger one took data measured to a few parts in a million of their size
// (readings on an offset: temperatures in kelvin, timestamps, masses) for an
// exact fit at the start. Taken relative to the total, the test does not
// depend on the units of the dependent variable or of the weights. Each
// weight counts in that total at most kTotalWeightCap times the median weight:
// one observation far heavier than the others would otherwise set the total
// alone, and a fit that reproduces it to a few digits would count as exact
// while the others are not yet fitted at all.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kovdorv {

inline constexpr double kTotalWeightCap = 0x1p20;
inline constexpr double kExactFitShare = 0x1p-96;  // 2^10 (2^-53)^2

// The sum of squares below which a fit counts as exact, given the total
// sum w y^2 (capped as below): kExactFitShare times it, or the smallest
// normal double when the total is 0 (every value 0: only a sum of exactly 0
// is exact) or not finite.
inline double exact_fit_floor(double sum_wy2) {
  return std::isfinite(sum_wy2) && sum_wy2 > 0 ? kExactFitShare * sum_wy2 : std::numeric_limits<double>::min();
}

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
