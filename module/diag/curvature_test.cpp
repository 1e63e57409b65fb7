// The curvature measures and the bias against values computed outside
// kovdorv (testdata/curvature_oracle.R with R's nls, deriv3 and
// MASS::rms.curv; testdata/curvature_max_oracle.py, a dense search of the
// unit sphere with numpy), against closed forms (a linear model, one
// parameter), and the objective's exact gradient and Hessian against finite
// differences. Also: the measures read no data of their own, the reuse of the
// solver across BY groups, and the notes and messages when a measure cannot be
// had.
#include "module/diag/curvature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/messages.h"
#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/ext/nlp_solver.h"
#include "platform/runtime/numeric_test_host.h"
#include "tests/support/curvature_test_support.h"

namespace kovdorv {
namespace {

// Observations held in memory; each run of the pass is counted.
struct StoredPass : DerivativePass {
  int32_t p = 0;
  std::vector<std::vector<double>> obs;  // w, g (p), H (packed)
  int runs = 0;
  void run(Sink& sink) override {
    ++runs;
    for (const auto& o : obs) sink.add(o.data() + 1, o.data() + 1 + p, o[0]);
  }
};

// One model of the oracle files, with the factor of its derivatives formed from its observations.
struct Model {
  std::string name;
  std::map<std::string, std::vector<double>> values;
  StoredPass pass;
  DerivativeFactorOfPass factor;
  CurvatureFit fit;

  double value(const std::string& key, size_t i = 0) const { return values.at(key).at(i); }
  bool has(const std::string& key) const { return values.count(key) != 0; }

