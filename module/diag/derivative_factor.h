// The orthogonal factor of a fit's weighted first and second derivatives, and
// what the second-order statistics take from it.
//
// For the used observations, the rows sqrt(w) (g, H) (the p first
// derivatives of the model, then its b = p(p+1)/2 second derivatives in
// packed order) are rotated one at a time into an upper triangle F of order
// d = p + b:
//
//   F = [[R, B],    R (p x p): R'R = sum w g g';
//        [0, C]]    B = Q'H~ (p x b): the second-derivative columns along the
//                   span of the first derivatives (Q the orthonormal basis
//                   of that span, H~ the columns sqrt(w) H);
//                   C (b x b): the rest, C'C = H~'(I - P)H~.
//
// Row k of B, read as a symmetric p x p matrix P_k, holds the tangential
// component k of the acceleration: (h'P_k h)_k = Q'A(h, h) for the
// acceleration vector A(h, h) = (h'H~_i h)_i of a direction h; the rows of
// C do the same for its normal part. These are the arrays of Bates and
// Watts, from which the curvature measures, Box's bias and the residual
// expectation follow without another look at the data.
//
// Why rotations: a plane rotation perturbs each row only relative to
// itself, so the light observations keep their digits beside one whose
// weight is 1e15 times theirs. Sums of squares and cross products (and the
// inverses swept from them) let that row's rounding swamp the others' part
// of every column, and differences of such sums (the squared normal part of
// an acceleration as its squared length less its tangential part) cancel to
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// std::hypot repeated in vector registers: on x86-64 with the C library
// whose hypot it repeats.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define KOV_LANE_HYPOT 1
#else
#define KOV_LANE_HYPOT 0
#endif

namespace kovdorv {

// d = p + p(p+1)/2.
std::int32_t derivative_order(std::int32_t p);

// Rotates the row x (n values; overwritten) into the upper triangle t (n x n,
// by rows): afterwards t't is the old t't plus x x'.
void rotate_row_into_triangle(double* t, std::int32_t n, double* x);

// Rows rotated into a triangle a few at a time, with the same result to the
// bit as rotate_row_into_triangle on each row in turn. One row's rotations
// are a chain (each waits for the square root and divisions of the one
// before), so a batch runs as a wavefront: row k of the batch meets triangle
// row j right after row k-1 has left it, and the chains of the batch's rows
// overlap in the processor while every element of the triangle and of each
// row sees the same operations in the same order. The rotations of one step
// run side by side in vector lanes, on copies of the triangle and of the
// rows laid out for them; the triangle is written to t at flush.
//
// A long run of rows into a large triangle is rotated on a helper of the
// host's pool, a chunk of rows behind the caller, who fills the next chunk
// meanwhile: the rows still go in one at a time in their order, through the
// same rotations, so the triangle has the same bits as on one thread.
class TriangleRowBatch {
 public:
  static constexpr std::int32_t kRows = 64;
  // The helper takes the rows of a triangle of order kHandOnFrom or more
  // once kBatchesAlone batches (65,536 rows) have gone in on the calling
  // thread, on a host that serves more than one processor and gives the
  // pool, in chunks of kChunkBatches batches. Starting and ending the pool
  // costs about as much as rotating a few thousand rows, so BY groups of a
  // few thousand observations stay on the calling thread.
  static constexpr std::int32_t kHandOnFrom = 10;
  static constexpr std::int32_t kBatchesAlone = 1024;
  static constexpr std::int32_t kChunkBatches = 32;
  TriangleRowBatch();
  ~TriangleRowBatch();
  TriangleRowBatch(const TriangleRowBatch&) = delete;
  TriangleRowBatch& operator=(const TriangleRowBatch&) = delete;
  // Rows go into t (n x n, by rows), starting from t as it stands (t is
  // not read again: a change to t after this call is lost); nothing is
  // pending. Only the leading `formed` rows of the triangle are formed (all
  // when negative): each row is rotated through its first `formed` columns
  // alone, which leaves in those rows the same bits as the whole rotation,
  // since no rotation of a later column reads them; the other rows of t
  // stay as they are.
  void reset(double* t, std::int32_t n, std::int32_t formed = -1);
  // Space for the next row (n values, to be filled by the caller), rotated
  // in by a later call of next_row or flush.
  double* next_row();
  // Rotates every pending row into the triangle and writes it to t.
  void flush();
  // The triangle as it stood at the last flush.
  const double* triangle() const { return t_; }
  std::int32_t order() const { return n_; }
  // True once the rows go to the helper (until the next reset).
  bool handed_on() const { return helper_ != nullptr; }

