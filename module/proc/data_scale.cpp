#include "module/proc/data_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kovdorv {

bool squares_underflow(const PassSums& sums) {
  return sums.used > 0 && sums.sum_wy != 0 && std::isfinite(sums.sum_wy) &&
         !(sums.sum_wy2 >= std::numeric_limits<double>::min());
}

bool values_overflow(ObservationSource& source, const double* params, std::int32_t p) {
  source.rewind(params);
  std::vector<double> gradient(static_cast<std::size_t>(std::max(p, 1)));
  ObservationValues v;
  v.gradient = gradient.data();
  bool beyond = false;
  for (ObservationKind k; (k = source.next(true, v)) != ObservationKind::End;) {
    if (k != ObservationKind::Used || beyond) continue;
    if (!std::isfinite(v.dependent) || !std::isfinite(v.predicted) || !std::isfinite(v.weight) || !(v.weight > 0))
      continue;
    const double r = v.has_resid ? v.resid : v.dependent - v.predicted;
    if (v.has_resid && !std::isfinite(r)) continue;  // the program's own residual failed
    double largest = 0;
    for (std::int32_t a = 0; a < p; ++a)
      if (std::isfinite(gradient[a])) largest = std::max(largest, std::fabs(gradient[a]));
    beyond = !(std::fabs(r) < kAccumulationBound) || !(v.weight * r * r < kObjectiveBound) ||
             !(largest * v.weight < kAccumulationBound);
  }
  return beyond;
}

ObservationsLeftOut observations_left_out(ObservationSource& source, const double* params, std::int32_t p) {
  ObservationsLeftOut out;
  source.rewind(params);
  std::vector<double> gradient(static_cast<std::size_t>(std::max(p, 1)));
  ObservationValues v;
  v.gradient = gradient.data();
  std::int32_t read = 0;
  for (;;) {
    const ObservationKind k = source.next_fresh(true, v);
    if (k == ObservationKind::End) break;
    ++read;
    if (k != ObservationKind::Used) continue;
    // The checks before the special variables' (the dependent value, the
    // prediction, the weight) pass: a missing one of these is the reason.
    if (std::isfinite(v.dependent) && std::isfinite(v.predicted) && std::isfinite(v.weight)) {
      out.missing_loss += v.has_loss && !std::isfinite(v.loss);
      out.missing_resid += v.has_resid && !std::isfinite(v.resid);
      out.missing_wgtjpj += v.has_wgtjpj && !std::isfinite(v.wgtjpj);
    }
    const ObservationCheck check = observation_check(v, p);
    // Observations left out for a value that is no number or a weight that
    // is not positive are not beyond the sums.
    if (check.finite != 0 || !(check.weight > 0) || !(check.wgtjpj > 0)) continue;
    if (!accept_observation(check, v.has_loss, v.has_resid).used) out.beyond_sums.push_back(read);
  }
  return out;
}

}  // namespace kovdorv
