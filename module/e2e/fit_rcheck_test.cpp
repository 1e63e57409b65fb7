// Fits checked against R (fixtures made by rcheck/make_fixtures.R beside the
// data): a decay whose offset is held at a bound, reached from starts on the
// bound and from starts outside it, under every method and step search; and
// a model term that fails at one observation, written with a literal 0 or
// with a variable that holds 0.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "module/proc/fit.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

std::string dir() { return std::string(KOV_E2E_DIR) + "/rcheck/"; }

nlohmann::json fixture(const std::string& name) {
  std::ifstream in(dir() + name + ".json");
  return nlohmann::json::parse(in);
}

FitResults run(const std::string& program, const std::vector<std::string>& names, const std::vector<double>& start,
               Columns data, ProcOptionsRun options, std::vector<ParamBound> bounds = {}) {
  ProgramSource source(program, names, std::move(data));
  FitRequest req;
  req.options = options;
  req.names = names;
  req.start = start;
  req.bounds = std::move(bounds);
  FitResults r;
  EXPECT_EQ(fit_model(req, source, r), 0);
  return r;
}

const char* method_name(FitMethod m) {
  switch (m) {
    case FitMethod::Marquardt: return "MARQUARDT";
    case FitMethod::Newton: return "NEWTON";
    default: return "GAUSS";
  }
}

// A start on the bound, or outside it and pulled back onto it, reaches the
// bounded optimum under every method and step search, with the bound active.
TEST(FitAgainstR, BoundedOffsetFromStartsOnAndBeyondTheBound) {
  kov::testing::ScopedHost host;
  const nlohmann::json truth = fixture("bounded_decay");
  const Columns data = read_csv(dir() + "decay.csv");
  struct Side {
    const char* what;
    bool upper;
    double bound;
    const char* estimate;
    const char* sse;
    std::vector<double> starts;  // of c: on the bound, then beyond it
  } sides[] = {
      {"c <= 0.1", true, truth["upper_bound"], "upper_estimate", "upper_sse", {0.1, 0.5, 0.2}},
      {"c >= 0.3", false, truth["lower_bound"], "lower_estimate", "lower_sse", {0.3, 0.0, -1.0}},
  };
  for (const Side& side : sides) {
    ParamBound b;
    b.param = 2;
    b.value = side.bound;
    b.upper = side.upper;
    b.text = side.what;
    for (FitMethod method : {FitMethod::Gauss, FitMethod::Marquardt, FitMethod::Newton})
      for (StepSearch search : {StepSearch::Halve, StepSearch::Cubic, StepSearch::Quadratic, StepSearch::Golden})
        for (double c0 : side.starts) {
          SCOPED_TRACE(std::string(side.what) + " METHOD=" + method_name(method) +
                       " SMETHOD=" + static_cast<char>(search) + " start c=" + std::to_string(c0));
          ProcOptionsRun o;
          o.method = method;
          o.smethod = search;
          // The golden-section search cannot resolve the offset measure
          // below about 1e-8 on these data (bounded or not).
          o.converge = search == StepSearch::Golden ? 1e-6 : 1e-10;
          const FitResults r = run("model y = a*exp(-b*x) + c;", {"a", "b", "c"}, {3, 0.4, c0}, data, o, {b});
          EXPECT_TRUE(r.converged) << "status " << r.status << " after " << r.iterations << " iterations";
          for (int j = 0; j < 3; ++j) {
            const double want = truth[side.estimate][j];
            EXPECT_NEAR(r.estimates[j], want, 1e-6 * std::fabs(want)) << j;
          }
          EXPECT_NEAR(r.sse, truth[side.sse].get<double>(), 1e-9 * truth[side.sse].get<double>());
        }
  }
}

// Misra1a (NIST StRD): log(x - 100) fails at the first observation, x = 77.6.
// A term 0*log(x - 100) must leave it out just as off*log(x - 100) with off
// = 0 does: folding the literal 0 must not hide the failure.
TEST(FitAgainstR, ZeroTimesAFailingTermLeavesItsObservationsOut) {
  kov::testing::ScopedHost host;
  const nlohmann::json truth = fixture("misra1a_tail");
  Columns data;
  data.names = {"y", "x"};
  const double rows[][2] = {{10.07, 77.6},  {14.73, 114.9}, {17.94, 141.1}, {23.93, 190.8}, {29.61, 239.9},
                            {35.18, 289.0}, {40.02, 332.8}, {44.82, 378.4}, {50.76, 434.8}, {55.05, 477.3},
                            {61.01, 536.8}, {66.40, 593.1}, {75.47, 689.1}, {81.78, 760.0}};
  for (const auto& row : rows) data.rows.push_back({row[0], row[1]});
  ProcOptionsRun o;
  o.converge = 1e-10;
  for (const char* program :
       {"model y = b1*(1-exp(-b2*x)) + 0*log(x-100);", "off = 0;\nmodel y = b1*(1-exp(-b2*x)) + off*log(x-100);",
        "model y = b1*(1-exp(-b2*x)) + log(x-100)*0;", "model y = b1*(1-exp(-b2*x)) + (log(x-100) - log(x-100));"}) {
    SCOPED_TRACE(program);
    const FitResults r = run(program, {"b1", "b2"}, {500, 1e-4}, data, o);
    ASSERT_TRUE(r.converged) << r.status;
    EXPECT_EQ(r.obs_read, 14);
    EXPECT_EQ(r.obs_used, truth["n"].get<int>());
    for (int j = 0; j < 2; ++j) {
      const double want = truth["estimate"][j];
      EXPECT_NEAR(r.estimates[j], want, 1e-7 * std::fabs(want)) << j;
    }
    EXPECT_NEAR(r.sse, truth["sse"].get<double>(), 1e-9 * truth["sse"].get<double>());
  }
}

}  // namespace
}  // namespace kovdorv::e2e
