// Steps solved from a triangular factor of the weighted Jacobian instead of
// from its cross products.
//
// With T the upper triangular factor of the rows [w^1/2 J_i, w^1/2 r_i]
// (order p + 1: T = [[R, z], [0, rho]], T'T the augmented cross products),
// the Gauss-Newton step d solves min ||R d - z|| and the damped step of the
// Marquardt method min ||[R; sqrt(lambda) D] d - [z; 0]||, D the square roots
// of the diagonal of J'WJ. Both are solved by plane rotations of the rows of
// T (and of D), never by forming R'R: the rounding then grows with the
// condition number of J, not with its square, and the relative offset
//
//   R = ||Q'z restricted to the kept columns|| / sqrt(||z||^2 + rho^2)
//
// keeps its digits down to the last ones the data allow.
//
// Which columns the step keeps is the pivoted sweep's choice, made on the
// factor: the column whose part left beside the columns taken is the largest
// share of its length is taken next, while (part / length)^2 is above the
// tolerance (the sweep's pivot test, remaining diagonal over diagonal);
// near ties, within the sweep's margin, go to the lower index. The columns
// taken are then solved in their order, so that a factor whose columns are
// all kept gives the same numbers whatever order the choice took them in.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kovdorv {

struct OptimState;

// The plane rotation that takes (upper[col], lower[col]) to (h, 0), h >= 0
// their length, applied to columns col..n-1 of the two rows.
void rotate_rows(double* upper, double* lower, std::int32_t col, std::int32_t n);

// Reduces a block of m rows of n columns, stacked under the upper triangular
// `t` (n x n, row major), to a triangle again: afterwards t't is the old
// t't plus the block's cross products, up to rounding. The block is held
// column by column, column c at block + c * ld (ld >= m rounded up to a
// multiple of 4; the rows from m up to that are overwritten with 0), and is
// overwritten. Householder reflections, one per column, each taken over the
// whole block at once: about 2 m n^2 operations in vector loops, where
// rotating the rows in one at a time takes a square root per row and column.
// The diagonal of t may come out negative (t't is what is kept).
void reduce_block_into_triangle(double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m);
// Its two builds (generic and AVX2, chosen once by use_wide_builds() in
// module/host/code_paths.h), which give the same bits.
void reduce_block_generic(double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m);
void reduce_block_wide(double* t, std::int32_t n, double* block, std::int32_t ld, std::int32_t m);

// Near a solution the steps and the relative offset come from the factor:
// at a base point whose measure from the cross products is below
// kFactorStepBelow (their rounding could decide the test there), and a pass
// at a point that may become the next base point makes the factor ahead
// where the measure at the last one was below kFactorAheadBelow (a step
// seldom lowers the measure by more than that factor's worth at once).
inline constexpr double kFactorStepBelow = 1e-3;
inline constexpr double kFactorAheadBelow = 1e-1;
// With a constraint active the step comes from the factor at every base
// point: the step that brings the fit onto a bound is the one that solves
// the constrained problem, and where the cross products' rounding leaves it
// short of the optimum by less than the objective's own rounding can show,
// no later step can be judged by the objective and the fit stops short of
// its criterion. The two rules as the callers read them (the measure at the
// last base point in `rel_offset`):
// whether the step at a new base point reads the factor,
bool factor_step_wanted(const OptimState* s);
// and whether a pass at a point that may become the next base point makes it.
bool factor_ahead_wanted(const OptimState* s);

// The sweep of J'WJ cancels the digits of a pivot's column that the columns
// swept before it explain: what it gives of that column (its inverse, its
// step) keeps about 16 - log10(M_kk C_kk) of them (M the cross products, C
// their inverse). Beyond this many cancelled the fit's covariance, and the
// rank at the end of a refit, come from the factor, whose rounding grows
// with the condition of the Jacobian, not its square.
inline constexpr double kCancelledBySweep = 1e6;

struct FactoredStep {
  std::int32_t rank = 0;  // columns kept
  double offset = 0;      // relative offset of the undamped problem (0 when damped)
};

