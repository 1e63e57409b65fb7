// The factor of the weighted first and second derivatives (derivative_factor.h).
#include "module/diag/derivative_factor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "module/host/code_paths.h"
#include "module/numeric/numeric_host.h"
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

// W values in vector registers, and W lane masks (0 or -1).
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

#if !KOV_LANE_HYPOT
template <class M>
bool every_lane(const M& m) {
  bool all = true;
  for (std::size_t i = 0; i < sizeof(M) / sizeof(m[0]); ++i) all = all && m[i] != 0;
  return all;
}
#endif

#if KOV_LANE_HYPOT
// The library's hypot (the C library's own algorithm since its version 2.35,
// built without fused multiply-adds), W lengths at once: the square root of
// the sum of squares, corrected by one step that takes the rounding of that
// sum into account, or their sum where the smaller is at most 2^-54 of the
// larger. Only the common case is done here: both values finite, the larger
// at most 2^511, the smaller at least 2^-459. Lanes with one outside it (a
// zero diagonal at the start, a length below the scaling threshold, a value
// not finite) go to std::hypot itself.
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
// True when every lane of a mask is set.
KOV_BODY bool every_lane(const Lanes<2>::Bits& m) { return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) == 3; }
KOV_WIDE_TARGET inline bool every_lane(const Lanes<4>::Bits& m) {
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) == 15;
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
  if (every_lane(common)) return;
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

#endif

// The same with std::hypot and scalar divisions.
template <int W>
KOV_BODY void angles_library(const double* a, const double* b, double* c, double* s) {
  for (std::int32_t i = 0; i < W; ++i) angle_of(a[i], b[i], c[i], s[i]);
}

template <class V>
KOV_BODY void load_lanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
KOV_BODY void store_lanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// W values from registers into vector lanes.
KOV_BODY void lanes_of(const double (&v)[2], Lanes<2>::Values& out) { out = Lanes<2>::Values{v[0], v[1]}; }
KOV_BODY void lanes_of(const double (&v)[4], Lanes<4>::Values& out) { out = Lanes<4>::Values{v[0], v[1], v[2], v[3]}; }

// The angles (c, s) of W rotations from the pairs (a[i], b[i]), as
// rotation_of forms them: lengths in vector registers when kLaneLengths,
// else by std::hypot.
template <int W, bool kLaneLengths>
KOV_BODY void lane_angles(const typename Lanes<W>::Values& a, const typename Lanes<W>::Values& b,
                          typename Lanes<W>::Values& c, typename Lanes<W>::Values& s) {
#if KOV_LANE_HYPOT
  if constexpr (kLaneLengths) {
    typename Lanes<W>::Values h;
    library_lengths(a, b, h);
    c = a / h;
    s = b / h;
    return;
  }
#endif
  double x[W], y[W], cos[W], sin[W];
  store_lanes(x, a);
  store_lanes(y, b);
  angles_library<W>(x, y, cos, sin);
  load_lanes(c, cos);
  load_lanes(s, sin);
}

// The batch's rotations work on copies of the triangle and of the rows laid
// out so that the rotations of one wavefront step (triangle rows j0, j0+1,
// ... with batch rows k0, k0-1, ...: j + k is the step) find their elements
// side by side, W rotations in the lanes of a vector:
//   the triangle by diagonals: t_j,j+o at tc[o * ts + j] (o from 0, the
//     diagonal, to n-1-j);
//   the rows by antidiagonals: x_k,c at xc[(k + c) * xs + c],
// so that at offset o from their diagonals the W rotations read
// tc[o * ts + j0 ...] and xc[(step + o) * xs + j0 + o ...], and the pairs
// (t_jj, x_k,j) of a step are tc[j] and xc[step * xs + j]. The lanes that
// run past the end of their rows (W - 1 at most) work in padding that no
// element reads.
constexpr std::int32_t kPad = 3;  // W - 1 of the widest build
std::int32_t lane_stride(std::int32_t n) { return n + kPad; }
std::size_t triangle_copy_size(std::int32_t n) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(lane_stride(n));
}
std::size_t batch_copy_size(std::int32_t n) {
  return static_cast<std::size_t>(TriangleRowBatch::kRows + n) * static_cast<std::size_t>(lane_stride(n));
}

