#include "module/diag/curvature.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/numeric/distributions.h"
#include "module/numeric/packed.h"
#include "module/numeric/packed_extra.h"
#include "module/numeric/sweep.h"

namespace kovdorv {
namespace {

// Below this c^2 the last term of the Hessian would underflow into nonsense.
constexpr double kUnderflowSquare = 1.491668147e-154;
// The solver settings of the maximisations.
constexpr double kMaxIterations = 200.0;
constexpr double kMaxEvaluations = 400.0;
constexpr double kGradientTolerance = 1e-4;
// A pivot is swept while its diagonal keeps this part of its original value.
constexpr double kSweepTolerance = 1e-12;
// A percent bias needs an estimate larger than this in size.
constexpr double kTinyEstimate = 1.110223024625157e-16;

idx_t packed(int32_t p) { return packed_size(p); }

// Element (i, j) of a packed symmetric matrix.
double at(const double* A, idx_t i, idx_t j) { return A[get_packed_index(i, j)]; }

// y = A x for packed symmetric A: y_i summed over j in ascending order, row
// i of the stored triangle (j <= i) and then column i below it.
void symmetric_times(const double* A, const double* x, double* y, int32_t p) {
  for (int32_t i = 0; i < p; ++i) {
    double sum = 0.0;
    const double* row = A + packed(i);
    for (int32_t j = 0; j <= i; ++j) sum += row[j] * x[j];
    for (int32_t j = i + 1; j < p; ++j) sum += A[packed(j) + i] * x[j];
    y[i] = sum;
  }
}

// The full p x p form of packed symmetric A, by rows.
void unpack_symmetric(const double* A, int32_t p, double* F) {
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j <= i; ++j) F[i * p + j] = F[j * p + i] = A[packed(i) + j];
}

// trace(S L) and trace(S L S L) for packed symmetric S and L (`full` is
// scratch); the products summed over k in ascending order.
void product_traces(const double* S, const double* L, int32_t p, std::vector<double>& full, double* t, double* tt) {
  const size_t pp = static_cast<size_t>(p) * p;
  if (full.size() < 3 * pp) full.resize(3 * pp);
  double* const s = full.data();
  double* const l = s + pp;
  double* const r = l + pp;
  unpack_symmetric(S, p, s);
  unpack_symmetric(L, p, l);
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < p; ++k) sum += s[i * p + k] * l[k * p + j];
      r[i * p + j] = sum;
    }
  double a = 0.0, b = 0.0;
  for (int32_t i = 0; i < p; ++i) {
    a += r[i * p + i];
    for (int32_t j = 0; j < p; ++j) b += r[i * p + j] * r[j * p + i];
  }
  *t = a;
  *tt = b;
}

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

// Generalised inverse of packed M by the pivoted sweep; the pivot letters go
// to status.
std::vector<double> generalized_inverse(const std::vector<double>& M, int32_t p, std::string* status) {
  std::vector<double> S = M, diag(static_cast<size_t>(p)), work(static_cast<size_t>(p));
  std::string letters(static_cast<size_t>(p), '0');
  if (p > 0)
    sweep_pivots(S.data(), 0, p - 1, p, letters.data(), diag.data(), work.data(), kSweepTolerance, nullptr, "0dz",
                 nullptr, 1);
  if (status != nullptr) *status = letters;
  return S;
}

}  // namespace

// ---- the fit's matrices ----------------------------------------------------------

void CurvatureMatrices::attach(CurvatureFit& fit) const {
  fit.pivot_status = pivot_status.c_str();
  fit.jtj = jtj.data();
  fit.jtj_inverse = jtj_inverse.data();
  fit.wjtj_inverse = wjtj_inverse.data();
  fit.effect_faces = effect_faces.data();
  fit.start_direction = start_direction.data();
}

