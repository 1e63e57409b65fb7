// The refits of PROFILE, the jackknife and BOOTSTRAP on certified problems at
// the criterion their fits are checked at (CONVERGE=1e-10), under GAUSS,
// MARQUARDT and NEWTON: each refit starts at the fit's estimates, near its own
// optimum, and must converge there as the fit does, with its steps and its
// measure R from the factor of the weighted Jacobian and the steps that change
// the sum within its rounding taken. MAXITER=1000 lets the slow refits of
// Lanczos3's six-parameter exponential sums finish, so that a refit that fails
// is a stall, not a limit. Nelson's profile of b2 is left out: below its
// estimate b3 runs away (R's nls stops there with a singular gradient), so
// those refits have no optimum to reach.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CertifiedRefits : public testing::StepTest {};

TEST_F(CertifiedRefits, EveryRefitConvergesAtTheCriterionOfTheFit) {
  const struct {
    const char* problem;
    const char* profiled;  // PROFILE's names (empty: every parameter)
  } problems[] = {
      {"Misra1a", ""}, {"Misra1b", ""},  {"DanWood", ""},     {"Chwirut2", ""},
      {"Kirby2", ""},  {"Lanczos3", ""}, {"Nelson", "b1 b3"},
  };
  for (const auto& p : problems) {
    const std::string dir = std::string(KOV_E2E_DIR) + "/nist/";
    const nlohmann::json j = nlohmann::json::parse(file_text(dir + p.problem + ".json"));
    write(std::string(p.problem) + ".csv", file_text(dir + p.problem + ".csv"));
    std::string parms;
    const auto names = j["parameters"].get<std::vector<std::string>>();
    const auto start = j["start2"].get<std::vector<std::string>>();
    for (std::size_t k = 0; k < names.size(); ++k) parms += " " + names[k] + "=" + start[k];
    for (const char* method : {"gauss", "marquardt", "newton"}) {
      SCOPED_TRACE(std::string(p.problem) + " " + method);
      const testing::StepRunResult r = run(
          std::string("proc dorv data=") + p.problem + " method=" + method +
          " converge=1e-10 maxiter=1000 noprint;\n  parms" + parms + ";\n  " + j["model"].get<std::string>() +
          "\n  profile " + p.profiled + " / all profdata=pr;\n  bootstrap / nsamples=1000 seed=5 bootdata=bd;\nrun;\n");
      EXPECT_EQ(r.rc, 0) << r.log;
      EXPECT_TRUE(testing::holds(r.log, "Convergence criterion met")) << r.log;
      EXPECT_FALSE(testing::holds(r.log, "failed")) << r.log;
      EXPECT_FALSE(testing::holds(r.log, "could not be refitted")) << r.log;
      // Every row has its SSE; a refit without an observation cannot end
      // above the reference's SSE, and the profile's point 0 is the reference.
      const auto profile = read_csv("pr");
      ASSERT_FALSE(profile.empty());
      const double reference = std::stod(profile[0].at("_SSE_"));
      for (const auto& row : profile) {
        ASSERT_FALSE(row.at("_SSE_").empty()) << row.at("_TYPE_") << " " << row.at("_PROF_PARM_");
        const double sse = std::stod(row.at("_SSE_"));
        if (row.at("_TYPE_") == "JACK") {
          EXPECT_LE(sse, reference * (1 + 1e-12));
        } else if (row.at("_TYPE_") == "PROF" && std::fabs(std::stod(row.at("_WSTAT_"))) < 1e-9) {
          EXPECT_NEAR(sse, reference, 1e-12 * reference);
        }
      }
      const auto boot = read_csv("bd");
      ASSERT_EQ(boot.size(), 1000u);
      for (const auto& row : boot) ASSERT_FALSE(row.at("_SSE_").empty()) << row.at("_BOOT_INDEX_");
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
