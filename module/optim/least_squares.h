// The optimiser set up for a sum of squares (or a loss) over p parameters
// under linear constraints: the one set-up of the procedure's fit
// (module/proc/fit.cpp) and of the refits the module lends the host's engine
// (refit_optimizer.cpp), and the part of the gradient callback they share.
//
//   OptimLabels labels(names, p);           // kept while the state runs
//   set_up_least_squares(options, labels, constraints, start, st);
//   st.callbacks.evaluate = ...;            // the caller's callbacks
//   run_optimizer(&st);
//
// The options are taken as given, 0 included (module/abi/iteration_limits.h):
// `max_iter` 0 evaluates the start and stops there; `max_subiter` 0 tries no
// point beyond a step's first (what the search then accepts: the options
// table of docs/procedure.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/optim/optim_state.h"

namespace kovdorv {

struct LeastSquaresOptions {
  char step_kind = kStepLineSearch;               // kStepMarquardt or kStepLineSearch
  char search_mode = 'H';                         // the line search's mode
  double converge = 0;                            // criterion of the relative offset R
  double singular_tol = 0;                        // tolerance of the inversions
  double objective_floor = 0;                     // an objective below this counts as converged (negative: off)
  std::int32_t max_iter = kDefaultMaxIter;        // iterations at most (0: the start only)
  std::int32_t max_subiter = kDefaultMaxSubiter;  // step halvings or Marquardt retries per iteration
  bool accept_every_step = false;                 // take every step that gives a usable objective
  bool eigen_inverse = false;                     // invert by singular values
};

// A linear constraint on the parameters: sum of *coefs[t] x x[params[t]]
// plus a constant, >= 0 (or = 0 for an equality). The caller's
// constraint_values callback writes its value through `value`; the
// coefficients are read where they stand whenever the constraints are
// factored.
struct LinearConstraintSpec {
  std::vector<std::int32_t> params;
  std::vector<const double*> coefs;
  double* value = nullptr;
  bool equality = false;
  const char* name = "";
  const void* symbol = nullptr;  // the caller's, handed back with the solution's multipliers
  // The magnitude of the constraint's values: its feasibility tolerance is
  // the state's constraint_tol times this (1: constraint_tol as it stands).
  double scale = 1.0;
};

// The labels the optimiser's prints read: the parameter names (`names`
// resized to p), then "Residual"; and "Proj0" to "Proj<p>". They must
// outlive the state's runs.
class OptimLabels {
 public:
  OptimLabels(std::vector<std::string> names, int p);
  void attach(OptimState& st) const;
  int parameter_count() const { return static_cast<int>(names_.size()) - 1; }

 private:
  std::vector<std::string> names_, proj_;
  std::vector<const char*> name_ptrs_, proj_ptrs_;
};

// The magnitude of a linear constraint's values, sum of coefs[t] x[params[t]]
// plus `constant`, near the start x: the largest of |constant| and the terms'
// magnitudes there, or 1 when all are 0 (nothing tells the units then).
double linear_constraint_scale(const std::int32_t* params, const double* coefs, int terms, double constant,
                               const double* x);

enum class LeastSquaresSetup { Ready, NoMemory, ConstraintRefused };

// Fills the state's options, its constraint lists (equalities first, then the
// inequalities, each in the given order) and its work arrays, sets the
// parameters to `start` (p values) and readies the run (prepare_run). The
// caller sets `proc`, the hooks, the sweep step and the printing before, and
// the callbacks after.
LeastSquaresSetup set_up_least_squares(const LeastSquaresOptions& options, const OptimLabels& labels,
                                       const std::vector<LinearConstraintSpec>& constraints, const double* start,
                                       OptimState& st);

// The rounding a sum of squares carries as evaluated (the optimiser's
// `objective_rounding`): each residual y - f carries a rounding of a few
// units of the last place of y, so the sum carries about 2 sum |w r dy|, at
// most 2 sqrt(SSE sum w y^2) times that unit (Cauchy-Schwarz), taken with a
// margin of 4 for the rounding of f. 0 unless both sums are positive.
double sum_of_squares_rounding(double sse, double sum_wy2);

// The gradient callback's work once a pass has given half the gradient (p
// values, J'Wr for a sum of squares) and the objective: the gradient row,
// and the objective's magnitude in its entry p (the corner of the cross
// products when the objective is exactly 0), copied into row p of `xpx`.
void load_gradient(OptimState* st, const double* half_gradient, double objective);

}  // namespace kovdorv
