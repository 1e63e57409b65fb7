#include "platform/ext/nlp_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info);

namespace kov {
namespace {

using kovdorv::NlpSolver;
using kovdorv::NlpSolverOptions;

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Trust-region radius updates (the usual choices): shrink below a ratio of
// actual to predicted decrease of 1/4, grow above 3/4 when the step reached
// the boundary, take the step when the ratio exceeds kAccept.
constexpr double kShrinkBelow = 0.25;
constexpr double kGrowAbove = 0.75;
constexpr double kAccept = 1e-4;
// On the sphere a tangent step of length t turns the point by atan(t); the
// radius is capped so that no step turns it by more than about 84 degrees.
constexpr double kSphereStartRadius = 0.5;
constexpr double kSphereMaxRadius = 10.0;

bool finite_all(const double* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

double norm2(const double* x, int32_t n) {
  double scale = 0.0;
  for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
  if (scale == 0.0) return 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += (x[i] / scale) * (x[i] / scale);
  return scale * std::sqrt(sum);
}

// Eigen-decomposition of a symmetric m x m matrix: eigenvalues ascending in
// w, eigenvectors as the columns of V (column-major). False on failure.
bool symmetric_eigen(const double* A, int32_t m, std::vector<double>& w, std::vector<double>& V) {
  V.assign(A, A + static_cast<size_t>(m) * m);
  w.assign(static_cast<size_t>(m), 0.0);
  int n = m, info = 0, lwork = -1;
  double query = 0.0;
  dsyev_("V", "L", &n, V.data(), &n, w.data(), &query, &lwork, &info);
  if (info != 0) return false;
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<size_t>(lwork));
  dsyev_("V", "L", &n, V.data(), &n, w.data(), work.data(), &lwork, &info);
  return info == 0 && finite_all(w.data(), m);
}

struct Solver : NlpSolver {
  kovdorv::NlpSolverMethods method_table;
  kovdorv::NlpCallbacks callback_record;
  NlpSolverOptions option_record;
  kovdorv::NlpCurrentPoint current_record;
  kovdorv::NlpCounters counter_record;
  kovdorv::NlpHessianRecord hessian_record;
  double value_cell = 0.0;
  std::vector<double> gradient_cells;
  std::vector<double> hessian_cells;
  bool prepared = false;

  Solver();
};

// ---- the minimisation -----------------------------------------------------------

// One solve: the state of the iteration and the callbacks it makes.
class Run {
 public:
  explicit Run(Solver& s)
      : s_(s), o_(s.option_record), p_(o_.dimension), sphere_(o_.scale_invariant != 0), x_(o_.point, o_.point + p_) {}

