// Quasi-Newton (BFGS, direct form on the Hessian approximation) update of the
// leading block of the cross-product matrix, and its rebuild by finite
// differences of the gradient when an update is not safe.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

// The smallest divisor a rank-one term may have, and the floor that keeps the diagonal test of the
// repair above zero when the whole diagonal is zero.
constexpr double kTiny = 1.491668147e-154;
constexpr double kMag = 5.643803094122288e102;
// The restart's difference step, relative to the parameter (and its floor).
constexpr double kStep = 1.110223024625157e-12;

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

// Rank of the approximation (in the null space of the active constraints,
// plus the constraints' rank), found on a copy.
int approximation_rank(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const std::size_t bytes = static_cast<std::size_t>(s->xpx_bytes);
  // The direction routine and the inversion both work in place, so the approximation is parked in
  // qn_saved and put back before returning. saved_xpx, the pivot letters and the inverse's
  // tolerance do not survive a call.
  std::memcpy(s->qn_saved, s->xpx, bytes);
  const int k = compute_search_direction(s) != 0 ? as->active_rank : 0;
  std::memcpy(as->saved_xpx, s->xpx, bytes);
  InverseWork* iw = s->inverse_work;
  std::fill(iw->pivot_letters, iw->pivot_letters + (p - k), '0');
  iw->tolerance = s->singular_tol;
  invert_symmetric(as->saved_xpx, nullptr, p - k, p - k, iw);
  std::memcpy(s->xpx, s->qn_saved, bytes);
  return iw->rank + k;
}

// Adds c v v' to the leading block, dropping components that would be huge.
void rank_one(OptimState* s, double* v, double t) {
  const int p = s->param_count;
  const double c = 1.0 / t;
  // The components are zeroed in the caller's vector itself, so it must be refilled before it is
  // used again.
  for (int i = 0; i < p; ++i)
    if (std::fabs(v[i] * c) > kMag) v[i] = 0.0;
  update_rank_one(v, p, c, s->xpx);
}

}  // namespace

// Rebuilds the leading block column by column from differences of the gradient row, at the current
// parameters. Parameters, gradient row and need_derivatives are as at the base point on return;
// the old matrix is lost.
int restart_hessian_approximation(QuasiNewtonWork* w, OptimState* s) {
  const int p = s->param_count;
  if (s->print_details != 0) optim_logf(s, "Performing a restart ----------");
  const int saved_need = s->need_derivatives;
  const int saved_obs = s->obs_used;
  s->need_derivatives = 0;
  if (s->callbacks.gradient != nullptr) s->callbacks.gradient(s);
  double* x = s->params;
  std::copy(x, x + p, w->old_params.begin());
  std::copy(s->grad_row, s->grad_row + p + 1, w->old_grad.begin());
  s->in_trial = 1;
  std::fill(s->xpx, s->xpx + s->xpx_bytes / 8, 0.0);
  for (int i = 0; i < p; ++i) {
    double h = std::fabs(x[i]) > kStep ? std::fabs(x[i]) * kStep : kStep;
    x[i] += h;
    int r = evaluate_objective(s);
    // Losing observations counts as a failure too, since a gradient over fewer rows is not
    // comparable with the base one. The step is then taken backwards, and the negated h keeps the
    // quotient's sign right.
    if (r != 0 || s->obs_used < saved_obs) {
      if (s->print_details != 0) optim_logf(s, "Ran into a boundary -----------------");
      x[i] -= 2.0 * h;
      r = evaluate_objective(s);
      if (r != 0) {
        x[i] = w->old_params[i];
        continue;
      }
      h = -h;
    }
    if (s->callbacks.gradient != nullptr) s->callbacks.gradient(s);
    for (int j = 0; j < p; ++j) {
      const double d = s->grad_row[j] - w->old_grad[j];
      // Packed storage has one cell for (i, j) and (j, i), so each of the two columns adds half
      // its quotient: two quotients of 3 leave 1.5 + 1.5 = 3.
      if (j == i) at(s->xpx, i, i) = d / h;
      else at(s->xpx, i, j) += 0.5 * d / h;
    }
    // Copied back rather than stepped back, because x + h - h need not round to x.
    std::copy(w->old_params.begin(), w->old_params.begin() + p, x);
  }
  s->in_trial = 0;
  // Makes a deficient matrix positive definite: the diagonal becomes positive and each
  // off-diagonal is cut to at most 1/p of both its diagonals, so every row is diagonally dominant.
  // With p = 2, diagonals 4 and 0 and off-diagonal 3, the 3 is cut to 2, the 0 becomes 1 and the 2
  // is cut to 0.5.
  if (approximation_rank(s) < p) {
    double sum = 0;
    for (int j = 0; j < p; ++j) sum += std::fabs(at(s->xpx, j, j));
    for (int j = 0; j < p; ++j) {
      double& djj = at(s->xpx, j, j);
      if (djj <= sum * 1e-8 / p + kTiny) djj = 1.0;
      const double b = djj / p;
      for (int k = 0; k < p; ++k) {
        if (k == j) continue;
        double& e = at(s->xpx, j, k);
        if (std::fabs(e) > b) e = std::signbit(e) ? -b : b;
      }
    }
  }
  // The trial points overwrote the objective and the gradient row, so both are brought back to the
  // base point.
  evaluate_objective(s);
  std::copy(w->old_grad.begin(), w->old_grad.begin() + p + 1, s->grad_row);
  s->need_derivatives = saved_need;
  return 0;
}

