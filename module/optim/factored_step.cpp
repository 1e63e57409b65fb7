// Steps from a triangular factor of the weighted Jacobian (factored_step.h).
#include "module/optim/factored_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "module/host/code_paths.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
void rotate_rows(double* upper, double* lower, std::int32_t col, std::int32_t n) {
  const double a = upper[col], b = lower[col];
  if (b == 0) return;
  const double h = std::hypot(a, b);
  const double c = a / h, s = b / h;
  upper[col] = h;
  lower[col] = 0;
  for (std::int32_t j = col + 1; j < n; ++j) {
    const double u = upper[j], l = lower[j];
    upper[j] = c * u + s * l;
    lower[j] = c * l - s * u;
  }
}

namespace {

// Four doubles, at any address of a double.
using Lanes = double __attribute__((vector_size(32), aligned(8)));

inline double lane_sum(const Lanes& a) { return (a[0] + a[1]) + (a[2] + a[3]); }

// Sums of squares within these bounds are safe to take unscaled.
constexpr double kSquaresLow = 0x1p-900, kSquaresHigh = 0x1p900;

// (GCC 12 takes the zero-initialised lanes for uninitialized.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Every sum is taken in the same order whatever the registers (no fused
// multiply-adds), so the default and the AVX2 forms give the same bits.
KOV_BODY void reduce_block_body(double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m) {
  const std::int32_t m4 = (m + 3) & ~3;
  for (std::int32_t c = 0; c < n; ++c)
    std::fill(block + static_cast<std::size_t>(c) * ld + m, block + static_cast<std::size_t>(c) * ld + m4, 0.0);
  const std::int32_t q = m4 / 4;  // vectors per column
  auto column = [&](std::int32_t c) { return reinterpret_cast<Lanes*>(block + static_cast<std::size_t>(c) * ld); };
  for (std::int32_t i = 0; i < n; ++i) {
    Lanes* v = column(i);
    // The length of the block's part of column i.
    Lanes s0 = {}, s1 = {};
    std::int32_t k = 0;
    for (; k + 2 <= q; k += 2) {
      s0 += v[k] * v[k];
      s1 += v[k + 1] * v[k + 1];
    }
    if (k < q) s0 += v[k] * v[k];
    const double squares = lane_sum(s0 + s1);
    double length;
    if (squares > kSquaresLow && squares < kSquaresHigh) {
      length = std::sqrt(squares);
    } else {
      // Near overflow or underflow: the squares of the values scaled by the
      // largest of them.
      double largest = 0;
      for (std::int32_t r = 0; r < m; ++r)
        largest = std::max(largest, std::fabs(block[static_cast<std::size_t>(i) * ld + r]));
      if (largest == 0) continue;
      const double inverse = 1 / largest;
      Lanes a0 = {};
      for (k = 0; k < q; ++k) {
        const Lanes x = v[k] * inverse;
        a0 += x * x;
      }
      length = largest * std::sqrt(lane_sum(a0));
    }
    if (length == 0) continue;
    // The reflection I - tau u u', u = (1, v / (alpha - beta)), that takes
    // (alpha, v) to (beta, 0).
    double& diagonal = t[static_cast<std::size_t>(i) * n + i];
    const double alpha = diagonal;
    const double beta = -std::copysign(std::hypot(alpha, length), alpha);
    diagonal = beta;
    // The last column's reflection is applied to nothing.
    if (i + 1 == n) break;
    const double tau = (beta - alpha) / beta;
    const double scale = 1 / (alpha - beta);
    for (k = 0; k < q; ++k) v[k] *= scale;
    for (std::int32_t j = i + 1; j < n; ++j) {
      Lanes* b = column(j);
      Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
      k = 0;
      for (; k + 4 <= q; k += 4) {
        a0 += v[k] * b[k];
        a1 += v[k + 1] * b[k + 1];
        a2 += v[k + 2] * b[k + 2];
        a3 += v[k + 3] * b[k + 3];
      }
      for (; k < q; ++k) a0 += v[k] * b[k];
      double& top = t[static_cast<std::size_t>(i) * n + j];
      const double w = tau * (top + lane_sum((a0 + a1) + (a2 + a3)));
      top -= w;
      const Lanes wl = {w, w, w, w};
      for (k = 0; k < q; ++k) b[k] -= wl * v[k];
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace

// The two builds of the reduction (factored_step.h).
KOV_TWO_BUILDS(void, reduce_block, (double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m),
               (t, n, block, ld, m))

void reduce_block_into_triangle(double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m) {
  if (m <= 0 || n <= 0) return;
  reduce_block(t, n, block, ld, m);
}

namespace {

// The length of entries first..rows-1 of column c of `m` (rows of n
// entries), scaled by the largest of them so that no square overflows or
// underflows.
double part_length(const std::vector<double>& m, std::int32_t first, std::int32_t rows, std::int32_t n,
                   std::int32_t c) {
  double largest = 0;
  for (std::int32_t i = first; i < rows; ++i)
    largest = std::max(largest, std::fabs(m[static_cast<std::size_t>(i) * n + c]));
  if (!(largest > 0) || !std::isfinite(largest)) return largest;
  double squares = 0;
  for (std::int32_t i = first; i < rows; ++i) {
    const double v = m[static_cast<std::size_t>(i) * n + c] / largest;
    squares += v * v;
  }
  return largest * std::sqrt(squares);
}

// The plane rotation that takes (upper[col], lower[col]) to (h, 0), applied
// to every column of the two rows: with columns taken out of their order,
// the rows below the triangle still hold the columns before `col`.
void rotate_whole_rows(double* upper, double* lower, std::int32_t col, std::int32_t n) {
  const double a = upper[col], b = lower[col];
  if (b == 0) return;
  const double h = std::hypot(a, b);
  const double c = a / h, s = b / h;
  for (std::int32_t j = 0; j < n; ++j) {
    const double u = upper[j], l = lower[j];
    upper[j] = c * u + s * l;
    lower[j] = c * l - s * u;
  }
  upper[col] = h;
  lower[col] = 0;
}

// The pivoted sweep's choice of columns, made on the factor (the sweep's
// pivot score of a column is the share of its squared length that the
// columns swept before it leave: here (rest / length)^2, rest the length of
// its part below the rows of the columns taken). Among the columns not yet
// taken, the one with the largest score is taken next while its score is
// above `tolerance`; a later column replaces an earlier one as the best only
// when its score is higher by more than the sweep's margin, so that near
// ties go to the lower index. Columns that `determined` marks (may be null)
// are taken first, each whenever any part of it is left, finite; the others
// then by the score. `allowed` (may be null) leaves columns marked '0' out.
// Marks `decided`.
// `work` gives the copy of m it rotates and the lengths.
void decide_columns(const std::vector<double>& from, std::int32_t rows, std::int32_t n, std::int32_t p,
                    const char* allowed, double tolerance, const char* determined, char* decided, FactoredWork& work) {
  constexpr double kMargin = 1.053671212772351e-08;
  std::vector<double>& m = work.trial;
  m.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(rows) * n);
  auto row = [&](std::int32_t i) { return &m[static_cast<std::size_t>(i) * n]; };
  std::vector<double>& length = work.length;
  length.assign(static_cast<std::size_t>(p), 0.0);
  for (std::int32_t c = 0; c < p; ++c) {
    decided[c] = '0';
    if (allowed == nullptr || allowed[c] != '0') length[c] = part_length(m, 0, rows, n, c);
  }
  std::int32_t taken = 0;
  for (const bool first_pass : {true, false}) {
    if (first_pass && determined == nullptr) continue;
    for (; taken < rows;) {
      std::int32_t best = -1;
      double bar = first_pass ? 0.0 : tolerance;
      for (std::int32_t c = 0; c < p; ++c) {
        if (decided[c] == '1' || !(length[c] > 0) || !std::isfinite(length[c])) continue;
        if (first_pass && determined[c] != '1') continue;
        const double share = part_length(m, taken, rows, n, c) / length[c];
        const double score = share * share;
        if (score > bar) {
          best = c;
          bar = score + kMargin;
        }
      }
      if (best < 0) break;
      for (std::int32_t i = taken + 1; i < rows; ++i) rotate_whole_rows(row(taken), row(i), best, n);
      decided[best] = '1';
      ++taken;
    }
  }
}

// Reduces the columns of `m` (`rows` rows of n entries) one at a time, in
// their order, by rotations into a triangle, keeping the columns that
// decide_columns takes (each whenever any part of it is left beside the
// columns kept before it, finite). Marks `kept` and returns the kept columns
// in the order of the triangle's rows (work.columns). The order of the
// columns is kept so that a fit whose columns are all kept solves the same
// triangle, whatever order the choice took them in.
const std::vector<std::int32_t>& keep_columns(std::vector<double>& m, std::int32_t rows, std::int32_t n, std::int32_t p,
                                              const char* allowed, double tolerance, const char* determined, char* kept,
                                              FactoredWork& work) {
  auto row = [&](std::int32_t i) { return &m[static_cast<std::size_t>(i) * n]; };
  std::vector<char>& decided = work.decided;
  decided.assign(static_cast<std::size_t>(p), '0');
  decide_columns(m, rows, n, p, allowed, tolerance, determined, decided.data(), work);
  std::vector<std::int32_t>& columns = work.columns;
  columns.clear();
  columns.reserve(static_cast<std::size_t>(p));
  for (std::int32_t c = 0; c < p; ++c) {
    kept[c] = '0';
    if (decided[c] != '1') continue;
    const std::int32_t b = static_cast<std::int32_t>(columns.size());
    for (std::int32_t i = b + 1; i < rows; ++i) rotate_rows(row(b), row(i), c, n);
    const double rest = std::fabs(row(b)[c]);
    if (rest > 0 && std::isfinite(rest)) {
      columns.push_back(c);
      kept[c] = '1';
    }
  }
  return columns;
}

}  // namespace

FactoredStep solve_factored_step(const double* t, std::int32_t p, const char* allowed, double tolerance, double lambda,
                                 const double* diagonal, double* step, char* kept, const char* determined,
                                 FactoredWork* work) {
  FactoredWork own;
  FactoredWork& w = work != nullptr ? *work : own;
  const std::int32_t n = p + 1;
  const bool damped = lambda > 0 && diagonal != nullptr;
  // Rows of T, then (damped) one row per column holding its damping.
  const std::int32_t rows = damped ? n + p : n;
  std::vector<double>& m = w.rows;
  m.assign(static_cast<std::size_t>(rows) * n, 0.0);
  auto row = [&](std::int32_t i) { return &m[static_cast<std::size_t>(i) * n]; };
  std::copy(t, t + static_cast<std::size_t>(n) * n, m.begin());
  if (damped)
    for (std::int32_t c = 0; c < p; ++c) row(n + c)[c] = std::sqrt(lambda * std::max(diagonal[c], 0.0));

  std::fill(step, step + p, 0.0);
  const std::vector<std::int32_t>& columns = keep_columns(m, rows, n, p, allowed, tolerance, determined, kept, w);

  FactoredStep out;
  out.rank = static_cast<std::int32_t>(columns.size());
  // Back substitution in the kept columns.
  for (std::int32_t i = out.rank - 1; i >= 0; --i) {
    const double* r = row(i);
    double sum = r[p];
    for (std::int32_t j = i + 1; j < out.rank; ++j) sum -= r[columns[j]] * step[columns[j]];
    step[columns[i]] = sum / r[columns[i]];
  }
  if (!damped) {
    double projected = 0, rest = 0;
    for (std::int32_t i = 0; i < rows; ++i) {
      const double v = row(i)[p];
      if (i < out.rank) projected = std::hypot(projected, v);
      else rest = std::hypot(rest, v);
    }
    const double total = std::hypot(projected, rest);
    out.offset = total > 0 ? std::min(1.0, projected / total) : 0.0;
  }
  return out;
}

std::int32_t unit_rows_rank(const double* unit, std::int32_t p, double tolerance, char* kept) {
  std::vector<double> step(static_cast<std::size_t>(p));
  return solve_factored_step(unit, p, nullptr, tolerance, 0, nullptr, step.data(), kept).rank;
}

std::vector<char> columns_only_weights_left_out(const double* t, std::int32_t p, double tolerance,
                                                const UnitRowsRank& unit_rank) {
  if (p <= 0) return {};
  std::vector<double> step(static_cast<std::size_t>(p));
  std::vector<char> own(static_cast<std::size_t>(p));
  const std::int32_t rank = solve_factored_step(t, p, nullptr, tolerance, 0, nullptr, step.data(), own.data()).rank;
  if (rank >= p) return {};
  std::vector<char> unit;
  double spread = 1;
  if (unit_rank(unit, spread) <= rank || !weights_can_swamp(spread, tolerance)) return {};
  return unit;
}

std::int32_t weighted_rows_rank(const double* t, std::int32_t p, double tolerance, const UnitRowsRank& unit_rank,
                                std::vector<char>& kept, std::vector<char>& determined) {
  determined = columns_only_weights_left_out(t, p, tolerance, unit_rank);
  kept.assign(static_cast<std::size_t>(std::max(p, 0)), '0');
  if (p <= 0) return 0;
  std::vector<double> step(static_cast<std::size_t>(p));
  return solve_factored_step(t, p, nullptr, tolerance, 0, nullptr, step.data(), kept.data(),
                             determined.empty() ? nullptr : determined.data())
      .rank;
}

SolutionRank solution_rank(std::int32_t p, bool cross_products, std::int32_t swept, bool cancelled,
                           const std::function<const double*()>& factor, double tolerance,
                           const UnitRowsRank& unit_rank) {
  SolutionRank out;
  out.rank = swept;
  if (!cross_products || p <= 0 || (swept >= p && !cancelled)) return out;
  const double* t = factor();
  if (t == nullptr) return out;
  out.rank = weighted_rows_rank(t, p, tolerance, unit_rank, out.kept, out.determined);
  out.from_factor = true;
  return out;
}

void DeterminedColumns::decide(OptimState* s, std::int32_t p, std::vector<char> letters) {
  s->determined_columns = letters;
  letters_ = std::move(letters);
  if (letters_.empty()) point_.clear();
  else point_.assign(s->params, s->params + p);
}

bool DeterminedColumns::left_out_for_weights(OptimState* s, std::int32_t p, bool weighted, double tolerance,
                                             const UnitRank& unit_rank) {
  decide(s, p, {});
  // With constraints active the sweep's rank counts the free directions.
  if (!weighted || s->xpx_rank < 0 || s->xpx_rank >= p || active_count(s) != 0) return false;
  std::vector<char> kept;
  double spread = 1;
  if (unit_rank(kept, spread) <= s->xpx_rank || !weights_can_swamp(spread, tolerance)) return false;
  decide(s, p, std::move(kept));
  return true;
}

const char* DeterminedColumns::at(const double* x) const {
  if (letters_.empty() || !std::equal(point_.begin(), point_.end(), x)) return nullptr;
  return letters_.data();
}

std::int32_t factor_inverse(const double* t, std::int32_t p, double tolerance, const char* determined, double* inverse,
                            char* kept, const char* allowed, double* inverse_factor) {
  const std::int32_t n = p + 1;
  std::vector<double> m(t, t + static_cast<std::size_t>(n) * n);
  auto row = [&](std::int32_t i) { return &m[static_cast<std::size_t>(i) * n]; };
  FactoredWork work;
  const std::vector<std::int32_t>& columns = keep_columns(m, n, n, p, allowed, tolerance, determined, kept, work);
  const std::int32_t k = static_cast<std::int32_t>(columns.size());
  // U = R^-1 (upper), R the triangle of the kept columns; then U U'.
  std::vector<double> u(static_cast<std::size_t>(k) * k, 0.0);
  for (std::int32_t j = 0; j < k; ++j) {
    u[static_cast<std::size_t>(j) * k + j] = 1 / row(j)[columns[j]];
    for (std::int32_t i = j - 1; i >= 0; --i) {
      double sum = 0;
      for (std::int32_t l = i + 1; l <= j; ++l) sum += row(i)[columns[l]] * u[static_cast<std::size_t>(l) * k + j];
      u[static_cast<std::size_t>(i) * k + j] = -sum / row(i)[columns[i]];
    }
  }
  std::fill(inverse, inverse + static_cast<std::size_t>(p) * p, 0.0);
  for (std::int32_t a = 0; a < k; ++a)
    for (std::int32_t b = 0; b < k; ++b) {
      double sum = 0;
      for (std::int32_t l = std::max(a, b); l < k; ++l)
        sum += u[static_cast<std::size_t>(a) * k + l] * u[static_cast<std::size_t>(b) * k + l];
      inverse[static_cast<std::size_t>(columns[a]) * p + columns[b]] = sum;
    }
  if (inverse_factor != nullptr) {
    std::fill(inverse_factor, inverse_factor + static_cast<std::size_t>(p) * p, 0.0);
    for (std::int32_t a = 0; a < k; ++a)
      for (std::int32_t b = a; b < k; ++b)
        inverse_factor[static_cast<std::size_t>(columns[a]) * p + columns[b]] = u[static_cast<std::size_t>(a) * k + b];
  }
  return k;
}

std::int32_t newton_factor_inverse(const double* t, std::int32_t p, double tolerance, const double* second_order,
                                   const char* allowed, double* inverse, char* kept, double* inverse_factor,
                                   double* newton_triangle, const char* determined) {
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  std::vector<double> u(pp), scratch(pp);
  const std::int32_t k = factor_inverse(t, p, tolerance, determined, scratch.data(), kept, allowed, u.data());
  std::vector<std::int32_t> columns;
  for (std::int32_t c = 0; c < p; ++c)
    if (kept[c] == '1') columns.push_back(c);
  auto at = [&](std::int32_t i, std::int32_t j) { return u[static_cast<std::size_t>(i) * p + j]; };
  // K = I - U'SU on the kept columns, then K = LL'.
  std::vector<double> su(static_cast<std::size_t>(p) * k, 0.0), l(static_cast<std::size_t>(k) * k, 0.0);
  if (second_order != nullptr)
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t b = 0; b < k; ++b) {
        double sum = 0;
        for (std::int32_t j = 0; j <= columns[b]; ++j)
          sum += second_order[get_packed_index(std::max(i, j), std::min(i, j))] * at(j, columns[b]);
        su[static_cast<std::size_t>(i) * k + b] = sum;
      }
  for (std::int32_t a = 0; a < k; ++a)
    for (std::int32_t b = 0; b <= a; ++b) {
      double sum = a == b ? 1.0 : 0.0;
      for (std::int32_t i = 0; i <= columns[a]; ++i) sum -= at(i, columns[a]) * su[static_cast<std::size_t>(i) * k + b];
      for (std::int32_t c = 0; c < b; ++c)
        sum -= l[static_cast<std::size_t>(a) * k + c] * l[static_cast<std::size_t>(b) * k + c];
      if (a == b) {
        if (!(sum > tolerance)) return -1;
        l[static_cast<std::size_t>(a) * k + a] = std::sqrt(sum);
      } else {
        l[static_cast<std::size_t>(a) * k + b] = sum / l[static_cast<std::size_t>(b) * k + b];
      }
    }
  // W = U L^-T, row by row: L w = the row of U (forward substitution).
  std::vector<double> w(pp, 0.0);
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t b = 0; b < k; ++b) {
      double sum = at(i, columns[b]);
      for (std::int32_t a = 0; a < b; ++a)
        sum -= l[static_cast<std::size_t>(b) * k + a] * w[static_cast<std::size_t>(i) * p + columns[a]];
      w[static_cast<std::size_t>(i) * p + columns[b]] = sum / l[static_cast<std::size_t>(b) * k + b];
    }
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t j = 0; j < p; ++j) {
      double sum = 0;
      for (std::int32_t c = std::max(i, j); c < p; ++c)
        sum += w[static_cast<std::size_t>(i) * p + c] * w[static_cast<std::size_t>(j) * p + c];
      inverse[static_cast<std::size_t>(i) * p + j] = sum;
    }
  std::copy(w.begin(), w.end(), inverse_factor);
  if (newton_triangle != nullptr && k == p) {
    // Every column kept: R is t's own block, and L'R its factor.
    const std::size_t n = static_cast<std::size_t>(p) + 1;
    std::fill(newton_triangle, newton_triangle + n * n, 0.0);
    for (std::int32_t a = 0; a < p; ++a)
      for (std::int32_t j = a; j < p; ++j) {
        double sum = 0;
        for (std::int32_t b = a; b <= j; ++b) sum += l[static_cast<std::size_t>(b) * k + a] * t[b * n + j];
        newton_triangle[a * n + j] = sum;
      }
  }
  return k;
}

