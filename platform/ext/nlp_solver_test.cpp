// The solver extension on problems whose minima are known in closed form:
// Rayleigh quotients (the top eigenvector of a matrix built from chosen
// eigenvectors and eigenvalues), cubic forms on the sphere, and the
// Rosenbrock function; its contract (the point the callbacks see, the shared
// point of objective and Hessian, the best point and value on return, reuse
// after reset) and its failure statuses.
#include "platform/ext/nlp_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using kovdorv::NlpSolver;

// A problem given as value, gradient and full Hessian of f at x.
struct Problem {
  int p = 0;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> grad;
  std::function<void(const double*, double*)> hess;  // full p x p, row-major
  // What the callbacks saw.
  std::vector<std::vector<double>> objective_points, hessian_points;
  int fail_at_call = -1;
  int calls = 0;
};

Problem* of(NlpSolver* s) { return static_cast<Problem*>(s->options->user_data); }

int32_t eval(NlpSolver* s, int level) {
  Problem* pr = of(s);
  const double* x = s->options->point;
  if (pr->calls++ == pr->fail_at_call) return 1;
  const double v = pr->f(x);
  s->current->value = v;
  *s->counters->value_target = v;
  ++s->counters->evaluations;
  if (level >= 1) pr->grad(x, s->current->gradient);
  if (level == 2) {
    std::vector<double> H(static_cast<size_t>(pr->p) * pr->p);
    pr->hess(x, H.data());
    for (int i = 0, k = 0; i < pr->p; ++i)
      for (int j = 0; j <= i; ++j) s->hessian->packed[k++] = H[static_cast<size_t>(i) * pr->p + j];
  }
  (level == 0 ? pr->objective_points : pr->hessian_points).emplace_back(x, x + pr->p);
  return 0;
}

struct Ext {
  kovdorv::SolverExtension* ext = static_cast<kovdorv::SolverExtension*>(kov::make_nlp_solver_extension());
  NlpSolver* solver = ext->create_solver(ext, 0);
  ~Ext() {
    solver->methods->release(&solver);
    ext->release(ext);
  }
  // Configures for the problem from x (options as a caller sets them).
  int32_t prepare(Problem& pr, std::vector<double>& x, bool sphere) {
    solver->methods->reset(solver);
    *solver->options = kovdorv::NlpSolverOptions{};
    solver->methods->init_options(solver, solver->options);
    solver->options->dimension = pr.p;
    solver->options->point = x.data();
    solver->options->user_data = &pr;
    solver->options->scale_invariant = sphere ? 1 : 0;
    solver->callbacks->objective = [](NlpSolver* s) { return eval(s, 0); };
    solver->callbacks->gradient = [](NlpSolver* s) { return eval(s, 1); };
    solver->callbacks->hessian = [](NlpSolver* s) { return eval(s, 2); };
    return solver->methods->prepare(solver);
  }
};

