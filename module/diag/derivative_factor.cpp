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

// The angle (c, s) of the rotation that takes (a, b) to (hypot(a, b), 0).
inline void angle_of(double a, double b, double& c, double& s) {
  const double h = std::hypot(a, b);
  c = a / h;
  s = b / h;
}

// The plane rotation of triangle row j with row x at column j; c and s from
// (t_jj, x_j), as apply_plane_rotation on contiguous rows, inline.
inline void rotation_of(const double* t, std::int32_t n, const double* x, std::int32_t j, double& c, double& s) {
  angle_of(t[static_cast<idx_t>(j) * n + j], x[j], c, s);
}

void plane_lengths_library(const double* a, const double* b, std::int32_t count, double* h) {
  for (std::int32_t i = 0; i < count; ++i) h[i] = std::hypot(a[i], b[i]);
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
// built without fused multiply-adds), W lengths at once: the square root of
// the sum of squares, corrected by one step that takes the rounding of that
// sum into account, or their sum where the smaller is at most 2^-54 of the
// larger. Only the common case is done here: both values finite, the larger
// at most 2^511, the smaller at least 2^-459. Lanes with one outside it (a
// zero diagonal at the start, a length below the scaling threshold, a value
// not finite) go to std::hypot itself.
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
  using Values = double __attribute__((vector_size(16)));
  using Bits = std::int64_t __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  using Values = double __attribute__((vector_size(32)));
  using Bits = std::int64_t __attribute__((vector_size(32)));
};

// Square roots in place, and lanes from memory: SSE2 for two lanes, AVX for
// four (only ever inlined into the AVX2 build).
KOV_BODY void square_roots(Lanes<2>::Values& v) {
  v = reinterpret_cast<Lanes<2>::Values>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
}
KOV_WIDE_TARGET inline void square_roots(Lanes<4>::Values& v) {
  v = reinterpret_cast<Lanes<4>::Values>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
}
KOV_BODY void gather(Lanes<2>::Values& v, const double* p) { v = Lanes<2>::Values{p[0], p[1]}; }
KOV_WIDE_TARGET inline void gather(Lanes<4>::Values& v, const double* p) {
  v = Lanes<4>::Values{p[0], p[1], p[2], p[3]};
}

// The lengths std::hypot gives of the pairs (x[i], y[i]) into h.
template <class V>
KOV_BODY void library_lengths(const V& x, const V& y, V& h) {
  const V zero{};
  const V fx = x < zero ? -x : x, fy = y < zero ? -y : y;  // exact; a zero or NaN lane leaves the common case
  const auto swap = fx < fy;
  const V ax = swap ? fy : fx, ay = swap ? fx : fy;
  const auto common = (ax <= 0x1p511) & (ay >= 0x1p-459);
  const auto negligible = ay <= ax * 0x1p-54;  // the library's sum without a square root
  V h0 = ax * ax + ay * ay;
  square_roots(h0);
  // The correction, of the two forms the library chooses between.
  const V by_ay = h0 - ay;  // when h0 <= 2 ay
  const V by_ay1 = ax * ((by_ay + by_ay) - ax);
  const V by_ay2 = (by_ay - ((ax - ay) + (ax - ay))) * by_ay;
  const V by_ax = h0 - ax;  // else
  const V by_ax1 = (by_ax + by_ax) * (ax - (ay + ay));
  const V by_ax2 = (4.0 * by_ax - ay) * ay + by_ax * by_ax;
  const auto is_by_ay = h0 <= ay + ay;
  h = negligible ? ax + ay : h0 - ((is_by_ay ? by_ay1 : by_ax1) + (is_by_ay ? by_ay2 : by_ax2)) / (h0 + h0);
  constexpr int kLanes = sizeof(V) / sizeof(double);
  bool all = true;
  for (int i = 0; i < kLanes; ++i) all = all && common[i] != 0;
  if (all) return;
  for (int i = 0; i < kLanes; ++i) h[i] = std::hypot(x[i], y[i]);
}

template <int W>
KOV_BODY void plane_lengths_body(const double* a, const double* b, std::int32_t count, double* h) {
  using V = typename Lanes<W>::Values;
  std::int32_t i = 0;
  for (; i + W <= count; i += W) {
    V x, y, out;
    gather(x, a + i);
    gather(y, b + i);
    library_lengths(x, y, out);
    for (int k = 0; k < W; ++k) h[i + k] = out[k];
  }
  for (; i < count; ++i) h[i] = std::hypot(a[i], b[i]);
}

