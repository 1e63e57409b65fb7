// The constrained optimiser's records: the state of one optimiser (options,
// counters, status, the augmented cross-product matrix and the work areas),
// its constraints, the active-set work area, the line-search control, the
// generalised-inverse workspace and the quasi-Newton state.
//
// The optimiser knows the procedure only through the nine callbacks of
// OptimCallbacks; everything it computes lands in OptimState.
//
// Storage: the state owns its arrays (zero-filled vectors that only grow);
// the raw pointers below view them, and `params`, `xpx` and `grad_row` may be
// shared with (or repointed at) the caller's own memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/iteration_limits.h"
#include "module/abi/messages.h"
#include "module/numeric/packed.h"
#include "module/numeric/sweep.h"
#include "module/optim/factored_step.h"

namespace kovdorv {

struct OptimState;
struct OptimHostHooks;
class RunSweepControl;

// Status of the last run (OptimState::status).
enum OptimStatus : int {
  OPTIM_CONVERGED = 0,
  OPTIM_INFEASIBLE_START = 1,
  OPTIM_NO_PROGRESS = 2,
  OPTIM_NO_USABLE_STEP = 3,
  OPTIM_ITERATION_LIMIT = 4,
  OPTIM_FIRST_EVALUATION_FAILED = 5,
};

// Step kinds (OptimState::step_kind).
inline constexpr char kStepMarquardt = 'M';
inline constexpr char kStepLineSearch = 'S';
inline constexpr char kStepGaussFallback = 'G';

// Fixed constants of the optimiser.
inline constexpr double kOptimOverflowBound = 1.3407807929942596e154;  // largest double below 2^512
inline constexpr double kOptimAcceptedMagnitude = 5.643803094122288e102;
inline constexpr double kOptimTiny = 1.491668147e-154;
inline constexpr double kPenaltyFloor = 1.110223024625157e-16;
inline constexpr double kPenaltyCap = 9007199254740988.0;
inline constexpr double kInitialLambda = 1e-7;

// The callback slots. Each takes the state as its only argument. An empty
// slot is skipped, except `hessian` (its absence is an internal error) and
// `evaluate` (always installed).
using OptimCallback = int (*)(OptimState*);
struct OptimCallbacks {
  OptimCallback evaluate = nullptr;              // objective and obs_used at params; nonzero = unusable
  OptimCallback gradient = nullptr;              // gradient into row p of xpx, |objective| into grad_row[p]
  OptimCallback hessian = nullptr;               // rows 0..p-1 of xpx; may lower obs_used
  OptimCallback constraint_values = nullptr;     // every constraint value through its value_slot
  OptimCallback constraint_gradients = nullptr;  // before a factorisation reads term_coefs
  OptimCallback report = nullptr;                // once per iteration, and line-search progress
  OptimCallback reevaluate = nullptr;            // after every accepted step
  OptimCallback refresh = nullptr;               // before matrices are rebuilt from new results
  OptimCallback converged = nullptr;             // replaces the default convergence test
  // Optional: may replace rel_offset at the current point by a measure of
  // its own (computed from the Jacobian rather than from the cross
  // products) before the default test reads it.
  OptimCallback offset_measure = nullptr;
  // Optional: the triangular factor of the weighted least-squares rows
  // [J_i, r_i] at the current point (J the Jacobian of the fitted values, r
  // the residual) into `jacobian_triangle`, order p + 1, row major, upper.
  // Returns 1 when it filled the factor, 0 when it has none to give (a step
  // matrix that is not J'WJ, a loss of the caller's own). The optimiser asks
  // once per new base point; its measure R is passed in `rel_offset` (from
  // the cross products) so that the caller may save the work where those
  // are accurate enough. With the factor the steps are solved from it.
  OptimCallback jacobian_factor = nullptr;
};

// Optional second derivatives of a constraint, stored by column.
struct ConstraintHessian {
  std::vector<const double*> entry_coefs;  // where each entry's value is read
  std::vector<std::int32_t> column_start;  // p+1 entries
  std::vector<std::int32_t> entry_rows;    // row parameter of each entry
  std::int32_t entry_count = 0;
};

// One constraint c(x) (>= 0 for an inequality, = 0 for an equality).
struct OptimConstraint {
  std::vector<const double*> term_coefs;  // derivative with respect to each term's parameter
  std::vector<std::int32_t> term_params;  // parameter index of each term
  double* value_slot = nullptr;           // written by the constraint_values callback
  std::int32_t term_count = 0;
  const char* name = nullptr;  // kept for the caller (and used as a label)
  char status_letter = 0;      // '0' inactive, '1' active, 'v' violated
  std::unique_ptr<ConstraintHessian> hessian_block;
  const void* symbol = nullptr;  // kept for the caller
  // The magnitude of the constraint's values (in the units of the parameters
  // it compares): its feasibility test is constraint_tol times this.
  double value_scale = 1.0;
};

// Embedded control record of the line search.
struct LineSearchControl {
  double step = 1.0;          // current step length alpha; adapted start of the next halving search
  double prev_step = 1.0;     // step of the last counted trial; the accepted step after success
  double base_objective = 0;  // f0
  double trial_objective = 0;
  const double* gradient = nullptr;  // slopes are -(gradient . d)
  void* user = nullptr;
  double (*eval)(void* user) = nullptr;
  void (*progress)(void* user, LineSearchControl* control) = nullptr;
  std::int32_t max_tries = 0;  // set from the state's max_subiter by each optimiser search
  std::int32_t tries = 0;
  char mode = 'H';  // 'H' halving, 'G' golden section, 'C' cubic, 'Q' quadratic; others halve
  // Derivative of the objective along the path per unit of the slope formed
  // from `gradient`. The optimiser's gradient row holds half the gradient of
  // its objective (its model is f + 2 g's + s'Hs), so it sets 2; a control
  // that holds the true gradient keeps 1. Only the cubic interpolation uses it.
  double slope_factor = 1.0;
};

struct InversePrintRequest {
  std::int32_t catalogue = kOptimCatalogue;
  std::int32_t title_message = 203;
  const char* const* row_labels = nullptr;
  std::int32_t width = 7;
  std::int32_t decimals = 99;
};

// Workspace and results of the generalised inverse.
struct InverseWork {
  bool print_switch = false;
  bool scale_switch = false;
  bool svd_switch = false;
  bool determinant_switch = false;
  char sweep_options[3] = {' ', ' ', 0};
  const InversePrintRequest* print_request = nullptr;
  std::int32_t rank = 0;
  std::int32_t capacity = 0;
  char* pivot_letters = nullptr;  // capacity bytes
  double tolerance = 1e-10;
  double determinant = 0;
  double* svd_work = nullptr;  // 2 capacity^2 doubles, when SVD work exists
  double* work = nullptr;      // 3 capacity doubles
  // A run's own output hooks and serial sweep step (null: the host's); the
  // optimiser copies its state's into here before each run.
  const OptimHostHooks* hooks = nullptr;
  SweepStepFn sweep_step = nullptr;
  std::vector<char> letters_store;
  std::vector<double> svd_store;
  std::vector<double> work_store;
  // The serial sweep control of a run with a sweep step of its own, taken
  // at its first inversion and kept for the others (a refit inverts at
  // every iteration).
  std::unique_ptr<RunSweepControl> run_control;
};

// Active set and penalty work area.
struct ActiveSetWork {
  double violation_norm = 0;
  double previous_violation_norm = 0;
  double lambda = 0;
  double* step_vector = nullptr;         // p + c + 2
  char* active_letters = nullptr;        // c (c > 0)
  char* sweep_letters = nullptr;         // max(p, c) + 1
  char* inverse_letters = nullptr;       // the InverseWork's pivot letters
  double* saved_xpx = nullptr;           // copy of xpx
  double* multipliers = nullptr;         // c
  double* second_multipliers = nullptr;  // c
  std::int32_t singular = 0;
  double measure_bound = 0;
  double raw_objective = 0;
  double penalty_weight = 0;
  double* reflectors = nullptr;           // packed order p (c > 0)
  double* reflector_scales = nullptr;     // c (c > 0)
  double** active_gradients = nullptr;    // c rows of p (c > 0)
  double** factor_rows = nullptr;         // c rows of p (c > 0)
  double** null_basis = nullptr;          // p pointers (c > 0)
  double** q_rows = nullptr;              // p rows of p (c > 0)
  double* correction_step = nullptr;      // max(p, c) (c > 0)
  double* correction_gradient = nullptr;  // p (c > 0)
  std::int32_t active_inequalities = 0;
  std::int32_t equality_count = 0;
  std::int32_t active_rank = 0;
  std::int32_t inequality_entries = 0;
  std::int32_t hessian_constraints = 0;
  std::int32_t violation_found = 0;
  std::int32_t constraint_hit = 0;
  std::int32_t step_failed = 0;
  std::int32_t most_violated = 0;
  std::int32_t correction_needed = 0;
  // The correction puts the base point onto active constraints it lies
  // within their feasibility tolerance of (a rounding's move): a Marquardt
  // solve takes it in full, not damped (marquardt.cpp).
  std::int32_t correction_within_tolerance = 0;
  std::int32_t factor_valid = 0;
  std::int32_t active_set_changed = 0;
  std::int32_t in_marquardt_sweep = 0;
  // Number of null-space basis vectors formed by the last search-direction
  // build (0: no basis exists).
  std::int32_t null_basis_count = 0;