// Storage for the solves of one minimisation, whose vectors keep their room
// from one solve to the next: solve_factored_step's own rows and marks, and
// a step, letters and damping diagonal for its callers.
struct FactoredWork {
  std::vector<double> rows, trial, length;
  std::vector<char> decided;
  std::vector<std::int32_t> columns;
  std::vector<double> step, diagonal;
  std::vector<char> kept;
};

// Solves the step from the factor `t` ((p + 1) x (p + 1), row major, upper).
// `allowed`, when not null, excludes the columns whose letter is '0'.
// `lambda` > 0 damps the columns by sqrt(lambda * diagonal[c]), `diagonal`
// the diagonal of J'WJ (may be null when lambda is 0). `step` receives d
// (0 for a column left out) and `kept` ('1' kept, '0' left out) p letters.
// `determined`, when not null, marks with '1' the columns that the
// unweighted rows determine (the same rule on the factor of the rows without
// their weights): such a column is taken first and kept whenever the factor
// leaves any part of it, however small beside its length, since only the
// spread of the weights made it small; the others follow by the rule.
// `work` (may be null) holds the solve's own storage; `step`, `kept` and
// `diagonal` may point into it.
FactoredStep solve_factored_step(const double* t, std::int32_t p, const char* allowed, double tolerance, double lambda,
                                 const double* diagonal, double* step, char* kept, const char* determined = nullptr,
                                 FactoredWork* work = nullptr);

// Which columns the rows determine whatever their weights: the rank of the
// factor `unit` ((p + 1) x (p + 1), row major, upper) of the rows taken
// without their weights, by the rule of solve_factored_step with
// `tolerance`; `kept` receives its p letters ('1' a column it determines).
// Where a sweep of the weighted cross products kept fewer columns and the
// weights' spread can swamp it (weights_can_swamp), only that spread left
// the others out, and these letters are the `determined` ones of the step.
std::int32_t unit_rows_rank(const double* unit, std::int32_t p, double tolerance, char* kept);

// Whether weights of this spread (the largest over the smallest of the rows
// used) can swamp the sweep's test of a column. Beside the others' columns a
// column keeps a share of its squared length (the part they leave over its
// length); under weights between w_min and w_max that part is at least
// w_min times its unweighted square and the length at most w_max times, so
// the weighted share is at least the unweighted one over the spread. A
// column that the other columns do not explain at all (share 1) keeps at
// least 1 / spread: only a spread above 1 / `tolerance` can push a column
// below the tolerance whatever the unweighted rows say of it. Below that a
// column the weights leave out had less than spread x tolerance of its
// length beside the others in the unweighted rows too: the weighted rows,
// which the fit fits, decide, as the sweep of the weighted cross products
// does.
inline bool weights_can_swamp(double spread, double tolerance) { return spread * tolerance > 1; }

// The unweighted rows' rank and letters at a point (-1 without a factor),
// with the spread of their weights (1 without weights).
using UnitRowsRank = std::function<std::int32_t(std::vector<char>& letters, double& weight_spread)>;

// The columns the unweighted rows determine beyond those that the factor `t`
// of the weighted rows keeps by its own rule (solve_factored_step with
// `tolerance`): where the weights' spread can swamp the sweep
// (weights_can_swamp) and only the weights left columns out of `t`, the
// letters of the unweighted rows, which `unit_rank` gives (called only when
// `t` leaves a column out). Empty when `t`'s own rule decides. The one rule
// of the fit's steps and covariance and of the refits' steps, with weights
// or without.
std::vector<char> columns_only_weights_left_out(const double* t, std::int32_t p, double tolerance,
                                                const UnitRowsRank& unit_rank);

// How many parameters the factor `t` of the weighted rows determines at a
// point: the columns it keeps by its own rule (solve_factored_step with
// `tolerance`), told the columns that only the spread of the weights left
// out (columns_only_weights_left_out, with `unit_rank`). `kept` receives the
// p letters, `determined` those the factor was told (empty: none).
std::int32_t weighted_rows_rank(const double* t, std::int32_t p, double tolerance, const UnitRowsRank& unit_rank,
                                std::vector<char>& kept, std::vector<char>& determined);

