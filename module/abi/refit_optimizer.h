// The optimiser the module lends the host's refit engine: a table of
// functions that the module fills (module/optim) and hands over in the
// engine's description, so that every refit task is minimised by the same
// code as the main fit while the engine knows nothing of the optimiser's
// state.
//
// The engine describes one task's minimisation as a RefitMinimisation: the
// free parameters (those the task does not fix), the linear constraints on
// them, the controls, and a pass callback that computes the sum of squares
// and its derivative sums at a point and, when the optimiser asks, hands it
// the rows of the records it sums (near a solution the step and the
// convergence measure come from their orthogonal factor, as the fit's do).
// The optimiser calls the pass as often as it needs, on the calling thread
// only, and leaves the point where it ended in `x`. Nothing is shared between
// two minimisations: tasks on several threads may minimise at once.
#pragma once

#include <cstdint>

namespace kovdorv {

// What one pass over the records gives at a point of the free parameters.
// The pass fills the sums; `half_gradient` holds J'W r (r = target - y) and
// `cross_products` J'W J packed by rows (lower triangle, m(m+1)/2 values).
// With Newton steps `second_order` holds sum w r H packed like the cross
// products (r = y - target, H the target's second derivatives).
struct RefitPassSums {
  double sse = 0;
  double sum_wy2 = 0;  // sum of w y^2 over the records used: the scale of the rounding the SSE carries
  // The uncorrected total of the task's first pass, each weight capped as
  // the fit caps it (module/abi/weighted_total.h): the scale of the test
  // that takes a sum for an exact fit, the same at every pass of a task.
  double zero_scale = 0;
  std::int32_t used = 0;  // records that entered the sums
  const double* half_gradient = nullptr;
  const double* cross_products = nullptr;
  const double* second_order = nullptr;
};
// Where a pass hands the rows of the records it sums, when the optimiser
// asks for them, a run of `count` rows at a time, in the records' order: for
// each record that enters the sums the square root of its weight, the m
// derivatives of its fitted value with respect to the free parameters
// (`derivatives[a][j]` for parameter a of row j) and its residual y - target.
struct RefitRowSink {
  void* self = nullptr;
  void (*add_rows)(void* self, std::int32_t count, const double* root_weights, const double* const* derivatives,
                   const double* residuals) = nullptr;
  // Where set, the pass hands its runs here instead, already scaled: row j's
  // m derivatives then its residual, each times the square root of its
  // weight (the same product the rows' taker would form), column c at
  // block[c * stride + j], with the roots alongside. The callee may
  // overwrite the block.
  void (*add_scaled_block)(void* self, std::int32_t count, const double* root_weights, double* block,
                           std::int32_t stride) = nullptr;
};
// 0 when the pass was made; kRefitPassFailed when it failed part way (a data
// callback failed: no sums are valid any more); kRefitPassRefused when it
// was not made (the task's pass budget is spent: the previous pass's sums
// still stand).
inline constexpr std::int32_t kRefitPassFailed = 1;
inline constexpr std::int32_t kRefitPassRefused = 2;
// `rows` is null when the optimiser wants the sums only.
using RefitPassFn = std::int32_t (*)(void* context, const double* x, const RefitRowSink* rows, RefitPassSums* sums);

// One sweep step on pivot k of a packed symmetric matrix of order n, for
// the optimiser's inversions: the host hands a step that is safe to call
// from its own threads (the procedure's serial service is not).
using RefitSweepStepFn = void (*)(double* matrix, std::int64_t k, std::int64_t n, char* status, double* work,
                                  double step_tol);

// How a minimisation steps, as the fit's METHOD= does: line-search steps on
// the cross products (Gauss-Newton), Marquardt's damped steps, or Newton's
// steps on the Hessian J'WJ - sum w r H (the pass then sums second_order).
inline constexpr std::int32_t kRefitGaussNewton = 0;
inline constexpr std::int32_t kRefitMarquardt = 1;
inline constexpr std::int32_t kRefitNewton = 2;

// sum coefficient x parameter + constant >= 0 (or = 0 for an equality),
// over the free parameters (indices 0..m-1).
struct RefitLinearConstraint {
  const std::int32_t* parameters = nullptr;
  const double* coefficients = nullptr;
  std::int32_t term_count = 0;
  double constant = 0;
  std::int32_t equality = 0;
};

struct RefitMinimisation {
  std::int32_t parameter_count = 0;  // m free parameters (at least 1)
  double* x = nullptr;               // m values: the start on entry, the end point on return
  const RefitLinearConstraint* constraints = nullptr;
  std::int32_t constraint_count = 0;
  double convergence = 0;
  double singular_tolerance = 0;
  std::int32_t max_iterations = 0;  // 0: the start is evaluated and the minimisation stops there
  std::int32_t max_halvings = 0;    // step halvings per iteration (0: every full step is taken)
  std::int32_t method = kRefitGaussNewton;
  char search = 'H';  // the line search's mode (SMETHOD='s letter)
  // 1 when the steps will read the factor at the start (refit_engine.h):
  // the first pass also hands the rows.
  std::int32_t factor_at_start = 0;
  // 1 when the records carry weights of their own (the program's _weight_):
  // a weight far above the others can then leave columns out of the sweep of
  // the cross products that the rows themselves determine.
  std::int32_t weighted = 0;
  RefitPassFn pass = nullptr;
  void* context = nullptr;  // handed back to pass
  RefitSweepStepFn sweep_step = nullptr;
  // Set by the optimiser: 1 when it ran (x is the point it ended at), 0 when
  // it refused the problem before the first pass (x is unchanged).
  std::int32_t ran = 0;
};

// What a minimisation ended with (the engine's task statuses of the same
// names, module/abi/refit_engine.h, are derived from these).
inline constexpr std::int32_t kRefitMinimumConverged = 0;
inline constexpr std::int32_t kRefitMinimumIterationLimit = 1;
inline constexpr std::int32_t kRefitMinimumInfeasible = 2;     // the constraints cannot be met
inline constexpr std::int32_t kRefitMinimumNotComputable = 3;  // the first evaluation failed
inline constexpr std::int32_t kRefitMinimumStalled = 4;        // no step lowers the objective
// It met the criterion at a point where the data do not determine every free
// parameter (the estimates are not unique: the rank of the final matrix is
// below their number, by the fit's rule): a refit that ran off along a ridge.
inline constexpr std::int32_t kRefitMinimumNotUnique = 5;
inline constexpr std::int32_t kRefitMinimumNoMemory = 6;  // no memory for the optimiser's work space

struct RefitOptimizer {
  // Minimises the sum of squares of `problem` from problem->x; returns one
  // of the kRefitMinimum values.
  std::int32_t (*minimise)(const RefitOptimizer* self, RefitMinimisation* problem) = nullptr;
};

}  // namespace kovdorv