  int32_t solve() {
    if (sphere_) {
      const double len = norm2(x_.data(), p_);
      if (!(len > 0.0) || !std::isfinite(len)) return kovdorv::NLP_ERR_SETUP;
      for (double& v : x_) v /= len;
      set_point(x_);
      if (p_ == 1) {
        // The sphere in one variable is two points; a scale-invariant
        // objective has nothing to search there. Its value is still given.
        if (const int32_t st = call(s_.callback_record.objective); st != 0) return st;
        f_ = s_.current_record.value;
        return kovdorv::NLP_NO_FREE_DIRECTION;
      }
    }
    if (const int32_t st = evaluate_all(); st != 0) return st;
    if (!std::isfinite(f_) || !finite_all(g_.data(), p_) || !finite_all(H_.data(), H_.size()))
      return kovdorv::NLP_ERR_NOT_FINITE;
    double radius = sphere_ ? kSphereStartRadius : std::max(1.0, norm2(x_.data(), p_));
    const double max_radius = sphere_ ? kSphereMaxRadius : std::numeric_limits<double>::max();
    for (int32_t iter = 0;; ++iter) {
      s_.counter_record.iterations = iter;
      reduce();
      const double scale = std::max(std::fabs(f_), o_.absolute_floor);
      if (converged(scale)) return polish();
      if (iter >= o_.max_iterations) return finish(kovdorv::NLP_ERR_ITERATIONS);
      std::vector<double> step(static_cast<size_t>(m_));
      const double pred = solve_trust_region_step(Hr_.data(), gr_.data(), m_, radius, step.data());
      if (!(pred > 16.0 * kEps * scale)) return finish(kovdorv::NLP_ROUNDING_LIMITED);
      const double step_len = norm2(step.data(), m_);
      std::vector<double> trial = expand(step);
      set_point(trial);
      if (const int32_t st = call(s_.callback_record.objective); st != 0) return finish(st);
      const double f_trial = s_.current_record.value;
      const double ratio = std::isfinite(f_trial) ? (f_ - f_trial) / pred : -1.0;
      if (ratio < kShrinkBelow) {
        radius = kShrinkBelow * step_len;
      } else if (ratio > kGrowAbove && step_len >= 0.99 * radius) {
        radius = std::min(2.0 * radius, max_radius);
      }
      if (ratio > kAccept) {
        std::vector<double> keep_x = x_, keep_g = g_, keep_H = H_;
        const double keep_f = f_;
        x_ = trial;
        if (const int32_t st = evaluate_all(); st != 0) {
          f_ = f_trial;  // the best point found, with the value known there
          return finish(st);
        }
        if (!std::isfinite(f_) || !finite_all(g_.data(), p_) || !finite_all(H_.data(), H_.size())) {
          // The objective was finite there but its derivatives are not: step back.
          x_ = std::move(keep_x), g_ = std::move(keep_g), H_ = std::move(keep_H), f_ = keep_f;
          radius = kShrinkBelow * step_len;
        }
      }
      set_point(x_);
      if (radius <= 1e-15 * std::max(1.0, norm2(x_.data(), p_))) return finish(kovdorv::NLP_ROUNDING_LIMITED);
    }
  }

 private:
  // Calls a callback at the current options->point, within the evaluation limit.
  int32_t call(kovdorv::NlpCallback cb) {
    if (++calls_ > o_.max_evaluations) return kovdorv::NLP_ERR_EVALUATIONS;
    return cb(&s_) != 0 ? kovdorv::NLP_ERR_CALLBACK : 0;
  }

  // Value, gradient and Hessian at x_ (one Hessian call gives all three).
  int32_t evaluate_all() {
    set_point(x_);
    if (const int32_t st = call(s_.callback_record.hessian); st != 0) return st;
    f_ = s_.current_record.value;
    g_.assign(s_.gradient_cells.begin(), s_.gradient_cells.end());
    H_.assign(s_.hessian_cells.begin(), s_.hessian_cells.end());
    return 0;
  }

  // At convergence the Newton model is positive definite and promises
  // almost nothing; its full step still takes the point from about the
  // square root of that promise to rounding level (quadratic convergence).
  // The step is kept when the value does not rise.
  int32_t polish() {
    std::vector<double> step(static_cast<size_t>(m_));
    const double pred =
        solve_trust_region_step(Hr_.data(), gr_.data(), m_, std::numeric_limits<double>::max(), step.data());
    if (!positive_definite_ || !(pred > 0.0) || calls_ + 2 > o_.max_evaluations) return finish(kovdorv::NLP_CONVERGED);
    std::vector<double> trial = expand(step);
    set_point(trial);
    if (const int32_t st = call(s_.callback_record.objective); st != 0) return finish(st);
    if (!(s_.current_record.value <= f_)) return finish(kovdorv::NLP_CONVERGED);
    const std::vector<double> keep_x = x_, keep_g = g_, keep_H = H_;
    const double keep_f = f_;
    x_ = trial;
    if (const int32_t st = evaluate_all(); st != 0) {
      f_ = s_.current_record.value;
      return finish(st);
    }
    if (!std::isfinite(f_) || !finite_all(g_.data(), p_) || !finite_all(H_.data(), H_.size()))
      x_ = keep_x, g_ = keep_g, H_ = keep_H, f_ = keep_f;
    return finish(kovdorv::NLP_CONVERGED);
  }

  void set_point(const std::vector<double>& x) { std::copy(x.begin(), x.end(), o_.point); }

  // The best point, its value and the status.
  int32_t finish(int32_t status) {
    set_point(x_);
    s_.current_record.value = f_;
    s_.value_cell = f_;
    return status;
  }