// The rank of the matrix a solution's estimates rest on, by the one rule of
// the fit's covariance and of the refits' ends (a refit whose rank is below
// its free parameters failed: its estimates are not unique). A matrix that
// is not J'WJ (Newton's Hessian, `cross_products` false) by its sweep, whose
// rank is `swept`. J'WJ by the factor of the weighted rows (weighted_rows_rank),
// which `factor` gives when asked (null when it has none: the sweep decides);
// it is not asked where the sweep kept every column without cancelling many
// digits (`cancelled` false), since it cannot decide otherwise there.
struct SolutionRank {
  std::int32_t rank = 0;
  bool from_factor = false;      // the factor decided (its letters below)
  std::vector<char> kept;        // the factor's p letters
  std::vector<char> determined;  // the columns it was told to keep (empty: none)
};
SolutionRank solution_rank(std::int32_t p, bool cross_products, std::int32_t swept, bool cancelled,
                           const std::function<const double*()>& factor, double tolerance,
                           const UnitRowsRank& unit_rank);

// The columns the optimiser's steps keep where only the weights left some
// out (the letters of the unweighted rows), and the point they were decided
// at: the fit's and the refits' optimisers hold one each.
class DeterminedColumns {
 public:
  using UnitRank = UnitRowsRank;
  // Makes `letters` (empty: none) the state's determined columns, at its
  // point (p parameters).
  void decide(OptimState* s, std::int32_t p, std::vector<char> letters);
  // Whether the sweep of the weighted cross products (its rank in the state)
  // left out columns that the unweighted rows determine, where the weights'
  // spread can swamp the sweep (weights_can_swamp with `tolerance`): a weight
  // far above the others makes every column nearly that observation's row.
  // Then their letters are decided; otherwise none.
  bool left_out_for_weights(OptimState* s, std::int32_t p, bool weighted, double tolerance, const UnitRank& unit_rank);
  // The letters of the last decision, when it was made at `x`; else null.
  const char* at(const double* x) const;

 private:
  std::vector<char> letters_;
  std::vector<double> point_;
};

// The inverse of the cross products of the kept columns of the factor `t`
// ((p + 1) x (p + 1), row major, upper), (R'R)^-1 from the triangle R of
// those columns, into `inverse` (p x p, row major; 0 in the rows and columns
// of columns left out). Columns are kept by the rule of solve_factored_step
// with `tolerance`, `allowed` and `determined` (each may be null); `kept`
// receives the p letters. `inverse_factor`, when not null, receives U =
// R^-1 (p x p, row major, upper; 0 in the rows and columns of columns left
// out), with inverse = U U': a quadratic form g'(R'R)^-1 g taken as |U'g|^2
// keeps its digits where the inverse's entries cancel (a row of the weighted
// Jacobian far heavier than the others). Returns the number of columns kept.
std::int32_t factor_inverse(const double* t, std::int32_t p, double tolerance, const char* determined, double* inverse,
                            char* kept, const char* allowed = nullptr, double* inverse_factor = nullptr);

// The inverse of a Newton matrix R'R - S from the factor `t` ((p + 1) x
// (p + 1), row major, upper) of the weighted rows, S the second-order term
// (packed order p, or null for 0): with U = R^-1 on the columns kept by the
// rule of factor_inverse (`tolerance`, `allowed`; `kept` receives the p
// letters), R'R - S = R'(I - U'SU)R, and where I - U'SU = LL' has every
// pivot above `tolerance` (is positive definite, beyond the rule's margin)
// the inverse is W W' with W = U L^-T (p x p, row major, upper; 0 in the
// rows and columns left out). Then `inverse` receives W W', `inverse_factor`
// W, and `newton_triangle`, when not null and every column is kept, L'R (p +
// 1) x (p + 1) with its last row and column 0: a factor of the Newton matrix
// itself. Returns the number of columns kept, or -1 where I - U'SU is not
// positive definite (then only `kept` is written). With S = 0 it is
// factor_inverse's inverse.
std::int32_t newton_factor_inverse(const double* t, std::int32_t p, double tolerance, const double* second_order,
                                   const char* allowed, double* inverse, char* kept, double* inverse_factor,
                                   double* newton_triangle = nullptr, const char* determined = nullptr);