  struct Helper;

 private:
  // Rotates the pending rows into the copy of the triangle, or hands them
  // to the helper.
  void rotate_pending();
  // Starts the helper when the host allows it; else stays on one thread.
  void try_hand_on();
  // `count` rows into the copy of the triangle, in their order, a batch at
  // a time (on the helper, once it has started).
  void rotate_rows(const double* rows, std::int32_t count);

  double* t_ = nullptr;
  std::int32_t n_ = 0, formed_ = 0, count_ = 0;
  std::int32_t batches_ = 0;           // batches rotated on this thread since reset
  bool rotated_ = false;               // the copy holds rows not yet in t
  std::unique_ptr<Helper> helper_;     // the helper's chunks and pool, once started
  std::vector<double> rows_;           // the pending rows, as filled
  std::vector<double> triangle_copy_;  // the triangle laid out for the rotations
  std::vector<double> batch_copy_;     // the rows being rotated, likewise
};

// The lengths std::hypot(a[i], b[i]) of `count` pairs, to the bit, several
// at a time: the C library's own algorithm (that of the versions from 2.35,
// where it is the one hypot runs) in vector registers for the common case,
// std::hypot itself for the rest. Where the C library is another, or where
// the check at the first call finds the two apart, std::hypot for every
// pair. The batch's rotations take their lengths this way.
void plane_lengths(const double* a, const double* b, std::int32_t count, double* h);
// The two builds (module/host/code_paths.h) of plane_lengths and of the
// batch's rotations, for tests: the same bits as std::hypot and as
// rotate_row_into_triangle on each row in turn.
void plane_lengths_generic(const double* a, const double* b, std::int32_t count, double* h);
void plane_lengths_wide(const double* a, const double* b, std::int32_t count, double* h);
void flush_rows_generic(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count);
void flush_rows_wide(double* t, std::int32_t n, std::int32_t formed, double* rows, std::int32_t count);
// True when the vector form was built and agrees with std::hypot on the
// check's pairs: the builds above then use it.
bool lane_lengths_in_use();

// The inverse factor of the leading p x p block R of an upper triangle `t`
// of order n (by rows): the columns kept are those whose letter in `letters`
// (p letters: the fit's decision) is '1' and that keep any part independent
// of the columns kept before them, or without letters those whose part is
// above sqrt(tolerance) of their length; T = R^-1 on them (p x p by rows,
// upper, 0 in the rows and columns of a column left out), so that T T' is
// the generalised inverse of R'R.
struct LeadingInverse {
  std::int32_t rank = 0;
  std::vector<double> factor;   // T (p x p)
  std::vector<double> inverse;  // T T', packed lower triangle (b)
  std::vector<char> kept;       // p letters, '1' kept
};
LeadingInverse invert_leading_block(const double* t, std::int32_t n, std::int32_t p, const char* letters,
                                    double tolerance);

// Row `row` of the second-derivative columns of the triangle f of order d =
// derivative_order(p) (rows 0 .. p-1: B, rows p .. d-1: C), as a full
// symmetric p x p matrix by rows.
void acceleration_component(const double* f, std::int32_t p, std::int32_t row, double* out);

// A sum w tr(A H) g over the used observations, A = T T' the generalised
// inverse of sum w g g' from `inv` (invert_leading_block on the same R as
// the leading block of f): the vector that Box's bias is -(s^2/2) times and
// the residual expectation's tangential part (s^2/2) times. Taken as T (Q'd)
// with Q'd = (tr(P_k A))_k, d_i = tr(A H~_i): never through the sum itself,
// whose terms of a heavy observation exceed the result by its weight.
std::vector<double> trace_direction(const double* f, std::int32_t p, const LeadingInverse& inv);

}  // namespace kovdorv