CurvatureMatrices form_curvature_matrices(DerivativePass& pass, int32_t p) {
  CurvatureMatrices m;
  m.p = p;
  const idx_t b = packed(p);
  m.jtj.assign(static_cast<size_t>(b), 0.0);
  m.wjtj.assign(static_cast<size_t>(b), 0.0);
  m.effect_faces.assign(static_cast<size_t>(p * b), 0.0);
  run_pass(pass, p, [&](const double* g, const double* H, double) {
    ++m.n;
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j) m.jtj[get_packed_index(i, j)] += g[i] * g[j];
    for (int32_t k = 0; k < p; ++k)
      for (idx_t e = 0; e < b; ++e) m.effect_faces[k * b + e] += g[k] * H[e];
  });
  // g and H arrive multiplied by sqrt(w): M is sum w g g' itself.
  m.wjtj = m.jtj;
  m.jtj_inverse = generalized_inverse(m.jtj, p, &m.pivot_status);
  m.wjtj_inverse = m.jtj_inverse;
  // Cholesky M = G G' (G lower); the start is the last row t' of G^-1, from
  // G' t = the last unit vector. A singular M leaves that unit vector.
  m.start_direction.assign(static_cast<size_t>(p), 0.0);
  if (p > 0) m.start_direction[p - 1] = 1.0;
  std::vector<double> G(static_cast<size_t>(p) * p, 0.0);
  bool ok = p > 0;
  for (int32_t j = 0; j < p && ok; ++j) {
    double d = at(m.jtj.data(), j, j);
    for (int32_t k = 0; k < j; ++k) d -= G[j * p + k] * G[j * p + k];
    if (!(d > 0.0)) {
      ok = false;
      break;
    }
    G[j * p + j] = std::sqrt(d);
    for (int32_t i = j + 1; i < p; ++i) {
      double s = at(m.jtj.data(), i, j);
      for (int32_t k = 0; k < j; ++k) s -= G[i * p + k] * G[j * p + k];
      G[i * p + j] = s / G[j * p + j];
    }
  }
  if (ok) {
    // Row p-1 of T = G^-1: t' G = e_{p-1}', solved from the last column back.
    std::vector<double> t(static_cast<size_t>(p), 0.0);
    for (int32_t j = p - 1; j >= 0; --j) {
      double s = j == p - 1 ? 1.0 : 0.0;
      for (int32_t i = j + 1; i < p; ++i) s -= t[i] * G[i * p + j];
      t[j] = s / G[j * p + j];
    }
    m.start_direction = t;
  }
  return m;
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

DirectionObjective::DirectionObjective(const CurvatureFit& fit, double radius, char kind, DerivativePass& pass)
    : fit_(fit), rho2_(radius * radius), kind_(kind), pass_(pass), p_(fit.p) {
  const size_t p = static_cast<size_t>(p_), b = static_cast<size_t>(packed(p_));
  last_.assign(p, 0.0);
  v_.assign(p, 0.0);
  W_.assign(p * p, 0.0);
  if (kind_ == 'I') {
    s_.assign(p, 0.0);
    U_.assign(b, 0.0);
    X_.assign(b, 0.0);
  }
}

void DirectionObjective::accumulate(const double* h) {
  const int32_t p = p_;
  const idx_t b = packed(p);
  std::vector<double> Mh(static_cast<size_t>(p));
  symmetric_times(fit_.jtj, h, Mh.data(), p);
  c_ = compute_dot(h, Mh.data(), p);
  e_ = 0.0;
  std::fill(v_.begin(), v_.end(), 0.0);
  std::fill(W_.begin(), W_.end(), 0.0);
  std::fill(s_.begin(), s_.end(), 0.0);
  std::fill(U_.begin(), U_.end(), 0.0);
  std::fill(X_.begin(), X_.end(), 0.0);
  const bool intrinsic = kind_ == 'I';
  std::vector<double> u(static_cast<size_t>(p));
  run_pass(pass_, p, [&](const double* g, const double* H, double) {
    symmetric_times(H, h, u.data(), p);
    const double a = compute_dot(h, u.data(), p);
    for (int32_t j = 0; j < p; ++j) {
      v_[j] += a * g[j];
      for (int32_t k = 0; k < p; ++k) W_[static_cast<size_t>(j) * p + k] += u[j] * g[k];
    }
    if (!intrinsic) return;
    e_ += a * a;
    for (int32_t j = 0; j < p; ++j) s_[j] += a * u[j];
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j) U_[get_packed_index(i, j)] += u[i] * u[j];
    for (idx_t k = 0; k < b; ++k) X_[k] += a * H[k];
  });
  ++passes_;
}

