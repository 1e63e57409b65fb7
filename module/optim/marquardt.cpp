// The Marquardt step: lower lambda, try the (damped) Gauss-Newton step, and
// while the trial point is not acceptable raise lambda and solve again.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/abi/messages.h"
#include "module/host/code_paths.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

bool acceptable(OptimState* s) {
  const ActiveSetWork* as = s->active_set;
  if (std::fabs(s->objective) < s->objective_floor || s->accept_every_step != 0) return true;
  if (s->obs_used > s->old_obs_used) return true;
  if (s->obs_used < s->old_obs_used) return false;
  if (s->objective < s->old_objective) return true;
  if (accept_within_rounding(s)) return true;
  // A step that reduced the constraint violation may raise the objective a
  // little.
  return as->previous_violation_norm > as->violation_norm && s->subiteration > 1 &&
         s->old_objective > 0.9 * s->objective;
}

}  // namespace

// The entry, written once and built twice (module/host/code_paths.h).
KOV_BODY int solve_marquardt_system_body(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  for (;;) {
    s->in_solve = 1;
    if (s->subiteration > s->max_subiter || as->lambda > 1e25) return 1;
    std::memcpy(s->xpx, as->saved_xpx, static_cast<std::size_t>(s->xpx_bytes));
    const double bound = 8.988465674311578e307 / (1.0 + as->lambda);
    for (int k = 0; k < p; ++k) {
      double& d = s->xpx[static_cast<idx_t>(k) * (k + 3) / 2];
      if (d > bound) return 1;
      d = d + d * as->lambda;
    }
    if (active_count(s) > 0) {
      // A correction that only puts the base point back onto the bounds it
      // lies within the feasibility tolerance of is taken in full: damped,
      // every trial stays a fraction of it off the bound, the point never
      // reaches the bound and its offset keeps the fit from converging.
      if (as->correction_within_tolerance == 0)
        for (int i = 0; i < p; ++i) as->correction_step[i] *= 0.7;
      for (int i = 0; i < p; ++i)
        as->correction_gradient[i] =
            -compute_packed_lower_row_dot(s->xpx + get_packed_index(i, 0), i, as->correction_step, p);
      if (s->print_level > 1 || s->print_details != 0)
        optim_vector(s, "qab.fenra.vec", "YkVector", 676, as->correction_gradient, p, s->param_names);
      const int rank = as->active_rank;
      if (rank > 0 && rank < p) {
        const int q = p - rank;
        compute_quadratic_forms(s->xpx, p, as->null_basis[0], q, s->work_packed, s->work_b, 0);
        std::copy(s->work_packed, s->work_packed + packed_size(q), s->xpx);
        for (int i = 0; i < p; ++i) s->work_a[i] = s->grad_row[i] + as->correction_gradient[i];
        for (int k = 0; k < q; ++k) at(s->xpx, q, k) = compute_dot(s->work_a, as->null_basis[k], p);
        at(s->xpx, q, q) = s->corner;
      }
    }
    as->in_marquardt_sweep = 1;
    const int swept = sweep_cross_products(s, 0);
    as->in_marquardt_sweep = 0;
    as->lambda *= 8.0;
    if (swept == 0) {
      // No step from this system: solve again with the larger lambda (the
      // retry count does not rise; lambda bounds the repetitions).
      if (s->print_level != 0 && s->callbacks.report == &write_iteration_history) write_iteration_history(s);
      continue;
    }
    bool moved = false;
    for (int i = 0; i < p; ++i) {
      s->params[i] = s->base_params[i] - as->step_vector[i];
      if (s->params[i] != s->base_params[i]) moved = true;
    }
    return moved ? 0 : 1;
  }
}

KOV_TWO_BUILDS(int, solve_marquardt_system, (OptimState * s), (s))

int take_marquardt_step(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  as->lambda = std::max(0.1 * as->lambda, 1e-7);
  as->constraint_hit = 0;
  s->in_solve = 0;
  if (as->sweep_letters != nullptr) std::copy(as->inverse_letters, as->inverse_letters + p, as->sweep_letters);
  if (as->lambda > 1e-6) {
    const double reduced = 0.125 * as->lambda;
    as->lambda = reduced > 1e8 ? 10.0 : reduced;
    solve_marquardt_system(s);  // a refusal leaves params at the base point
  } else {
    for (int i = 0; i < p; ++i) s->params[i] = s->base_params[i] - as->step_vector[i];
  }
  s->in_trial = 1;
  int r = evaluate_objective(s);
  s->in_trial = 0;
  while (!(r == 0 && acceptable(s))) {
    ++s->subiteration;
    if (solve_marquardt_system(s) != 0) {
      if (s->notes != 0) {
        as->lambda /= 10.0;
        --s->subiteration;
        optim_message(s, optim_msg::kMarquardtSystemFailed, s->subiteration, as->lambda);
      }
      as->step_failed = 1;
      return 1;
    }
    if (as->violation_found != 0) as->constraint_hit = 1;
    if (s->print_level > 1 || s->trace != 0) write_iteration_history(s);
    s->in_trial = 1;
    r = evaluate_objective(s);
    s->in_trial = 0;
  }
  if (as->sweep_letters != nullptr) std::fill(as->sweep_letters, as->sweep_letters + p + 1, '1');
  return 0;
}

}  // namespace kovdorv