int update_hessian_approximation(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  try {
    if (s->qn_work == nullptr) {
      s->storage.qn_work = std::make_unique<QuasiNewtonWork>();
      s->qn_work = s->storage.qn_work.get();
    }
    QuasiNewtonWork* w = s->qn_work;
    if (w->capacity < p) {
      w->old_params.assign(static_cast<std::size_t>(p), 0.0);
      w->old_grad.assign(static_cast<std::size_t>(p) + 1, 0.0);
      w->capacity = p;
    }
    if (s->qn_saved == nullptr) {
      s->storage.qn_saved.assign(static_cast<std::size_t>(s->xpx_bytes / 8), 0.0);
      s->qn_saved = s->storage.qn_saved.data();
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  QuasiNewtonWork* w = s->qn_work;
  // Directions left free by the active constraints; a lower rank at the last step forces a
  // rebuild.
  const int f = p - as->equality_count - as->active_inequalities;
  bool restart = s->iteration == 0 || s->xpx_rank < f;
  if (!restart && s->step_kind == kStepMarquardt && f > 0)
    for (int i = 0; i < f; ++i) restart = restart || as->sweep_letters[i] == '0';
  if (restart) {
    restart_hessian_approximation(w, s);
  } else {
    double* u = s->work_a;
    double* step = s->work_a + p;
    for (int i = 0; i < p; ++i) step[i] = s->params[i] - w->old_params[i];
    if (s->print_details != 0) optim_logf(s, "Simple update flag = %i", s->in_solve);
    if (s->in_solve != 0) {
      // With u = -Bs the divisor t is -s'Bs, so adding uu'/t removes the old curvature along the
      // step. For p = 1, B = 2, s = 0.5 and a gradient change of 1.5: u = -1, t = -0.5 and B falls
      // to 0; the second term then adds 2.25 / 0.75 = 3, which is 1.5 / 0.5.
      for (int i = 0; i < p; ++i) u[i] = -compute_packed_lower_row_dot(s->xpx + get_packed_index(i, 0), i, step, p);
    } else {
      std::copy(w->old_grad.begin(), w->old_grad.begin() + p, u);
    }
    // An unsafe update (no curvature along the step) is replaced by a
    // restart; either way the rank test follows.
    double t = compute_dot(u, step, p);
    // Written negated so that a NaN also leads to the restart; the sign is free here because t may
    // be negative.
    if (!(std::fabs(t) > kTiny)) {
      restart_hessian_approximation(w, s);
    } else {
      rank_one(s, u, t);
      for (int i = 0; i < p; ++i) u[i] = s->grad_row[i] - w->old_grad[i];
      t = compute_dot(u, step, p);
      // The gradient change must have a positive product with the step, or the added term would
      // not be positive. A restart here also discards the first term, as it clears the matrix.
      if (!(t > kTiny)) restart_hessian_approximation(w, s);
      else rank_one(s, u, t);
    }
    if (approximation_rank(s) < p) restart_hessian_approximation(w, s);
  }
  // The next call measures its step and gradient change from this point, so this is done on both
  // paths.
  std::copy(s->params, s->params + p, w->old_params.begin());
  std::copy(s->grad_row, s->grad_row + p, w->old_grad.begin());
  for (int i = 0; i < p; ++i) at(s->xpx, p, i) = s->grad_row[i];
  at(s->xpx, p, p) = s->grad_row[p];
  return 0;
}

}  // namespace kovdorv
