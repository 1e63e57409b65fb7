// The factor of the weighted first and second derivatives (derivative_factor.h).
#include "module/diag/derivative_factor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/host/code_paths.h"
#include "module/numeric/packed.h"
#include "module/optim/factored_step.h"

#if KOV_LANE_HYPOT
#include <immintrin.h>
#endif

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

KOV_BODY void apply_rotation(double* t, std::int32_t n, double* x, std::int32_t j, double c, double s) {
  double* tj = t + static_cast<idx_t>(j) * n + j;
  double* const xj = x + j;
  for (std::int32_t i = 0; i < n - j; ++i) {
    const double a = tj[i], b = xj[i];
    tj[i] = c * a + s * b;
    xj[i] = c * b - s * a;
  }
  x[j] = 0;
}

#if KOV_LANE_HYPOT
// The library's hypot (the C library's own algorithm since its version 2.35,
// built without fused multiply-adds), two lengths at once: the square root
// of the sum of squares, corrected by one step that takes the rounding of
// that sum into account. Only the common case is done here: both values
// finite, the larger at most 2^511, the smaller at least 2^-459 and above
// 2^-54 of the larger. A pair with a lane outside it (a zero diagonal at the
// start, a length below the scaling threshold, a row far below the
// triangle, a value not finite) goes to std::hypot itself.
using Lanes = double __attribute__((vector_size(16)));
using LaneBits = std::int64_t __attribute__((vector_size(16)));

KOV_BODY Lanes lanes_of(double v) { return Lanes{v, v}; }

// The two lengths of (x, y); false (the lengths then unusable) when a lane
// is outside the common case.
KOV_BODY bool hypot_lanes(Lanes x, Lanes y, Lanes& h) {
  const LaneBits magnitude = ~reinterpret_cast<LaneBits>(lanes_of(-0.0));
  x = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(x) & magnitude);
  y = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(y) & magnitude);
  const LaneBits swap = x < y;
  const Lanes ax = swap ? y : x, ay = swap ? x : y;
  const LaneBits common = (ax <= lanes_of(0x1p511)) & (ay >= lanes_of(0x1p-459)) & (ay > ax * lanes_of(0x1p-54));
  const Lanes h0 = reinterpret_cast<Lanes>(_mm_sqrt_pd(reinterpret_cast<__m128d>(ax * ax + ay * ay)));
  // The correction, of the two forms the library chooses between.
  const Lanes by_ay = h0 - ay;  // when h0 <= 2 ay
  const Lanes by_ay1 = ax * ((by_ay + by_ay) - ax);
  const Lanes by_ay2 = (by_ay - ((ax - ay) + (ax - ay))) * by_ay;
  const Lanes by_ax = h0 - ax;  // else
  const Lanes by_ax1 = (by_ax + by_ax) * (ax - (ay + ay));
  const Lanes by_ax2 = (lanes_of(4.0) * by_ax - ay) * ay + by_ax * by_ax;
  const LaneBits is_by_ay = h0 <= ay + ay;
  const Lanes t1 = is_by_ay ? by_ay1 : by_ax1, t2 = is_by_ay ? by_ay2 : by_ax2;
  h = h0 - (t1 + t2) / (h0 + h0);
  return (common[0] & common[1]) != 0;
}

// The lengths std::hypot gives of the two pairs (x[i], y[i]).
KOV_BODY Lanes library_lengths(Lanes x, Lanes y) {
  Lanes h;
  if (!hypot_lanes(x, y, h)) h = Lanes{std::hypot(x[0], y[0]), std::hypot(x[1], y[1])};
  return h;
}

KOV_BODY void plane_lengths_body(const double* a, const double* b, std::int32_t count, double* h) {
  std::int32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const Lanes out = library_lengths(Lanes{a[i], a[i + 1]}, Lanes{b[i], b[i + 1]});
    h[i] = out[0];
    h[i + 1] = out[1];
  }
  for (; i < count; ++i) h[i] = std::hypot(a[i], b[i]);
}
#endif

// The angles (c, s) of two rotations, from the pairs (a[i], b[i]) as
// rotation_of forms them.
KOV_BODY void angles_library(const double* a, const double* b, double* c, double* s) {
  for (std::int32_t i = 0; i < 2; ++i) {
    const double h = std::hypot(a[i], b[i]);
    c[i] = a[i] / h;
    s[i] = b[i] / h;
  }
}
#if KOV_LANE_HYPOT
KOV_BODY void angles_lanes(const double* a, const double* b, double* c, double* s) {
  const Lanes x{a[0], a[1]}, y{b[0], b[1]};
  const Lanes h = library_lengths(x, y);
  const Lanes cos = x / h, sin = y / h;
  c[0] = cos[0];
  c[1] = cos[1];
  s[0] = sin[0];
  s[1] = sin[1];
}
#endif

