// What a caller needs from the optimiser after a fit: a fresh run's starting
// state, and the inverse at the solution when constraints are active (its
// factorisation of the active constraints, their multipliers and the cross
// products bordered by their gradients, inverted).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "module/optim/factored_step.h"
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

namespace {

// The gradients of the constraints of `out` that border the inverse, in
// their order (p values each).
std::vector<const double*> border_gradients(const OptimState* s, const SolutionInverse& out) {
  std::vector<const double*> a;
  for (std::size_t j = 0; j < out.active.size(); ++j)
    if (out.active[j].in_border) a.push_back(s->active_set->active_gradients[j]);
  return a;
}

// The columns of A'(AA')^-1, p values each, A the rows `a`. Empty when AA' is
// not positive definite (the border's rows were independent when it was
// made, so only rounding can do that).
std::vector<std::vector<double>> pseudo_inverse_columns(const std::vector<const double*>& a, int p) {
  const int k = static_cast<int>(a.size());
  // AA' = LL'.
  std::vector<double> l(static_cast<std::size_t>(k) * k, 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = compute_dot(a[i], a[j], p);
      for (int c = 0; c < j; ++c) sum -= l[i * k + c] * l[j * k + c];
      if (i == j) {
        if (!(sum > 0)) return {};
        l[i * k + i] = std::sqrt(sum);
      } else {
        l[i * k + j] = sum / l[j * k + j];
      }
    }
  std::vector<std::vector<double>> columns(static_cast<std::size_t>(k), std::vector<double>(p, 0.0));
  std::vector<double> x(static_cast<std::size_t>(k));
  for (int b = 0; b < k; ++b) {
    // x = (AA')^-1 e_b, then the column A'x.
    for (int i = 0; i < k; ++i) {
      double sum = i == b ? 1.0 : 0.0;
      for (int c = 0; c < i; ++c) sum -= l[i * k + c] * x[c];
      x[i] = sum / l[i * k + i];
    }
    for (int i = k - 1; i >= 0; --i) {
      double sum = x[i];
      for (int c = i + 1; c < k; ++c) sum -= l[c * k + i] * x[c];
      x[i] = sum / l[i * k + i];
    }
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < p; ++j) columns[b][j] += a[i][j] * x[i];
  }
  return columns;
}

// A basis of the directions the rows `a` leave free, one per free parameter:
// each constraint solved for one parameter (the largest coefficient left,
// Gauss-Jordan), the column of a free parameter f is e_f less its effect on
// the parameters solved for. A bound on one parameter leaves the others'
// unit vectors; b <= c the column e_b + e_c for b. The rank of the free
// directions is then decided on columns of the Jacobian (or their sums), as
// the parameters' is, never on a rotation of them. Empty when the rows are
// dependent.
std::vector<std::vector<double>> free_directions(const std::vector<const double*>& a, int p) {
  const int k = static_cast<int>(a.size());
  std::vector<std::vector<double>> m(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i) m[i].assign(a[i], a[i] + p);
  std::vector<int> solved(static_cast<std::size_t>(k), -1);
  std::vector<char> is_solved(static_cast<std::size_t>(p), 0);
  double scale = 0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < p; ++j) scale = std::max(scale, std::fabs(m[i][j]));
  for (int i = 0; i < k; ++i) {
    int row = -1, col = -1;
    double best = 0;
    for (int r = i; r < k; ++r)
      for (int c = 0; c < p; ++c)
        if (!is_solved[c] && std::fabs(m[r][c]) > best) {
          best = std::fabs(m[r][c]);
          row = r;
          col = c;
        }
    if (row < 0 || !(best > 1.110223024625157e-14 * scale)) return {};
    std::swap(m[i], m[row]);
    const double pivot = m[i][col];
    for (double& v : m[i]) v /= pivot;
    m[i][col] = 1;
    for (int r = 0; r < k; ++r) {
      if (r == i || m[r][col] == 0) continue;
      const double f = m[r][col];
      for (int c = 0; c < p; ++c) m[r][c] -= f * m[i][c];
      m[r][col] = 0;
    }
    solved[i] = col;
    is_solved[col] = 1;
  }
  std::vector<std::vector<double>> z;
  for (int f = 0; f < p; ++f) {
    if (is_solved[f]) continue;
    std::vector<double> v(static_cast<std::size_t>(p), 0.0);
    v[f] = 1;
    for (int i = 0; i < k; ++i) v[solved[i]] = -m[i][f];
    z.push_back(std::move(v));
  }
  return z;
}

