// What a caller needs from the optimiser after a fit: a fresh run's starting
// state, and the inverse at the solution when constraints are active (its
// factorisation of the active constraints, their multipliers and the cross
// products bordered by their gradients, inverted).
#include <algorithm>
#include <cmath>
#include <vector>

#include "module/optim/optimizer.h"

namespace kovdorv {

void prepare_run(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  as->lambda = 0;
  as->penalty_weight = kPenaltyFloor;
  as->step_failed = 0;
  s->iteration = 0;
  s->old_obs_used = 0;
  s->line_search.tries = 0;
  s->line_search.step = 1.0;
  s->line_search.prev_step = 1.0;
  s->inverse_work->svd_switch = s->eigen_inverse != 0;
  s->factor_ready = 0;
}

void restrict_to_free_directions(double* v, std::int32_t p, const double* const* z, std::int32_t k) {
  if (k <= 0 || k >= p) return;
  // W = Z'VZ (k x k), then V(m, i) = z_m' W z_i, z_i row i of Z.
  std::vector<double> vz(static_cast<std::size_t>(p) * k, 0.0);
  for (int i = 0; i < p; ++i)
    for (int c = 0; c < k; ++c) {
      double sum = 0;
      for (int j = 0; j < p; ++j) sum += v[get_packed_index(std::max(i, j), std::min(i, j))] * z[c][j];
      vz[static_cast<std::size_t>(i) * k + c] = sum;
    }
  std::vector<double> w(static_cast<std::size_t>(k) * k, 0.0);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      double sum = 0;
      for (int i = 0; i < p; ++i) sum += z[a][i] * vz[static_cast<std::size_t>(i) * k + b];
      w[static_cast<std::size_t>(a) * k + b] = sum;
    }
  std::vector<double> u(static_cast<std::size_t>(k));
  for (int i = 0; i < p; ++i) {
    for (int a = 0; a < k; ++a) {
      double sum = 0;
      for (int b = 0; b < k; ++b) sum += w[static_cast<std::size_t>(a) * k + b] * z[b][i];
      u[a] = sum;
    }
    for (int m = i; m < p; ++m) {
      double sum = 0;
      for (int a = 0; a < k; ++a) sum += z[a][m] * u[a];
      v[get_packed_index(m, i)] = sum;
    }
  }
}

int invert_at_solution(OptimState* s, const double* hessian, const double* gradient, double objective, double* bordered,
                       SolutionInverse& out) {
  const int p = s->param_count;
  ActiveSetWork* as = s->active_set;
  const int m = active_count(s);
  // The matrices at the solution, as the Hessian and gradient callbacks fill
  // them, then the factorisation of the active constraints.
  std::fill(s->xpx, s->xpx + s->xpx_bytes / 8, 0.0);
  std::copy(hessian, hessian + packed_size(p), s->xpx);
  for (int a = 0; a < p; ++a) {
    s->grad_row[a] = gradient[a];
    s->xpx[get_packed_index(p, a)] = gradient[a];
  }
  s->grad_row[p] = std::fabs(objective);
  s->xpx[get_packed_index(p, p)] = objective;
  s->corner = objective;
  evaluate_constraints(s);
  factor_active_constraints(s);
  std::copy(s->xpx, s->xpx + s->xpx_bytes / 8, as->saved_xpx);
  compute_search_direction(s);
  const int k = as->null_basis_count;
  if (bordered != nullptr && as->active_rank > 0 && as->active_rank < p && k > 0) {
    restrict_to_free_directions(bordered, p, as->null_basis, k);
    project_to_null_space(s, &bordered[get_packed_index(p, 0)], p);
  }
  // Slots of independent constraints border the inverse, in slot order.
  std::vector<int> border(static_cast<std::size_t>(m), -1);
  for (int j = 0, r = 0; j < m; ++j)
    if (as->active_letters[j] == '1') border[j] = r++;
  out.refused = invert_with_constraints(s) != 0;
  out.letters.assign(p, '0');
  if (!out.refused) std::copy(as->inverse_letters, as->inverse_letters + p, out.letters.begin());
  out.inverse.assign(s->xpx, s->xpx + packed_size(p));
  out.active.assign(static_cast<std::size_t>(m), SolutionInverse::Active{});
  for (int j = 0; j < m; ++j) {
    SolutionInverse::Active& a = out.active[j];
    a.symbol = s->active_list[j]->symbol;
    a.multiplier = as->multipliers[j];
    a.in_border = !out.refused && border[j] >= 0;
    a.variance = a.in_border ? -s->xpx[get_packed_index(p + border[j], p + border[j])] : 0.0;
  }
  return m;
}

}  // namespace kovdorv