  double H(int32_t i, int32_t j) const {
    const int32_t a = std::max(i, j), b = std::min(i, j);
    return H_[static_cast<size_t>(a) * (a + 1) / 2 + b];
  }

  // The problem in the coordinates of the step: on the sphere an orthonormal
  // basis B of the tangent space at x_ (the last p - 1 columns of the
  // Householder reflection that takes x_ to a coordinate axis), with the
  // gradient B'g and the Hessian B'HB - (x'g) I of the objective restricted
  // to the sphere; else the identity.
  void reduce() {
    if (!sphere_) {
      m_ = p_;
      B_.clear();
      gr_ = g_;
      Hr_.assign(static_cast<size_t>(p_) * p_, 0.0);
      for (int32_t i = 0; i < p_; ++i)
        for (int32_t j = 0; j < p_; ++j) Hr_[static_cast<size_t>(i) * p_ + j] = H(i, j);
      return;
    }
    m_ = p_ - 1;
    // v = x + sign(x0) e0; P = I - 2 v v' / v'v maps x to -sign(x0) e0.
    std::vector<double> v = x_;
    v[0] += x_[0] >= 0.0 ? 1.0 : -1.0;
    double vv = 0.0;
    for (double a : v) vv += a * a;
    B_.assign(static_cast<size_t>(p_) * m_, 0.0);  // B(i, k) at i * m + k
    for (int32_t i = 0; i < p_; ++i)
      for (int32_t k = 0; k < m_; ++k)
        B_[static_cast<size_t>(i) * m_ + k] = (i == k + 1 ? 1.0 : 0.0) - 2.0 * v[i] * v[k + 1] / vv;
    double xg = 0.0;
    for (int32_t i = 0; i < p_; ++i) xg += x_[i] * g_[i];
    gr_.assign(static_cast<size_t>(m_), 0.0);
    for (int32_t k = 0; k < m_; ++k)
      for (int32_t i = 0; i < p_; ++i) gr_[k] += B_[static_cast<size_t>(i) * m_ + k] * g_[i];
    std::vector<double> HB(static_cast<size_t>(p_) * m_, 0.0);
    for (int32_t i = 0; i < p_; ++i)
      for (int32_t k = 0; k < m_; ++k) {
        double sum = 0.0;
        for (int32_t j = 0; j < p_; ++j) sum += H(i, j) * B_[static_cast<size_t>(j) * m_ + k];
        HB[static_cast<size_t>(i) * m_ + k] = sum;
      }
    Hr_.assign(static_cast<size_t>(m_) * m_, 0.0);
    for (int32_t k = 0; k < m_; ++k)
      for (int32_t l = 0; l <= k; ++l) {
        double sum = 0.0;
        for (int32_t i = 0; i < p_; ++i)
          sum += B_[static_cast<size_t>(i) * m_ + k] * HB[static_cast<size_t>(i) * m_ + l];
        if (k == l) sum -= xg;
        Hr_[static_cast<size_t>(k) * m_ + l] = Hr_[static_cast<size_t>(l) * m_ + k] = sum;
      }
  }

  // The point a reduced step leads to (back on the sphere there).
  std::vector<double> expand(const std::vector<double>& step) const {
    std::vector<double> y = x_;
    if (!sphere_) {
      for (int32_t i = 0; i < p_; ++i) y[i] += step[i];
      return y;
    }
    for (int32_t i = 0; i < p_; ++i)
      for (int32_t k = 0; k < m_; ++k) y[i] += B_[static_cast<size_t>(i) * m_ + k] * step[k];
    const double len = norm2(y.data(), p_);
    for (double& a : y) a /= len;
    return y;
  }

