// The host's nonlinear-solver extension ("qzhept") as the module sees it.
//
// The module loads the extension through the kernel-service table and makes
// one solver with create_solver; the solver minimises a smooth function of
// `dimension` variables from the start point in options->point, calling the
// three callbacks for the objective, its gradient and its Hessian. A solver
// is kept for the whole step and reused: reset, set the options, prepare,
// solve.
//
// Use:
//   NlpSolver* s = ext->create_solver(ext, 0);
//   s->methods->reset(s);                          // when reused
//   *s->options = NlpSolverOptions{};
//   s->methods->init_options(s, s->options);       // the defaults
//   s->options->dimension = p; s->options->point = x; s->options->user_data = me;
//   s->callbacks->objective = ...; ->gradient = ...; ->hessian = ...;
//   s->methods->prepare(s);
//   int32_t status = s->methods->solve(s);         // negative: failure
//   best value: s->current->value; best point: x
//   s->methods->release(&s);                       // at the end of the step
//
// Callbacks. Each takes the solver and returns 0 (nonzero stops the solve
// with NLP_ERR_CALLBACK). It evaluates at options->point, which the solver
// sets before every call, and writes:
//   objective: the value into current->value and *counters->value_target;
//   gradient:  as objective, then the gradient (dimension doubles) into
//              current->gradient;
//   hessian:   as gradient, then the Hessian, packed lower triangle by rows
//              (element (i, j), i >= j, at i(i+1)/2 + j), into hessian->packed;
// and raises counters->evaluations by 1. The solver calls them one at a time,
// only from inside solve, on the caller's thread; it evaluates the objective
// at a trial point and, when it takes the point, the Hessian there (the same
// point twice in a row, so a caller that caches by point pays once).
//
// On return, options->point holds the best point found and current->value
// its objective value, whatever the status; current->gradient and
// hessian->packed are those of the last evaluation.
//
// Method: a trust-region Newton method with the exact Hessian; the
// trust-region step solves the subproblem exactly from an eigen-decomposition
// of the Hessian (small dimensions). With `scale_invariant` set the objective
// must satisfy f(a x) = f(x) for every a > 0: the solver then searches the
// unit sphere, taking steps in the tangent space of the current point and
// bringing each trial point back to unit length; options->point is left at
// unit length.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

struct NlpSolver;
using NlpCallback = int32_t (*)(NlpSolver* solver);

// Values of the option fields.
inline constexpr int32_t NLP_METHOD_TRUST_REGION = 3;  // the only method
inline constexpr int32_t NLP_HESSIAN_EXACT = 3;        // the Hessian comes from the callback

// Statuses of solve. Nonnegative: the best point is a minimum to the
// tolerances (or as far as rounding allows); negative: it is not.
inline constexpr int32_t NLP_CONVERGED = 0;
inline constexpr int32_t NLP_ROUNDING_LIMITED = 1;    // no further decrease can be resolved
inline constexpr int32_t NLP_ERR_SETUP = -1;          // not prepared, bad options or start point
inline constexpr int32_t NLP_ERR_CALLBACK = -2;       // a callback returned nonzero
inline constexpr int32_t NLP_ERR_NOT_FINITE = -3;     // a value, gradient or Hessian not finite at the start
inline constexpr int32_t NLP_ERR_ITERATIONS = -4;     // max_iterations reached
inline constexpr int32_t NLP_NO_FREE_DIRECTION = -5;  // scale-invariant in one variable: nothing to search
inline constexpr int32_t NLP_ERR_EVALUATIONS = -6;    // max_evaluations reached

struct NlpSolverOptions {
  int32_t dimension = 0;         // number of variables, >= 1
  double* point = nullptr;       // dimension doubles: the start, and the best point on return
  void* user_data = nullptr;     // for the callbacks
  int32_t method = 0;            // NLP_METHOD_TRUST_REGION
  int32_t hessian_source = 0;    // NLP_HESSIAN_EXACT
  int32_t scale_invariant = 0;   // 1: search the unit sphere (see above)
  uint8_t print_level = 0;       // 0: the solver writes nothing
  double max_iterations = 0.0;   // trust-region iterations
  double max_evaluations = 0.0;  // callback calls, all three counted
  // Convergence: the gradient (in the tangent space when scale_invariant)
  // is at most gradient_tolerance * max(|f|, absolute_floor), and the
  // Hessian is positive semidefinite there with the Newton model predicting
  // a decrease of at most function_tolerance * max(|f|, absolute_floor).
  double gradient_tolerance = 0.0;
  double function_tolerance = 0.0;
  double absolute_floor = 0.0;
};

struct NlpSolverMethods {
  // Fills the defaults into a value-initialised option record.
  int32_t (*init_options)(NlpSolver* solver, NlpSolverOptions* options) = nullptr;
  // Frees the solver and clears the handle; a null handle is skipped.
  void (*release)(NlpSolver** handle) = nullptr;
  // Forgets the last problem: the next solve needs prepare again.
  int32_t (*reset)(NlpSolver* solver) = nullptr;
  // Takes the options and callbacks; 0, or NLP_ERR_SETUP when they are unusable.
  int32_t (*prepare)(NlpSolver* solver) = nullptr;
  // Runs the minimisation; a status above.
  int32_t (*solve)(NlpSolver* solver) = nullptr;
};

struct NlpCallbacks {
  NlpCallback objective = nullptr;
  NlpCallback gradient = nullptr;
  NlpCallback hessian = nullptr;
};

struct NlpCurrentPoint {
  double value = 0.0;          // objective value
  double* gradient = nullptr;  // dimension doubles, owned by the solver
};

struct NlpCounters {
  int32_t evaluations = 0;         // raised by every callback
  double* value_target = nullptr;  // a double the callbacks also set to the value
  int32_t iterations = 0;          // set by solve
};

struct NlpHessianRecord {
  double* packed = nullptr;  // dimension (dimension + 1) / 2 doubles, owned by the solver
};

struct NlpSolver {
  const NlpSolverMethods* methods = nullptr;
  NlpCallbacks* callbacks = nullptr;
  NlpSolverOptions* options = nullptr;
  NlpCurrentPoint* current = nullptr;
  NlpCounters* counters = nullptr;
  NlpHessianRecord* hessian = nullptr;
};

struct SolverExtension : HostExtension {
  // A new solver, or null when none can be made.
  NlpSolver* (*create_solver)(SolverExtension* self, int64_t zero) = nullptr;
};

}  // namespace kovdorv