// W rotations of one step side by side: lane m takes triangle row j0 + m
// and batch row step - j0 - m. A lane without a rotation (past the step's
// rows, or 0 at its place) keeps its values.
template <int W>
struct LaneGroup {
  typename Lanes<W>::Values c, s;  // the angles
  typename Lanes<W>::Bits on;      // the lanes that rotate
  std::int32_t j0;
  bool all;
};

// The triangle rows that the batch rows meet at a step: low .. top.
struct StepRows {
  std::int32_t low, top;
};
inline StepRows step_rows(std::int32_t step, std::int32_t formed, std::int32_t count) {
  const std::int32_t first = std::max<std::int32_t>(0, step - formed + 1), last = std::min(count - 1, step);
  return {step - last, step - first};
}

// The groups of step `step` and their angles, from the pairs (t_jj, x_j)
// as the rotations before the step left them; returns their count. Each
// group starts at a row that rotates: a column of zeros (a parameter that
// enters linearly has zero second derivatives) costs no lanes.
template <int W, bool kLaneLengths>
KOV_BODY std::int32_t form_step_angles(const double* tc, const double* xc, idx_t stride, std::int32_t step,
                                       StepRows rows, LaneGroup<W>* groups) {
  using V = typename Lanes<W>::Values;
  using M = typename Lanes<W>::Bits;
  const V zero{}, one = zero + 1.0;
  M lane{};
  for (int m = 0; m < W; ++m) lane[m] = m;
  const double* const x_at = xc + step * stride;  // x_j of the batch row that meets triangle row j
  std::int32_t count = 0;
  for (std::int32_t j0 = rows.low;; j0 += W) {
    while (j0 <= rows.top && x_at[j0] == 0) ++j0;
    if (j0 > rows.top) return count;
    // Lane by lane: the pairs were stored by the step before in groups of
    // other bounds, and a vector read across two stores would wait for both.
    double value[W], diagonal[W];
    for (int m = 0; m < W; ++m) {
      value[m] = x_at[j0 + m];
      diagonal[m] = tc[j0 + m];
    }
    V v, d;
    lanes_of(value, v);
    lanes_of(diagonal, d);
    LaneGroup<W>& group = groups[count++];
    group.j0 = j0;
    group.on = (v != zero) & (lane <= M{} + (rows.top - j0));
    group.all = every_lane(group.on);
    lane_angles<W, kLaneLengths>(group.on ? d : one, group.on ? v : one, group.c, group.s);
  }
}

// Offsets [from, to) from their diagonals of a group's rotations at step
// `step`, as apply_rotation does them: at offset 0 the batch rows' values
// become 0.
template <int W>
KOV_BODY void rotate_group_offsets(double* tc, double* xc, idx_t stride, std::int32_t step, const LaneGroup<W>& group,
                                   std::int32_t from, std::int32_t to) {
  using V = typename Lanes<W>::Values;
  const V zero{};
  const V c = group.c, s = group.s;
  double* t0 = tc + group.j0 + from * stride;
  double* x0 = xc + (step + from) * stride + group.j0 + from;
  for (std::int32_t o = from; o < to; ++o, t0 += stride, x0 += stride + 1) {
    V t, x;
    load_lanes(t, t0);
    load_lanes(x, x0);
    const V nt = c * t + s * x, nx = c * x - s * t;
    if (o == 0) {
      store_lanes(t0, group.on ? nt : t);
      store_lanes(x0, group.on ? zero : x);
    } else if (group.all) {
      store_lanes(t0, nt);
      store_lanes(x0, nx);
    } else {
      store_lanes(t0, group.on ? nt : t);
      store_lanes(x0, group.on ? nx : x);
    }
  }
}

