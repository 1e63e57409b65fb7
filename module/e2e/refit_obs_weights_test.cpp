// A weight computed from _OBS_ in PROFILE's refits, against R: Puromycin (23
// observations), rate = vmax conc / (k + conc) with weight 0.5 on observation
// 3 and 0.75 on observation 15 by
//   _weight_ = 1 - 0.5*(_obs_ = 3) - 0.25*(_obs_ = 15);
// (rnls/obs_weights.json, made by rnls/make_obs_weights.R from nls with the
// weights as a column). The REF row is the weighted fit, each PROF row the
// weighted profile refit at estimate + g se, and each JACK row the weighted
// refit without that observation, the others keeping the weights of their
// numbers in the fit's pass. Refits that saw _OBS_ missing fitted the
// unweighted model (vmax 190.806 where R's weighted fit has 190.664).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e {
namespace {

class ObsWeightRefits : public testing::StepTest {};

TEST_F(ObsWeightRefits, ProfileAndJackknifeAreRsWeightedRefits) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/obs_weights.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  std::ifstream data(std::string(KOV_E2E_DIR) + "/rnls/obs_weights.csv");
  std::stringstream csv;
  csv << data.rdbuf();
  write("pw.csv", csv.str());
  const testing::StepRunResult r =
      run("proc dorv data=pw converge=1e-10 noprint;\n  " + fixture["program"].get<std::string>() +
          "\n  profile vmax k / range=-2 to 2 by 1 all profdata=pr;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_FALSE(testing::holds(r.log, "failed")) << r.log;

  const char* names[2] = {"vmax", "k"};
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  // A PROF row's point is estimate + g se from the step's own standard
  // error, which agrees with R's to about 1e-9: its SSE moves with it.
  const auto check = [&](const std::map<std::string, std::string>& row, const nlohmann::json& want,
                         double sse_tolerance = 1e-10) {
    ASSERT_NE(row.at("_SSE_"), ".");
    EXPECT_LT(rel(std::stod(row.at("_SSE_")), want["sse"].get<double>()), sse_tolerance);
    for (std::size_t k = 0; k < 2; ++k)
      EXPECT_LT(rel(std::stod(row.at(names[k])), want["estimate"][k].get<double>()), 1e-8) << names[k];
  };
  std::size_t ref = 0, profile = 0, jackknife = 0;
  for (const auto& row : read_csv("pr")) {
    const std::string type = row.at("_TYPE_");
    SCOPED_TRACE(type + " " + row.at("_PROF_PARM_") + row.at("_OBS_INF_MEAS_") + " " + row.at("_WSTAT_"));
    if (type == "REF") {
      check(row, fixture);
      ++ref;
    } else if (type == "PROF") {
      const int parameter = row.at("_PROF_PARM_") == "vmax" ? 1 : 2;
      const double g = std::stod(row.at("_WSTAT_"));
      const nlohmann::json* want = nullptr;
      for (const auto& p : fixture["profile"])
        if (p["parameter"].get<int>() == parameter && p["g"].get<double>() == std::round(g)) want = &p;
      ASSERT_NE(want, nullptr);
      check(row, *want, 1e-8);
      EXPECT_NEAR(std::stod(row.at("_LSTAT_")), (*want)["lstat"].get<double>(), 1e-6);
      ++profile;
    } else if (type == "JACK") {
      const int left_out = std::stoi(row.at("_OBS_INF_MEAS_"));
      ASSERT_GE(left_out, 1);
      ASSERT_LE(left_out, 23);
      check(row, fixture["jackknife"][static_cast<std::size_t>(left_out - 1)]);
      ++jackknife;
    }
  }
  EXPECT_EQ(ref, 1u);
  EXPECT_EQ(profile, 10u);
  EXPECT_EQ(jackknife, 23u);
}

}  // namespace
}  // namespace kovdorv::e2e
