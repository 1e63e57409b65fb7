// The procedure's control block: the options of the step, the parameters and
// the state of the fit of the current BY group. One block lives for one
// procedure step; the fit engine (fit.h) fills its results.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "module/abi/statement_records.h"

namespace kovdorv {

// Options of the procedure statement as the run uses them, with their defaults.
struct ProcOptionsRun {
  double alpha = 0.05;
  std::int32_t best = -1;
  FitMethod method = FitMethod::Gauss;  // never Dud: DUD is fitted by Gauss-Newton
  std::int32_t maxiter = kDefaultMaxIter;
  std::int32_t maxsubit = kDefaultMaxSubiter;
  StepSearch smethod = StepSearch::Halve;
  double converge = 1e-5;
  double converge_parm = 0;
  char criterion = 'R';  // 'R' relative offset, 'S' objective, 'P' parameters, 'B' both
  double tolerance = 1.110223024625157e-12;
  double strict_bound_epsilon = 1e-8;
  double estimate_df = -1;
  bool df_given = false;
  double sigsq = std::numeric_limits<double>::quiet_NaN();
  bool sigsq_given = false;
  bool noprint = false;
  bool noitprint = false;
  bool halving = true;
  bool g4_inverse = false;
  bool uncorrected_df = false;
  bool total_ss = false;
  // BIAS, and CONTLEG of PLOTS=FIT, which is the same option: either asks
  // for Box's bias and for the contour fit plot's colour legend.
  bool bias = false;
  std::int32_t refit_threads = 1;     // NTHREADS=, within 1 and the processors (refit_thread_count)
  std::int32_t refit_processors = 1;  // the processors the host offers
  // The optimiser's working prints: 1 FLOW (the active constraints' matrices
  // and vectors, restoration lines in the log), 2 PRINT (also the
  // cross-product matrix and its inverse), 3 TRACE (also the step search
  // and the optimiser's own iteration rows); 0 none.
  std::int32_t debug_prints = 0;
};

// One BOUNDS comparison: parameter `param` compared with `value`, or, when
// `other` names a second parameter, param <= other (param < other when
// strict; `value` and `upper` are then unused).
struct ParamBound {
  std::int32_t param = 0;
  double value = 0;
  bool upper = false;   // param <= value (else param >= value)
  bool strict = false;  // < or >: the parameter keeps a small distance from its bound
  std::string text;     // the comparison as written ("b <= a"), the constraint row's label
  std::int32_t other = -1;
  std::string name;  // the constraint's name ("Bound0", ...), the constraint row's name
};

// The facts of the NonlinearityMeasures table (DORVMEASURES), each missing
// when it could not be computed.
struct NonlinearityFacts {
  double max_intrinsic = 0, rms_intrinsic = 0, max_parameter_effects = 0, rms_parameter_effects = 0;
  double critical_value = 0;         // 1/sqrt(F(1 - alpha; p, n - p))
  double mse = 0;                    // SSE over the error degrees of freedom
  double projected_variance = 0;     // variance estimate from the projected residuals
  std::int32_t solver_failures = 0;  // maximisations whose solver failed (a warning each)
};

// Results of one fit.
struct FitResults {
  std::int32_t status = 0;  // optimiser status, 0 converged
  bool converged = false;
  bool interrupted = false;  // an interrupt ended the optimiser's run (status 3)
  // Why the data could not be fitted at their scale: 'u' the squares of the
  // dependent values underflow (the fit then returns 1); 0 none.
  char scale_fault = 0;
  // The optimiser's work arrays could not be had (the fit then returns 1):
  // bytes they take, about.
  std::int64_t work_memory_missing = 0;
  // Soundness of the inverse: 0 sound, 1 not positive semi-definite, 2
  // singular (rank below p) or a negative variance.
  std::int32_t covariance_status = 0;
  bool covariance_not_psd = false;
  bool constrained_inverse_refused = false;  // the inverse bordered by the active bounds failed
  std::int32_t iterations = 0;
  std::int32_t subiterations = 0;
  double measure_r = 0, measure_ppc = 0, measure_rpc = 0, objective_change = 0;
  std::int32_t ppc_parameter = -1, rpc_parameter = -1;
  double sse = 0;
  std::int32_t obs_read = 0, obs_used = 0;
  // One bit per observation read in the final pass, set when it was used
  // (most significant bit first): the later passes over the group use
  // exactly these observations.
  std::vector<std::uint8_t> used_mask;
  double sum_weight = 0, sum_wy = 0, sum_wy2 = 0;
  // The total that sets the exact-fit test (exact_fit_floor): sum w y^2 with
  // each weight capped (module/abi/weighted_total.h), as the fit's first pass
  // took it; NaN where no fit set it (then sum_wy2 serves).
  double exact_total = std::numeric_limits<double>::quiet_NaN();
  double exact_fit_total() const { return std::isfinite(exact_total) ? exact_total : sum_wy2; }
  // The corrected total computed from the deviations (weighted fits), NaN
  // where it is taken from the sums above.
  double corrected_total = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> estimates;
  std::vector<double> inverse;  // p x p generalised inverse of J'WJ (full, row major)
  // When the inverse comes from the orthogonal factor of the weighted
  // Jacobian (fit.cpp, covariance_from_factor): U, p x p row major and upper,
  // with inverse = U U'; else empty. A leverage w g'(inverse)g is then
  // w |U'g|^2, which keeps the digits the inverse's entries cancel.
  std::vector<double> inverse_factor;
  // U when the fit has it (p x p), else null.
  const double* inverse_factor_or_null() const {
    return inverse_factor.size() == estimates.size() * estimates.size() ? inverse_factor.data() : nullptr;
  }
  std::vector<char> pivot;  // '1' in the basis, '0' aliased
  // Per parameter left out ('0'), p values: e_k less its regression on the
  // parameters in the basis, a direction along which the data leave the
  // estimates free. A function of the parameters is estimable only when
  // its derivative row is orthogonal to each.
  std::vector<double> null_vectors;
  std::int32_t rank = 0;
  bool singular_steps = false;  // the optimiser met rank-deficient cross products
  // METHOD=NEWTON that did not converge: the parameters the Hessian's sweep
  // left out of the last step (it is not positive definite along them) while
  // the data determine them and the objective still changes along them.
  std::vector<std::int32_t> hessian_left_out;
  std::vector<char> bound_active;     // per bound: 1 when active at the solution
  std::vector<double> multipliers;    // per bound: Lagrange multiplier (missing when inactive)
  std::vector<double> multiplier_se;  // per bound
  std::int32_t active_count = 0;
  // The active bounds in the optimiser's order (the constraint rows), and per
  // bound the multiplier's unscaled variance (missing when its row is not in
  // the bordered inverse) and its test: t value, p-value and 95% limits.
  std::vector<std::int32_t> active_bounds;
  std::vector<double> multiplier_var, multiplier_t, multiplier_p, multiplier_lower, multiplier_upper;
  double objective = 0;            // the optimiser's objective at the estimates (the loss when defined)
  bool loss_objective = false;     // the model program defines its own loss
  bool intercept_in_span = false;  // the weights' column lies in the span of the Jacobian
  // The weights' column's share left beside the kept columns of the
  // weighted Jacobian (weights_residual_share), which decides
  // intercept_in_span against SINGULAR=; NaN where the bordered cross
  // products decided (active bounds, a loss of the program's own).
  double weights_share = std::numeric_limits<double>::quiet_NaN();
  // Shared quantities of the result tables.
  double s2 = 0;
  std::int32_t df_model = 0, df_error = 0;
  bool corrected = false;
  double ss[4] = {0, 0, 0, 0};  // Model, Error, Uncorrected Total, Corrected Total
  std::int32_t df[4] = {0, 0, 0, 0};
  double ms[2] = {0, 0};
  double f_value = 0, f_p = 0;
  double t_quantile = 0;
  std::vector<double> std_errors, t_values, p_values, lower, upper;
  std::vector<double> corr;                  // p x p
  std::vector<double> skewness;              // Hougaard's skewness per estimate (HOUGAARD), else empty
  std::vector<std::vector<double>> history;  // per iteration: iteration, params..., sse
  // BIAS: Box's bias of each estimate and the bias in percent of the
  // estimate (empty without BIAS); DORVMEASURES: the curvature measures.
  std::vector<double> bias, percent_bias;
  std::optional<NonlinearityFacts> nonlinearity;
};

}  // namespace kovdorv