// The rotations of the `count` rows of the batch copy xc into the leading
// `formed` rows of the triangle copy tc as a wavefront: at step `step`,
// batch row k meets triangle row step - k; each element sees the
// operations of apply_rotation in the same order. A step's angles wait for
// the step before it (a chain of square roots and divisions): they are
// formed as soon as the pairs they take are final, after the offsets 0 and
// 1 of every group, so that the chain runs beside the rest of the step.
template <int W, bool kLaneLengths>
KOV_BODY void rotate_lanes_body(double* tc, double* xc, std::int32_t n, std::int32_t formed, std::int32_t count) {
  constexpr std::int32_t kGroups = TriangleRowBatch::kRows / W + 2;
  const idx_t stride = lane_stride(n);
  LaneGroup<W> groups[2][kGroups];
  std::int32_t group_count[2] = {0, 0};
  const std::int32_t steps = formed + count - 1;
  if (steps <= 0) return;
  group_count[0] = form_step_angles<W, kLaneLengths>(tc, xc, stride, 0, step_rows(0, formed, count), groups[0]);
  for (std::int32_t step = 0; step < steps; ++step) {
    const LaneGroup<W>* const now = groups[step % 2];
    const std::int32_t now_count = group_count[step % 2];
    for (std::int32_t g = 0; g < now_count; ++g)
      rotate_group_offsets<W>(tc, xc, stride, step, now[g], 0, std::min(2, n - now[g].j0));
    if (step + 1 < steps) {
      group_count[(step + 1) % 2] = form_step_angles<W, kLaneLengths>(
          tc, xc, stride, step + 1, step_rows(step + 1, formed, count), groups[(step + 1) % 2]);
    }
    for (std::int32_t g = 0; g < now_count; ++g)
      rotate_group_offsets<W>(tc, xc, stride, step, now[g], 2, n - now[g].j0);
  }
}

void rotate_lanes_library(double* tc, double* xc, std::int32_t n, std::int32_t formed, std::int32_t count) {
  rotate_lanes_body<2, false>(tc, xc, n, formed, count);
}
#if KOV_LANE_HYPOT
void rotate_lanes_generic(double* tc, double* xc, std::int32_t n, std::int32_t formed, std::int32_t count) {
  rotate_lanes_body<2, true>(tc, xc, n, formed, count);
}
KOV_WIDE_TARGET void rotate_lanes_wide(double* tc, double* xc, std::int32_t n, std::int32_t formed,
                                       std::int32_t count) {
  rotate_lanes_body<4, true>(tc, xc, n, formed, count);
}
#else
void rotate_lanes_generic(double* tc, double* xc, std::int32_t n, std::int32_t formed, std::int32_t count) {
  rotate_lanes_library(tc, xc, n, formed, count);
}
void rotate_lanes_wide(double* tc, double* xc, std::int32_t n, std::int32_t formed, std::int32_t count) {
  rotate_lanes_library(tc, xc, n, formed, count);
}
#endif
using LaneRotations = void (*)(double*, double*, std::int32_t, std::int32_t, std::int32_t);

// The leading `formed` rows of the triangle t (n x n by rows; on and above
// the diagonal) into its copy by diagonals, and back.
void triangle_to_lanes(const double* t, std::int32_t n, std::int32_t formed, double* tc) {
  const idx_t stride = lane_stride(n);
  for (idx_t i = 0; i < formed; ++i)
    for (idx_t j = i; j < n; ++j) tc[(j - i) * stride + i] = t[i * n + j];
}
void triangle_from_lanes(const double* tc, std::int32_t n, std::int32_t formed, double* t) {
  const idx_t stride = lane_stride(n);
  for (idx_t i = 0; i < formed; ++i)
    for (idx_t j = i; j < n; ++j) t[i * n + j] = tc[(j - i) * stride + i];
}
// The `count` rows (n values each) into the batch copy by antidiagonals.
void rows_to_lanes(const double* rows, std::int32_t n, std::int32_t count, double* xc) {
  const idx_t stride = lane_stride(n);
  for (idx_t k = 0; k < count; ++k)
    for (idx_t j = 0; j < n; ++j) xc[(k + j) * stride + j] = rows[k * n + j];
}

