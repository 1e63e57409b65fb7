// The rule for whether an observation enters a pass's sums, shared by the
// procedure's passes over the data (module/proc/pass.h) and the host's refit
// engine, whose passes over the stored records must judge them alike: a
// refit that kept an observation the fit leaves out would minimise another
// sum.
#pragma once

#include <algorithm>
#include <cmath>

namespace kovdorv {

// Guards of the accumulations: derivatives or residuals this large, and
// contributions to the objective this large, leave the observation out.
inline constexpr double kAccumulationBound = 1.3407807929942597e152;
inline constexpr double kObjectiveBound = 1.7976931348623155e304;

// The values of one observation the rule reads. `finite` is 0 exactly when
// every value the observation brings (dependent, prediction, weights, the
// program's loss and residual when defined, the derivatives) is finite: the
// sum of v - v over them, NaN for an infinity or a missing value. `largest`
// is the largest magnitude of its first derivatives (0 without them).
struct ObservationCheck {
  double dependent, predicted, weight, wgtjpj;
  double loss_value, resid_value;  // read only with has_loss / has_resid
  double finite;
  double largest;
};

// The check of one observation from its values: every value it brings into
// `finite` (the program's loss and residual only when it defines them:
// `loss` and `resid` null otherwise), and its p first derivatives, where
// derivative(a) gives the a-th (and may keep it), into `finite` and
// `largest`. The one place that makes the rule's inputs.
template <class Derivative>
[[gnu::always_inline]] inline ObservationCheck observation_check(double dependent, double predicted, double weight,
                                                                 double wgtjpj, const double* loss, const double* resid,
                                                                 int p, Derivative&& derivative) {
  const double l = loss != nullptr ? *loss : 0.0, r = resid != nullptr ? *resid : 0.0;
  double finite =
      (dependent - dependent) + (predicted - predicted) + (weight - weight) + (wgtjpj - wgtjpj) + (l - l) + (r - r);
  double largest = 0;
  for (int a = 0; a < p; ++a) {
    const double d = derivative(a);
    finite += d - d;
    largest = std::max(largest, std::fabs(d));
  }
  return {dependent, predicted, weight, wgtjpj, l, r, finite, largest};
}

// The verdict: `ready` when the values are finite and the weights and the
// derivatives fit the sums (the program's loss then counts as defined),
// `used` when the observation also passes the bounds of the residual and of
// its contribution; its residual and weighted loss.
struct ObservationVerdict {
  bool ready, used;
  double resid, loss;
};

// The one rule for whether an observation enters a pass's sums. Only
// positive weights are used, for the cross products and for the objective
// alike (a negative contribution could make the objective unbounded below);
// derivatives this large would overflow the cross products; a residual this
// large cannot be squared safely. No branches: the batch road applies it to
// 256 observations at once on vector registers.
[[gnu::always_inline]] inline ObservationVerdict accept_observation(const ObservationCheck& o, bool has_loss,
                                                                    bool has_resid) {
  const bool ready =
      (o.finite == 0) & (o.weight > 0) & (o.wgtjpj > 0) & (o.largest * std::fabs(o.weight) < kAccumulationBound);
  const double r = has_resid ? o.resid_value : o.dependent - o.predicted;
  const double l = (has_loss ? o.loss_value : r * r) * o.weight;
  const bool used = ready & (has_loss | (std::fabs(r) < kAccumulationBound)) & (std::fabs(l) < kObjectiveBound);
  return {ready, used, r, l};
}

}  // namespace kovdorv
