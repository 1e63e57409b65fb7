// Operations of the constrained optimiser. `run_optimizer` is the entry for a
// fit; the others are its parts, offered to the procedure (which calls a few
// of them after a fit) and to the tests.
//
// Points a caller must know:
// - Gradient convention: row p of `xpx` and `grad_row` hold half the
//   gradient of the objective (E'e for a sum of squares e'e), and the leading
//   block half its Hessian (E'E): the model is f + 2 g's + s'Hs, the step
//   solves H d = g and the new point is base - alpha d.
// - After a fit with active constraints the procedure refills `xpx` (its
//   Hessian and gradient callbacks), copies it into `saved_xpx` and calls
//   `compute_search_direction`; the null-space basis exists exactly when
//   that returned 1 (`null_basis_count` > 0). `invert_with_constraints` then
//   returns 0, or 1 when the inversion was refused (the letters are '0').
//   The pivot letters to read afterwards are `inverse_letters` (first p).
// - A refused inversion sets rank 0 and yields no step; `sweep_cross_products`
//   returns 0 and leaves R missing, so the run ends with status 3 instead of
//   passing a zero step for convergence.
// - The objective and the derivatives are refreshed after every accepted
//   step, and again after the `reevaluate` callback when one is installed.
// - A Marquardt trial may raise the objective (by less than 1/0.9) when it
//   lowered the constraint violation from the second retry on; a line-search
//   trial from the third trial on.
#pragma once

#include <cstdint>
#include <vector>

#include "module/optim/optim_io.h"
#include "module/optim/optim_state.h"