namespace {

// The rank the factor decided, and the parameters it kept, as the step's:
// what the sweep's inversion would have left for the tests that follow.
void take_factor_rank(OptimState* s, const std::vector<char>& kept, int rank) {
  InverseWork* iw = s->inverse_work;
  std::copy(kept.begin(), kept.end(), iw->pivot_letters);
  iw->rank = rank;
  s->xpx_rank = rank;
  s->active_set->singular = rank < static_cast<int>(kept.size()) ? 1 : 0;
}

// The step in the free directions of the active constraints from the factor
// `t` ((p + 1) x (p + 1)) of the rows [J, r], T = [[R, z], [0, rho]]: with Z
// the null-space basis (d = p - k rows) and s the correction onto the
// constraints, the step is base - (Z q + s) and q minimises
// ||R(Z q + s) + z||; the factor of [RZ, z + Rs] (and rho's row) gives -q
// as solve_factored_step gives the step without constraints, with the
// columns of the free directions kept by the same rule. Its relative offset
// is |P r| / |r|, P the projection onto the columns JZ: the measure the
// cross products give through Z'J'JZ, without their rounding.
//
// A Marquardt solve (`lambda` > 0) damps the step as its sweep damps Z'(H +
// lambda diag H)Z: q minimises ||R(Z q + s) + z||^2 + lambda ||D(Z q + s)||^2,
// D the square roots of `diagonal` (that of J'WJ), so the rows [sqrt(lambda)
// D Z, sqrt(lambda) D s] go under the block's factor; the columns it may
// keep are those `allowed` leaves (null: all), and the offset is 0.
FactoredStep solve_constrained_step(const OptimState* s, const double* t, double* step, char* kept, double lambda = 0,
                                    const double* diagonal = nullptr, const char* allowed = nullptr) {
  const ActiveSetWork* as = s->active_set;
  const std::int32_t p = s->param_count;
  const std::int32_t d = as->null_basis_count;
  const std::int32_t n = p + 1, m = d + 1;
  const std::int32_t ld = (n + 3) & ~3;
  // [RZ, z + Rs] column by column, rows 0..p of a triangle; the unweighted
  // rows' block needs only RZ.
  const auto project = [&](const double* tri, bool with_rhs) {
    std::vector<double> out(static_cast<std::size_t>(ld) * m, 0.0);
    for (std::int32_t i = 0; i < n; ++i) {
      const double* row = tri + static_cast<std::size_t>(i) * n;
      for (std::int32_t c = 0; c < d; ++c) {
        const double* z = as->null_basis[c];
        double sum = 0;
        for (std::int32_t j = i; j < p; ++j) sum += row[j] * z[j];
        out[static_cast<std::size_t>(c) * ld + i] = sum;
      }
      if (!with_rhs) continue;
      double rhs = row[p];
      for (std::int32_t j = i; j < p; ++j) rhs += row[j] * as->correction_step[j];
      out[static_cast<std::size_t>(d) * ld + i] = rhs;
    }
    return out;
  };
  std::vector<double> block = project(t, true);
  std::vector<double> reduced(static_cast<std::size_t>(m) * m, 0.0);
  reduce_block_into_triangle(reduced.data(), m, block.data(), ld, n);
  // Beside a weight far above the others, the free directions that the
  // unweighted rows determine are kept however little of them the weighted
  // block leaves (the rule of the steps without constraints).
  std::vector<char> determined;
  if (s->unit_triangle.size() == static_cast<std::size_t>(n) * n && d > 0) {
    std::vector<double> unit_block = project(s->unit_triangle.data(), false);
    std::vector<double> unit_reduced(static_cast<std::size_t>(m) * m, 0.0);
    reduce_block_into_triangle(unit_reduced.data(), m, unit_block.data(), ld, n);
    determined = columns_only_weights_left_out(
        reduced.data(), d, s->singular_tol, [&](std::vector<char>& letters, double& spread) {
          letters.assign(static_cast<std::size_t>(d), '0');
          spread = s->unit_spread;
          return unit_rows_rank(unit_reduced.data(), d, s->singular_tol, letters.data());
        });
  }
  if (s->second_order.size() == static_cast<std::size_t>(p) * (p + 1) / 2 && d > 0) {
    // NEWTON: the model 0.5 |R(Zq + s) + z|^2 - 0.5 (Zq + s)'S(Zq + s) in q.
    // Its matrix in the free directions, R_Z'R_Z - Z'SZ (R_Z the projected
    // block's triangle), has the factor newton_step_triangle makes, and its
    // gradient that of the block less Z'Ss.
    std::vector<double> reduced_s(static_cast<std::size_t>(d) * (d + 1) / 2, 0.0), shift(static_cast<std::size_t>(d));
    std::vector<double> sz(static_cast<std::size_t>(p) * d, 0.0);  // S Z, row by row
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t c = 0; c < d; ++c) {
        double sum = 0;
        for (std::int32_t j = 0; j < p; ++j)
          sum += s->second_order[get_packed_index(std::max(i, j), std::min(i, j))] * as->null_basis[c][j];
        sz[static_cast<std::size_t>(i) * d + c] = sum;
      }
    for (std::int32_t a = 0; a < d; ++a) {
      for (std::int32_t c = 0; c <= a; ++c) {
        double sum = 0;
        for (std::int32_t i = 0; i < p; ++i) sum += as->null_basis[a][i] * sz[static_cast<std::size_t>(i) * d + c];
        reduced_s[get_packed_index(a, c)] = sum;
      }
      double moved = 0;
      for (std::int32_t i = 0; i < p; ++i) moved += sz[static_cast<std::size_t>(i) * d + a] * as->correction_step[i];
      shift[a] = -moved;
    }
    std::vector<double> newton;
    if (!newton_step_triangle(reduced.data(), d, s->singular_tol, reduced_s.data(),
                              determined.empty() ? nullptr : determined.data(), newton, shift.data())) {
      // Indefinite along some free direction: the step on those it can take
      // beside the ones the sweep kept.
      const std::vector<char> every(static_cast<std::size_t>(d), '1');
      std::vector<char> taken;
      if (!partial_newton_step_triangle(
              reduced.data(), d, s->singular_tol, reduced_s.data(), s->inverse_work->pivot_letters,
              determined.empty() ? every.data() : determined.data(), newton, taken, shift.data())) {
        FactoredStep none;
        none.rank = -1;
        return none;
      }
      determined = std::move(taken);
    }
    reduced = std::move(newton);
  }
  if (lambda > 0 && diagonal != nullptr) {
    // The damping rows, one per parameter, reduced into the block's factor.
    const std::int32_t pd = (p + 3) & ~3;
    std::vector<double> damping(static_cast<std::size_t>(pd) * m, 0.0);
    for (std::int32_t i = 0; i < p; ++i) {
      const double w = std::sqrt(lambda * std::max(diagonal[i], 0.0));
      for (std::int32_t c = 0; c < d; ++c) damping[static_cast<std::size_t>(c) * pd + i] = w * as->null_basis[c][i];
      damping[static_cast<std::size_t>(d) * pd + i] = w * as->correction_step[i];
    }
    reduce_block_into_triangle(reduced.data(), m, damping.data(), pd, p);
  }
  std::vector<double> u(static_cast<std::size_t>(d));
  FactoredStep f = solve_factored_step(reduced.data(), d, allowed, s->singular_tol, 0, nullptr, u.data(), kept,
                                       determined.empty() ? nullptr : determined.data());
  if (lambda > 0) f.offset = 0;
  for (std::int32_t c = 0; c < d; ++c) step[c] = -u[c];
  return f;
}

