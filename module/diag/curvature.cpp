#include "module/diag/curvature.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/diag/derivative_factor.h"
#include "module/numeric/distributions.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

// Below this c^2 the last term of the Hessian would underflow into nonsense.
constexpr double kUnderflowSquare = 1.491668147e-154;
// The solver settings of the maximisations.
constexpr double kMaxIterations = 200.0;
constexpr double kMaxEvaluations = 400.0;
constexpr double kGradientTolerance = 1e-4;
// A column of the factor is kept while its part independent of the columns
// before it is above this part of its length squared.
constexpr double kSweepTolerance = 1e-12;

idx_t packed(int32_t p) { return packed_size(p); }

bool all_finite(const double* x, idx_t n) {
  for (idx_t i = 0; i < n; ++i)
    if (is_not_finite(x[i])) return false;
  return true;
}

// A sink that hands on only observations whose derivatives are all numbers,
// with g and H multiplied by sqrt(w): the measures are those of the weighted
// residuals sqrt(w) (y - f), on the scale of s, so that multiplying every
// weight by a constant changes none of them.
template <class F>
struct FiniteSink : DerivativePass::Sink {
  FiniteSink(int32_t p, F f) : p_(p), f_(f), g_(static_cast<size_t>(p)), H_(static_cast<size_t>(packed(p))) {}
  void add(const double* g, const double* H, double w) override {
    if (!all_finite(g, p_) || !all_finite(H, packed(p_)) || is_not_finite(w)) return;
    const double sw = std::sqrt(w);
    for (int32_t i = 0; i < p_; ++i) g_[i] = sw * g[i];
    for (size_t e = 0; e < H_.size(); ++e) H_[e] = sw * H[e];
    f_(g_.data(), H_.data(), w);
  }
  int32_t p_;
  F f_;
  std::vector<double> g_, H_;
};
template <class F>
void run_pass(DerivativePass& pass, int32_t p, F f) {
  FiniteSink<F> sink(p, f);
  pass.run(sink);
}

}  // namespace

// ---- the factor of one pass -----------------------------------------------------

void DerivativeFactorOfPass::attach(CurvatureFit& fit) const {
  fit.pivot_status = pivot_status.c_str();
  fit.derivative_factor = triangle.data();
}

DerivativeFactorOfPass form_derivative_factor(DerivativePass& pass, int32_t p) {
  DerivativeFactorOfPass f;
  f.p = p;
  const int32_t d = derivative_order(p);
  f.triangle.assign(static_cast<size_t>(d) * d, 0.0);
  TriangleRowBatch rows;
  rows.reset(f.triangle.data(), d);
  run_pass(pass, p, [&](const double* g, const double* H, double) {
    ++f.n;
    double* row = rows.next_row();
    std::copy(g, g + p, row);
    std::copy(H, H + (d - p), row + p);
  });
  rows.flush();
  const LeadingInverse inv = invert_leading_block(f.triangle.data(), d, p, nullptr, kSweepTolerance);
  f.pivot_status.assign(inv.kept.begin(), inv.kept.end());
  return f;
}

// ---- the request -----------------------------------------------------------------

CurvatureRequest curvature_request(bool dorvmeasures, bool bias, const CurvatureChoices* diagnostics,
                                   const CurvatureChoices* fit) {
  CurvatureRequest r;
  for (const CurvatureChoices* c : {diagnostics, fit}) {
    if (c == nullptr) continue;
    r.want_max_intrinsic = r.want_max_intrinsic || c->max_intrinsic;
    r.want_max_parameter_effects = r.want_max_parameter_effects || c->max_parameter_effects;
    r.want_rms_intrinsic = r.want_rms_intrinsic || c->rms_intrinsic;
    r.want_rms_parameter_effects = r.want_rms_parameter_effects || c->rms_parameter_effects;
  }
  if (dorvmeasures) {
    r.want_max_intrinsic = r.want_max_parameter_effects = true;
    r.want_rms_intrinsic = r.want_rms_parameter_effects = true;
  }
  r.want_bias = bias;
  return r;
}

void CurvatureSolver::release() {
  if (solver != nullptr && solver->methods != nullptr && solver->methods->release != nullptr)
    solver->methods->release(&solver);
  solver = nullptr;
}

// ---- the objective over directions ------------------------------------------------

