// One observation weighted far above the others, through whole steps: R's
// Puromycin data ("treated"), weight 1 everywhere but observation 5, whose
// weight runs from 1 to 1e15 (rnls/heavy_puromycin.json, made by
// rnls/make_heavy_puromycin.R from R's nls and MASS::rms.curv and checked in
// 60-digit arithmetic). Every statistic of the fit and of the second-order
// analyses must be R's at every weight: the standard errors, Box's bias and
// percent bias, the four curvature measures, and the OUTPUT= hat values,
// residual expectations, Jacobian leverages and LMAX; the step ends with
// return code 0 and no note that a measure could not be had.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e {
namespace {

double number(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : NAN; }

// What a step shows: the parameter estimates' columns and the curvature facts.
struct Shown {
  std::map<std::string, std::vector<double>> estimates;  // column name -> rows
  std::map<std::string, double> facts;
};

Shown shown(const std::string& json) {
  Shown s;
  for (const auto& step : nlohmann::json::parse(json))
    for (const auto& item : step.at("items")) {
      const std::string name = item.value("name", "");
      if (name == "ParameterEstimates") {
        const auto& cols = item.at("columns");
        for (std::size_t c = 0; c < cols.size(); ++c)
          for (const auto& row : item.at("rows")) s.estimates[cols[c].at("name")].push_back(number(row[c]));
      }
      if (name == "NonlinearityMeasures")
        for (const auto& fact : item.at("facts")) s.facts[fact.at("label")] = number(fact.at("value"));
    }
  return s;
}

// LMAX is a unit vector whose sign is arbitrary: its largest entry is made positive.
std::vector<double> signed_by_largest(std::vector<double> v) {
  std::size_t big = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::fabs(v[i]) > std::fabs(v[big])) big = i;
  if (v[big] < 0)
    for (double& x : v) x = -x;
  return v;
}

class HeavyWeightSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    want_json_ = true;
  }
};

TEST_F(HeavyWeightSteps, EveryStatisticIsRsAtEveryWeight) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/heavy_puromycin.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  const std::size_t heavy = fixture["heavy_observation"].get<std::size_t>() - 1;
  std::ifstream data_in(std::string(KOV_E2E_DIR) + "/rnls/heavy_puromycin.csv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(data_in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u);
  const std::string program = fixture["program"].get<std::string>();
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  for (const auto& c : fixture["cases"]) {
    const double weight = c["weight"].get<double>();
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", weight);
    SCOPED_TRACE(std::string("weight ") + text);
    // The data with the heavy observation's weight in place of its 1.
    std::string csv = lines[0] + "\n";
    for (std::size_t i = 0; i < 12; ++i) {
      const std::string& l = lines[i + 1];
      csv += i == heavy ? l.substr(0, l.rfind(',') + 1) + text : l;
      csv += "\n";
    }
    write("pw.csv", csv);
    const testing::StepRunResult r = run("proc dorv data=pw dorvmeasures bias method=marquardt converge=1e-8;\n  " +
                                         program + "\n  output out=o h=h resexpec=re j=j lmax=lm;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "WARNING")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "Singular")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "standard radius")) << r.log;

    const Shown s = shown(r.json);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_LT(rel(s.estimates.at("Estimate")[k], c["estimate"][k]), 1e-8);
      EXPECT_LT(rel(s.estimates.at("StdErr")[k], c["std_error"][k]), 1e-8);
      EXPECT_LT(rel(s.estimates.at("Bias")[k], c["bias"][k]), 1e-7);
      EXPECT_LT(rel(s.estimates.at("PerBias")[k], c["percent_bias"][k]), 1e-7);
    }
    EXPECT_LT(rel(s.facts.at("RMS Parameter-Effects Curvature"), c["rms_parameter_effects"]), 1e-8);
    EXPECT_LT(rel(s.facts.at("RMS Intrinsic Curvature"), c["rms_intrinsic"]), 1e-8);
    EXPECT_LT(rel(s.facts.at("Max Parameter-Effects Curvature"), c["max_parameter_effects"]), 1e-6);
    EXPECT_LT(rel(s.facts.at("Max Intrinsic Curvature"), c["max_intrinsic"]), 1e-6);

    const auto rows = read_csv("o");
    ASSERT_EQ(rows.size(), 12u);
    std::vector<double> lmax, want_lmax, re, want_re;
    double largest_re = 0;
    for (std::size_t i = 0; i < 12; ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_LT(rel(std::stod(rows[i].at("h")), c["hat"][i]), 1e-8);
      EXPECT_LT(rel(std::stod(rows[i].at("j")), c["jacobian_leverage"][i]), 1e-8);
      re.push_back(std::stod(rows[i].at("re")));
      want_re.push_back(c["resexpec"][i].get<double>());
      largest_re = std::max(largest_re, std::fabs(want_re.back()));
      lmax.push_back(std::stod(rows[i].at("lm")));
      want_lmax.push_back(c["lmax"][i].get<double>());
    }
    // The heavy observation's residual expectation is about 1/w of the others'
    // and LMAX a unit vector: both to 1e-8 of their scale.
    lmax = signed_by_largest(lmax);
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(re[i], want_re[i], 1e-8 * largest_re) << "resexpec " << i + 1;
      EXPECT_NEAR(lmax[i], want_lmax[i], 1e-8) << "lmax " << i + 1;
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
