// The end of a BY group's fit: the convergence verdict and its table, and a
// fit that stops at MAXITER= before converging, through whole steps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "module/proc/estimation.h"
#include "platform/runtime/step_test_support.h"

namespace kovdorv {
namespace {

using testing::StepRunResult;

TEST(ConvergenceVerdictTest, FirstRuleThatHoldsDecides) {
  struct Case {
    const char* what;
    bool converged;
    int32_t by_vars, setup_rc, group_rc, rank;
    double sse, total;
    ConvergenceVerdict want;
  } cases[] = {
      {"not converged beats warnings", false, 1, 4, 4, 1, 1, 2, {3, 21}},
      {"warning in the step", true, 0, 0, 4, 2, 1, 2, {2, 117}},
      {"warning in the group", true, 1, 0, 4, 2, 1, 2, {2, 119}},
      {"warning in the set-up, no BY", true, 0, 4, 0, 2, 1, 2, {2, 117}},
      {"warning in the set-up, BY", true, 1, 4, 0, 2, 1, 2, {2, 118}},
      {"aliased parameter", true, 0, 0, 0, 1, 1, 2, {1, 109}},
      {"residual above the total", true, 0, 0, 0, 2, 2, 1, {1, 109}},
      // Differences within the tolerance are no difference.
      {"residual equal to the total", true, 0, 0, 0, 2, 1 + 1e-13, 1, {0, 20}},
      {"sound fit", true, 0, 0, 0, 2, 1, 2, {0, 20}},
  };
  for (const Case& c : cases) {
    StepRun run;
    run.by_var_count = c.by_vars;
    run.setup_rc = c.setup_rc;
    run.group_rc.raise(c.group_rc);
    FitResults r;
    r.converged = c.converged;
    r.estimates = {1, 2};
    r.rank = c.rank;
    r.sse = c.sse;
    r.sum_wy2 = c.total;
    const ConvergenceVerdict v = convergence_verdict(run, r);
    EXPECT_EQ(v.status, c.want.status) << c.what;
    EXPECT_EQ(v.reason, c.want.reason) << c.what;
  }
}

// ---- whole steps ----------------------------------------------------------------

class FitEndStep : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    want_json_ = true;
  }
};

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

// The named output objects of the step's document (tables, factoids,
// matrices), in order; a name repeats once per BY group.
std::vector<std::pair<std::string, nlohmann::json>> tables(const std::string& json_text) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  const nlohmann::json doc = nlohmann::json::parse(json_text);
  for (const auto& step : doc)
    for (const auto& item : step.at("items"))
      if (item.contains("name")) out.emplace_back(item["name"].get<std::string>(), item);
  return out;
}

const char* kMisra1a =
    "y,x\n10.07,77.6\n14.73,114.9\n17.94,141.1\n23.93,190.8\n29.61,239.9\n35.18,289.0\n40.02,332.8\n"
    "44.82,378.4\n50.76,434.8\n55.05,477.3\n61.01,536.8\n66.40,593.1\n75.47,689.1\n81.78,760.0\n";

double misra_sse(double b1, double b2) {
  static const double data[][2] = {{10.07, 77.6},  {14.73, 114.9}, {17.94, 141.1}, {23.93, 190.8}, {29.61, 239.9},
                                   {35.18, 289.0}, {40.02, 332.8}, {44.82, 378.4}, {50.76, 434.8}, {55.05, 477.3},
                                   {61.01, 536.8}, {66.40, 593.1}, {75.47, 689.1}, {81.78, 760.0}};
  double s = 0;
  for (const auto& d : data) s += std::pow(d[0] - b1 * (1 - std::exp(-b2 * d[1])), 2);
  return s;
}

