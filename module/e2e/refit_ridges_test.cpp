// Refits that run off along a flat valley fail, as their fits say: a refit
// whose estimates are not unique where it ends (the rank of its final matrix
// below the number of its free parameters, by the fit's rule) is a failed
// refit, under every METHOD=. R's Theoph subject 9 and Indometh subject 1
// (ridges/, written by ridges/make_ridges.R with R's nls jackknife of Theoph).
// Without its second observation the absorption rate of Theoph 9 has no
// finite optimum (nls runs off until the model overflows); its refit was
// counted as converged at lka = 416.5.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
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

const std::string kDir = std::string(KOV_E2E_DIR) + "/ridges/";

class RefitRidges : public testing::StepTest {};

// The jackknife of Theoph 9 under GAUSS, MARQUARDT and NEWTON: each row has
// its SSE exactly when the fit on the same data from the same start (the REF
// row's estimates) converges with unique estimates, and then the fit's
// estimates; where R's nls converges, those are R's too.
TEST_F(RefitRidges, JackknifeRefitsFailWhereTheirFitsEstimatesAreNotUnique) {
  const nlohmann::json r = nlohmann::json::parse(file_text(kDir + "ridges.json"))["theoph"];
  std::vector<std::string> lines;
  {
    std::stringstream ss(file_text(kDir + "theoph9.csv"));
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 12u);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  write("theoph.csv", all);
  const char* names[3] = {"lke", "lka", "lcl"};
  const std::string model =
      "  model conc = Dose*exp(lke+lka-lcl)*(exp(-exp(lke)*Time)-exp(-exp(lka)*Time))/(exp(lka)-exp(lke));\n";
  int failed_rows = 0;
  for (const char* method : {"gauss", "marquardt", "newton"}) {
    SCOPED_TRACE(method);
    const std::string options = std::string("method=") + method + " converge=1e-8 noprint";
    const testing::StepRunResult jack =
        run("proc dorv data=theoph " + options + ";\n  parms lke=-2.5 lka=0.5 lcl=-3;\n" + model +
            "  profile / jackknife profdata=pr;\nrun;\n");
    ASSERT_LE(jack.rc, 4) << jack.log;
    const auto rows = read_csv("pr");
    ASSERT_EQ(rows.size(), 12u);
    ASSERT_EQ(rows[0].at("_TYPE_"), "REF");
    std::string parms;
    for (const char* n : names) parms += std::string(" ") + n + "=" + rows[0].at(n);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const int left_out = std::stoi(rows[i].at("_OBS_INF_MEAS_"));
      SCOPED_TRACE("without observation " + std::to_string(left_out));
      std::string data = lines[0] + "\n";
      for (std::size_t k = 1; k < lines.size(); ++k)
        if (static_cast<int>(k) != left_out) data += lines[k] + "\n";
      write("jk.csv", data);
      const testing::StepRunResult fit =
          run("proc dorv data=jk outest=e " + options + ";\n  parms" + parms + ";\n" + model + "run;\n");
      std::map<std::string, std::string> final_row;
      for (const auto& row : read_csv("e"))
        if (row.at("_TYPE_") == "FINAL") final_row = row;
      const bool fit_sound = testing::holds(fit.log, "Convergence criterion met") &&
                             !testing::holds(fit.log, "The estimates are not unique");
      const bool refit_sound = !rows[i].at("_SSE_").empty();
      EXPECT_EQ(refit_sound, fit_sound) << fit.log;
      if (!refit_sound) {
        ++failed_rows;
        continue;
      }
      if (!fit_sound) continue;
      EXPECT_NEAR(std::stod(rows[i].at("_SSE_")), std::stod(final_row.at("_SSE_")),
                  1e-9 * std::stod(final_row.at("_SSE_")));
      const nlohmann::json& want = r["jackknife"][left_out - 1];
      for (std::size_t k = 0; k < 3; ++k) {
        const double got = std::stod(rows[i].at(names[k]));
        EXPECT_NEAR(got, std::stod(final_row.at(names[k])), 1e-6 * std::fabs(got)) << names[k];
        if (want["converged"].get<bool>()) {
          EXPECT_NEAR(got, want["estimate"][k].get<double>(), 1e-4 * std::fabs(got)) << names[k] << " (R)";
        }
      }
    }
  }
  // Observation 2's refit fails at least where the steps run off (GAUSS and
  // MARQUARDT; NEWTON's stop on the valley's floor).
  EXPECT_GE(failed_rows, 2);
}