double dot(const std::vector<double>& a, const double* b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// -x'Ax / x'x for A = Q diag(lambda) Q', Q the Householder reflection of u:
// its minimum on the sphere is -max(lambda), at the column of Q that belongs
// to the largest lambda.
struct Rayleigh {
  std::vector<double> A;
  std::vector<double> top;
  double top_value;
  Rayleigh(const std::vector<double>& lambda, const std::vector<double>& u) {
    const int p = static_cast<int>(lambda.size());
    double uu = 0.0;
    for (double a : u) uu += a * a;
    auto q = [&](int i, int k) { return (i == k ? 1.0 : 0.0) - 2.0 * u[i] * u[k] / uu; };
    A.assign(static_cast<size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        for (int k = 0; k < p; ++k) A[static_cast<size_t>(i) * p + j] += q(i, k) * lambda[k] * q(j, k);
    int best = 0;
    for (int k = 1; k < p; ++k)
      if (lambda[k] > lambda[best]) best = k;
    top_value = lambda[best];
    for (int i = 0; i < p; ++i) top.push_back(q(i, best));
  }
  Problem problem() const {
    Problem pr;
    const int p = static_cast<int>(top.size());
    pr.p = p;
    const std::vector<double> a = A;
    auto quad = [a, p](const double* x, double* Ax) {
      double xAx = 0.0, xx = 0.0;
      for (int i = 0; i < p; ++i) {
        Ax[i] = 0.0;
        for (int j = 0; j < p; ++j) Ax[i] += a[static_cast<size_t>(i) * p + j] * x[j];
        xAx += x[i] * Ax[i];
        xx += x[i] * x[i];
      }
      return std::make_pair(xAx, xx);
    };
    pr.f = [quad, p](const double* x) {
      std::vector<double> Ax(p);
      auto [n, d] = quad(x, Ax.data());
      return -n / d;
    };
    // f = -n/d: grad = -2Ax/d + 2n x/d^2;
    // Hess = -2A/d + 4(Ax x' + x x'A)/d^2 + 2n I/d^2 - 8n x x'/d^3.
    pr.grad = [quad, p](const double* x, double* g) {
      std::vector<double> Ax(p);
      auto [n, d] = quad(x, Ax.data());
      for (int i = 0; i < p; ++i) g[i] = -2.0 * Ax[i] / d + 2.0 * n * x[i] / (d * d);
    };
    pr.hess = [quad, a, p](const double* x, double* H) {
      std::vector<double> Ax(p);
      auto [n, d] = quad(x, Ax.data());
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
          H[i * p + j] = -2.0 * a[static_cast<size_t>(i) * p + j] / d + 4.0 * (Ax[i] * x[j] + x[i] * Ax[j]) / (d * d) +
                         (i == j ? 2.0 * n / (d * d) : 0.0) - 8.0 * n * x[i] * x[j] / (d * d * d);
    };
    return pr;
  }
};

// From several starts, including a saddle of the quotient (an eigenvector
// of a middle eigenvalue, where the gradient vanishes) and a start nearly
// orthogonal to the answer, the solver finds the top eigenvector.
TEST(NlpSolver, RayleighQuotientGivesTheTopEigenvector) {
  struct Case {
    const char* name;
    std::vector<double> lambda, u;
    int start_column;  // -1: the given start
    std::vector<double> start;
  };
  const Case cases[] = {
      {"p=2", {1.0, 3.0}, {0.3, -1.0}, -1, {1.0, 0.2}},
      {"p=3 saddle start", {2.0, 5.0, -1.0}, {1.0, 0.5, -0.25}, 0, {}},
      {"p=4 close gap", {1.0, 1.001, 0.2, -3.0}, {0.1, 0.7, -0.2, 0.4}, -1, {0.0, 0.0, 1.0, 1e-6}},
      {"p=6 negative spectrum", {-5.0, -4.0, -0.5, -2.0, -3.0, -6.0}, {1, 2, 3, 4, 5, 6}, -1, {1, 1, 1, 1, 1, 1}},
      {"p=5 scaled start", {1e-3, 4e-3, 2e-3, 3e-3, 5e-3}, {1, -1, 2, 0, 1}, -1, {1e8, 2e8, -1e8, 5e7, 1e8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rayleigh r(c.lambda, c.u);
    Problem pr = r.problem();
    std::vector<double> x = c.start;
    if (c.start_column >= 0) {
      Rayleigh saddle(c.lambda, c.u);
      x.assign(pr.p, 0.0);
      double uu = 0.0;
      for (double a : c.u) uu += a * a;
      for (int i = 0; i < pr.p; ++i) x[i] = (i == c.start_column ? 1.0 : 0.0) - 2.0 * c.u[i] * c.u[c.start_column] / uu;
    }
    Ext e;
    ASSERT_EQ(e.prepare(pr, x, true), 0);
    const int32_t status = e.solver->methods->solve(e.solver);
    EXPECT_GE(status, 0);
    EXPECT_NEAR(e.solver->current->value, -r.top_value, 1e-12 * std::fabs(r.top_value));
    EXPECT_NEAR(std::fabs(dot(r.top, x.data())), 1.0, 1e-9);
    double len = 0.0;
    for (double a : x) len += a * a;
    EXPECT_NEAR(len, 1.0, 1e-14);
    EXPECT_EQ(e.solver->counters->evaluations, pr.calls);
  }
}

// Cubic forms on the sphere with closed-form maxima: x1 x2 x3 / |x|^3 is at
// most 1/(3 sqrt 3), at (1, 1, 1)/sqrt 3 and its sign variants; x1^2 x2 / |x|^3
// at most 2/(3 sqrt 3), at x2 = 1/sqrt 3.
TEST(NlpSolver, CubicFormsReachTheirClosedFormMaxima) {
  auto cubic = [](int p, std::function<double(const double*)> c, std::function<void(const double*, double*)> dc,
                  std::function<void(const double*, double*)> d2c) {
    // f = -c(x) / r^3 with r = |x|: minimising f maximises the form on the sphere.
    Problem pr;
    pr.p = p;
    auto rr = [p](const double* x) {
      double s = 0.0;
      for (int i = 0; i < p; ++i) s += x[i] * x[i];
      return s;
    };
    pr.f = [=](const double* x) { return -c(x) / std::pow(rr(x), 1.5); };
    pr.grad = [=](const double* x, double* g) {
      const double s = rr(x), v = c(x);
      std::vector<double> dv(p);
      dc(x, dv.data());
      for (int i = 0; i < p; ++i) g[i] = -dv[i] / std::pow(s, 1.5) + 3.0 * v * x[i] / std::pow(s, 2.5);
    };
    pr.hess = [=](const double* x, double* H) {
      const double s = rr(x), v = c(x);
      std::vector<double> dv(p), d2(static_cast<size_t>(p) * p);
      dc(x, dv.data());
      d2c(x, d2.data());
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
          H[i * p + j] = -d2[i * p + j] / std::pow(s, 1.5) + 3.0 * (dv[i] * x[j] + x[i] * dv[j]) / std::pow(s, 2.5) +
                         (i == j ? 3.0 * v / std::pow(s, 2.5) : 0.0) - 15.0 * v * x[i] * x[j] / std::pow(s, 3.5);
    };
    return pr;
  };
  Problem triple = cubic(
      3, [](const double* x) { return x[0] * x[1] * x[2]; },
      [](const double* x, double* d) { d[0] = x[1] * x[2], d[1] = x[0] * x[2], d[2] = x[0] * x[1]; },
      [](const double* x, double* h) {
        const double v[9] = {0, x[2], x[1], x[2], 0, x[0], x[1], x[0], 0};
        for (int i = 0; i < 9; ++i) h[i] = v[i];
      });
  Problem square = cubic(
      2, [](const double* x) { return x[0] * x[0] * x[1]; },
      [](const double* x, double* d) { d[0] = 2 * x[0] * x[1], d[1] = x[0] * x[0]; },
      [](const double* x, double* h) { h[0] = 2 * x[1], h[1] = h[2] = 2 * x[0], h[3] = 0; });
  struct Case {
    Problem* pr;
    std::vector<double> start;
    double max;
  };
  const Case cases[] = {{&triple, {0.9, 0.3, 0.2}, 1.0 / (3.0 * std::sqrt(3.0))},
                        {&triple, {-1.0, 0.5, -0.1}, 1.0 / (3.0 * std::sqrt(3.0))},
                        {&square, {0.2, 0.1}, 2.0 / (3.0 * std::sqrt(3.0))},
                        {&square, {-3.0, 0.05}, 2.0 / (3.0 * std::sqrt(3.0))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pr->p);
    std::vector<double> x = c.start;
    Ext e;
    ASSERT_EQ(e.prepare(*c.pr, x, true), 0);
    EXPECT_GE(e.solver->methods->solve(e.solver), 0);
    EXPECT_NEAR(-e.solver->current->value, c.max, 1e-13);
    if (c.pr->p == 3) {
      for (double a : x) EXPECT_NEAR(std::fabs(a), 1.0 / std::sqrt(3.0), 1e-9);
    } else {
      EXPECT_NEAR(x[1], 1.0 / std::sqrt(3.0), 1e-9);
    }
  }
}

// Without scale invariance it is an unconstrained minimiser: the Rosenbrock
// valley from the classic start ends at (1, 1).
TEST(NlpSolver, RosenbrockFromTheClassicStart) {
  Problem pr;
  pr.p = 2;
  pr.f = [](const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); };
  pr.grad = [](const double* x, double* g) {
    g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]);
  };
  pr.hess = [](const double* x, double* H) {
    H[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
    H[1] = H[2] = -400 * x[0];
    H[3] = 200;
  };
  std::vector<double> x = {-1.2, 1.0};
  Ext e;
  ASSERT_EQ(e.prepare(pr, x, false), 0);
  e.solver->options->absolute_floor = 1.0;
  EXPECT_EQ(e.solver->methods->solve(e.solver), kovdorv::NLP_CONVERGED);
  EXPECT_NEAR(x[0], 1.0, 1e-7);
  EXPECT_NEAR(x[1], 1.0, 1e-7);
  EXPECT_LT(e.solver->counters->iterations, 60);
}

// The trust-region step against a dense search of the disc: no point of the
// disc has a lower model value, inside, on the boundary, at a saddle of the
// model and with a gradient of zero along the lowest eigenvector (the hard case).
TEST(NlpSolver, TrustRegionStepMinimisesTheModelOnTheDisc) {
  struct Case {
    double H[4];
    double g[2];
    double radius;
  };
  const Case cases[] = {
      {{4, 1, 1, 3}, {0.1, -0.2}, 1.0},      // Newton step inside
      {{4, 1, 1, 3}, {5.0, -7.0}, 0.5},      // on the boundary
      {{-2, 0.5, 0.5, 1}, {0.3, 0.4}, 0.8},  // indefinite
      {{-2, 0, 0, 1}, {0.0, 0.5}, 2.0},      // hard case
      {{0, 0, 0, 0}, {0.0, 0.0}, 1.0},       // nothing to gain
      {{-1, 0, 0, -1}, {0.0, 0.0}, 0.3},     // maximum of the model
  };
  for (const Case& c : cases) {
    double s[2];
    const double pred = kov::solve_trust_region_step(c.H, c.g, 2, c.radius, s);
    auto model = [&](double a, double b) {
      return c.g[0] * a + c.g[1] * b + 0.5 * (c.H[0] * a * a + 2 * c.H[1] * a * b + c.H[3] * b * b);
    };
    EXPECT_NEAR(pred, -model(s[0], s[1]), 1e-12);
    EXPECT_LE(std::hypot(s[0], s[1]), c.radius * (1 + 1e-10));
    double best = 0.0;
    for (int i = 0; i <= 400; ++i)
      for (int k = 0; k < 720; ++k) {
        const double r = c.radius * i / 400.0, t = k * M_PI / 360.0;
        best = std::min(best, model(r * std::cos(t), r * std::sin(t)));
      }
    EXPECT_LE(-pred, best + 1e-12);
    EXPECT_GE(-pred, best - 1e-4 * (1 + std::fabs(best)));
  }
}

// One solver serves several problems in turn (as BY groups do): reset,
// options, prepare and solve again, in another dimension; the objective and
// the Hessian of an accepted point are asked for at the same point, one
// after the other; a one-variable scale-invariant problem evaluates its
// value once and says there is nothing to search.
TEST(NlpSolver, ReuseSharedPointsAndTheOneVariableSphere) {
  Ext e;
  Rayleigh r3({1, 2, 4}, {1, 1, 0});
  Problem a = r3.problem();
  std::vector<double> x = {1, 0, 0};
  ASSERT_EQ(e.prepare(a, x, true), 0);
  ASSERT_GE(e.solver->methods->solve(e.solver), 0);
  EXPECT_NEAR(e.solver->current->value, -4.0, 1e-12);
  // Every Hessian call after the first is at the point of the objective call before it.
  ASSERT_GE(a.hessian_points.size(), 2u);
  ASSERT_GE(a.objective_points.size(), a.hessian_points.size() - 1);
  for (size_t k = 1; k < a.hessian_points.size(); ++k) {
    const auto& h = a.hessian_points[k];
    bool found = false;
    for (const auto& o : a.objective_points) found = found || o == h;
    EXPECT_TRUE(found) << k;
  }

  Rayleigh r2({-1, 7}, {1, 3});
  Problem b = r2.problem();
  std::vector<double> y = {1, 1};
  ASSERT_EQ(e.prepare(b, y, true), 0);
  ASSERT_GE(e.solver->methods->solve(e.solver), 0);
  EXPECT_NEAR(e.solver->current->value, -7.0, 1e-12);

  Problem one;
  one.p = 1;
  one.f = [](const double*) { return -2.5; };
  one.grad = [](const double*, double* g) { g[0] = 0; };
  one.hess = [](const double*, double* H) { H[0] = 0; };
  std::vector<double> z = {-3.0};
  ASSERT_EQ(e.prepare(one, z, true), 0);
  EXPECT_EQ(e.solver->methods->solve(e.solver), kovdorv::NLP_NO_FREE_DIRECTION);
  EXPECT_EQ(e.solver->current->value, -2.5);
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(z[0], -1.0);
}

// Failures are negative statuses, never success, and the point stays the
// best one found.
TEST(NlpSolver, FailuresAreNegativeStatuses) {
  Rayleigh r({1, 2, 4}, {1, 1, 0});
  {
    SCOPED_TRACE("not prepared");
    Ext e;
    EXPECT_EQ(e.solver->methods->solve(e.solver), kovdorv::NLP_ERR_SETUP);
  }
  struct Case {
    const char* name;
    std::vector<double> start;
    std::function<void(Problem&, NlpSolver*)> spoil;  // after prepare
    int32_t status;
  };
  const Case cases[] = {
      {"missing callback",
       {1, 0, 0},
       [](Problem&, NlpSolver* s) {
         s->callbacks->hessian = nullptr;
         EXPECT_EQ(s->methods->prepare(s), kovdorv::NLP_ERR_SETUP);
       },
       kovdorv::NLP_ERR_SETUP},
      {"zero start on the sphere", {0, 0, 0}, [](Problem&, NlpSolver*) {}, kovdorv::NLP_ERR_SETUP},
      {"callback fails at the third call",
       {1, 0.1, 0},
       [](Problem& pr, NlpSolver*) { pr.fail_at_call = 2; },
       kovdorv::NLP_ERR_CALLBACK},
      {"evaluation limit",
       {1, 0.1, 0},
       [](Problem&, NlpSolver* s) { s->options->max_evaluations = 3; },
       kovdorv::NLP_ERR_EVALUATIONS},
      {"iteration limit",
       {1, 0.1, 0},
       [](Problem&, NlpSolver* s) { s->options->max_iterations = 1; },
       kovdorv::NLP_ERR_ITERATIONS},
      {"not finite at the start",
       {1, 0.1, 0},
       [](Problem& pr, NlpSolver*) { pr.f = [](const double*) { return std::nan(""); }; },
       kovdorv::NLP_ERR_NOT_FINITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem pr = r.problem();
    std::vector<double> x = c.start;
    Ext e;
    ASSERT_EQ(e.prepare(pr, x, true), 0);
    c.spoil(pr, e.solver);
    EXPECT_EQ(e.solver->methods->solve(e.solver), c.status);
    if (c.status == kovdorv::NLP_ERR_CALLBACK || c.status == kovdorv::NLP_ERR_EVALUATIONS) {
      // The best point found is left, with its value.
      EXPECT_EQ(e.solver->current->value, pr.f(x.data()));
      EXPECT_EQ(pr.calls, 3);
    }
  }
}

}  // namespace