namespace {

// C = T'X T for each component X of rows first .. last-1 of the factor.
std::vector<double> standardised_components(const CurvatureFit& fit, const LeadingInverse& inv, int32_t first,
                                            int32_t last) {
  const int32_t p = fit.p;
  const size_t pp = static_cast<size_t>(p) * p;
  const double* T = inv.factor.data();
  std::vector<double> out(static_cast<size_t>(last - first) * pp), X(pp), XT(pp);
  for (int32_t k = first; k < last; ++k) {
    acceleration_component(fit.derivative_factor, p, k, X.data());
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j < p; ++j) {
        double v = 0.0;
        for (int32_t l = 0; l <= j; ++l) v += X[static_cast<size_t>(i) * p + l] * T[static_cast<size_t>(l) * p + j];
        XT[static_cast<size_t>(i) * p + j] = v;
      }
    double* C = out.data() + static_cast<size_t>(k - first) * pp;
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j < p; ++j) {
        double c = 0.0;
        for (int32_t l = 0; l <= i; ++l) c += T[static_cast<size_t>(l) * p + i] * XT[static_cast<size_t>(l) * p + j];
        C[static_cast<size_t>(i) * p + j] = c;
      }
  }
  return out;
}

LeadingInverse fit_inverse(const CurvatureFit& fit) {
  return invert_leading_block(fit.derivative_factor, derivative_order(fit.p), fit.p, fit.pivot_status, kSweepTolerance);
}

}  // namespace

DirectionObjective::DirectionObjective(const CurvatureFit& fit, double radius, char kind)
    : DirectionObjective(fit, fit_inverse(fit), radius, kind) {}

DirectionObjective::DirectionObjective(const CurvatureFit& fit, const LeadingInverse& inv, double radius, char kind)
    : p_(fit.p), rho2_(radius * radius) {
  // The tangential components are the first p rows of the factor, the
  // normal ones the rows below.
  const int32_t d = derivative_order(p_);
  components_ = standardised_components(fit, inv, kind == 'P' ? 0 : p_, kind == 'P' ? p_ : d);
}

double DirectionObjective::evaluate(const double* u, double* gradient, double* hessian) const {
  const int32_t p = p_;
  const size_t pp = static_cast<size_t>(p) * p;
  const size_t count = components_.size() / std::max<size_t>(pp, 1);
  const double c = compute_dot(u, u, p);
  // N = sum (u'C u)^2; z = sum (u'C u) C u (a quarter of the gradient of N);
  // the Hessian of N is 8 sum (C u)(C u)' + 4 sum (u'C u) C.
  double N = 0.0;
  std::vector<double> z(static_cast<size_t>(p), 0.0), Cu(static_cast<size_t>(p));
  std::vector<double> second(hessian != nullptr ? static_cast<size_t>(packed(p)) : 0, 0.0);  // N's Hessian / 4
  for (size_t k = 0; k < count; ++k) {
    const double* C = components_.data() + k * pp;
    for (int32_t i = 0; i < p; ++i) Cu[i] = compute_dot(C + static_cast<size_t>(i) * p, u, p);
    const double a = compute_dot(u, Cu.data(), p);
    N += a * a;
    if (gradient == nullptr && hessian == nullptr) continue;
    for (int32_t i = 0; i < p; ++i) z[i] += a * Cu[i];
    if (hessian == nullptr) continue;
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j)
        second[get_packed_index(i, j)] += 2.0 * Cu[i] * Cu[j] + a * C[static_cast<size_t>(i) * p + j];
  }
  const double c2 = c * c, c3 = c2 * c;
  const double f = -rho2_ * N / c2;
  if (gradient != nullptr) {
    for (int32_t j = 0; j < p; ++j) gradient[j] = rho2_ * (-4.0 * z[j] / c2 + 4.0 * N * u[j] / c3);
  }
  if (hessian == nullptr) return f;
  // rho^2 (-4 second / c^2 + 16 (z u' + u z') / c^3 + 4 N I / c^3 - 24 N u u' / c^4).
  for (int32_t i = 0; i < p; ++i)
    for (int32_t k = 0; k <= i; ++k) {
      const idx_t e = get_packed_index(i, k);
      double term = -4.0 * second[e] / c2 + 16.0 * (z[i] * u[k] + z[k] * u[i]) / c3 + (i == k ? 4.0 * N / c3 : 0.0);
      if (c2 > kUnderflowSquare) term -= 24.0 * N * u[i] * u[k] / (c2 * c2);
      hessian[e] = rho2_ * term;
    }
  return f;
}

// ---- the maximisations ---------------------------------------------------------