// Bootstrap samples of Indometh 1 whose refits run off (lrc2 towards minus
// infinity, where the second exponential is a constant) are dropped: the
// bootstrap standard deviations of the converged samples are those of
// estimates the data determine, within a factor of 2 of R's standard errors
// (ridges.json). A single sample left at lrc2 = -500 would make lrc2's 20.
TEST_F(RefitRidges, BootstrapSamplesThatRunOffAreDropped) {
  const nlohmann::json r = nlohmann::json::parse(file_text(kDir + "ridges.json"))["indometh"];
  write("indometh.csv", file_text(kDir + "indometh1.csv"));
  const testing::StepRunResult run_result =
      run("proc dorv data=indometh noprint;\n  parms a1=2 lrc1=0.5 a2=0.2 lrc2=-1.8;\n"
          "  model conc = a1*exp(-exp(lrc1)*time) + a2*exp(-exp(lrc2)*time);\n"
          "  bootstrap / seed=1 bootdata=bd;\nrun;\n");
  ASSERT_EQ(run_result.rc, 0) << run_result.log;
  EXPECT_TRUE(testing::holds(run_result.log, "bootstrap samples could not be refitted and were dropped"))
      << run_result.log;
  const char* names[4] = {"a1", "lrc1", "a2", "lrc2"};
  const auto rows = read_csv("bd");
  for (std::size_t k = 0; k < 4; ++k) {
    double sum = 0, squares = 0;
    int converged = 0;
    for (const auto& row : rows)
      if (!row.at("_SSE_").empty()) {
        sum += std::stod(row.at(names[k]));
        ++converged;
      }
    ASSERT_GT(converged, 900);
    const double mean = sum / converged;
    for (const auto& row : rows)
      if (!row.at("_SSE_").empty()) squares += std::pow(std::stod(row.at(names[k])) - mean, 2);
    const double sd = std::sqrt(squares / (converged - 1)), se = r["std_error"][k].get<double>();
    EXPECT_GT(sd, se / 2) << names[k];
    EXPECT_LT(sd, se * 2) << names[k];
  }
}

// Indometh 1 under GAUSS at CONVERGE=1e-8, BOOTSTRAP SEED=11: the refits
// take their step and R where the fit takes them, so a sample whose fit
// from the refits' start converges is not dropped. Samples 81, 133, 167,
// 205, 736 and 933 were dropped (each fitted as its own step converges),
// and so, on an earlier head, were 192 and 598. Sample 598
// (ridges/indometh1_sample598.csv, drawn by make_indometh_sample.py as the
// procedure draws it) fitted as its own step is its refit, and R's nls gives
// its estimates to 9 digits (ridges/indometh1_sample598.json, by
// make_indometh_sample.R).
TEST_F(RefitRidges, BootstrapRefitsConvergeWhereTheirFitsDo) {
  const nlohmann::json r = nlohmann::json::parse(file_text(kDir + "indometh1_sample598.json"));
  write("indometh.csv", file_text(kDir + "indometh1.csv"));
  const std::string model = "  model conc = a1*exp(-exp(lrc1)*time) + a2*exp(-exp(lrc2)*time);\n";
  const testing::StepRunResult boot =
      run("proc dorv data=indometh method=gauss converge=1e-8 outest=est noprint;\n"
          "  parms a1=2 lrc1=0.5 a2=0.2 lrc2=-1.8;\n" +
          model + "  bootstrap / seed=11 nsamples=1000 bootdata=bd;\nrun;\n");
  ASSERT_EQ(boot.rc, 0) << boot.log;
  const char* names[4] = {"a1", "lrc1", "a2", "lrc2"};
  const auto rows = read_csv("bd");
  ASSERT_EQ(rows.size(), 1000u);
  for (const int sample : {81, 133, 167, 192, 205, 598, 736, 933})
    EXPECT_FALSE(rows[static_cast<std::size_t>(sample - 1)].at("_SSE_").empty()) << "sample " << sample;
  const auto& refit = rows[597];
  ASSERT_FALSE(refit.at("_SSE_").empty());
  std::string parms;
  for (const auto& row : read_csv("est"))
    if (row.at("_TYPE_") == "FINAL")
      for (const char* n : names) parms += std::string(" ") + n + "=" + row.at(n);
  write("s598.csv", file_text(kDir + "indometh1_sample598.csv"));
  const testing::StepRunResult own = run("proc dorv data=s598 method=gauss converge=1e-8 outest=e noprint;\n  parms" +
                                         parms + ";\n" + model + "run;\n");
  ASSERT_EQ(own.rc, 0) << own.log;
  std::map<std::string, std::string> fit;
  std::map<std::string, double> variance;
  for (const auto& row : read_csv("e")) {
    if (row.at("_TYPE_") == "FINAL") fit = row;
    if (row.at("_TYPE_") == "COVB") variance[row.at("_NAME_")] = std::stod(row.at(row.at("_NAME_")));
  }
  ASSERT_EQ(fit.at("_STATUS_"), "Converged");
  EXPECT_NEAR(std::stod(refit.at("_SSE_")), r["sse"].get<double>(), 1e-12 * r["sse"].get<double>());
  for (std::size_t k = 0; k < 4; ++k) {
    const double want = r["estimate"][k].get<double>(), got = std::stod(refit.at(names[k]));
    // The fit's and the refit's steps are the same: the same estimates up to
    // the rounding of their passes, and R's to far below their standard
    // errors (the criterion's reach).
    EXPECT_NEAR(got, std::stod(fit.at(names[k])), 1e-12 * std::fabs(got)) << names[k];
    EXPECT_NEAR(got, want, 1e-6 * std::sqrt(variance.at(names[k]))) << names[k] << " (R)";
  }
}