  void form() {
    factor = form_derivative_factor(pass, pass.p);
    pass.runs = 0;
    fit.p = pass.p;
    fit.n = factor.n;
    fit.alpha = has("alpha") ? value("alpha") : 0.05;
    fit.sigma2 = value("sigma2");
    fit.estimates = values.at("theta").data();
    factor.attach(fit);
  }
};

void read_into(Model& m, const std::string& file) {
  ASSERT_TRUE(testing::read_curvature_oracle(file, m.values, m.pass.obs)) << file;
}

std::unique_ptr<Model> load(const std::string& name) {
  auto m = std::make_unique<Model>();
  m->name = name;
  read_into(*m, "testdata/curvature_" + name + ".txt");
  std::ifstream probe("testdata/curvature_" + name + "_max.txt");
  if (probe) read_into(*m, "testdata/curvature_" + name + "_max.txt");
  m->pass.p = static_cast<int32_t>(m->value("p"));
  m->form();
  return m;
}

// A model given by g and H per observation (for closed-form cases).
std::unique_ptr<Model> synthetic(int32_t p, const std::vector<std::vector<double>>& obs, double sigma2,
                                 std::vector<double> theta) {
  auto m = std::make_unique<Model>();
  m->name = "synthetic";
  m->pass.p = p;
  m->pass.obs = obs;
  m->values["sigma2"] = {sigma2};
  m->values["theta"] = std::move(theta);
  m->form();
  return m;
}

// The fake host with the platform's solver (testing::CurvatureHarness); one
// at a time.
struct Harness : testing::CurvatureHarness {
  CurvatureResults run(Model& m, const CurvatureRequest& request) {
    CurvatureResults r;
    m.pass.runs = 0;
    compute_curvature_measures(m.fit, request, solver, r);
    return r;
  }
};

CurvatureRequest everything() { return curvature_request(true, true, nullptr, nullptr); }

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// The RMS curvatures equal those of MASS::rms.curv, the maxima a dense
// search of the sphere, the bias and percent bias Box's formula in R, and
// the critical value 1/sqrt(qf(0.95, p, n - p)): two models with p = 2 and
// one with p = 3, and a weighted fit for the bias.
TEST(Curvature, MeasuresAgreeWithTheOracles) {
  for (const char* name : {"puromycin", "bod", "dnase1", "puromycin_weighted"}) {
    SCOPED_TRACE(name);
    Harness h;
    auto m = load(name);
    const CurvatureResults r = h.run(*m, everything());
    EXPECT_TRUE(h.messages.empty());
    EXPECT_TRUE(h.notes.empty());
    EXPECT_LT(rel(r.critical_value, m->value("critical")), 1e-10);
    EXPECT_LT(rel(r.radius, std::sqrt(m->value("p") * m->value("sigma2"))), 1e-15);
    for (int32_t k = 0; k < m->fit.p; ++k) {
      EXPECT_LT(rel(r.bias[k], m->value("bias", k)), 1e-8) << k;
      EXPECT_LT(rel(r.percent_bias[k], m->value("percent_bias", k)), 1e-8) << k;
    }
    if (m->has("rms_pe")) {
      EXPECT_LT(rel(r.rms_parameter_effects, m->value("rms_pe")), 1e-8);
      EXPECT_LT(rel(r.rms_intrinsic, m->value("rms_in")), 1e-8);
    }
    if (m->has("max_pe")) {
      EXPECT_LT(rel(r.max_parameter_effects, m->value("max_pe")), 1e-6);
      EXPECT_LT(rel(r.max_intrinsic, m->value("max_in")), 1e-6);
      EXPECT_GE(r.solver_status[0], 0);
      EXPECT_GE(r.solver_status[1], 0);
    }
    EXPECT_LE(r.rms_parameter_effects, r.max_parameter_effects * (1 + 1e-12));
    EXPECT_LE(r.rms_intrinsic, r.max_intrinsic * (1 + 1e-12));
  }
}

// Multiplying every weight by 10 multiplies s^2 by 10 and changes no
// estimate: it must change no curvature, no critical value and no bias
// either. The weighted fixture's RMS values are those of the same fit
// written unweighted (sqrt(w) y on sqrt(w) f), checked above.
TEST(Curvature, ScaleOfTheWeightsChangesNothing) {
  Harness h;
  auto m = load("puromycin_weighted");
  const CurvatureResults one = h.run(*m, everything());
  for (auto& o : m->pass.obs) o[0] *= 10;
  m->values["sigma2"][0] *= 10;
  m->form();
  const CurvatureResults ten = h.run(*m, everything());
  const std::pair<double, double> pairs[] = {{one.max_parameter_effects, ten.max_parameter_effects},
                                             {one.max_intrinsic, ten.max_intrinsic},
                                             {one.rms_parameter_effects, ten.rms_parameter_effects},
                                             {one.rms_intrinsic, ten.rms_intrinsic},
                                             {one.critical_value, ten.critical_value},
                                             {one.bias[0], ten.bias[0]},
                                             {one.bias[1], ten.bias[1]}};
  for (const auto& [a, b] : pairs) {
    EXPECT_FALSE(is_missing(a));
    EXPECT_LT(rel(b, a), 1e-9) << a << " vs " << b;
  }
}

// A model linear in its parameters has no curvature and no bias; with one
// parameter the maxima are the RMS values (one direction only) and no
// message is written.
TEST(Curvature, LinearModelIsFlatAndOneParameterWorks) {
  {
    SCOPED_TRACE("linear");
    std::vector<std::vector<double>> obs;
    for (double x : {1.0, 2.0, 4.0, 7.0, 8.5}) obs.push_back({1.0, 1.0, x, 0.0, 0.0, 0.0});
    Harness h;
    auto m = synthetic(2, obs, 0.7, {1.5, -0.25});
    const CurvatureResults r = h.run(*m, everything());
    EXPECT_TRUE(h.messages.empty());
    EXPECT_TRUE(h.notes.empty());
    for (double v : {r.max_parameter_effects, r.max_intrinsic, r.rms_parameter_effects, r.rms_intrinsic})
      EXPECT_EQ(v, 0.0);
    EXPECT_EQ(r.bias, std::vector<double>({0.0, 0.0}));
    EXPECT_EQ(r.percent_bias, std::vector<double>({0.0, 0.0}));
  }
  {
    SCOPED_TRACE("one parameter, exp(t x)");
    const double t = 0.3;
    std::vector<std::vector<double>> obs;
    for (double x : {0.5, 1.0, 2.0, 3.0, 5.0}) obs.push_back({1.0, x * std::exp(t * x), x * x * std::exp(t * x)});
    Harness h;
    auto m = synthetic(1, obs, 0.05, {t});
    const CurvatureResults r = h.run(*m, everything());
    EXPECT_TRUE(h.messages.empty());
    EXPECT_EQ(r.solver_status[0], NLP_NO_FREE_DIRECTION);
    // By hand: rho = s, a_i = H_i, the tangential part of a along g.
    double gg = 0.0, ga = 0.0, aa = 0.0;
    for (const auto& o : obs) gg += o[1] * o[1], ga += o[1] * o[2], aa += o[2] * o[2];
    const double rho = std::sqrt(0.05);
    const double pe = rho * std::fabs(ga) / std::sqrt(gg) / gg;
    const double in = rho * std::sqrt(aa - ga * ga / gg) / gg;
    EXPECT_LT(rel(r.max_parameter_effects, pe), 1e-12);
    EXPECT_LT(rel(r.rms_parameter_effects, pe), 1e-12);
    EXPECT_LT(rel(r.max_intrinsic, in), 1e-12);
    EXPECT_LT(rel(r.rms_intrinsic, in), 1e-12);
    EXPECT_LT(rel(r.bias[0], -0.05 / 2 * ga / (gg * gg)), 1e-12);
  }
}

// The exact gradient and Hessian of the objective over directions agree
// with central differences, for both kinds, at random directions of a
// two- and a three-parameter model.
TEST(Curvature, GradientAndHessianMatchFiniteDifferences) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  Harness host;
  for (const char* name : {"bod", "dnase1"}) {
    auto m = load(name);
    const int32_t p = m->fit.p;
    const double radius = std::sqrt(p * m->fit.sigma2);
    for (const char kind : {'P', 'I'}) {
      DirectionObjective obj(m->fit, radius, kind);
      for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(std::string(name) + " " + kind + " " + std::to_string(trial));
        std::vector<double> h(p), g(p), H(packed_size(p)), gp(p), gm(p);
        for (double& x : h) x = normal(rng);
        const double f = obj.evaluate(h.data(), g.data(), H.data());
        double scale_g = 0.0;
        for (double x : g) scale_g = std::max(scale_g, std::fabs(x));
        double scale_h = 0.0;
        for (double x : H) scale_h = std::max(scale_h, std::fabs(x));
        for (int32_t j = 0; j < p; ++j) {
          const double step = 1e-5 * std::max(1.0, std::fabs(h[j]));
          std::vector<double> hp = h, hm = h;
          hp[j] += step;
          hm[j] -= step;
          const double fp = obj.evaluate(hp.data(), gp.data(), nullptr);
          const double fm = obj.evaluate(hm.data(), gm.data(), nullptr);
          EXPECT_NEAR((fp - fm) / (2 * step), g[j], 1e-6 * std::max(scale_g, std::fabs(f))) << j;
          for (int32_t i = j; i < p; ++i)
            EXPECT_NEAR((gp[i] - gm[i]) / (2 * step), H[get_packed_index(i, j)], 1e-6 * std::max(scale_h, scale_g))
                << i << "," << j;
        }
        // f does not change when h is scaled.
        std::vector<double> h3 = h;
        for (double& x : h3) x *= -3.0;
        EXPECT_LT(rel(obj.evaluate(h3.data(), nullptr, nullptr), f), 1e-13);
      }
    }
  }
}