  // The tests of NlpSolverOptions: a small gradient, and a positive
  // semidefinite Hessian whose Newton model promises almost nothing more.
  bool converged(double scale) {
    positive_definite_ = false;
    if (norm2(gr_.data(), m_) > o_.gradient_tolerance * scale) return false;
    std::vector<double> w, V;
    if (!symmetric_eigen(Hr_.data(), m_, w, V)) return false;
    const double big = std::max(std::fabs(w.front()), std::fabs(w.back()));
    const double zero = 64.0 * kEps * big;
    double gain = 0.0;
    for (int32_t i = 0; i < m_; ++i) {
      double gi = 0.0;
      for (int32_t k = 0; k < m_; ++k) gi += V[static_cast<size_t>(i) * m_ + k] * gr_[k];
      if (w[i] < -zero) return false;  // a direction of descent by curvature
      if (w[i] <= zero) {
        if (gi != 0.0) return false;
        continue;
      }
      gain += 0.5 * gi * gi / w[i];
    }
    positive_definite_ = w.front() > zero;
    return gain <= o_.function_tolerance * scale;
  }

  Solver& s_;
  NlpSolverOptions& o_;
  int32_t p_;
  bool sphere_;
  std::vector<double> x_, g_, H_;
  double f_ = 0.0;
  int32_t m_ = 0;
  std::vector<double> B_, gr_, Hr_;
  double calls_ = 0;
  bool positive_definite_ = false;
};

// ---- the method table -----------------------------------------------------------

int32_t init_options(NlpSolver*, NlpSolverOptions* o) {
  if (o == nullptr) return kovdorv::NLP_ERR_SETUP;
  o->method = kovdorv::NLP_METHOD_TRUST_REGION;
  o->hessian_source = kovdorv::NLP_HESSIAN_EXACT;
  o->max_iterations = 200.0;
  o->max_evaluations = 400.0;
  o->gradient_tolerance = 1e-4;
  o->function_tolerance = 1e-12;
  o->absolute_floor = 0.0;
  return 0;
}

int32_t reset(NlpSolver* self) {
  auto* s = static_cast<Solver*>(self);
  s->prepared = false;
  s->counter_record = kovdorv::NlpCounters{};
  s->counter_record.value_target = &s->value_cell;
  s->current_record.value = 0.0;
  s->callback_record = kovdorv::NlpCallbacks{};
  return 0;
}

int32_t prepare(NlpSolver* self) {
  auto* s = static_cast<Solver*>(self);
  const NlpSolverOptions& o = s->option_record;
  const kovdorv::NlpCallbacks& cb = s->callback_record;
  s->prepared = false;
  const bool usable = o.dimension >= 1 && o.dimension <= 4096 && o.point != nullptr && cb.objective != nullptr &&
                      cb.gradient != nullptr && cb.hessian != nullptr && o.method == kovdorv::NLP_METHOD_TRUST_REGION &&
                      o.hessian_source == kovdorv::NLP_HESSIAN_EXACT && o.max_iterations >= 0.0 &&
                      o.max_evaluations >= 1.0 && o.gradient_tolerance >= 0.0 && o.function_tolerance >= 0.0 &&
                      o.absolute_floor >= 0.0;
  if (!usable) return kovdorv::NLP_ERR_SETUP;
  const size_t p = static_cast<size_t>(o.dimension);
  s->gradient_cells.assign(p, 0.0);
  s->hessian_cells.assign(p * (p + 1) / 2, 0.0);
  s->current_record.gradient = s->gradient_cells.data();
  s->hessian_record.packed = s->hessian_cells.data();
  s->counter_record.evaluations = 0;
  s->counter_record.iterations = 0;
  s->prepared = true;
  return 0;
}

int32_t solve(NlpSolver* self) {
  auto* s = static_cast<Solver*>(self);
  if (!s->prepared) return kovdorv::NLP_ERR_SETUP;
  Run run(*s);
  return run.solve();
}

void release_solver(NlpSolver** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete static_cast<Solver*>(*handle);
  *handle = nullptr;
}

Solver::Solver() {
  method_table.init_options = &init_options;
  method_table.release = &release_solver;
  method_table.reset = &reset;
  method_table.prepare = &prepare;
  method_table.solve = &solve;
  methods = &method_table;
  callbacks = &callback_record;
  options = &option_record;
  current = &current_record;
  counters = &counter_record;
  hessian = &hessian_record;
  counter_record.value_target = &value_cell;
}

NlpSolver* create_solver(kovdorv::SolverExtension*, int64_t) { return new (std::nothrow) Solver(); }

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::SolverExtension*>(self); }

}  // namespace