// The rotations of rows by the rows' layout, through the copies.
void flush_rows_by_lanes(LaneRotations rotate, double* t, std::int32_t n, std::int32_t formed, double* rows,
                         std::int32_t count) {
  std::vector<double> tc(triangle_copy_size(n), 0.0), xc(batch_copy_size(n), 0.0);
  triangle_to_lanes(t, n, formed, tc.data());
  rows_to_lanes(rows, n, count, xc.data());
  rotate(tc.data(), xc.data(), n, formed, count);
  triangle_from_lanes(tc.data(), n, formed, t);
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
#else
void plane_lengths_generic(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_library(a, b, count, h);
}
void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h) {
  plane_lengths_library(a, b, count, h);
}
#endif
void flush_rows_generic(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_rows_by_lanes(&rotate_lanes_generic, t, n, formed, rows, count);
}
void flush_rows_wide(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count) {
  flush_rows_by_lanes(&rotate_lanes_wide, t, n, formed, rows, count);
}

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

namespace {

LaneRotations chosen_rotations() {
  static const auto chosen = chosen_build(&rotate_lanes_library, &rotate_lanes_generic, &rotate_lanes_wide);
  return chosen;
}

int run_chunk_on_helper(void*, void* item);

}  // namespace

// The helper of a long run of rows: it rotates the chunks handed on, in
// their order (the pool has one thread and runs its queue in turn), while
// the caller fills the next. The triangle's copy and the batch copy are the
// helper's from the first chunk handed on to the flush.
struct TriangleRowBatch::Helper {
  static constexpr std::int32_t kChunks = 3;
  struct Chunk {
    Helper* helper = nullptr;
    std::vector<double> rows;
    std::int32_t count = 0;
    bool queued = false;  // until the helper has rotated it (under `lock`)
  };
  TriangleRowBatch* owner = nullptr;
  Chunk chunks[kChunks];
  std::int32_t filling = 0;
  std::int32_t filled = 0;  // rows in the chunk being filled
  std::mutex lock;
  std::condition_variable rotated;
  void* extension = nullptr;
  void* pool = nullptr;

  ~Helper() {
    wait_all();
    numhost::close_pool(&extension, &pool);
  }
  void rotate(const Chunk& c) const { owner->rotate_rows(c.rows.data(), c.count); }
  void run(Chunk& c) {
    rotate(c);
    const std::lock_guard<std::mutex> hold(lock);
    c.queued = false;
    rotated.notify_one();
  }
  void wait_for(const Chunk& c) {
    std::unique_lock<std::mutex> hold(lock);
    rotated.wait(hold, [&c] { return !c.queued; });
  }
  // A batch of rows into the chunk being filled, which is handed on when it
  // has no room for another.
  void take(const double* rows, std::int32_t count) {
    const std::size_t values = static_cast<std::size_t>(count) * static_cast<std::size_t>(owner->n_);
    double* to = chunks[filling].rows.data() + static_cast<std::size_t>(filled) * static_cast<std::size_t>(owner->n_);
    std::memcpy(to, rows, values * sizeof(double));
    filled += count;
    if (filled + kRows > kChunkBatches * kRows) hand_on();
  }
  // Hands on the chunk being filled; afterwards the next chunk, free, is the
  // one being filled.
  void hand_on() {
    if (filled == 0) return;
    Chunk& c = chunks[filling];
    c.count = filled;
    filled = 0;
    {
      const std::lock_guard<std::mutex> hold(lock);
      c.queued = true;
    }
    if (numhost::enqueue(pool, &c) != 0) {
      // Rotated here, after the chunks before it.
      {
        const std::lock_guard<std::mutex> hold(lock);
        c.queued = false;
      }
      wait_all();
      rotate(c);
    }
    filling = (filling + 1) % kChunks;
    wait_for(chunks[filling]);
  }
  void wait_all() {
    for (const Chunk& c : chunks) wait_for(c);
  }
  // Hands on what is filled and waits until every chunk handed on is
  // rotated.
  void finish() {
    hand_on();
    wait_all();
  }
};

