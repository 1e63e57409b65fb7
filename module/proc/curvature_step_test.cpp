// DORVMEASURES and BIAS in a step: the passes over the observations at the
// estimates that feed the curvature measures, and whole steps whose
// NonlinearityMeasures table and Bias columns are checked against values
// computed outside kovdorv: ../diag/testdata/curvature_oracle.R (R's nls,
// deriv3, MASS::rms.curv and Box's formula) and curvature_max_oracle.py (a
// dense search of the unit sphere), on the data sets that
// testdata/curvature_data.R writes from R's datasets package.
#include "module/proc/curvature_step.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/numeric/packed.h"
#include "module/proc/diag_pass.h"
#include "platform/runtime/step_test_support.h"
#include "tests/support/curvature_test_support.h"

namespace kovdorv {
namespace {

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// The reference files of a model: key -> values, and its "obs" lines (w, g,
// packed H).
struct Oracle {
  std::map<std::string, std::vector<double>> values;
  std::vector<std::vector<double>> obs;
  double value(const std::string& key, size_t i = 0) const { return values.at(key).at(i); }
  bool has(const std::string& key) const { return values.count(key) != 0; }
};

Oracle read_oracle(const std::string& name) {
  Oracle o;
  EXPECT_TRUE(testing::read_curvature_oracle("../diag/testdata/curvature_" + name + ".txt", o.values, o.obs)) << name;
  testing::read_curvature_oracle("../diag/testdata/curvature_" + name + "_max.txt", o.values, o.obs);
  return o;
}

// ---- the passes ------------------------------------------------------------------

// Replays stored observations (w, g, H; an empty one is skipped by the
// program); each rewind is a pass.
struct ReplaySource : ObservationSource {
  int32_t p = 0;
  std::vector<std::vector<double>> obs;
  int rewinds = 0;
  size_t at = 0;
  void rewind(const double*) override {
    ++rewinds;
    at = 0;
  }
  ObservationKind next(bool, ObservationValues& out) override {
    if (at == obs.size()) return ObservationKind::End;
    const std::vector<double>& o = obs[at++];
    if (o.empty()) return ObservationKind::Skipped;
    out.dependent = out.predicted = 0.0;
    out.weight = o[0];
    std::copy(o.begin() + 1, o.begin() + 1 + p, out.gradient);
    std::copy(o.begin() + 1 + p, o.end(), out.hessian);
    return ObservationKind::Used;
  }
};

// A group of the BOD model as the fit leaves it: the oracle's observations
// with an observation the program fails on and one the fit did not use
// (wild derivatives) among them, so that only the used ones may count.
struct BodGroup {
  Oracle oracle = read_oracle("bod");
  ReplaySource source;
  FitResults fit;
  explicit BodGroup(size_t keep = SIZE_MAX) {
    const int32_t p = static_cast<int32_t>(oracle.value("p"));
    source.p = p;
    std::vector<bool> used;
    for (size_t i = 0; i < oracle.obs.size() && i < keep; ++i) {
      if (i == 2) {
        source.obs.push_back({});
        used.push_back(false);
        source.obs.push_back({1.0, 1e6, -1e6, 3e9, -1e7, 5e8});
        used.push_back(false);
      }
      source.obs.push_back(oracle.obs[i]);
      used.push_back(true);
    }
    fit.estimates = oracle.values.at("theta");
    fit.pivot.assign(static_cast<size_t>(p), '1');
    fit.rank = p;
    fit.obs_read = static_cast<int32_t>(source.obs.size());
    fit.used_mask.assign((source.obs.size() + 7) / 8, 0);
    for (size_t i = 0; i < used.size(); ++i)
      if (used[i]) {
        mark_observation_used(fit.used_mask, static_cast<int32_t>(i));
        ++fit.obs_used;
      }
    fit.sse = oracle.value("sigma2") * (fit.obs_used - p);
  }
};

// BIAS alone: one pass for the factor of the derivatives, no solver;
// DORVMEASURES: that pass and the projection's, the measures read no data of
// their own; the RMS measures and the maxima of the oracles, the solver
// made once and reused by the next group; only the used observations count.
TEST(CurvatureStepPasses, EachRequestMakesItsPassesOverTheUsedObservations) {
  testing::CurvatureHarness h;
  const ProcOptionsRun options;
  {
    SCOPED_TRACE("BIAS");
    BodGroup g;
    const int32_t passes = compute_fit_curvature({false, true}, options, g.source, h.solver, g.fit);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(g.source.rewinds, 1);
    EXPECT_EQ(h.solver.solver, nullptr);
    EXPECT_FALSE(g.fit.nonlinearity.has_value());
    ASSERT_EQ(g.fit.bias.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_LT(rel(g.fit.bias[k], g.oracle.value("bias", k)), 1e-8) << k;
      EXPECT_LT(rel(g.fit.percent_bias[k], g.oracle.value("percent_bias", k)), 1e-8) << k;
    }
  }
  NlpSolver* made = nullptr;
  {
    SCOPED_TRACE("DORVMEASURES");
    BodGroup g;
    const int32_t passes = compute_fit_curvature({true, false}, options, g.source, h.solver, g.fit);
    EXPECT_EQ(passes, g.source.rewinds);
    EXPECT_EQ(passes, 2);  // the factor of the derivatives, the projection
    EXPECT_TRUE(g.fit.bias.empty());
    ASSERT_TRUE(g.fit.nonlinearity.has_value());
    const NonlinearityFacts& f = *g.fit.nonlinearity;
    EXPECT_LT(rel(f.rms_parameter_effects, g.oracle.value("rms_pe")), 1e-8);
    EXPECT_LT(rel(f.rms_intrinsic, g.oracle.value("rms_in")), 1e-8);
    EXPECT_LT(rel(f.max_parameter_effects, g.oracle.value("max_pe")), 1e-6);
    EXPECT_LT(rel(f.max_intrinsic, g.oracle.value("max_in")), 1e-6);
    EXPECT_LT(rel(f.critical_value, g.oracle.value("critical")), 1e-10);
    EXPECT_LT(rel(f.mse, g.oracle.value("sigma2")), 1e-14);
    made = h.solver.solver;
    EXPECT_NE(made, nullptr);
  }
  {
    SCOPED_TRACE("a later group without error degrees of freedom");
    BodGroup g(2);
    compute_fit_curvature({true, true}, options, g.source, h.solver, g.fit);
    ASSERT_TRUE(g.fit.nonlinearity.has_value());
    const NonlinearityFacts& f = *g.fit.nonlinearity;
    for (double v :
         {f.max_intrinsic, f.rms_intrinsic, f.max_parameter_effects, f.rms_parameter_effects, f.critical_value, f.mse})
      EXPECT_TRUE(is_not_finite(v)) << v;
    for (double v : g.fit.bias) EXPECT_TRUE(is_not_finite(v));
    EXPECT_EQ(h.solver.solver, made);
    EXPECT_EQ(h.notes, std::vector<std::string>{"Incorrect or missing standard radius"});
    EXPECT_EQ(h.messages, std::vector<int32_t>{proc_msg::kRadiusNoErrorDf});
  }
}

// With the group's observation diagnostics done (their request covering
// BIAS and DORVMEASURES, as in a step that also asks for LMAX), the
// measures read that state: the engine's passes are not made again, and
// every value is the one the measures' own passes give.
TEST(CurvatureStepPasses, TheGroupsDiagnosticsStateSparesTheirPasses) {
  testing::CurvatureHarness h;
  const ProcOptionsRun options;
  const struct {
    const char* name;
    CurvatureAsk ask;
    int32_t engine_passes;  // the accumulation pass, and with DORVMEASURES the projection pass
  } cases[] = {{"BIAS", {false, true}, 1}, {"DORVMEASURES and BIAS", {true, true}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodGroup own, shared;
    const int32_t own_passes = compute_fit_curvature(c.ask, options, own.source, h.solver, own.fit);
    DiagAskers askers;
    askers.bias = c.ask.bias;
    askers.dorvmeasures = c.ask.dorvmeasures;
    askers.lmax = true;
    DiagnosticsInput input;
    input.request = diagnostics_request(nullptr, askers);
    input.results = &shared.fit;
    const auto statistics = compute_observation_statistics(input, shared.source);
    const int diagnostics_rewinds = shared.source.rewinds;
    const int32_t passes =
        compute_fit_curvature(c.ask, options, shared.source, h.solver, shared.fit, &statistics->state);
    EXPECT_EQ(passes, shared.source.rewinds - diagnostics_rewinds);
    EXPECT_EQ(own_passes - passes, c.engine_passes);
    EXPECT_EQ(shared.fit.bias, own.fit.bias);
    EXPECT_EQ(shared.fit.percent_bias, own.fit.percent_bias);
    ASSERT_EQ(shared.fit.nonlinearity.has_value(), c.ask.dorvmeasures);
    if (c.ask.dorvmeasures) {
      const NonlinearityFacts &a = *shared.fit.nonlinearity, &b = *own.fit.nonlinearity;
      for (auto [x, y] : {std::pair{a.max_intrinsic, b.max_intrinsic},
                          {a.rms_intrinsic, b.rms_intrinsic},
                          {a.max_parameter_effects, b.max_parameter_effects},
                          {a.rms_parameter_effects, b.rms_parameter_effects},
                          {a.critical_value, b.critical_value},
                          {a.mse, b.mse},
                          {a.projected_variance, b.projected_variance}})
        EXPECT_EQ(x, y);
    }
  }
}

// ---- whole steps -------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double number(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : NAN; }

// What a step shows, per BY group: the NonlinearityMeasures facts by label
// and the Bias and PerBias columns.
struct Shown {
  std::map<std::string, double> facts;
  bool has_table = false;
  std::vector<double> bias, percent_bias;
};

std::vector<Shown> shown(const std::string& json) {
  std::vector<Shown> groups;
  for (const auto& step : nlohmann::json::parse(json))
    for (const auto& item : step.at("items")) {
      const std::string name = item.value("name", "");
      if (name == "ParameterEstimates") {
        groups.emplace_back();
        const auto& cols = item.at("columns");
        for (size_t c = 0; c < cols.size(); ++c)
          for (const auto& row : item.at("rows")) {
            if (cols[c].at("name") == "Bias") groups.back().bias.push_back(number(row[c]));
            if (cols[c].at("name") == "PerBias") groups.back().percent_bias.push_back(number(row[c]));
          }
      }
      if (name == "NonlinearityMeasures" && !groups.empty()) {
        groups.back().has_table = true;
        for (const auto& fact : item.at("facts")) groups.back().facts[fact.at("label")] = number(fact.at("value"));
      }
    }
  return groups;
}

class CurvatureSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    want_json_ = true;
  }
};

struct OracleStep {
  const char* name;
  const char* statements;
};

// The measures and the bias of whole steps against the oracles: two models
// with two parameters, one with three, and a weighted fit (its RMS values
// those of the same fit written unweighted, sqrt(w) y on sqrt(w) f); each
// alone and beside HOUGAARD, whose
// observation diagnostics then serve the measures' matrices.
TEST_F(CurvatureSteps, MeasuresAndBiasAgreeWithTheOracles) {
  const OracleStep cases[] = {
      {"bod", "parms th1=20 th2=0.5;\n  model demand = th1*(1-exp(-th2*Time));"},
      {"puromycin", "parms Vm=200 K=0.1;\n  model rate = Vm*conc/(K+conc);"},
      {"dnase1", "parms Asym=2 xmid=1.5 scal=1;\n  model density = Asym/(1+exp((xmid-log(conc))/scal));"},
      {"puromycin_weighted", "parms Vm=160 K=0.05;\n  _weight_ = 1/conc;\n  model rate = Vm*conc/(K+conc);"},
  };
  for (const OracleStep& c : cases)
    for (const char* beside : {"", " hougaard"}) {
      SCOPED_TRACE(std::string(c.name) + beside);
      const Oracle o = read_oracle(c.name);
      write(std::string(c.name) + ".csv", read_file(std::string("testdata/curvature_") + c.name + ".csv"));
      const testing::StepRunResult r = run(std::string("proc dorv data=") + c.name + " dorvmeasures bias" + beside +
                                           " converge=1e-7;\n  " + c.statements + "\nrun;\n");
      ASSERT_EQ(r.rc, 0) << r.log;
      EXPECT_EQ(r.log.find("curvature"), std::string::npos) << r.log;
      const std::vector<Shown> g = shown(r.json);
      ASSERT_EQ(g.size(), 1u);
      ASSERT_TRUE(g[0].has_table);
      const auto& f = g[0].facts;
      EXPECT_LT(rel(f.at("Curvature Critical Value"), o.value("critical")), 1e-10);
      EXPECT_LT(rel(f.at("Mean Square Error"), o.value("sigma2")), 1e-8);
      EXPECT_TRUE(std::isfinite(f.at("Projected Residual Variance")));
      if (o.has("rms_pe")) {
        EXPECT_LT(rel(f.at("RMS Parameter-Effects Curvature"), o.value("rms_pe")), 1e-6);
        EXPECT_LT(rel(f.at("RMS Intrinsic Curvature"), o.value("rms_in")), 1e-6);
      }
      if (o.has("max_pe")) {
        EXPECT_LT(rel(f.at("Max Parameter-Effects Curvature"), o.value("max_pe")), 1e-6);
        EXPECT_LT(rel(f.at("Max Intrinsic Curvature"), o.value("max_in")), 1e-6);
      }
      const size_t p = static_cast<size_t>(o.value("p"));
      ASSERT_EQ(g[0].bias.size(), p);
      for (size_t k = 0; k < p; ++k) {
        EXPECT_LT(rel(g[0].bias[k], o.value("bias", k)), 1e-6) << k;
        EXPECT_LT(rel(g[0].percent_bias[k], o.value("percent_bias", k)), 1e-6) << k;
      }
    }
}

// A model linear in its parameters shows zero curvatures and zero bias; a
// model of one parameter shows its closed-form curvatures, without a
// message; BIAS alone adds the columns and no table; NOPRINT shows nothing.
TEST_F(CurvatureSteps, LinearOneParameterBiasAloneAndNoprint) {
  write("lin.csv", "x,y\n1,2.9\n2,5.2\n4,8.8\n7,15.3\n8.5,17.9\n");
  {
    SCOPED_TRACE("linear");
    const testing::StepRunResult r =
        run("proc dorv data=lin dorvmeasures bias;\n  parms a=1 b=1;\n  model y = a + b*x;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u);
    for (const char* label : {"Max Intrinsic Curvature", "RMS Intrinsic Curvature", "Max Parameter-Effects Curvature",
                              "RMS Parameter-Effects Curvature"})
      EXPECT_EQ(g[0].facts.at(label), 0.0) << label;
    EXPECT_EQ(g[0].bias, std::vector<double>({0.0, 0.0}));
  }
  {
    SCOPED_TRACE("one parameter, exp(t x)");
    const testing::StepRunResult r =
        run("proc dorv data=lin dorvmeasures outest=est;\n  parms t=0.3;\n  model y = exp(t*x);\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.log.find("curvature"), std::string::npos) << r.log;
    double t = NAN;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "FINAL") t = std::stod(row["t"]);
    // rho = s, a_i = H_i; the tangential part of a along g.
    const double xs[] = {1, 2, 4, 7, 8.5}, ys[] = {2.9, 5.2, 8.8, 15.3, 17.9};
    double gg = 0, ga = 0, aa = 0, sse = 0;
    for (int i = 0; i < 5; ++i) {
      const double e = std::exp(t * xs[i]), g = xs[i] * e, a = xs[i] * xs[i] * e;
      gg += g * g, ga += g * a, aa += a * a, sse += (ys[i] - e) * (ys[i] - e);
    }
    const double rho = std::sqrt(sse / 4);
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u);
    const double pe = rho * std::fabs(ga) / std::sqrt(gg) / gg, in = rho * std::sqrt(aa - ga * ga / gg) / gg;
    EXPECT_LT(rel(g[0].facts.at("Max Parameter-Effects Curvature"), pe), 1e-8);
    EXPECT_LT(rel(g[0].facts.at("RMS Parameter-Effects Curvature"), pe), 1e-8);
    EXPECT_LT(rel(g[0].facts.at("Max Intrinsic Curvature"), in), 1e-8);
    EXPECT_LT(rel(g[0].facts.at("RMS Intrinsic Curvature"), in), 1e-8);
  }
  {
    SCOPED_TRACE("BIAS alone");
    const testing::StepRunResult r =
        run("proc dorv data=lin bias;\n  parms a=1 b=1;\n  model y = a*exp(b*x/10);\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_FALSE(g[0].has_table);
    ASSERT_EQ(g[0].bias.size(), 2u);
    EXPECT_TRUE(std::isfinite(g[0].bias[0]) && g[0].bias[0] != 0.0);
    EXPECT_NE(r.listing.find("Bias"), std::string::npos) << r.listing;
  }
  {
    SCOPED_TRACE("NOPRINT");
    const testing::StepRunResult r =
        run("proc dorv data=lin dorvmeasures bias noprint;\n  parms a=1 b=1;\n  model y = a*exp(b*x/10);\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.json.find("NonlinearityMeasures"), std::string::npos);
    EXPECT_EQ(r.listing.find("Nonlinearity"), std::string::npos);
  }
}

// Each BY group shows its own measures: a group that cannot have them (no
// error degrees of freedom, or aliased parameters) shows missing values and
// a note, never those of the group before it.
TEST_F(CurvatureSteps, EachByGroupShowsItsOwnMeasures) {
  std::string data = "g,Time,demand\n";
  for (const char* row : {"1,1,8.3", "1,2,10.3", "1,3,19.0", "1,4,16.0", "1,5,15.6", "1,7,19.8", "2,1,8.3", "2,2,10.3"})
    data += std::string(row) + "\n";
  write("bod.csv", data);
  const Oracle o = read_oracle("bod");
  const testing::StepRunResult r =
      run("proc dorv data=bod dorvmeasures bias converge=1e-7;\n  by g;\n  parms th1=20 th2=0.5;\n"
          "  model demand = th1*(1-exp(-th2*Time));\nrun;\n");
  const std::vector<Shown> g = shown(r.json);
  ASSERT_EQ(g.size(), 2u) << r.log;
  EXPECT_LT(rel(g[0].facts.at("RMS Parameter-Effects Curvature"), o.value("rms_pe")), 1e-6);
  EXPECT_LT(rel(g[0].bias[0], o.value("bias", 0)), 1e-6);
  ASSERT_TRUE(g[1].has_table);
  for (const auto& [label, value] : g[1].facts) EXPECT_TRUE(std::isnan(value)) << label << " " << value;
  for (double b : g[1].bias) EXPECT_TRUE(std::isnan(b)) << b;
  EXPECT_NE(r.log.find("Incorrect or missing standard radius"), std::string::npos) << r.log;

  // Aliased parameters, also under G4 (whose generalised inverse leaves
  // every parameter its letter: the measures once came out near 1e15 and
  // the bias near 1e27).
  write("alias.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n");
  for (const char* g4 : {"", " g4"}) {
    SCOPED_TRACE(g4);
    const testing::StepRunResult aliased = run(std::string("proc dorv data=alias dorvmeasures bias") + g4 +
                                               ";\n  parms a=1 b=1;\n  model y = a*b*x;\nrun;\n");
    const std::vector<Shown> a = shown(aliased.json);
    ASSERT_EQ(a.size(), 1u) << aliased.log;
    EXPECT_NE(aliased.log.find("NOTE: Singular first derivative matrix."), std::string::npos) << aliased.log;
    for (const char* label : {"Max Intrinsic Curvature", "RMS Intrinsic Curvature", "Max Parameter-Effects Curvature",
                              "RMS Parameter-Effects Curvature"})
      EXPECT_TRUE(std::isnan(a[0].facts.at(label))) << label;
    for (double b : a[0].bias) EXPECT_TRUE(std::isnan(b)) << b;
    EXPECT_TRUE(std::isfinite(a[0].facts.at("Mean Square Error")));
  }
}

// Without a usable error variance the measures are missing, and the log says
// why under the standard radius's line: fewer observations than parameters
// (it said no more than that line), a residual sum of squares of exactly 0,
// or a SIGSQ= at the rounding level of the data (below an exact fit's). The notes change no
// return code: each step ends with the code it has without DORVMEASURES.
TEST_F(CurvatureSteps, MissingErrorVarianceSaysWhy) {
  write("few.csv", "x,y\n1,2.0\n2,1.5\n");
  write("line.csv", "x,y\n1,3\n2,5\n3,7\n4,9\n");
  const char* exponential = "  parms a=2 b=0.3 c=1;\n  model y = a*exp(-b*x) + c;";
  const char* line = "  parms a=0 b=1;\n  model y = a + b*x;";
  const struct {
    const char* name;
    const char* data;
    const char* options;
    const char* statements;
    const char* why;
  } cases[] = {
      {"fewer observations than parameters", "few", "", exponential,
       "with 2 observations used and 3 parameters there are no error degrees of freedom"},
      {"an exact fit", "line", "", line, "the residual sum of squares is 0"},
      {"SIGSQ= too small for the radius", "line", " sigsq=1e-40", line, "the error variance s2 is 1e-40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step = std::string(" ") + c.options + ";\n" + c.statements + "\nrun;\n";
    const testing::StepRunResult plain = run(std::string("proc dorv data=") + c.data + step);
    const testing::StepRunResult r = run(std::string("proc dorv data=") + c.data + " dorvmeasures bias" + step);
    EXPECT_EQ(r.rc, plain.rc) << r.log;
    EXPECT_TRUE(testing::holds(r.log, "Incorrect or missing standard radius")) << r.log;
    EXPECT_TRUE(testing::holds(r.log, "NOTE: The curvature measures and the bias need an error variance")) << r.log;
    EXPECT_TRUE(testing::holds(r.log, c.why)) << r.log;
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u) << r.log;
    for (const char* label : {"Max Intrinsic Curvature", "RMS Parameter-Effects Curvature"})
      EXPECT_TRUE(std::isnan(g[0].facts.at(label))) << label;
    for (double b : g[0].bias) EXPECT_TRUE(std::isnan(b)) << b;
  }
}

// The measures are undefined only where the fit is exact, whatever the
// units of y: Puromycin with the rate in units from 1e-20 to 1e12 shows the
// oracle's curvatures (unitless) and critical value, and Vm's bias times the
// scale (Vm is in the rate's units; K and the percentages are not): with the
// radius held to an absolute 1e-15 the table and the columns were missing
// below a scale of about 6e-17. An exact fit of a nonlinear model (y from
// 2 exp(0.3 x) rounded to doubles) has no measures in any units: in units
// of 1 and of 1e20 the radius of its rounding was above 1e-15 and the
// measures came out as numbers of no meaning.
TEST_F(CurvatureSteps, MeasuresInAnyUnitsOfTheResponseAndNoneForAnExactFit) {
  const Oracle o = read_oracle("puromycin");
  std::istringstream rows(read_file("testdata/curvature_puromycin.csv"));
  std::string line;
  std::vector<std::pair<double, double>> data;
  std::getline(rows, line);
  while (std::getline(rows, line)) data.emplace_back(std::stod(line), std::stod(line.substr(line.find(',') + 1)));
  const char* labels[][2] = {{"RMS Parameter-Effects Curvature", "rms_pe"},
                             {"RMS Intrinsic Curvature", "rms_in"},
                             {"Max Parameter-Effects Curvature", "max_pe"},
                             {"Max Intrinsic Curvature", "max_in"},
                             {"Curvature Critical Value", "critical"}};
  for (const double scale : {1e-20, 1e-12, 1.0, 1e12}) {
    SCOPED_TRACE(scale);
    char value[40];
    std::string csv = "conc,rate\n";
    for (const auto& [conc, rate] : data) {
      std::snprintf(value, sizeof value, "%.17g", rate * scale);
      csv += std::to_string(conc) + "," + value + "\n";
    }
    write("pur.csv", csv);
    std::snprintf(value, sizeof value, "%.17g", 200 * scale);
    const testing::StepRunResult r =
        run(std::string("proc dorv data=pur dorvmeasures bias converge=1e-7;\n  parms Vm=") + value +
            " K=0.1;\n  model rate = Vm*conc/(K+conc);\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "standard radius")) << r.log;
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u);
    ASSERT_TRUE(g[0].has_table);
    for (const auto& [label, key] : labels) EXPECT_LT(rel(g[0].facts.at(label), o.value(key)), 1e-6) << label;
    EXPECT_LT(rel(g[0].facts.at("Mean Square Error"), o.value("sigma2") * scale * scale), 1e-8);
    ASSERT_EQ(g[0].bias.size(), 2u);
    EXPECT_LT(rel(g[0].bias[0], o.value("bias", 0) * scale), 1e-6);
    EXPECT_LT(rel(g[0].bias[1], o.value("bias", 1)), 1e-6);
    for (size_t k = 0; k < 2; ++k) EXPECT_LT(rel(g[0].percent_bias[k], o.value("percent_bias", k)), 1e-6) << k;
  }
  for (const double scale : {1e-20, 1.0, 1e20}) {
    SCOPED_TRACE(std::string("exact fit at ") + std::to_string(scale));
    char value[40];
    std::string csv = "x,y\n";
    for (int x = 0; x < 8; ++x) {
      std::snprintf(value, sizeof value, "%.17g", 2 * scale * std::exp(0.3 * x));
      csv += std::to_string(x) + "," + value + "\n";
    }
    write("exact.csv", csv);
    std::snprintf(value, sizeof value, "%.17g", 1.5 * scale);
    const testing::StepRunResult r = run(std::string("proc dorv data=exact dorvmeasures bias;\n  parms a=") + value +
                                         " b=0.25;\n  model y = a*exp(b*x);\nrun;\n");
    EXPECT_TRUE(testing::holds(r.log, "Incorrect or missing standard radius")) << r.log;
    EXPECT_TRUE(testing::holds(r.log, "NOTE: The curvature measures and the bias need an error variance")) << r.log;
    const std::vector<Shown> g = shown(r.json);
    ASSERT_EQ(g.size(), 1u) << r.log;
    for (const auto& [label, key] : labels) {
      if (std::string(key) != "critical") {
        EXPECT_TRUE(std::isnan(g[0].facts.at(label))) << label;
      }
    }
    for (double b : g[0].bias) EXPECT_TRUE(std::isnan(b)) << b;
  }
}

}  // namespace
}  // namespace kovdorv
