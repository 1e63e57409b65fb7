// The refits of PROFILE, the jackknife and BOOTSTRAP do not depend on the
// units of the data or of the weights: R's Puromycin data ("treated",
// rnls/heavy_puromycin.csv with weight 1 everywhere) with the dependent
// variable times c, or every weight times c. The profile and jackknife rows
// are R's refits (rnls/heavy_refits.json, made by rnls/make_heavy_refits.R,
// its case of weight 1 everywhere) in the units of each case: vmax times c
// for the data (k unchanged), the SSE times c^2 for the data and c for the
// weights, the profile t and the Wald statistic unchanged. A bootstrap sample
// of each case is c times the same sample of the unscaled step (the same
// uniforms, the same fitted values and residuals in other units): every
// sample's estimates are those of c = 1 in the case's units. Data in small
// units once made every refit stop at its start as converged (its sum of
// squares below the singularity tolerance): bootstrap standard deviations
// of 0 and every jackknife row the fit's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e {
namespace {

class RefitUnits : public testing::StepTest {};

using Rows = std::vector<std::map<std::string, std::string>>;

double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

TEST_F(RefitUnits, RefitsScaleWithTheDataAndIgnoreTheUnitsOfTheWeights) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/heavy_refits.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  const nlohmann::json& r = fixture["cases"][0];
  ASSERT_EQ(r["label"].get<std::string>(), "observation 5 weighted 1");
  std::ifstream data_in(std::string(KOV_E2E_DIR) + "/rnls/heavy_puromycin.csv");
  std::vector<std::pair<double, double>> data;  // conc, rate
  std::string line;
  std::getline(data_in, line);
  while (std::getline(data_in, line)) data.emplace_back(std::stod(line), std::stod(line.substr(line.find(',') + 1)));
  ASSERT_EQ(data.size(), 12u);
  const char* names[2] = {"vmax", "k"};

  const struct {
    const char* kind;     // the step's bootstrap
    bool weighted;        // the program assigns _weight_
    double data, weight;  // the units: rate times `data`, every weight `weight`
  } cases[] = {
      {"residual", false, 1, 1}, {"residual", false, 1e-8, 1}, {"residual", false, 1e8, 1},
      {"wild", true, 1, 1},      {"wild", true, 1e-8, 1},      {"wild", true, 1e8, 1},
      {"wild", true, 1, 1e-8},   {"wild", true, 1, 1e8},       {"wild", true, 1, 1e-16},
  };
  std::map<bool, Rows> unscaled;  // BOOTDATA= of c = 1, by weighted
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " data x " + number(c.data) + " weights x " + number(c.weight));
    std::string csv = "conc,rate,w\n";
    for (const auto& [conc, rate] : data)
      csv += number(conc) + "," + number(rate * c.data) + "," + number(c.weight) + "\n";
    write("pw.csv", csv);
    const testing::StepRunResult run_result =
        run("proc dorv data=pw converge=1e-8 noprint;\n  parms vmax=" + number(200 * c.data) +
            " k=0.05;\n  model rate = vmax*conc/(k + conc);\n" + (c.weighted ? "  _weight_ = w;\n" : "") +
            "  profile vmax k / range=-2 to 2 by 1 all profdata=pr;\n  bootstrap / dgp=" + c.kind +
            " nsamples=1000 seed=7 bootdata=b;\nrun;\n");
    ASSERT_EQ(run_result.rc, 0) << run_result.log;
    EXPECT_FALSE(testing::holds(run_result.log, "failed")) << run_result.log;
    EXPECT_FALSE(testing::holds(run_result.log, "could not be refitted")) << run_result.log;

    // The SSE's units: the squares of the data's, times the weights'.
    const double sse_units = c.data * c.data * c.weight;
    const double units[2] = {c.data, 1};
    std::size_t checked = 0;
    const Rows profile = read_csv("pr");
    double reference = 0;
    for (const auto& row : profile)
      if (row.at("_TYPE_") == "REF") reference = std::stod(row.at("_SSE_"));
    const double s2 = reference / 10;
    for (const auto& row : profile) {
      const std::string type = row.at("_TYPE_");
      const nlohmann::json* want = nullptr;
      if (type == "JACK") {
        want = &r["jackknife"][std::stoi(row.at("_OBS_INF_MEAS_")) - 1];
      } else if (type == "PROF") {
        const int parameter = row.at("_PROF_PARM_") == "vmax" ? 1 : 2;
        for (const auto& p : r["profile"])
          if (p["parameter"].get<int>() == parameter &&
              p["g"].get<double>() == std::round(std::stod(row.at("_WSTAT_"))))
            want = &p;
      }
      if (want == nullptr) continue;
      SCOPED_TRACE(type + " " + row.at("_PROF_PARM_") + row.at("_OBS_INF_MEAS_") + " " + row.at("_WSTAT_"));
      ASSERT_FALSE(row.at("_SSE_").empty());
      const double sse = std::stod(row.at("_SSE_"));
      EXPECT_LT(rel(sse, (*want)["sse"].get<double>() * sse_units), 1e-7);
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_LT(rel(std::stod(row.at(names[k])), (*want)["estimate"][k].get<double>() * units[k]), 1e-7) << names[k];
      // The profile t from R's SSE, in no units at all.
      if (type == "PROF" && std::stod(row.at("_WSTAT_")) != 0) {
        const double g = std::stod(row.at("_WSTAT_"));
        const double tau = std::copysign(
            std::sqrt(((*want)["sse"].get<double>() - r["sse"].get<double>()) / (r["sse"].get<double>() / 10)), g);
        EXPECT_NEAR(std::stod(row.at("_LSTAT_")), tau, 1e-6 * std::fabs(tau));
        EXPECT_NEAR(std::sqrt((sse - reference) / s2), std::fabs(tau), 1e-6 * std::fabs(tau));
      }
      ++checked;
    }
    EXPECT_EQ(checked, 22u);

    const Rows boot = read_csv("b");
    ASSERT_EQ(boot.size(), 1000u);
    if (c.data == 1 && c.weight == 1) {
      unscaled[c.weighted] = boot;
      continue;
    }
    const Rows& base = unscaled.at(c.weighted);
    for (std::size_t b = 0; b < boot.size(); ++b) {
      ASSERT_FALSE(boot[b].at("_SSE_").empty()) << b;
      for (std::size_t k = 0; k < 2; ++k)
        ASSERT_LT(rel(std::stod(boot[b].at(names[k])), std::stod(base[b].at(names[k])) * units[k]), 1e-6)
            << "sample " << b + 1 << " " << names[k];
      ASSERT_LT(rel(std::stod(boot[b].at("_SSE_")), std::stod(base[b].at("_SSE_")) * sse_units), 1e-6) << b;
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