// One iteration from the certified problem's first start cannot converge:
// the notes, status 3, return code 4, and every table still printed, with
// the OUTEST= row of the last iterate.
TEST_F(FitEndStep, MaxiterStopsShortAndEverythingIsStillReported) {
  write("misra1a.csv", kMisra1a);
  StepRunResult r =
      run("proc dorv data=misra1a outest=est maxiter=1;\n  parms b1=500 b2=0.0001;\n  model y = "
          "b1*(1-exp(-b2*x));\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  const size_t limit = r.log.find("WARNING: The iterations stopped at the MAXITER= limit before convergence.");
  const size_t not_met = r.log.find("WARNING: Convergence criterion not met.");
  ASSERT_NE(limit, std::string::npos) << r.log;
  ASSERT_NE(not_met, std::string::npos) << r.log;
  EXPECT_LT(limit, not_met);
  // The note follows the iteration history in the listing.
  EXPECT_LT(r.listing.find("Iteration History"), r.listing.find("The iterations stopped at the MAXITER= limit"));

  std::vector<std::string> names;
  std::map<std::string, nlohmann::json> by_name;
  for (auto& [name, t] : tables(r.json)) {
    names.push_back(name);
    by_name[name] = t;
  }
  const std::vector<std::string> want = {"IterHistory", "ConvergenceStatus",  "EstSummary",
                                         "ANOVA",       "ParameterEstimates", "CorrB"};
  EXPECT_EQ(names, want) << r.json;
  EXPECT_EQ(by_name["ConvergenceStatus"]["rows"], nlohmann::json::parse(R"([[3, "Convergence criterion not met."]])"));
  int iterations = -1;
  for (const auto& fact : by_name["EstSummary"]["facts"])
    if (fact.value("label", "") == "Iterations") iterations = fact["value"].get<int>();
  EXPECT_EQ(iterations, 1);

  // OUTEST=: ITER rows 0 and 1, then the last iterate again as not
  // converged (iteration 1), then the covariance rows.
  auto rows = read_csv("est");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2]["_TYPE_"], "ITER");
  EXPECT_EQ(rows[2]["_STATUS_"], "Unconverged");
  EXPECT_EQ(rows[2]["_ITER_"], "1");
  EXPECT_EQ(rows[2]["b1"], rows[1]["b1"]);
  EXPECT_EQ(rows[2]["b2"], rows[1]["b2"]);
  // Its _SSE_ is the objective at its parameters, and the step went downhill.
  const double sse = num(rows[2]["_SSE_"]);
  EXPECT_NEAR(sse, misra_sse(num(rows[2]["b1"]), num(rows[2]["b2"])), 1e-9 * sse);
  EXPECT_LT(sse, misra_sse(500, 1e-4));
  EXPECT_EQ(rows[3]["_TYPE_"], "COVB");
  EXPECT_EQ(rows[4]["_NAME_"], "b2");

  // SAVE: the same last point as a FINAL row without an iteration number.
  StepRunResult saved =
      run("proc dorv data=misra1a outest=est maxiter=1 save;\n  parms b1=500 b2=0.0001;\n"
          "  model y = b1*(1-exp(-b2*x));\nrun;\n");
  EXPECT_EQ(saved.rc, 4) << saved.log;
  auto saved_rows = read_csv("est");
  ASSERT_EQ(saved_rows.size(), 5u);
  EXPECT_EQ(saved_rows[2]["_TYPE_"], "FINAL");
  EXPECT_EQ(saved_rows[2]["_STATUS_"], "Unconverged");
  EXPECT_TRUE(std::isnan(num(saved_rows[2]["_ITER_"])));
  EXPECT_EQ(saved_rows[2]["b1"], rows[2]["b1"]);
  EXPECT_EQ(saved_rows[2]["_SSE_"], rows[2]["_SSE_"]);

  // NOPRINT: no tables and no notes, but the log still says it did not converge.
  StepRunResult quiet = run(
      "proc dorv data=misra1a maxiter=1 noprint;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n");
  EXPECT_EQ(quiet.rc, 4);
  EXPECT_NE(quiet.log.find("Convergence criterion not met."), std::string::npos) << quiet.log;
  EXPECT_EQ(quiet.log.find("MAXITER= limit"), std::string::npos) << quiet.log;
  EXPECT_TRUE(tables(quiet.json).empty()) << quiet.json;
}

// The status table of converged fits: 0 for a clean fit, 2 when the group
// or the step had a warning, 1 for aliased parameters.
TEST_F(FitEndStep, ConvergenceStatusOfConvergedFits) {
  write("d.csv", "g,x,y\n1,1,2\n1,2,4\n1,3,6\n2,1,3\n2,2,6\n2,3,9\n");
  struct Case {
    const char* step;
    std::vector<std::pair<int, std::string>> want;  // status and reason per BY group
  } cases[] = {
      {"parms b=1;\n  model y = b*x;", {{0, "Convergence criterion met."}}},
      // Grid points beyond the bound are skipped with a warning.
      {"parms b=1 9;\n  bounds b <= 5;\n  model y = b*x;", {{2, "The step produced warnings."}}},
      {"parms b=1 9;\n  bounds b <= 2.5;\n  model y = b*x;\n  by g;",
       {{2, "This BY group produced warnings."}, {2, "This BY group produced warnings."}}},
      {"parms a=1 b=1;\n  model y = (a+b)*x;", {{1, "The fit is questionable."}}},
  };
  for (const Case& c : cases) {
    StepRunResult r = run(std::string("proc dorv data=d;\n  ") + c.step + "\nrun;\n");
    std::vector<std::pair<int, std::string>> got;
    for (auto& [name, t] : tables(r.json))
      if (name == "ConvergenceStatus") {
        // The status is for scripts: hidden in the listing and the HTML report.
        EXPECT_EQ(t["columns"][0].value("name", ""), "Status");
        EXPECT_EQ(t["columns"][0].value("hidden", false), true);
        for (const auto& row : t["rows"]) got.emplace_back(row[0].get<int>(), row[1].get<std::string>());
      }
    EXPECT_EQ(got, c.want) << c.step << "\n" << r.log;
  }
}

}  // namespace
}  // namespace kovdorv