namespace {
int run_chunk_on_helper(void*, void* item) {
  auto* c = static_cast<TriangleRowBatch::Helper::Chunk*>(item);
  c->helper->run(*c);
  return 0;
}
}  // namespace

TriangleRowBatch::TriangleRowBatch() = default;
// The helper is done with the copies before they go.
TriangleRowBatch::~TriangleRowBatch() { helper_.reset(); }

void TriangleRowBatch::reset(double* t, std::int32_t n, std::int32_t formed) {
  helper_.reset();
  t_ = t;
  n_ = std::max<std::int32_t>(n, 0);
  formed_ = formed < 0 ? n_ : std::min(formed, n_);
  count_ = 0;
  batches_ = 0;
  rotated_ = false;
  const auto order = static_cast<std::size_t>(n_);
  rows_.resize(kRows * order);
  triangle_copy_.assign(triangle_copy_size(n_), 0.0);
  batch_copy_.assign(batch_copy_size(n_), 0.0);
  if (t_ != nullptr) triangle_to_lanes(t_, n_, formed_, triangle_copy_.data());
}

double* TriangleRowBatch::next_row() {
  if (count_ == kRows) rotate_pending();
  return rows_.data() + static_cast<idx_t>(count_++) * n_;
}

void TriangleRowBatch::try_hand_on() {
  if (t_ == nullptr || n_ < kHandOnFrom || numhost::processors() < 2) return;
  std::unique_ptr<Helper> h;
  try {
    h = std::make_unique<Helper>();
    const std::size_t size = static_cast<std::size_t>(kChunkBatches) * kRows * static_cast<std::size_t>(n_);
    for (Helper::Chunk& c : h->chunks) c.rows.resize(size);
  } catch (const std::bad_alloc&) {
    return;  // the rows stay on this thread
  }
  h->owner = this;
  for (Helper::Chunk& c : h->chunks) c.helper = h.get();
  if (numhost::open_pool(&h->extension, &h->pool, 1, &run_chunk_on_helper) != 0) return;
  helper_ = std::move(h);
}

void TriangleRowBatch::rotate_pending() {
  const std::int32_t count = count_;
  count_ = 0;
  if (count == 0) return;
  rotated_ = true;
  if (helper_ != nullptr) {
    helper_->take(rows_.data(), count);
    return;
  }
  rotate_rows(rows_.data(), count);
  if (++batches_ == kBatchesAlone) try_hand_on();
}

void TriangleRowBatch::rotate_rows(const double* rows, std::int32_t count) {
  const LaneRotations rotate_lanes = chosen_rotations();
  for (std::int32_t at = 0; at < count; at += kRows) {
    const std::int32_t m = std::min(kRows, count - at);
    rows_to_lanes(rows + static_cast<idx_t>(at) * n_, n_, m, batch_copy_.data());
    rotate_lanes(triangle_copy_.data(), batch_copy_.data(), n_, formed_, m);
  }
}

void TriangleRowBatch::flush() {
  rotate_pending();
  if (helper_ != nullptr) helper_->finish();
  if (!rotated_ || t_ == nullptr) return;
  triangle_from_lanes(triangle_copy_.data(), n_, formed_, t_);
  rotated_ = false;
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
