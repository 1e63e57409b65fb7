// A model program that assigns the model more than once is fitted by the
// value it leaves: the last MODEL statement. Six points near a straight line
// (lm/line.csv) fitted through a whole procedure step on the real host and
// module, against R's lm() (lm/line_lm.json, made by lm/make_fixtures.R).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace {

std::string fixture_dir() { return std::string(KOV_E2E_LM_DIR) + "/"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ModelReassignedStep : public kovdorv::testing::StepTest {};

// The first MODEL statement's value is replaced by the second's; the
// generated derivatives must be the second's too (they once kept the first's
// derivative of a, exp(b*x), and the fit converged to a wrong answer).
TEST_F(ModelReassignedStep, LastModelStatementIsFittedAsRLinearModel) {
  const nlohmann::json truth = nlohmann::json::parse(slurp(fixture_dir() + "line_lm.json"));
  write("line.csv", slurp(fixture_dir() + "line.csv"));
  const auto r =
      run("proc dorv data=line outest=est;\n  parms a=1 b=0.5;\n  model y = a*exp(b*x);\n  model y = a + b*x;\n"
          "run;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  double est[2] = {NAN, NAN}, se[2] = {NAN, NAN}, sse = NAN;
  for (auto& row : read_csv("est")) {
    if (row["_TYPE_"] == "FINAL") {
      est[0] = std::stod(row["a"]);
      est[1] = std::stod(row["b"]);
      sse = std::stod(row["_SSE_"]);
    } else if (row["_TYPE_"] == "COVB") {
      const int k = row["_NAME_"] == "a" ? 0 : 1;
      se[k] = std::sqrt(std::stod(row[k == 0 ? "a" : "b"]));
    }
  }
  for (int k = 0; k < 2; ++k) {
    const double want = truth["estimate"][k], want_se = truth["stderr"][k];
    EXPECT_NEAR(est[k], want, 1e-7 * (1 + std::fabs(want))) << "estimate " << k;
    EXPECT_NEAR(se[k], want_se, 1e-7 * want_se) << "standard error " << k;
  }
  const double want_sse = truth["sse"];
  EXPECT_NEAR(sse, want_sse, 1e-8 * want_sse);
}

}  // namespace