namespace {

struct Maximisation {
  DirectionObjective objective;
  int32_t calls = 0;
};

int32_t callback(NlpSolver* s, int level) {
  auto* m = static_cast<Maximisation*>(s->options->user_data);
  const double f = m->objective.evaluate(s->options->point, level >= 1 ? s->current->gradient : nullptr,
                                         level == 2 ? s->hessian->packed : nullptr);
  s->current->value = f;
  if (s->counters->value_target != nullptr) *s->counters->value_target = f;
  ++s->counters->evaluations;
  ++m->calls;
  return 0;
}
int32_t objective_callback(NlpSolver* s) { return callback(s, 0); }
int32_t gradient_callback(NlpSolver* s) { return callback(s, 1); }
int32_t hessian_callback(NlpSolver* s) { return callback(s, 2); }

// Options and callbacks for one maximisation; false when the solver cannot
// take them.
bool configure(NlpSolver* s, int32_t p, double* point, Maximisation* m) {
  const NlpSolverMethods* t = s->methods;
  if (t == nullptr || s->options == nullptr || s->callbacks == nullptr) return false;
  *s->options = NlpSolverOptions{};
  if (t->init_options != nullptr) t->init_options(s, s->options);
  NlpSolverOptions& o = *s->options;
  o.dimension = p;
  o.point = point;
  o.user_data = m;
  o.method = NLP_METHOD_TRUST_REGION;
  o.hessian_source = NLP_HESSIAN_EXACT;
  o.scale_invariant = 1;  // f(a h) = f(h)
  o.print_level = 0;
  o.max_iterations = kMaxIterations;
  o.max_evaluations = kMaxEvaluations;
  o.gradient_tolerance = kGradientTolerance;
  s->callbacks->objective = &objective_callback;
  s->callbacks->gradient = &gradient_callback;
  s->callbacks->hessian = &hessian_callback;
  return t->prepare == nullptr || t->prepare(s) == 0;
}

// The start of the search: the last axis in the coordinates u = R h (the
// direction h = T e, the last column of T = R^-1, the last row of the
// inverse of R').
void start_direction(int32_t p, std::vector<double>& u) {
  u.assign(static_cast<size_t>(p), 0.0);
  u[p - 1] = 1.0;
}

// The direction h = T u of the solver's point u, of unit length.
void parameter_direction(const LeadingInverse& inv, int32_t p, std::vector<double>& u) {
  std::vector<double> h(static_cast<size_t>(p), 0.0);
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = i; j < p; ++j) h[i] += inv.factor[static_cast<size_t>(i) * p + j] * u[j];
  const double len = compute_norm2(p, 1, h.data());
  if (len > 0.0 && !is_not_finite(len))
    for (double& x : h) x /= len;
  u = h;
}

void maximise(const CurvatureFit& fit, const CurvatureRequest& req, const LeadingInverse& inv, CurvatureSolver& holder,
              CurvatureResults& res) {
  if (holder.solver == nullptr) {
    SolverExtension* ext = holder.extension;
    if (ext == nullptr || ext->create_solver == nullptr) return;
    holder.solver = ext->create_solver(ext, 0);
    if (holder.solver == nullptr) return;
  } else if (holder.solver->methods != nullptr && holder.solver->methods->reset != nullptr) {
    holder.solver->methods->reset(holder.solver);
  }
  NlpSolver* s = holder.solver;
  const double radius = res.radius;
  bool ran = false;
  for (const char kind : {'P', 'I'}) {
    const bool pe = kind == 'P';
    if (!(pe ? req.want_max_parameter_effects : req.want_max_intrinsic)) continue;
    if (ran && s->methods != nullptr && s->methods->reset != nullptr) s->methods->reset(s);
    ran = true;
    Maximisation m{DirectionObjective(fit, inv, radius, kind)};
    start_direction(fit.p, res.direction);
    int32_t status = NLP_ERR_SETUP;
    if (configure(s, fit.p, res.direction.data(), &m) && s->methods->solve != nullptr) status = s->methods->solve(s);
    parameter_direction(inv, fit.p, res.direction);
    const int slot = pe ? 0 : 1;
    res.solver_status[slot] = status;
    res.solver_evaluations[slot] = m.calls;
    if (status < 0 && !(status == NLP_NO_FREE_DIRECTION && fit.p == 1)) {
      host_msg_put(kProcCatalogue, pe ? proc_msg::kSolverFailedParameterEffects : proc_msg::kSolverFailedIntrinsic);
      ++res.solver_failures;
    }
    // The solver's value stands after a failure too, but only when the
    // objective was evaluated at all.
    const double value = s->current != nullptr ? s->current->value : missing_value();
    if (m.calls > 0 && value <= 0.0) (pe ? res.max_parameter_effects : res.max_intrinsic) = std::sqrt(-value);
  }
}

// 2 |C|^2 + tr(C)^2 summed over the standardised components C of rows
// first .. last-1 of the factor.
double curvature_sum(const CurvatureFit& fit, const LeadingInverse& inv, int32_t first, int32_t last) {
  const int32_t p = fit.p;
  const size_t pp = static_cast<size_t>(p) * p;
  const std::vector<double> components = standardised_components(fit, inv, first, last);
  double sum = 0.0;
  for (size_t k = 0; k < components.size() / std::max<size_t>(pp, 1); ++k) {
    const double* C = components.data() + k * pp;
    double squares = 0.0, trace = 0.0;
    for (size_t e = 0; e < pp; ++e) squares += C[e] * C[e];
    for (int32_t i = 0; i < p; ++i) trace += C[static_cast<size_t>(i) * p + i];
    sum += 2.0 * squares + trace * trace;
  }
  return sum;
}