// use_jacobian_factor with active constraints (factored_step.h).
FactorUse use_factor_with_constraints(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int k = as->active_rank;
  const int d = p - k;
  FactorUse use;
  if (as->in_marquardt_sweep != 0) {
    // A Marquardt solve at the base point whose factor the undamped step
    // read: its damped step from the same factor.
    if (s->factor_ready == 0 || k <= 0 || k >= p || as->null_basis_count != d || as->hessian_constraints != 0 ||
        s->jacobian_triangle.size() != static_cast<std::size_t>(p + 1) * (p + 1))
      return use;
    std::vector<double> diagonal(static_cast<std::size_t>(p));
    for (int c = 0; c < p; ++c) diagonal[c] = as->saved_xpx[get_packed_index(c, c)];
    std::vector<char> kept(static_cast<std::size_t>(d));
    solve_constrained_step(s, s->jacobian_triangle.data(), as->step_vector, kept.data(), as->lambda, diagonal.data(),
                           as->sweep_letters);
    use.used = true;
    return use;
  }
  s->factor_ready = 0;
  s->determined_columns.clear();
  s->second_order.clear();
  if (k <= 0 || k >= p || as->null_basis_count != d || as->hessian_constraints != 0 ||
      s->callbacks.jacobian_factor == nullptr)
    return use;
  s->jacobian_triangle.assign(static_cast<std::size_t>(p + 1) * (p + 1), 0.0);
  s->factor_ready = s->callbacks.jacobian_factor(s) != 0 ? 1 : 0;
  if (s->factor_ready == 0) return use;
  std::vector<char> kept(static_cast<std::size_t>(d));
  std::vector<double> step(static_cast<std::size_t>(d));
  const FactoredStep f = solve_constrained_step(s, s->jacobian_triangle.data(), step.data(), kept.data());
  if (f.rank < 0) {
    // NEWTON's matrix has no factor there: the sweep's step stands.
    s->factor_ready = 0;
    return use;
  }
  std::copy(step.begin(), step.end(), as->step_vector);
  take_factor_rank(s, kept, f.rank);
  use.used = true;
  use.offset = f.offset;
  return use;
}

}  // namespace