// U (p x p, row major, upper) with U U' = W W', for W of p rows and q <= p
// columns (row major): W set in the last q columns, then each row's part left
// of the diagonal rotated into it, from the last row up, by plane rotations
// of the columns, which keep W W'.
std::vector<double> upper_factor(const std::vector<double>& w, int p, int q) {
  std::vector<double> m(static_cast<std::size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int c = 0; c < q; ++c)
      m[static_cast<std::size_t>(i) * p + (p - q) + c] = w[static_cast<std::size_t>(i) * q + c];
  for (int i = p - 1; i >= 0; --i)
    for (int j = 0; j < i; ++j) {
      const double b = m[static_cast<std::size_t>(i) * p + j];
      if (b == 0) continue;
      const double h = std::hypot(m[static_cast<std::size_t>(i) * p + i], b);
      const double c = m[static_cast<std::size_t>(i) * p + i] / h, sn = b / h;
      for (int r = 0; r <= i; ++r) {
        double& x = m[static_cast<std::size_t>(r) * p + i];
        double& y = m[static_cast<std::size_t>(r) * p + j];
        const double xi = x, yj = y;
        x = c * xi + sn * yj;
        y = c * yj - sn * xi;
      }
      m[static_cast<std::size_t>(i) * p + i] = h;
      m[static_cast<std::size_t>(i) * p + j] = 0;
    }
  return m;
}

}  // namespace

double bordered_cancellation(const OptimState* s, const double* information, const SolutionInverse& out) {
  const int p = s->param_count;
  if (out.refused) return 0;
  double largest = 0;
  for (int k = 0; k < p; ++k)
    if (out.letters[k] == '1') {
      const idx_t kk = get_packed_index(k, k);
      largest = std::max(largest, information[kk] * out.inverse[kk]);
    }
  const std::vector<std::vector<double>> columns = pseudo_inverse_columns(border_gradients(s, out), p);
  std::size_t b = 0;
  for (const SolutionInverse::Active& a : out.active) {
    if (!a.in_border || b >= columns.size()) continue;
    const std::vector<double>& c = columns[b++];
    double form = 0;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) form += c[i] * information[get_packed_index(std::max(i, j), std::min(i, j))] * c[j];
    if (!(a.variance > 0)) {
      if (form > 0) return std::numeric_limits<double>::infinity();
      continue;
    }
    largest = std::max(largest, form / a.variance);
  }
  return largest;
}