  std::vector<double> step_store, saved_store, mult_store, mult2_store, refl_store, scale_store, grad_block,
      factor_block, q_block, corr_store, corr_grad_store;
  std::vector<char> active_letters_store, sweep_letters_store;
  std::vector<double*> grad_ptrs, factor_ptrs, null_ptrs, q_ptrs;
};

struct QuasiNewtonWork {
  std::int32_t capacity = 0;
  std::vector<double> old_params;  // capacity
  std::vector<double> old_grad;    // capacity + 1
};

struct OptimState {
  char step_kind = 0;
  const char* const* param_names = nullptr;  // p+1: the parameter names, then "Residual"
  const char* const* proj_names = nullptr;   // p+1 slots: "Proj0", "Proj1", ...
  const char* residual_name = nullptr;
  std::int32_t param_count = 0;
  double constraint_tol = 0;
  void* proc = nullptr;  // the caller's context, read only by its callbacks
  double converge = 0;
  double objective_floor = 0;
  double singular_tol = 0;
  char search_mode = 0;
  // Every step that gives a usable objective is taken, whether or not it
  // lowers the objective (no step-length search, no Marquardt retry).
  std::uint8_t accept_every_step = 0;
  std::uint8_t quasi_newton = 0;
  // Iterations, and step halvings or Marquardt retries per iteration, taken
  // as given (0: none; module/abi/iteration_limits.h).
  std::int32_t max_iter = kDefaultMaxIter;
  std::int32_t max_subiter = kDefaultMaxSubiter;
  std::int32_t eigen_inverse = 0;
  double multiplier_tol = 0;
  char caption_label[9] = {0};  // eight blanks, terminated
  std::uint8_t notes = 0;
  std::uint8_t print_level = 0;
  std::uint8_t trace = 0;
  std::uint8_t print_inverse = 0;
  std::uint8_t print_xpx = 0;
  std::int32_t print_details = 0;
  std::int32_t print_width = 0;
  std::int32_t print_decimals = 0;
  std::int32_t skip_constraint_hessian = 0;
  void* output_manager = nullptr;  // output objects of the host (opaque here)
  void* history_table = nullptr;
  void* history_output = nullptr;
  void* iter_group = nullptr;
  const char* history_template = nullptr;