// The RMS measures of Bates and Watts, rho^2 / (p (p + 2)) times
// curvature_sum over the tangential or the normal components, and Box's
// bias -(s^2/2) A sum w tr(A H) g.
void rms_and_bias(const CurvatureFit& fit, const CurvatureRequest& req, const LeadingInverse& inv,
                  CurvatureResults& res) {
  const int32_t p = fit.p, d = derivative_order(p);
  const double s2 = fit.sigma2;
  const double scale = res.radius * res.radius / (static_cast<double>(p) * (p + 2));
  if (req.want_rms_parameter_effects) res.rms_parameter_effects = std::sqrt(scale * curvature_sum(fit, inv, 0, p));
  if (req.want_rms_intrinsic) res.rms_intrinsic = std::sqrt(scale * curvature_sum(fit, inv, p, d));
  if (!req.want_bias) return;
  const std::vector<double> direction = trace_direction(fit.derivative_factor, p, inv);
  for (int32_t k = 0; k < p; ++k) {
    const double bias = -(s2 / 2.0) * direction[k];
    if (is_not_finite(bias)) continue;
    res.bias[k] = bias;
    const double theta = fit.estimates != nullptr ? fit.estimates[k] : missing_value();
    // Every estimate but 0 has a percentage, in any units of the parameter.
    if (!is_not_finite(theta) && theta != 0) res.percent_bias[k] = 100.0 * bias / theta;
  }
}

}  // namespace

int32_t compute_curvature_measures(const CurvatureFit& fit, const CurvatureRequest& request, CurvatureSolver& solver,
                                   CurvatureResults& res) {
  const double missing = missing_value();
  const int32_t p = fit.p > 0 ? fit.p : 0;
  res.radius = res.max_intrinsic = res.max_parameter_effects = missing;
  res.rms_intrinsic = res.rms_parameter_effects = res.critical_value = missing;
  res.bias.assign(static_cast<size_t>(p), missing);
  res.percent_bias.assign(static_cast<size_t>(p), missing);
  res.direction.assign(static_cast<size_t>(p), 0.0);
  res.solver_status[0] = res.solver_status[1] = 0;
  res.solver_evaluations[0] = res.solver_evaluations[1] = 0;

  double q = 0.0;
  if (p > 0 && fit.n - p > 0 && !is_not_finite(fit.alpha) &&
      compute_f_quantile(1.0 - fit.alpha, p, static_cast<double>(fit.n - p), &q) == 0 && q > 0.0)
    res.critical_value = 1.0 / std::sqrt(q);

  if (is_not_finite(fit.sigma2)) {
    host_log_note("Incorrect or missing standard radius");
    if (!(fit.error_df > 0))
      host_msg_put(kProcCatalogue, proc_msg::kRadiusNoErrorDf, static_cast<int64_t>(fit.n), static_cast<int64_t>(p));
    else if (fit.sse == 0) host_msg_put(kProcCatalogue, proc_msg::kRadiusZeroSse);
    return 1;
  }
  res.radius = std::sqrt(fit.sigma2 * p);
  // Relative to the data's total, as the fit's own exact-fit test: in any
  // units of y and of the weights the same fits have their measures.
  const double df = fit.error_df > 0 ? fit.error_df : static_cast<double>(std::max<int64_t>(fit.n, 1));
  if (p == 0 || !(fit.sigma2 > 0) || fit.sigma2 * df < fit.exact_sse) {
    host_log_note("Incorrect or missing standard radius");
    host_msg_put(kProcCatalogue, proc_msg::kRadiusTooSmall, fit.sigma2);
    return 1;
  }
  int32_t swept = 0;
  for (int32_t i = 0; i < p && fit.pivot_status != nullptr; ++i) swept += fit.pivot_status[i] == '1' ? 1 : 0;
  // The columns the fit kept must each keep a part of their own in the
  // factor: the measures are relative to the velocity in every direction.
  const LeadingInverse inv = swept == p && fit.derivative_factor != nullptr ? fit_inverse(fit) : LeadingInverse{};
  if (swept != p || inv.rank != p) {
    host_msg_put(kProcCatalogue, proc_msg::kSingularFirstDerivatives);
    return 1;
  }
  if (request.want_max_parameter_effects || request.want_max_intrinsic) maximise(fit, request, inv, solver, res);
  if (request.want_rms_parameter_effects || request.want_rms_intrinsic || request.want_bias)
    rms_and_bias(fit, request, inv, res);
  return 0;
}

}  // namespace kovdorv