// NEWTON's step from the factor `t` ((p + 1) x (p + 1), row major, upper;
// its last column Q'r and corner the rest of the residuals) of the weighted
// rows: the factor N = L'R of the Newton matrix R'R - S (newton_factor_inverse
// with `tolerance`, every column kept), bordered by c = N^-T R'(Q'r) and the
// rest of the residuals beyond c, into `out` ((p + 1) x (p + 1)). Solved as a
// factor of the rows (solve_factored_step), it gives the Newton step (R'R -
// S)^-1 J'Wr and the measure |c| / |r|, sqrt(g'(R'R - S)^-1 g) / |r|: where
// a weight far above the others makes the sweep of the Newton matrix cancel
// a column's digits, the factor keeps them (`determined`, when not null, the
// columns the unweighted rows determine, as for factor_inverse). False (out
// untouched) where the Newton matrix has no such factor.
// `gradient_shift`, when not null, is added to R'(Q'r) (p values): the
// constrained step's correction onto the constraints moves the gradient of
// the Newton model by -Z'Ss, which the rows' factor does not carry.
bool newton_step_triangle(const double* t, std::int32_t p, double tolerance, const double* second_order,
                          const char* determined, std::vector<double>& out, const double* gradient_shift = nullptr);

// Where the Newton matrix has no factor on every column (it is indefinite
// along some), NEWTON's step on the columns it can take: those the sweep of
// the Newton matrix kept (`swept`, '1'), then, one at a time in their order,
// each further column `candidates` marks ('1'), kept where the matrix stays
// positive definite on the columns taken (newton_step_triangle of their
// problem finds its factor). The sweep leaves a column out where its pivot
// is not positive, and also where a weight far above the others only made
// the pivot small: this takes back those the matrix is positive definite
// along. `out` receives the (p + 1) x (p + 1) triangle of the taken columns'
// problem, its rows and columns at their places (0 for the others), and
// `taken` p letters. False where the swept columns alone have no factor or
// no column is added.
bool partial_newton_step_triangle(const double* t, std::int32_t p, double tolerance, const double* second_order,
                                  const char* swept, const char* candidates, std::vector<double>& out,
                                  std::vector<char>& taken, const double* gradient_shift = nullptr);

// The relative offset |P r| / |r| at the state's point in the free
// directions of its active constraints (P the projection onto the columns
// JZ, Z their null-space basis), from the factor `t` ((p + 1) x (p + 1)) of
// the weighted rows there: the measure of the Gauss-Newton step's test. NaN
// where no constraint is active or their free directions have no basis.
double free_directions_offset(const OptimState* s, const double* t);

// The optimiser's side: when the state holds a factor for its base point
// and no constraint is active, replaces the step vector of the last sweep
// (the step is base - step_vector) by the one solved from the factor, damped
// by the current lambda inside a Marquardt solve. Outside one, first asks
// the caller for the factor of the new base point, and replaces the sweep's
// pivot letters and rank by the factor's. With active constraints (linear,
// leaving free directions, without second derivatives of their own) the
// same at a new base point for the undamped step in the free directions
// (the null-space basis; the correction onto the constraints counted in),
// its letters and rank those of the free directions (NEWTON, where the
// caller gives the second-order term with the factor: the step from the
// Newton matrix's factor of the projected block, newton_step_triangle, or
// the sweep's where that matrix has none); a Marquardt solve
// there takes its damped step in the free directions from the same factor
// (the damping rows sqrt(lambda) D Z under the projected block, D the square
// roots of the diagonal of J'WJ). `used` when the step was replaced;
// `offset` is then the relative offset at the base point (for the undamped
// step): |P r| / |r|, P the projection onto the columns the step moves in.
struct FactorUse {
  bool used = false;
  double offset = 0;
};
FactorUse use_jacobian_factor(OptimState* s);

}  // namespace kovdorv