double DirectionObjective::evaluate(const double* h, double* gradient, double* hessian) {
  const int32_t p = p_;
  bool same = have_last_;
  for (int32_t i = 0; i < p && same; ++i) same = h[i] == last_[i];  // a NaN never compares equal
  if (!same) {
    accumulate(h);
    std::copy(h, h + p, last_.begin());
    have_last_ = true;
  }
  const double* L = fit_.jtj_inverse;
  std::vector<double> Lv(static_cast<size_t>(p));
  symmetric_times(L, v_.data(), Lv.data(), p);
  const double N = compute_dot(v_.data(), Lv.data(), p);
  const bool intrinsic = kind_ == 'I';
  const double Nz = intrinsic ? e_ - N : N;
  const double c = c_, c2 = c * c, c3 = c2 * c;
  const double f = -rho2_ * Nz / c2;
  if (gradient == nullptr && hessian == nullptr) return f;

  // r = W L v, m = M h, z = r ('P') or s - r ('I').
  std::vector<double> r(static_cast<size_t>(p), 0.0), m(static_cast<size_t>(p)), z(static_cast<size_t>(p));
  for (int32_t j = 0; j < p; ++j)
    for (int32_t k = 0; k < p; ++k) r[j] += W_[static_cast<size_t>(j) * p + k] * Lv[k];
  symmetric_times(fit_.jtj, h, m.data(), p);
  for (int32_t j = 0; j < p; ++j) z[j] = intrinsic ? s_[j] - r[j] : r[j];
  if (gradient != nullptr) {
    // grad f = rho^2 (-4 z / c^2 + 4 Nz M h / c^3), the derivatives of e and N
    // being 4 s and 4 r.
    for (int32_t j = 0; j < p; ++j) gradient[j] = rho2_ * (-4.0 * z[j] / c2 + 4.0 * Nz * m[j] / c3);
  }
  if (hessian == nullptr) return f;
  // d r/dh = P_v + 2 W L W' with P_v = sum_k (Lv)_k F_k; d s/dh = 2 U + X.
  // 'P': rho^2 (-4 (P_v + 2 WLW') / c^2 + 16 (z m' + m z') / c^3 + 4 N M / c^3 - 24 N m m' / c^4);
  // 'I': the first term is -4 (2U + X - P_v - 2 WLW') / c^2, N becomes e - N.
  const idx_t b = packed(p);
  std::vector<double> WL(static_cast<size_t>(p) * p, 0.0);
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < p; ++k) sum += W_[static_cast<size_t>(i) * p + k] * at(L, k, j);
      WL[static_cast<size_t>(i) * p + j] = sum;
    }
  const double sign = intrinsic ? -1.0 : 1.0;  // of the tangential terms P_v and WLW'
  for (int32_t i = 0; i < p; ++i)
    for (int32_t k = 0; k <= i; ++k) {
      const idx_t e = get_packed_index(i, k);
      double Pv = 0.0;
      for (int32_t l = 0; l < p; ++l) Pv += Lv[l] * fit_.effect_faces[l * b + e];
      double WLW = 0.0;
      for (int32_t l = 0; l < p; ++l) WLW += WL[static_cast<size_t>(i) * p + l] * W_[static_cast<size_t>(k) * p + l];
      double second = sign * (Pv + 2.0 * WLW);
      if (intrinsic) second += 2.0 * U_[e] + X_[e];
      double term = -4.0 * second / c2 + 16.0 * (z[i] * m[k] + z[k] * m[i]) / c3 + 4.0 * Nz * at(fit_.jtj, i, k) / c3;
      if (c2 > kUnderflowSquare) term -= 24.0 * Nz * m[i] * m[k] / (c2 * c2);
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

// The unit start direction: the fit's, or the last axis when it has no length.
void start_direction(const CurvatureFit& fit, std::vector<double>& h) {
  const int32_t p = fit.p;
  h.assign(static_cast<size_t>(p), 0.0);
  double len = 0.0;
  if (fit.start_direction != nullptr && all_finite(fit.start_direction, p)) {
    std::copy(fit.start_direction, fit.start_direction + p, h.begin());
    len = compute_norm2(p, 1, h.data());
  }
  if (!(len > 0.0) || is_not_finite(len)) {
    std::fill(h.begin(), h.end(), 0.0);
    h[p - 1] = 1.0;
    return;
  }
  for (double& x : h) x /= len;
}

void maximise(const CurvatureFit& fit, const CurvatureRequest& req, DerivativePass& pass, CurvatureSolver& holder,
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
    Maximisation m{DirectionObjective(fit, radius, kind, pass)};
    start_direction(fit, res.direction);
    int32_t status = NLP_ERR_SETUP;
    if (configure(s, fit.p, res.direction.data(), &m) && s->methods->solve != nullptr) status = s->methods->solve(s);
    const int slot = pe ? 0 : 1;
    res.solver_status[slot] = status;
    res.solver_evaluations[slot] = m.calls;
    res.passes += m.objective.passes();
    if (status < 0 && !(status == NLP_NO_FREE_DIRECTION && fit.p == 1)) {
      host_msg_put(kProcCatalogue, pe ? proc_msg::kSolverFailedParameterEffects : proc_msg::kSolverFailedIntrinsic);
      ++res.solver_failures;
    }
    // The solver's value stands after a failure too, but only when the
    // objective was evaluated at all; a positive value (rounding, for the
    // intrinsic kind) leaves the measure missing.
    const double value = s->current != nullptr ? s->current->value : missing_value();
    if (m.calls > 0 && value <= 0.0) (pe ? res.max_parameter_effects : res.max_intrinsic) = std::sqrt(-value);
  }
}