// The angles (c, s) of W rotations from the pairs (a[i], b[i]), as
// rotation_of forms them.
template <int W>
KOV_BODY void angles_lanes(const double* a, const double* b, double* c, double* s) {
  using V = typename Lanes<W>::Values;
  V x, y, h;
  gather(x, a);
  gather(y, b);
  library_lengths(x, y, h);
  const V cos = x / h, sin = y / h;
  for (int i = 0; i < W; ++i) {
    c[i] = cos[i];
    s[i] = sin[i];
  }
}
#endif

// The same with std::hypot and scalar divisions.
template <int W>
KOV_BODY void angles_library(const double* a, const double* b, double* c, double* s) {
  for (std::int32_t i = 0; i < W; ++i) angle_of(a[i], b[i], c[i], s[i]);
}

// Rotates the `count` rows of `rows` (n values each) into the leading
// `formed` rows of t as a wavefront (TriangleRowBatch::flush), the angles
// formed W at a time by `Angles`.
template <int W, void (*Angles)(const double*, const double*, double*, double*)>
KOV_BODY void flush_body(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  constexpr std::int32_t kRows = TriangleRowBatch::kRows;
  double c[kRows + W], s[kRows + W];
  bool active[kRows + W];
  // Step `step`: row k meets triangle row step - k. The rotations of one
  // step touch different triangle rows and different batch rows; their
  // angles are formed first, W at a time, so that the square roots and
  // divisions of the rows overlap. A row without a rotation in this step
  // (0 at its place) and the lanes past the last row take the pair (1, 1).
  for (std::int32_t step = 0; step < formed + count - 1; ++step) {
    const std::int32_t first = std::max<std::int32_t>(0, step - formed + 1), last = std::min(count - 1, step);
    for (std::int32_t k = first; k <= last; k += W) {
      double a[W], b[W];
      bool any = false;
      for (std::int32_t i = 0; i < W; ++i) {
        const std::int32_t j = step - k - i;
        active[k + i] = k + i <= last && rows[static_cast<idx_t>(k + i) * n + j] != 0;
        a[i] = active[k + i] ? t[static_cast<idx_t>(j) * n + j] : 1.0;
        b[i] = active[k + i] ? rows[static_cast<idx_t>(k + i) * n + j] : 1.0;
        any = any || active[k + i];
      }
      if (any) Angles(a, b, c + k, s + k);
    }
    for (std::int32_t k = first; k <= last; ++k)
      if (active[k]) apply_rotation(t, n, rows + static_cast<idx_t>(k) * n, step - k, c[k], s[k]);
  }
}

void flush_rows_library(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_body<2, angles_library<2>>(t, n, formed, rows, count);
}

// Pairs of both corrections and of every way out of the common case: a
// library whose hypot is not the one repeated here differs on some of them.
bool lanes_agree_with_library() {
#if KOV_LANE_HYPOT
  constexpr std::int32_t kPairs = 16;
  const double a[kPairs] = {3, 1, 1e300, 0x1p-500, 0, -7.5, 1e-300, 1.5, 2, 0.1, 123456.789, -1e-5, 1, 5e-324, 6, 1};
  const double b[kPairs] = {4, 1e-20, 1e300, 0x1p-500, 2.5, 0.3, 1e-300, 1.4999, -0.7, 0.2, 1e-3, 3e-5, 1, 1, 1e10, 1};
  double lanes[kPairs], library[kPairs];
  plane_lengths_body<2>(a, b, kPairs, lanes);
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
  plane_lengths_body<2>(a, b, count, h);
}
KOV_WIDE_TARGET void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_body<4>(a, b, count, h);
}
void flush_rows_generic(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_body<2, angles_lanes<2>>(t, n, formed, rows, count);
}
KOV_WIDE_TARGET void flush_rows_wide(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_body<4, angles_lanes<4>>(t, n, formed, rows, count);
}
#else
void plane_lengths_generic(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_library(a, b, count, h);
}
void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_library(a, b, count, h);
}
void flush_rows_generic(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_rows_library(t, n, formed, rows, count);
}
void flush_rows_wide(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_rows_library(t, n, formed, rows, count);
}
#endif

namespace {

// The build of the batch's rotations and of plane_lengths this process runs,
// chosen once: std::hypot alone unless the vector form is in use.
template <class F>
F chosen_build(F library, F generic, F wide) {
  return !lane_lengths_in_use() ? library : use_wide_builds() ? wide : generic;
}

}  // namespace

void plane_lengths(const double* a, const double* b, std::int32_t count, double* h) {
  static const auto chosen = chosen_build(&plane_lengths_library, &plane_lengths_generic, &plane_lengths_wide);
  chosen(a, b, count, h);
}

void TriangleRowBatch::reset(double* t, std::int32_t n, std::int32_t formed) {
  t_ = t;
  n_ = n;
  formed_ = formed < 0 ? n : std::min(formed, n);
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
  chosen(t_, n_, formed_, rows_.data(), count);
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