// Rotates the `count` rows of `rows` (n values each) into t as a wavefront
// (TriangleRowBatch::flush), the angles formed two at a time by `Angles`.
template <void (*Angles)(const double*, const double*, double*, double*)>
KOV_BODY void flush_body(double* t, std::int32_t n, double* rows, std::int32_t count) {
  constexpr std::int32_t kRows = TriangleRowBatch::kRows;
  double c[kRows + 1], s[kRows + 1];
  bool active[kRows + 1];
  // Step `step`: row k meets triangle row step - k. The rotations of one
  // step touch different triangle rows and different batch rows; their
  // angles are formed first, two at a time, so that the square roots and
  // divisions of the rows overlap. A row without a rotation in this step
  // (0 at its place) and the lane past the last row take the pair (1, 1).
  for (std::int32_t step = 0; step < n + count - 1; ++step) {
    const std::int32_t first = std::max<std::int32_t>(0, step - n + 1), last = std::min(count - 1, step);
    for (std::int32_t k = first; k <= last; k += 2) {
      double a[2] = {1, 1}, b[2] = {1, 1};
      for (std::int32_t i = 0; i < 2; ++i) {
        const std::int32_t j = step - k - i;
        const double* x = rows + static_cast<idx_t>(k + i) * n;
        active[k + i] = k + i <= last && x[j] != 0;
        if (!active[k + i]) continue;
        a[i] = t[static_cast<idx_t>(j) * n + j];
        b[i] = x[j];
      }
      if (active[k] || active[k + 1]) Angles(a, b, c + k, s + k);
    }
    for (std::int32_t k = first; k <= last; ++k)
      if (active[k]) apply_rotation(t, n, rows + static_cast<idx_t>(k) * n, step - k, c[k], s[k]);
  }
}

void flush_rows_library(double* t, std::int32_t n, double* rows, std::int32_t count) {
  flush_body<angles_library>(t, n, rows, count);
}

// Pairs of both corrections and of every way out of the common case: a
// library whose hypot is not the one repeated here differs on some of them.
bool lanes_agree_with_library() {
#if KOV_LANE_HYPOT
  constexpr std::int32_t kPairs = 16;
  const double a[kPairs] = {3, 1, 1e300, 0x1p-500, 0, -7.5, 1e-300, 1.5, 2, 0.1, 123456.789, -1e-5, 1, 5e-324, 6, 1};
  const double b[kPairs] = {4, 1e-20, 1e300, 0x1p-500, 2.5, 0.3, 1e-300, 1.4999, -0.7, 0.2, 1e-3, 3e-5, 1, 1, 1e10, 1};
  double lanes[kPairs], library[kPairs];
  plane_lengths_body(a, b, kPairs, lanes);
  for (std::int32_t i = 0; i < kPairs; ++i) library[i] = std::hypot(a[i], b[i]);
  return std::memcmp(lanes, library, sizeof lanes) == 0;
#else
  return false;
#endif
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

bool lane_lengths_in_use() {
  static const bool agree = lanes_agree_with_library();
  return agree;
}

#if KOV_LANE_HYPOT
void plane_lengths_generic(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_body(a, b, count, h);
}
KOV_WIDE_TARGET void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_body(a, b, count, h);
}
void flush_rows_generic(double* t, std::int32_t n, double* rows, std::int32_t count) {
  flush_body<angles_lanes>(t, n, rows, count);
}
KOV_WIDE_TARGET void flush_rows_wide(double* t, std::int32_t n, double* rows, std::int32_t count) {
  flush_body<angles_lanes>(t, n, rows, count);
}
#else
void plane_lengths_generic(const double* a, const double* b, std::int32_t count, double* h) {
  for (std::int32_t i = 0; i < count; ++i) h[i] = std::hypot(a[i], b[i]);
}
void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_generic(a, b, count, h);
}
void flush_rows_generic(double* t, std::int32_t n, double* rows, std::int32_t count) {
  flush_rows_library(t, n, rows, count);
}
void flush_rows_wide(double* t, std::int32_t n, double* rows, std::int32_t count) {
  flush_rows_library(t, n, rows, count);
}
#endif

namespace {

// The build of the batch's rotations and of plane_lengths this process runs,
// chosen once: std::hypot alone unless the vector form is in use.
template <class F>
F chosen_build(F library, F generic, F wide) {
  return !lane_lengths_in_use() ? library : use_wide_builds() ? wide : generic;
}

void plane_lengths_library(const double* a, const double* b, std::int32_t count, double* h) {
  for (std::int32_t i = 0; i < count; ++i) h[i] = std::hypot(a[i], b[i]);
}

}  // namespace

void plane_lengths(const double* a, const double* b, std::int32_t count, double* h) {
  static const auto chosen = chosen_build(&plane_lengths_library, &plane_lengths_generic, &plane_lengths_wide);
  chosen(a, b, count, h);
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
  const std::int32_t count = count_;
  count_ = 0;
  if (count == 0) return;
  static const auto chosen = chosen_build(&flush_rows_library, &flush_rows_generic, &flush_rows_wide);
  chosen(t_, n_, rows_.data(), count);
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