  OptimCallbacks callbacks;

  double objective = 0;
  double old_objective = 0;
  std::int32_t obs_used = 0;
  std::int32_t old_obs_used = 0;
  std::int32_t xpx_rank = 0;
  std::int32_t need_derivatives = 0;
  double corner = 0;
  double rel_offset = 0;
  std::int32_t rounding_steps = 0;  // steps taken within the rounding of the objective (in a row)
  // Beyond two such steps, one more whenever the last one brought R down at
  // least fourfold (the refits' rule; the fit stops at two): R at the base
  // point of the last step taken within the rounding.
  std::uint8_t rounding_steps_while_falling = 0;
  double rounding_offset = 0;
  // The caller's estimate of the rounding error of `objective` as evaluated
  // (absolute; 0 when it gives none): a residual computed as y - f carries
  // the rounding of y and f, which may exceed that of the sum by far when
  // the fit is close.
  double objective_rounding = 0;
  double theta = 0;
  double phi = 0;
  double ppc = 0;
  double old_ppc = 0;
  double rel_objective_change = 0;
  double lagrangian_norm = 0;
  std::int32_t ppc_index = 0;
  std::int32_t old_ppc_index = 0;
  char* ppc_text = nullptr;  // 256 bytes
  char* rpc_text = nullptr;  // 256 bytes
  double* params = nullptr;
  double* base_params = nullptr;
  double* xpx = nullptr;       // packed, room for order p+c+1
  double* grad_row = nullptr;  // p+1
  double* active_values = nullptr;
  double* qn_saved = nullptr;
  InverseWork* inverse_work = nullptr;
  OptimConstraint** active_list = nullptr;
  std::int32_t constraint_count = 0;
  OptimConstraint** inequality_list = nullptr;
  std::int32_t inequality_count = 0;
  std::int32_t iteration = 0;
  std::int32_t subiteration = 0;
  std::int32_t total_subiterations = 0;
  std::int32_t in_solve = 0;
  std::int32_t in_trial = 0;
  ActiveSetWork* active_set = nullptr;
  QuasiNewtonWork* qn_work = nullptr;
  std::int32_t* param_index = nullptr;
  std::int32_t status = 0;
  std::int32_t xpx_bytes = 0;
  double* work_packed = nullptr;
  std::int32_t work_packed_capacity = 0;
  double* work_a = nullptr;
  std::int32_t work_a_capacity = 0;
  double* work_b = nullptr;
  std::int32_t work_b_capacity = 0;
  double* work_c = nullptr;
  std::int32_t work_c_capacity = 0;
  LineSearchControl line_search;