// Every request is served from the factor: no pass over the data of its
// own; the RMS measures and the bias alone never make a solver.
TEST(Curvature, MeasuresReadNoData) {
  Harness h;
  auto m = load("dnase1");
  const CurvatureChoices rms_both{false, false, true, true}, rms_intrinsic{false, false, true, false};
  const struct {
    const char* name;
    CurvatureRequest request;
  } cases[] = {
      {"RMS only, from the FIT graph", curvature_request(false, false, nullptr, &rms_both)},
      {"bias only", curvature_request(false, true, nullptr, nullptr)},
      {"RMS intrinsic from the DIAGNOSTICS graph, and the bias",
       curvature_request(false, true, &rms_intrinsic, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurvatureResults r = h.run(*m, c.request);
    EXPECT_EQ(m->pass.runs, 0);
    EXPECT_EQ(h.solver.solver, nullptr);
    EXPECT_TRUE(is_missing(r.max_parameter_effects));
    EXPECT_TRUE(is_missing(r.max_intrinsic));
    EXPECT_EQ(is_missing(r.rms_parameter_effects), !c.request.want_rms_parameter_effects);
    EXPECT_EQ(is_missing(r.rms_intrinsic), !c.request.want_rms_intrinsic);
    EXPECT_EQ(is_missing(r.bias[0]), !c.request.want_bias);
  }
  const CurvatureResults r = h.run(*m, everything());
  EXPECT_EQ(m->pass.runs, 0);
  EXPECT_GT(r.solver_evaluations[0], 0);
  EXPECT_GT(r.solver_evaluations[1], 0);
}

// One observation weighted far above the others, one parameter (exp(t x)):
// the intrinsic curvature is rho sqrt(sum w a^2 - (sum w g a)^2 / sum w g^2)
// / sum w g^2, and by Lagrange's identity the difference under the root is
// sum over pairs i < j of w_i w_j (g_i a_j - g_j a_i)^2 / sum w g^2, which
// has no cancellation however heavy the weight. Formed from sums, the
// difference cancels to nothing from a weight of about 1e8 on.
TEST(Curvature, HeavyWeightKeepsTheIntrinsicCurvature) {
  const double t = 0.3;
  const std::vector<double> xs = {0.5, 1.0, 2.0, 3.0, 5.0};
  for (const double heavy : {1.0, 1e6, 1e10, 1e15}) {
    SCOPED_TRACE(heavy);
    std::vector<std::vector<double>> obs;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double x = xs[i];
      obs.push_back({i == 2 ? heavy : 1.0, x * std::exp(t * x), x * x * std::exp(t * x)});
    }
    Harness h;
    auto m = synthetic(1, obs, 0.05, {t});
    const CurvatureResults r = h.run(*m, everything());
    long double gg = 0, ga = 0, pairs = 0;
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const long double wi = obs[i][0], gi = obs[i][1], ai = obs[i][2];
      gg += wi * gi * gi;
      ga += wi * gi * ai;
      for (std::size_t j = i + 1; j < obs.size(); ++j) {
        const long double cross = gi * obs[j][2] - obs[j][1] * ai;
        pairs += wi * obs[j][0] * cross * cross;
      }
    }
    const double rho = std::sqrt(0.05);
    const double in = static_cast<double>(rho * std::sqrt(pairs / gg) / gg);
    const double pe = static_cast<double>(rho * std::fabs(ga) / std::sqrt(gg) / gg);
    EXPECT_LT(rel(r.max_intrinsic, in), 1e-12);
    EXPECT_LT(rel(r.rms_intrinsic, in), 1e-12);
    EXPECT_LT(rel(r.max_parameter_effects, pe), 1e-12);
    EXPECT_LT(rel(r.bias[0], static_cast<double>(-0.05 / 2 * ga / (gg * gg))), 1e-12);
  }
}

