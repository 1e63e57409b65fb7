// Operations of the constrained optimiser. `run_optimizer` is the entry for a
// fit; the others are its parts, offered to the procedure (which calls a few
// of them after a fit) and to the tests.
#pragma once

#include "module/optim/optim_state.h"

namespace kovdorv {

// Iteration driver.
int run_optimizer(OptimState* s);
int evaluate_objective(OptimState* s);
int evaluate_hessian(OptimState* s);
int reinitialize_iteration(OptimState* s);

// Steps.
int take_marquardt_step(OptimState* s);
int solve_marquardt_system(OptimState* s);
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
void activate_constraint(int inequality_index, OptimState* s);
void release_constraint(OptimState* s);

// Inversion and measures.
int invert_symmetric(double* a, const char* prior_letters, int count, int order, InverseWork* w);
int sweep_cross_products(OptimState* s, int allow_print);
int invert_with_constraints(OptimState* s);
void project_to_null_space(OptimState* s, double* v, int n);
int compute_convergence_measures(OptimState* s);

// Quasi-Newton approximation of the Hessian.
int update_hessian_approximation(OptimState* s);
int restart_hessian_approximation(QuasiNewtonWork* w, OptimState* s);

// Iteration history (optimiser's own table) and caption text.
int write_iteration_history(OptimState* s);
char* format_iteration_caption(double iteration, const char* label, char* buffer, int size);

}  // namespace kovdorv