// Theoph 9 under NEWTON, the profile of lcl at g = -1: towards large lka
// the absorption term vanishes and the sum still falls, ever more slowly,
// while the Newton step's measure (its curvature there all from the
// second-order term) shrinks below the criterion. The refit ended at lka =
// 20.26, SSE 2.948, counted converged (profile t -1.215), and so did the
// NEWTON fit from the same start. The residuals' part along the Jacobian's
// columns (GAUSS's measure, 0.23 there) must meet the criterion too: the
// refit is R's nls (ridges/newton_ridge.json, by make_newton_ridge.R, lcl
// held at the estimate less one NEWTON standard error), and the fit from its
// start does not end on the ridge counted converged.
TEST_F(RefitRidges, NewtonProfileDoesNotStopOnTheRidge) {
  const nlohmann::json r = nlohmann::json::parse(file_text(kDir + "newton_ridge.json"));
  write("theoph.csv", file_text(kDir + "theoph9.csv"));
  const std::string model =
      "  model conc = Dose*exp(lke+lka-lcl)*(exp(-exp(lke)*Time)-exp(-exp(lka)*Time))/(exp(lka)-exp(lke));\n";
  const testing::StepRunResult prof =
      run("proc dorv data=theoph method=newton noprint;\n  parms lke=-2.5 lka=0.5 lcl=-3;\n" + model +
          "  profile lcl / range=-1 to -1 by 1 profdata=pr;\nrun;\n");
  ASSERT_EQ(prof.rc, 0) << prof.log;
  const auto rows = read_csv("pr");
  ASSERT_EQ(rows.size(), 2u);
  const auto& ref = rows[0];
  const auto& point = rows[1];
  ASSERT_EQ(point.at("_TYPE_"), "PROF");
  EXPECT_NEAR(std::stod(point.at("lcl")), r["lcl"].get<double>(), 1e-6);
  EXPECT_NEAR(std::stod(point.at("lke")), r["profile_estimate"][0].get<double>(), 1e-4);
  EXPECT_NEAR(std::stod(point.at("lka")), r["profile_estimate"][1].get<double>(), 1e-3);
  // The held lcl agrees with R's to about 3e-8, and the profile's SSE
  // changes by about 6 per unit of lcl there.
  EXPECT_NEAR(std::stod(point.at("_SSE_")), r["profile_sse"].get<double>(), 1e-6);
  EXPECT_NEAR(std::stod(point.at("_LSTAT_")), r["profile_t"].get<double>(), 1e-4);

  const testing::StepRunResult fit =
      run("proc dorv data=theoph method=newton outest=e noprint;\n  parms lke=" + ref.at("lke") +
          " lka=" + ref.at("lka") + ";\n  lcl = " + point.at("lcl") + ";\n" + model + "run;\n");
  // The last point of the run: its FINAL row, or its last iteration's.
  std::map<std::string, std::string> final_row;
  for (const auto& row : read_csv("e"))
    if (row.at("_TYPE_") == "FINAL" || row.at("_TYPE_") == "ITER") final_row = row;
  ASSERT_FALSE(final_row.empty()) << fit.log;
  const bool converged = testing::holds(fit.log, "Convergence criterion met") && fit.rc == 0;
  if (converged) {
    EXPECT_NEAR(std::stod(final_row.at("lka")), r["profile_estimate"][1].get<double>(), 1e-3);
  } else {
    EXPECT_GT(std::stod(final_row.at("_SSE_")), r["profile_sse"].get<double>());
  }
}

}  // namespace
}  // namespace kovdorv::e2e