// The request: the union of the two graphs' choices, DORVMEASURES sets all
// four curvature flags, BIAS only the bias.
TEST(Curvature, RequestFromTheStatement) {
  const CurvatureChoices diag{true, false, false, true}, fit{false, true, false, false};
  const CurvatureRequest both = curvature_request(false, false, &diag, &fit);
  EXPECT_TRUE(both.want_max_intrinsic && both.want_max_parameter_effects && both.want_rms_parameter_effects);
  EXPECT_FALSE(both.want_rms_intrinsic || both.want_bias);
  EXPECT_FALSE(curvature_request(false, false, nullptr, nullptr).any());
  const CurvatureRequest all = curvature_request(true, false, nullptr, &fit);
  EXPECT_TRUE(all.want_max_intrinsic && all.want_max_parameter_effects && all.want_rms_intrinsic &&
              all.want_rms_parameter_effects && !all.want_bias);
}

// BY groups: one solver serves them all (made once, reset for each), a
// group's values are its own whatever ran before it, and a group that fails
// a check shows missing values, not the last group's.
TEST(Curvature, GroupsNeverShowAnEarlierGroupsValues) {
  Harness h;
  auto bod = load("bod");
  auto pur = load("puromycin");
  CurvatureResults alone;
  {
    CurvatureSolver own{h.extension, nullptr};
    compute_curvature_measures(pur->fit, everything(), own, alone);
    own.release();
  }
  const CurvatureResults first = h.run(*bod, everything());
  NlpSolver* made = h.solver.solver;
  ASSERT_NE(made, nullptr);
  const CurvatureResults second = h.run(*pur, everything());
  EXPECT_EQ(h.solver.solver, made);
  EXPECT_EQ(second.max_parameter_effects, alone.max_parameter_effects);
  EXPECT_EQ(second.max_intrinsic, alone.max_intrinsic);
  EXPECT_EQ(second.rms_intrinsic, alone.rms_intrinsic);
  EXPECT_EQ(second.bias, alone.bias);
  EXPECT_NE(second.max_parameter_effects, first.max_parameter_effects);

  bod->fit.sigma2 = missing_value();
  const CurvatureResults third = h.run(*bod, everything());
  EXPECT_EQ(bod->pass.runs, 0);
  for (double v : {third.max_parameter_effects, third.max_intrinsic, third.rms_parameter_effects, third.rms_intrinsic,
                   third.bias[0], third.bias[1], third.percent_bias[0]})
    EXPECT_TRUE(is_missing(v));
  EXPECT_LT(rel(third.critical_value, bod->value("critical")), 1e-10);
}