double free_directions_offset(const OptimState* s, const double* t) {
  const ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int k = as->active_rank;
  const int d = p - k;
  if (k <= 0 || k >= p || as->null_basis_count != d || as->hessian_constraints != 0)
    return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> step(static_cast<std::size_t>(d));
  std::vector<char> kept(static_cast<std::size_t>(d));
  const FactoredStep f = solve_constrained_step(s, t, step.data(), kept.data());
  return f.rank < 0 ? std::numeric_limits<double>::quiet_NaN() : f.offset;
}

bool factor_step_wanted(const OptimState* s) { return s->rel_offset < kFactorStepBelow || active_count(s) != 0; }

bool factor_ahead_wanted(const OptimState* s) { return s->rel_offset < kFactorAheadBelow || active_count(s) != 0; }

bool newton_step_triangle(const double* t, std::int32_t p, double tolerance, const double* second_order,
                          const char* determined, std::vector<double>& out, const double* gradient_shift) {
  if (p <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(p) + 1, pp = static_cast<std::size_t>(p) * p;
  std::vector<double> inverse(pp), factor(pp), triangle(n * n, 0.0);
  std::vector<char> kept(static_cast<std::size_t>(p));
  if (newton_factor_inverse(t, p, tolerance, second_order, nullptr, inverse.data(), kept.data(), factor.data(),
                            triangle.data(), determined) != p)
    return false;
  // g = R'(Q'r), then N'c = g by forward substitution (N' is lower).
  std::vector<double> g(static_cast<std::size_t>(p), 0.0);
  for (std::int32_t a = 0; a < p; ++a)
    for (std::int32_t i = 0; i <= a; ++i) g[a] += t[i * n + a] * t[i * n + p];
  if (gradient_shift != nullptr)
    for (std::int32_t a = 0; a < p; ++a) g[a] += gradient_shift[a];
  double along = 0, total = 0;
  for (std::int32_t i = 0; i < p; ++i) {
    double sum = g[i];
    for (std::int32_t k = 0; k < i; ++k) sum -= triangle[k * n + i] * triangle[k * n + p];
    const double c = sum / triangle[i * n + i];
    if (!std::isfinite(c)) return false;
    triangle[i * n + p] = c;
    along = std::hypot(along, c);
  }
  for (std::int32_t i = 0; i <= p; ++i) total = std::hypot(total, t[i * n + p]);
  // The rest of the residuals beyond the Newton step's part of them (none
  // where that part would exceed them: the measure is then 1).
  triangle[p * n + p] = total > along ? std::sqrt((total - along) * (total + along)) : 0.0;
  out = std::move(triangle);
  return true;
}

bool partial_newton_step_triangle(const double* t, std::int32_t p, double tolerance, const double* second_order,
                                  const char* swept, const char* candidates, std::vector<double>& out,
                                  std::vector<char>& taken, const double* gradient_shift) {
  if (p <= 0 || swept == nullptr || candidates == nullptr) return false;
  const std::int32_t n = p + 1;
  // The triangle of the problem of the columns `cols` (and the residuals),
  // and NEWTON's factor of it; false where it has none.
  const auto solve_on = [&](const std::vector<std::int32_t>& cols, std::vector<double>& triangle) {
    const std::int32_t k = static_cast<std::int32_t>(cols.size());
    if (k == 0) return false;
    const std::int32_t m = k + 1, ld = (n + 3) & ~3;
    std::vector<double> block(static_cast<std::size_t>(ld) * m, 0.0);
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t c = 0; c < k; ++c) block[static_cast<std::size_t>(c) * ld + i] = t[i * n + cols[c]];
      block[static_cast<std::size_t>(k) * ld + i] = t[i * n + p];
    }
    std::vector<double> sub(static_cast<std::size_t>(m) * m, 0.0);
    reduce_block_into_triangle(sub.data(), m, block.data(), ld, n);
    std::vector<double> sub_s, shift(static_cast<std::size_t>(k), 0.0);
    if (second_order != nullptr)
      for (std::int32_t a = 0; a < k; ++a)
        for (std::int32_t b = 0; b <= a; ++b) sub_s.push_back(second_order[get_packed_index(cols[a], cols[b])]);
    if (gradient_shift != nullptr)
      for (std::int32_t a = 0; a < k; ++a) shift[a] = gradient_shift[cols[a]];
    const std::vector<char> every(static_cast<std::size_t>(k), '1');
    return newton_step_triangle(sub.data(), k, tolerance, sub_s.empty() ? nullptr : sub_s.data(), every.data(),
                                triangle, shift.data());
  };
  std::vector<std::int32_t> cols;
  for (std::int32_t c = 0; c < p; ++c)
    if (swept[c] == '1') cols.push_back(c);
  std::vector<double> triangle;
  if (!cols.empty() && !solve_on(cols, triangle)) return false;
  bool added = false;
  for (std::int32_t c = 0; c < p; ++c) {
    if (swept[c] == '1' || candidates[c] != '1') continue;
    std::vector<std::int32_t> more = cols;
    more.insert(std::upper_bound(more.begin(), more.end(), c), c);
    std::vector<double> tried;
    if (!solve_on(more, tried)) continue;
    cols = std::move(more);
    triangle = std::move(tried);
    added = true;
  }
  if (!added) return false;
  const std::int32_t k = static_cast<std::int32_t>(cols.size()), m = k + 1;
  out.assign(static_cast<std::size_t>(n) * n, 0.0);
  taken.assign(static_cast<std::size_t>(p), '0');
  for (std::int32_t i = 0; i < k; ++i) {
    taken[cols[i]] = '1';
    for (std::int32_t j = i; j < k; ++j) out[cols[i] * n + cols[j]] = triangle[i * m + j];
    out[cols[i] * n + p] = triangle[i * m + k];
  }
  out[p * n + p] = triangle[k * m + k];
  return true;
}