double solve_trust_region_step(const double* H, const double* g, int32_t m, double radius, double* s) {
  std::vector<double> w, V;
  if (m < 1 || !symmetric_eigen(H, m, w, V)) return -1.0;
  // In the eigenbasis: gamma = V'g; s(mu) = -sum gamma_i / (w_i + mu) v_i.
  std::vector<double> gamma(static_cast<size_t>(m), 0.0);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t k = 0; k < m; ++k) gamma[i] += V[static_cast<size_t>(i) * m + k] * g[k];
  const double wmin = w.front();
  const double big = std::max(std::fabs(w.front()), std::fabs(w.back()));
  const double gnorm = norm2(gamma.data(), m);
  std::vector<double> c(static_cast<size_t>(m), 0.0);  // step coordinates in the eigenbasis
  auto coords = [&](double mu, bool skip_lowest) {
    double sum = 0.0;
    for (int32_t i = 0; i < m; ++i) {
      const double d = w[i] + mu;
      if (skip_lowest && w[i] - wmin <= 64.0 * kEps * std::max(big, 1e-300)) {
        c[i] = 0.0;
        continue;
      }
      c[i] = d > 0.0 ? -gamma[i] / d : 0.0;
      sum += c[i] * c[i];
    }
    return std::sqrt(sum);
  };
  bool done = false;
  if (wmin > 0.0 && coords(0.0, false) <= radius) done = true;  // the Newton step
  if (!done) {
    const double mu_lo = std::max(0.0, -wmin);
    // Hard case: the gradient has no part along the lowest eigenvectors and
    // the step at mu_lo stays inside; add a move along the lowest one.
    double low_part = 0.0;
    for (int32_t i = 0; i < m; ++i)
      if (w[i] - wmin <= 64.0 * kEps * std::max(big, 1e-300)) low_part = std::max(low_part, std::fabs(gamma[i]));
    if (low_part <= 1e-12 * std::max(gnorm, 1e-300) && wmin <= 0.0) {
      const double len = coords(mu_lo, true);
      if (len <= radius) {
        int32_t lowest = 0;
        c[lowest] = std::sqrt(std::max(0.0, radius * radius - len * len));
        done = true;
      }
    }
    if (!done) {
      // ||s(mu)|| = radius for mu in (mu_lo, mu_hi]: safeguarded Newton on
      // 1/radius - 1/||s(mu)||, bisection when Newton leaves the bracket.
      double lo = mu_lo, hi = mu_lo + gnorm / radius + big + 1e-300;
      double mu = hi;
      for (int it = 0; it < 200; ++it) {
        const double len = coords(mu, false);
        if (std::fabs(len - radius) <= 1e-12 * radius) break;
        if (len > radius) lo = mu;
        else hi = mu;
        double d = 0.0;  // d||s||/dmu = -sum c_i^2 / (w_i + mu) / ||s||
        for (int32_t i = 0; i < m; ++i)
          if (w[i] + mu > 0.0) d -= c[i] * c[i] / (w[i] + mu);
        d /= len;
        // Newton on phi(mu) = 1/radius - 1/len: phi' = d / len^2.
        double next = len > 0.0 && d < 0.0 ? mu - (1.0 / radius - 1.0 / len) * len * len / d : -1.0;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (next == mu) break;
        mu = next;
      }
      coords(mu, false);
    }
  }
  for (int32_t k = 0; k < m; ++k) {
    double sum = 0.0;
    for (int32_t i = 0; i < m; ++i) sum += V[static_cast<size_t>(i) * m + k] * c[i];
    s[k] = sum;
  }
  double pred = 0.0;
  for (int32_t i = 0; i < m; ++i) pred -= gamma[i] * c[i] + 0.5 * w[i] * c[i] * c[i];
  return pred;
}

kovdorv::HostExtension* make_nlp_solver_extension() {
  auto* ext = new kovdorv::SolverExtension();
  ext->release = &release_extension;
  ext->name = u"qzhept";
  ext->create_solver = &create_solver;
  return ext;
}

}  // namespace kov