  // Owned storage behind the pointers above.
  struct Storage {
    std::vector<double> base_params, params, grad_row, xpx, active_values, qn_saved, work_packed, work_a, work_b,
        work_c;
    std::vector<std::int32_t> param_index;
    std::vector<OptimConstraint*> active_list, inequality_list;
    std::vector<std::unique_ptr<OptimConstraint>> constraints;
    std::unique_ptr<ActiveSetWork> active_set;
    std::unique_ptr<InverseWork> inverse_work;
    std::unique_ptr<QuasiNewtonWork> qn_work;
    InversePrintRequest print_request;
    std::vector<char> ppc_text, rpc_text;
  } storage;

  // The factor given by the `jacobian_factor` callback at the current base
  // point, and whether it holds one (cleared when the base point moves).
  std::vector<double> jacobian_triangle;
  std::int32_t factor_ready = 0;
  // Given with the factor when the sweep left columns out (else empty): p
  // letters, '1' for a column the unweighted rows determine. Such a column
  // was left out only for the spread of the weights, and the step from the
  // factor keeps it (solve_factored_step).
  std::vector<char> determined_columns;
  // The storage of the steps and measures solved from the factor, kept from
  // one base point to the next.
  FactoredWork factored_work;
  // Given with the factor under active constraints where the weights' spread
  // can swamp it (else empty): the factor of the same rows without their
  // weights, order p + 1, which decides the free directions the data
  // determine (solve_constrained_step).
  std::vector<double> unit_triangle;
  double unit_spread = 1;
  // NEWTON: given with the factor under active constraints (else empty): the
  // second-order term S (packed order p) of its matrix R'R - S, whose factor
  // projected onto the free directions gives the step there
  // (solve_constrained_step).
  std::vector<double> second_order;

  // Run-local flag of the driver: the reevaluate callback has run.
  bool reevaluated = false;

  // What a run needs of its host, per state so that runs on several threads
  // share nothing: the output hooks (null: the host's services; a run off
  // the procedure's thread names kSilentOptimHooks or a table of its own)
  // and the serial sweep step (null: the host's service with its interrupt
  // poll, which only the procedure's thread may call).
  const OptimHostHooks* hooks = nullptr;
  SweepStepFn sweep_step = nullptr;
};

// The serial sweep control of a run with a sweep step of its own: taken
// zero-filled from the host's second pool at the run's first inversion, kept
// in its InverseWork for the others and given back with it. A run without
// one (the procedure's thread) has none: its sweeps go to the host's
// service. failed(): the pool could not give the control, and the inversion
// is refused.
class RunSweepControl {
 public:
  explicit RunSweepControl(SweepStepFn step) : wanted_(step != nullptr) {
    if (!wanted_) return;
    control_ = new_sweep_control();
    if (control_ == nullptr) return;
    control_->serial = 1;
    control_->step = step;
  }
  ~RunSweepControl() { delete_sweep_control(control_); }
  RunSweepControl(const RunSweepControl&) = delete;
  RunSweepControl& operator=(const RunSweepControl&) = delete;
  SweepControl* get() const { return control_; }
  bool failed() const { return wanted_ && control_ == nullptr; }

 private:
  bool wanted_;
  SweepControl* control_ = nullptr;
};

// Sets defaults and allocates the work arrays; 0 done, 1 an allocation failed.
int init_optimizer(OptimState* s);
// The bytes of the work arrays init_optimizer allocates for p parameters
// and c constraints (the generalised inverse by singular values with
// `eigen_inverse`), about: square in p + c (the cross products bordered by
// the constraints, kept twice, and the sweep's work of order max(p, c)).
std::int64_t optimizer_work_bytes(std::int64_t p, std::int64_t c, bool eigen_inverse);
// Constraint counts and lists; always creates the active-set work area.
int alloc_constraint_tables(int equalities, int inequalities, OptimState* s);
// One constraint; 0 added, 1 the list is full or the entries are invalid, 2
// no memory for it.
int add_constraint(const std::int32_t* term_params, const double* const* term_coefs, int term_count, double* value_slot,
                   int inequality, const std::int32_t* entry_rows, const std::int32_t* entry_columns,
                   const double* const* entry_coefs, int entry_count, const char* name, const void* symbol,
                   OptimState* s);

// The workspace of the generalised inverse for orders up to n; null when it
// cannot be made. `size` receives the bytes it occupies.
std::unique_ptr<InverseWork> create_inverse_workspace(int n, const InversePrintRequest* request, std::int64_t* size,
                                                      int want_svd_work);

inline std::int32_t active_count(const OptimState* s) {
  return s->active_set->equality_count + s->active_set->active_inequalities;
}

}  // namespace kovdorv