FactorUse use_jacobian_factor(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  FactorUse use;
  if (p <= 0) return use;
  if (as->active_rank != 0 || active_count(s) != 0) return use_factor_with_constraints(s);
  const bool marquardt = as->in_marquardt_sweep != 0;
  if (!marquardt) {
    // A new base point: the factor of the last one no longer applies.
    s->factor_ready = 0;
    s->determined_columns.clear();
    s->second_order.clear();
    if (s->callbacks.jacobian_factor == nullptr) return use;
    // The caller sees the offset the cross products give for this step.
    const double b = compute_dot(as->step_vector, s->grad_row, p);
    s->rel_offset = s->corner > kOptimTiny && b >= 0 ? std::min(1.0, std::sqrt(b / s->corner)) : 1.0;
    s->jacobian_triangle.assign(static_cast<std::size_t>(p + 1) * (p + 1), 0.0);
    s->factor_ready = s->callbacks.jacobian_factor(s) != 0 ? 1 : 0;
  }
  if (s->factor_ready == 0) return use;

  FactoredWork& work = s->factored_work;
  std::vector<double>& diagonal = work.diagonal;
  diagonal.resize(static_cast<std::size_t>(p));
  for (int c = 0; c < p; ++c) diagonal[c] = as->saved_xpx[get_packed_index(c, c)];
  std::vector<double>& d = work.step;
  d.assign(static_cast<std::size_t>(p), 0.0);
  std::vector<char>& kept = work.kept;
  kept.assign(static_cast<std::size_t>(p), '0');
  const FactoredStep f = solve_factored_step(
      s->jacobian_triangle.data(), p, marquardt ? as->sweep_letters : nullptr, s->singular_tol,
      marquardt ? as->lambda : 0.0, diagonal.data(), d.data(), kept.data(),
      s->determined_columns.size() == static_cast<std::size_t>(p) ? s->determined_columns.data() : nullptr, &work);
  // The factor is of the fitted values' Jacobian: the optimiser's step
  // points the other way (the new point is base - step_vector).
  for (int c = 0; c < p; ++c) as->step_vector[c] = -d[c];
  if (!marquardt) take_factor_rank(s, kept, f.rank);
  use.used = true;
  use.offset = f.offset;
  return use;
}

}  // namespace kovdorv