bool factor_solution_inverse(const OptimState* s, const double* triangle, double tolerance, SolutionInverse& out,
                             std::vector<double>& inverse_factor, const double* unit_triangle, double weight_spread) {
  const int p = s->param_count;
  if (out.refused || p <= 0) return false;
  const bool swamped = unit_triangle != nullptr && weights_can_swamp(weight_spread, tolerance);
  if (!swamped && std::count(out.letters.begin(), out.letters.end(), '1') != p) return false;
  const std::vector<const double*> gradients = border_gradients(s, out);
  const int k = static_cast<int>(gradients.size());
  if (k == 0 || k > p) return false;
  const std::vector<std::vector<double>> columns = pseudo_inverse_columns(gradients, p);
  const std::vector<std::vector<double>> z = free_directions(gradients, p);
  const int q = p - k;
  if (static_cast<int>(columns.size()) != k || static_cast<int>(z.size()) != q) return false;
  // The rows of B = T [Z, A'(AA')^-1] rotated one by one into the triangle
  // of order p: rows of very different lengths (a heavy weight) keep the
  // light ones' digits, as the rows of the Jacobian's factor do.
  const int t_order = p + 1;
  auto column = [&](int c) { return c < q ? z[c].data() : columns[c - q].data(); };
  const auto rotated = [&](const double* t) {
    std::vector<double> m(static_cast<std::size_t>(p) * p, 0.0), row(static_cast<std::size_t>(p));
    for (int i = 0; i < p; ++i) {
      for (int c = 0; c < p; ++c) {
        const double* v = column(c);
        double sum = 0;
        for (int j = i; j < p; ++j) sum += t[static_cast<std::size_t>(i) * t_order + j] * v[j];
        row[c] = sum;
      }
      for (int c = 0; c < p; ++c) rotate_rows(m.data() + static_cast<std::size_t>(c) * p, row.data(), c, p);
    }
    return m;
  };
  const std::vector<double> r = rotated(triangle);
  // The free directions the unweighted rows determine, by the same rule on
  // their block.
  std::vector<char> determined;
  if (swamped && q > 0) {
    const std::vector<double> ru = rotated(unit_triangle);
    std::vector<double> block(static_cast<std::size_t>(q + 1) * (q + 1), 0.0), scratch(static_cast<std::size_t>(q) * q);
    for (int i = 0; i < q; ++i)
      for (int j = i; j < q; ++j)
        block[static_cast<std::size_t>(i) * (q + 1) + j] = ru[static_cast<std::size_t>(i) * p + j];
    determined.assign(static_cast<std::size_t>(q), '0');
    if (factor_inverse(block.data(), q, tolerance, nullptr, scratch.data(), determined.data()) < q) return false;
  }
  // (Z'MZ)^-1 and its factor from the free directions' block, kept whole;
  // the covariance Z (Z'MZ)^-1 Z' = W W', W = Z U.
  std::vector<double> w(static_cast<std::size_t>(p) * q, 0.0);
  if (q > 0) {
    std::vector<double> block(static_cast<std::size_t>(q + 1) * (q + 1), 0.0), u(static_cast<std::size_t>(q) * q);
    std::vector<double> inverse(static_cast<std::size_t>(q) * q);
    for (int i = 0; i < q; ++i)
      for (int j = i; j < q; ++j)
        block[static_cast<std::size_t>(i) * (q + 1) + j] = r[static_cast<std::size_t>(i) * p + j];
    std::vector<char> kept(static_cast<std::size_t>(q));
    if (factor_inverse(block.data(), q, tolerance, determined.empty() ? nullptr : determined.data(), inverse.data(),
                       kept.data(), nullptr, u.data()) < q)
      return false;
    for (int i = 0; i < p; ++i)
      for (int c = 0; c < q; ++c) {
        double sum = 0;
        for (int l = 0; l <= c; ++l) sum += z[l][i] * u[static_cast<std::size_t>(l) * q + c];
        w[static_cast<std::size_t>(i) * q + c] = sum;
      }
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int c = 0; c < q; ++c)
        sum += w[static_cast<std::size_t>(i) * q + c] * w[static_cast<std::size_t>(j) * q + c];
      out.inverse[get_packed_index(i, j)] = sum;
    }
  // The multipliers' covariance is B2'(I - Q1 Q1')B2, B2 = T A'(AA')^-1 and
  // Q1 the orthonormal columns spanning TZ: the trailing block of the
  // triangle.
  std::size_t b = 0;
  for (SolutionInverse::Active& a : out.active) {
    if (!a.in_border) continue;
    const int c = q + static_cast<int>(b++);
    double sum = 0;
    for (int i = q; i <= c; ++i) sum += r[static_cast<std::size_t>(i) * p + c] * r[static_cast<std::size_t>(i) * p + c];
    a.variance = sum;
  }
  inverse_factor = upper_factor(w, p, q);
  if (swamped) std::fill(out.letters.begin(), out.letters.end(), '1');
  return true;
}

}  // namespace kovdorv
