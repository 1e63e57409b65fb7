// The factor of the weighted first and second derivatives (derivative_factor.h).
#include "module/diag/derivative_factor.h"

#include <algorithm>
#include <cmath>

#include "module/numeric/packed.h"
#include "module/optim/factored_step.h"

namespace kovdorv {

std::int32_t derivative_order(std::int32_t p) { return p + static_cast<std::int32_t>(packed_size(p)); }

namespace {

// The plane rotation of triangle row j with row x at column j; c and s from
// (t_jj, x_j), as apply_plane_rotation on contiguous rows, inline.
inline void rotation_of(const double* t, std::int32_t n, const double* x, std::int32_t j, double& c, double& s) {
  const double tjj = t[static_cast<idx_t>(j) * n + j];
  const double h = std::hypot(tjj, x[j]);
  c = tjj / h;
  s = x[j] / h;
}

inline void apply_rotation(double* t, std::int32_t n, double* x, std::int32_t j, double c, double s) {
  double* tj = t + static_cast<idx_t>(j) * n + j;
  double* const xj = x + j;
  for (std::int32_t i = 0; i < n - j; ++i) {
    const double a = tj[i], b = xj[i];
    tj[i] = c * a + s * b;
    xj[i] = c * b - s * a;
  }
  x[j] = 0;
}

}  // namespace

void rotate_row_into_triangle(double* t, std::int32_t n, double* x) {
  for (std::int32_t j = 0; j < n; ++j) {
    if (x[j] == 0) continue;
    double c = 0, s = 0;
    rotation_of(t, n, x, j, c, s);
    apply_rotation(t, n, x, j, c, s);
  }
}

void TriangleRowBatch::reset(double* t, std::int32_t n) {
  t_ = t;
  n_ = n;
  count_ = 0;
  rows_.resize(static_cast<std::size_t>(kRows) * static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
}

double* TriangleRowBatch::next_row() {
  if (count_ == kRows) flush();
  return rows_.data() + static_cast<idx_t>(count_++) * n_;
}

void TriangleRowBatch::flush() {
  const std::int32_t n = n_, count = count_;
  count_ = 0;
  double c[kRows], s[kRows];
  bool active[kRows];
  // Step `step`: row k meets triangle row step - k. The rotations of one
  // step touch different triangle rows and different batch rows; their
  // angles are formed first, together, so that the square roots and
  // divisions of the rows overlap.
  for (std::int32_t step = 0; step < n + count - 1; ++step) {
    const std::int32_t first = std::max<std::int32_t>(0, step - n + 1), last = std::min(count - 1, step);
    for (std::int32_t k = first; k <= last; ++k) {
      const double* x = rows_.data() + static_cast<idx_t>(k) * n;
      const std::int32_t j = step - k;
      active[k] = x[j] != 0;
      if (active[k]) rotation_of(t_, n, x, j, c[k], s[k]);
    }
    for (std::int32_t k = first; k <= last; ++k)
      if (active[k]) apply_rotation(t_, n, rows_.data() + static_cast<idx_t>(k) * n, step - k, c[k], s[k]);
  }
}

LeadingInverse invert_leading_block(const double* t, std::int32_t n, std::int32_t p, const char* letters,
                                    double tolerance) {
  LeadingInverse out;
  const std::size_t pp = static_cast<std::size_t>(p);
  out.factor.assign(pp * pp, 0.0);
  out.inverse.assign(static_cast<std::size_t>(packed_size(p)), 0.0);
  out.kept.assign(pp, '0');
  if (p <= 0) return out;
  // The block with a column of zeros beside it (the factor's right-hand side).
  const std::int32_t m = p + 1;
  std::vector<double> block(static_cast<std::size_t>(m) * m, 0.0);
  std::vector<char> allowed(pp);
  for (std::int32_t i = 0; i < p; ++i) {
    allowed[i] = letters == nullptr || letters[i] == '1' ? '1' : '0';
    for (std::int32_t j = i; j < p; ++j) block[static_cast<std::size_t>(i) * m + j] = t[static_cast<idx_t>(i) * n + j];
  }
  std::vector<double> full(pp * pp);
  // The fit's letters say which columns the data determine: such a column
  // is kept whatever part of it is left (a heavy weight alone can make
  // that part small beside the column's length). Without letters the
  // factor's own rule with `tolerance` decides.
  out.rank = factor_inverse(block.data(), p, tolerance, letters != nullptr ? allowed.data() : nullptr, full.data(),
                            out.kept.data(), allowed.data(), out.factor.data());
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t j = 0; j <= i; ++j)
      out.inverse[get_packed_index(i, j)] = full[static_cast<std::size_t>(i) * p + j];
  return out;
}

void acceleration_component(const double* f, std::int32_t p, std::int32_t row, double* out) {
  const std::int32_t d = derivative_order(p);
  const double* r = f + static_cast<idx_t>(row) * d + p;
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t j = 0; j <= i; ++j) {
      const double v = r[get_packed_index(i, j)];
      out[static_cast<idx_t>(i) * p + j] = out[static_cast<idx_t>(j) * p + i] = v;
    }
}

std::vector<double> trace_direction(const double* f, std::int32_t p, const LeadingInverse& inv) {
  const std::size_t pp = static_cast<std::size_t>(p);
  std::vector<double> qd(pp, 0.0), component(pp * pp), out(pp, 0.0);
  // Q'd: component k of the acceleration traces, tr(P_k A).
  for (std::int32_t k = 0; k < p; ++k) {
    acceleration_component(f, p, k, component.data());
    double sum = 0;
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t j = 0; j < p; ++j)
        sum += component[static_cast<std::size_t>(i) * p + j] * inv.inverse[get_packed_index(i, j)];
    qd[k] = sum;
  }
  const double* T = inv.factor.data();
  if (inv.rank < p) {
    // The kept columns' basis is not the factor's: A J~'d = T (T'R') Q'd.
    const std::int32_t d = derivative_order(p);
    std::vector<double> moved(pp, 0.0);
    for (std::int32_t a = 0; a < p; ++a) {
      double sum = 0;
      for (std::int32_t k = 0; k < p; ++k) {
        double tr = 0;  // (T'R')(a, k) = sum_c T(c, a) R(k, c)
        for (std::int32_t c = k; c < p; ++c)
          tr += T[static_cast<std::size_t>(c) * p + a] * f[static_cast<idx_t>(k) * d + c];
        sum += tr * qd[k];
      }
      moved[a] = sum;
    }
    qd = moved;
  }
  for (std::int32_t i = 0; i < p; ++i) {
    double sum = 0;
    for (std::int32_t j = i; j < p; ++j) sum += T[static_cast<std::size_t>(i) * p + j] * qd[j];
    out[i] = sum;
  }
  return out;
}

}  // namespace kovdorv