// A measure that cannot be had is missing with its reason, never a silent
// zero: no residual variance (no error degrees of freedom, or a residual sum
// of squares of 0, each named in a note) or one at the rounding level of the
// data, below the fit's exact-fit sum of squares over the error degrees of
// freedom (or over the observations without them), an unswept pivot
// (rank-deficient derivatives), no degrees of freedom for the critical value,
// a solver that fails (its message, the value it reached still reported), an
// extension that makes no solver (the maxima missing, the rest computed), and
// an estimate of zero (its percent bias missing, its bias set).
TEST(Curvature, MeasuresThatCannotBeHad) {
  struct Case {
    const char* name;
    double sigma2, error_df, sse, exact_sse;
    const char* pivots;
    const char* note;      // the diagnostic line, or null
    std::int32_t message;  // the catalogue note, or 0
  };
  const char* radius = "Incorrect or missing standard radius";
  const Case checks[] = {
      {"no error degrees of freedom", missing_value(), 0, 1.5, 0, "11", radius, proc_msg::kRadiusNoErrorDf},
      {"a residual sum of squares of 0", missing_value(), 10, 0, 0, "11", radius, proc_msg::kRadiusZeroSse},
      {"infinite sigma2", INFINITY, 10, 1.5, 0, "11", radius, 0},
      {"zero sigma2", 0.0, 10, 0, 0, "11", radius, proc_msg::kRadiusTooSmall},
      {"a negative sigma2", -1.0, 10, 1, 0, "11", radius, proc_msg::kRadiusTooSmall},
      {"an exact fit's sigma2", 1e-31, 10, 1e-30, 2e-30, "11", radius, proc_msg::kRadiusTooSmall},
      {"SIGSQ= below an exact fit's, no error df", 1e-31, 0, 0, 2e-30, "11", radius, proc_msg::kRadiusTooSmall},
      {"unswept pivot", 1.0, 10, 10, 0, "10", nullptr, proc_msg::kSingularFirstDerivatives},
  };
  for (const Case& c : checks) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto m = load("puromycin");
    m->fit.sigma2 = c.sigma2;
    m->fit.error_df = c.error_df;
    m->fit.sse = c.sse;
    m->fit.exact_sse = c.exact_sse;
    m->fit.pivot_status = c.pivots;
    CurvatureResults r;
    EXPECT_EQ(compute_curvature_measures(m->fit, everything(), h.solver, r), 1);
    if (c.note != nullptr) {
      EXPECT_THAT(h.notes, ::testing::ElementsAre(c.note));
    } else {
      EXPECT_TRUE(h.notes.empty());
    }
    if (c.message != 0) {
      EXPECT_THAT(h.messages, ::testing::ElementsAre(c.message));
    } else {
      EXPECT_TRUE(h.messages.empty());
    }
    EXPECT_EQ(m->pass.runs, 0);
    EXPECT_EQ(h.solver.solver, nullptr);
    for (double v : {r.max_parameter_effects, r.max_intrinsic, r.rms_parameter_effects, r.rms_intrinsic, r.bias[0],
                     r.percent_bias[1]})
      EXPECT_TRUE(is_missing(v));
    EXPECT_FALSE(is_missing(r.critical_value));
  }
  {
    SCOPED_TRACE("rank-deficient derivatives formed from the data");
    std::vector<std::vector<double>> obs;
    for (double x : {1.0, 2.0, 3.0}) obs.push_back({1.0, x, 2 * x, 0.1, 0.2, 0.3});
    Harness h;
    auto m = synthetic(2, obs, 1.0, {1.0, 2.0});
    EXPECT_NE(m->factor.pivot_status.find('0'), std::string::npos);
    h.run(*m, everything());
    EXPECT_TRUE(h.notes.empty());
    EXPECT_THAT(h.messages, ::testing::ElementsAre(proc_msg::kSingularFirstDerivatives));
  }
  {
    SCOPED_TRACE("no error degrees of freedom");
    Harness h;
    auto m = load("bod");
    m->fit.n = m->fit.p;
    const CurvatureResults r = h.run(*m, everything());
    EXPECT_TRUE(is_missing(r.critical_value));
    EXPECT_FALSE(is_missing(r.max_parameter_effects));
  }
  // A solver that gives up at once with a negative status.
  struct Quitter : NlpSolver {
    NlpSolverMethods t;
    NlpCallbacks cb;
    NlpSolverOptions o;
    NlpCurrentPoint cur;
    NlpCounters cnt;
    NlpHessianRecord hes;
    std::vector<double> grad, hp;
    Quitter() {
      methods = &t, callbacks = &cb, options = &o, current = &cur, counters = &cnt, hessian = &hes;
      t.prepare = [](NlpSolver* s) {
        auto* q = static_cast<Quitter*>(s);
        q->grad.assign(q->o.dimension, 0.0);
        q->hp.assign(packed_size(q->o.dimension), 0.0);
        q->cur.gradient = q->grad.data();
        q->hes.packed = q->hp.data();
        return 0;
      };
      t.solve = [](NlpSolver* s) {
        s->callbacks->hessian(s);
        return NLP_ERR_ITERATIONS;
      };
    }
  };
  struct QuitterExtension : SolverExtension {
    Quitter solver;
    bool make = true;
    QuitterExtension() {
      create_solver = [](SolverExtension* self, int64_t) -> NlpSolver* {
        auto* e = static_cast<QuitterExtension*>(self);
        return e->make ? &e->solver : nullptr;
      };
    }
  };
  {
    SCOPED_TRACE("the solver fails");
    Harness h;
    auto m = load("puromycin");
    QuitterExtension ext;
    CurvatureSolver holder{&ext, nullptr};
    CurvatureResults r;
    EXPECT_EQ(compute_curvature_measures(m->fit, everything(), holder, r), 0);
    EXPECT_THAT(h.messages, ::testing::ElementsAre(157, 158));
    // The value at the start direction, which the dense search bounds.
    EXPECT_GT(r.max_parameter_effects, 0.0);
    EXPECT_LE(r.max_parameter_effects, m->value("max_pe") * (1 + 1e-9));
    EXPECT_LT(rel(r.rms_parameter_effects, m->value("rms_pe")), 1e-8);
  }
  {
    SCOPED_TRACE("no solver can be made");
    Harness h;
    auto m = load("puromycin");
    QuitterExtension ext;
    ext.make = false;
    CurvatureSolver holder{&ext, nullptr};
    CurvatureResults r;
    compute_curvature_measures(m->fit, everything(), holder, r);
    EXPECT_TRUE(h.messages.empty());
    EXPECT_TRUE(is_missing(r.max_parameter_effects));
    EXPECT_TRUE(is_missing(r.max_intrinsic));
    EXPECT_LT(rel(r.rms_intrinsic, m->value("rms_in")), 1e-8);
    EXPECT_LT(rel(r.bias[1], m->value("bias", 1)), 1e-8);
  }
  {
    SCOPED_TRACE("an estimate of zero");
    Harness h;
    auto m = load("bod");
    m->values["theta"][1] = 0.0;
    const CurvatureResults r = h.run(*m, curvature_request(false, true, nullptr, nullptr));
    EXPECT_FALSE(is_missing(r.bias[1]));
    EXPECT_TRUE(is_missing(r.percent_bias[1]));
    EXPECT_FALSE(is_missing(r.percent_bias[0]));
  }
  {
    // An estimate in small units has its percentage: only 0 has none.
    SCOPED_TRACE("an estimate of 1e-20");
    Harness h;
    auto m = load("bod");
    m->values["theta"][1] = 1e-20;
    const CurvatureResults r = h.run(*m, curvature_request(false, true, nullptr, nullptr));
    EXPECT_DOUBLE_EQ(r.percent_bias[1], 100.0 * r.bias[1] / 1e-20);
  }
}

}  // namespace
}  // namespace kovdorv