namespace kovdorv {

// Iteration driver. run_optimizer and solve_marquardt_system run their AVX2
// or their generic build, chosen once (module/host/code_paths.h); both builds
// are declared for the tests that hold them to the same results.
int run_optimizer(OptimState* s);
int run_optimizer_generic(OptimState* s);
int run_optimizer_wide(OptimState* s);
int evaluate_objective(OptimState* s);
// Near a solution a Gauss-Newton step changes a sum of squares by about R^2
// times itself (R the relative offset at the base point): once R < 1e-7 that
// is below the rounding of the sum, and comparing sums cannot judge the step.
// True when the trial point's objective did not rise beyond that rounding
// (1e-13 relative, or the caller's `objective_rounding` when larger) in that
// regime, then the step is taken; at most twice in a row, so that a step
// that does not bring R down cannot be repeated, or (with
// `rounding_steps_while_falling`) again as long as the last such step
// brought R down at least fourfold.
bool accept_within_rounding(OptimState* s);
int evaluate_hessian(OptimState* s);
int reinitialize_iteration(OptimState* s);

// The relative change of the objective over an iteration, |f - f0| / |f0 + 1e-6|
// with f0 its objective at the start of the iteration.
double relative_objective_change(double objective, double start);
// That change at the end of an iteration as the estimation summary shows it
// (`rel_objective_change`): missing before the second iteration and when the
// objective overflows.
double summary_objective_change(const OptimState* s);

// Steps.
int take_marquardt_step(OptimState* s);
int solve_marquardt_system(OptimState* s);
int solve_marquardt_system_generic(OptimState* s);
int solve_marquardt_system_wide(OptimState* s);
int run_line_search(const double* d, double* x, const double* x0, int n, LineSearchControl* control);
int take_line_search_step(OptimState* s);
double evaluate_line_search_point(void* state);
void print_line_search_progress(void* state, LineSearchControl* control);

// Constraints.
int evaluate_constraints(OptimState* s);
double check_constraint_violations(OptimState* s);
int check_feasible_start(OptimState* s);
int restore_feasibility(OptimState* s);
int factor_active_constraints(OptimState* s);
int estimate_first_multipliers(OptimState* s);
int estimate_second_multipliers(OptimState* s);
int compute_search_direction(OptimState* s);
// Its AVX2 and generic builds (the plain name runs the one chosen once).
int compute_search_direction_generic(OptimState* s);
int compute_search_direction_wide(OptimState* s);
void activate_constraint(int inequality_index, OptimState* s);
void release_constraint(OptimState* s);

// Inversion and measures.
int invert_symmetric(double* a, const char* prior_letters, int count, int order, InverseWork* w);
int sweep_cross_products(OptimState* s, int allow_print);
int invert_with_constraints(OptimState* s);
void project_to_null_space(OptimState* s, double* v, int n);
int compute_convergence_measures(OptimState* s);

// After a fit: the optimiser's view of its solution, for the caller's
// covariance (see the notes at the top).
// Readies a state that init_optimizer set up (and the caller filled) for a
// fresh run: the Marquardt and penalty parameters, the counters and the line
// search at their starting values, the inverse by singular values when
// `eigen_inverse` is set.
void prepare_run(OptimState* s);
// The inverse at a solution with active constraints.
struct SolutionInverse {
  bool refused = false;         // the inversion bordered by the active constraints failed
  std::vector<char> letters;    // per parameter: '1' in the inverse, else '0' (all '0' when refused)
  std::vector<double> inverse;  // packed order p; meaningful where both letters are '1'
  struct Active {
    const void* symbol = nullptr;  // the constraint's `symbol` as added
    double multiplier = 0;         // its Lagrange multiplier
    bool in_border = false;        // its row borders the inverse (an independent constraint)
    double variance = 0;           // then the multiplier's unscaled variance
  };
  std::vector<Active> active;  // the active constraints in the optimiser's order
};
// Fills the optimiser's matrices from the caller's Hessian (packed order p),
// gradient (p values, half the objective's gradient) and objective at the
// solution in `params`, factors the active constraints and inverts the
// cross products bordered by their gradients. `bordered`, when not null, is
// a packed matrix of order p + 1 restricted to the free directions on the
// way (its leading block V := Z (Z'VZ) Z', its last row projected), Z the
// null-space basis of the active constraints' gradients. Returns the number
// of active constraints.
int invert_at_solution(OptimState* s, const double* hessian, const double* gradient, double objective, double* bordered,
                       SolutionInverse& out);
// How many digits the bordered inversion in `out` (invert_at_solution, of the
// packed `information`) cancelled: the largest of M_kk C_kk over the
// parameters in the inverse (C its block of the parameters) and of
// a'Ma / v over the constraints in the border (a the constraint's column of
// A'(AA')^-1, A the border's gradients, v the multiplier's unscaled
// variance). A variance that is not positive counts as every digit lost.
double bordered_cancellation(const OptimState* s, const double* information, const SolutionInverse& out);
// The same inverse taken from a triangular factor of the information (T'T =
// M, `triangle` (p + 1) x (p + 1), row major, upper; its first p columns are
// read) instead of the bordered sweep, at the state invert_at_solution left:
// the covariance Z (Z'MZ)^-1 Z' and the multipliers' variances from the
// orthogonal factor of [TZ, TA'(AA')^-1], so that no cross products are
// swept. Done only where the bordered inversion kept every parameter and the
// factor keeps every free direction (the rule of factor_inverse with
// `tolerance`); then `out.inverse` and the variances of the constraints in
// the border are replaced, `inverse_factor` receives U (p x p, row major,
// upper) with the inverse = U U', and the result is true. Otherwise nothing
// changes. `unit_triangle`, when not null, is the factor of the same rows
// without their weights, with `weight_spread` the spread of the weights:
// where that spread can swamp the rule (weights_can_swamp), the free
// directions the unweighted rows determine are kept however little of them
// the weighted factor leaves, and a parameter the bordered sweep left out
// only for the weights is taken in (the heavy-weight rule of the steps).
bool factor_solution_inverse(const OptimState* s, const double* triangle, double tolerance, SolutionInverse& out,
                             std::vector<double>& inverse_factor, const double* unit_triangle = nullptr,
                             double weight_spread = 1);
// V := Z (Z'VZ) Z' for a packed symmetric V of order p and the k columns of
// Z (each p values); nothing changes when k is 0 or p.
void restrict_to_free_directions(double* v, std::int32_t p, const double* const* basis, std::int32_t k);

// Quasi-Newton approximation of the Hessian.
int update_hessian_approximation(OptimState* s);
int restart_hessian_approximation(QuasiNewtonWork* w, OptimState* s);

// Iteration history (optimiser's own table) and caption text.
int write_iteration_history(OptimState* s);
char* format_iteration_caption(double iteration, const char* label, char* buffer, int size,
                               const OptimHostHooks& hooks = host_optim_hooks());
// Lists a packed symmetric matrix of order n in column panels on the host
// listing (a debugging aid), with row and column names, a corner text and
// up to two title lines.
void print_packed_matrix(const double* a, int n, const char* const* names, int width, int decimals, const char* corner,
                         const char* title, const char* title2);

}  // namespace kovdorv