// The RMS measures and the bias, from one pass.
void rms_and_bias(const CurvatureFit& fit, const CurvatureRequest& req, DerivativePass& pass, CurvatureResults& res) {
  const int32_t p = fit.p;
  const idx_t b = packed(p);
  const bool rms = req.want_rms_parameter_effects || req.want_rms_intrinsic;
  const double* L = fit.jtj_inverse;
  const double* A = fit.wjtj_inverse;
  double S1 = 0.0, S2 = 0.0, S3 = 0.0;
  std::vector<double> acc(static_cast<size_t>(p), 0.0), y(static_cast<size_t>(p)), P(static_cast<size_t>(b)), full;
  run_pass(pass, p, [&](const double* g, const double* H, double) {
    if (req.want_bias) {
      // g and H carry sqrt(w) each: the term is w tr(A H) g of the raw ones.
      const double T1 = compute_packed_trace_product(A, H, p);
      for (int32_t j = 0; j < p; ++j) acc[j] += T1 * g[j];
    }
    if (!rms) return;
    double t, tt;
    product_traces(H, L, p, full, &t, &tt);  // Q = H L: the traces of L H
    S2 += 0.25 * t * t;
    S3 += 0.5 * tt;
    // The tangential part of H: P = sum_k (L g)_k F_k.
    symmetric_times(L, g, y.data(), p);
    std::fill(P.begin(), P.end(), 0.0);
    for (int32_t k = 0; k < p; ++k)
      for (idx_t e = 0; e < b; ++e) P[e] += y[k] * fit.effect_faces[k * b + e];
    product_traces(P.data(), L, p, full, &t, &tt);
    S1 += 0.25 * t * t + 0.5 * tt;
  });
  ++res.passes;
  const double s2 = fit.sigma2;
  const double pe = S1 * s2 / (p + 2);
  const double in = (S2 + S3) * s2 / (p + 2) - pe;
  if (req.want_rms_parameter_effects && pe >= 0.0) res.rms_parameter_effects = 2.0 * std::sqrt(pe);
  if (req.want_rms_intrinsic && in >= 0.0) res.rms_intrinsic = 2.0 * std::sqrt(in);
  if (!req.want_bias) return;
  std::vector<double> Aacc(static_cast<size_t>(p));
  symmetric_times(A, acc.data(), Aacc.data(), p);
  for (int32_t k = 0; k < p; ++k) {
    const double bias = -(s2 / 2.0) * Aacc[k];
    if (is_not_finite(bias)) continue;
    res.bias[k] = bias;
    const double theta = fit.estimates != nullptr ? fit.estimates[k] : missing_value();
    if (!is_not_finite(theta) && std::fabs(theta) > kTinyEstimate) res.percent_bias[k] = 100.0 * bias / theta;
  }
}

}  // namespace

int32_t compute_curvature_measures(const CurvatureFit& fit, const CurvatureRequest& request, DerivativePass& pass,
                                   CurvatureSolver& solver, CurvatureResults& res) {
  const double missing = missing_value();
  const int32_t p = fit.p > 0 ? fit.p : 0;
  res.radius = res.max_intrinsic = res.max_parameter_effects = missing;
  res.rms_intrinsic = res.rms_parameter_effects = res.critical_value = missing;
  res.bias.assign(static_cast<size_t>(p), missing);
  res.percent_bias.assign(static_cast<size_t>(p), missing);
  res.direction.assign(static_cast<size_t>(p), 0.0);
  res.passes = 0;
  res.solver_status[0] = res.solver_status[1] = 0;
  res.solver_evaluations[0] = res.solver_evaluations[1] = 0;

  double q = 0.0;
  if (p > 0 && fit.n - p > 0 && !is_not_finite(fit.alpha) &&
      compute_f_quantile(1.0 - fit.alpha, p, static_cast<double>(fit.n - p), &q) == 0 && q > 0.0)
    res.critical_value = 1.0 / std::sqrt(q);

  if (is_not_finite(fit.sigma2)) {
    host_log_note("Incorrect or missing standard radius");
    return 1;
  }
  res.radius = std::sqrt(fit.sigma2 * p);
  if (!(res.radius >= 1e-15)) {
    host_log_note("Incorrect or missing standard radius");
    return 1;
  }
  int32_t swept = 0;
  for (int32_t i = 0; i < p && fit.pivot_status != nullptr; ++i) swept += fit.pivot_status[i] == '1' ? 1 : 0;
  if (swept != p) {
    host_msg_put(kProcCatalogue, proc_msg::kSingularFirstDerivatives);
    return 1;
  }
  if (request.want_max_parameter_effects || request.want_max_intrinsic) maximise(fit, request, pass, solver, res);
  if (request.want_rms_parameter_effects || request.want_rms_intrinsic || request.want_bias)
    rms_and_bias(fit, request, pass, res);
  return 0;
}

}  // namespace kovdorv
