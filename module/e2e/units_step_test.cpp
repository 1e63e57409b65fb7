// Whole steps whose thresholds once depended on the units of the data or of
// the parameters, each against an independent reference: R's nls() refits
// of Puromycin (rnls/heavy_refits.json), the 60-digit Wald tests of
// floor/contrast_units.json, closed forms, and R's profile of the cooling
// in kelvin (floor/cooling_r.json), R's fit and profile of a retained total
// (floor/retain_r.json).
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

class UnitSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    want_json_ = true;
  }
};

using Rows = std::vector<std::map<std::string, std::string>>;

nlohmann::json load(const std::string& path) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/" + path);
  return nlohmann::json::parse(in);
}

std::string text_of(const std::string& path) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/" + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

double cell(const std::map<std::string, std::string>& row, const std::string& name) {
  const std::string& v = row.at(name);
  return v.empty() || v == "." ? NAN : std::stod(v);
}

// The named table's rows: column name -> value (NaN when missing), and the
// label column as "Label".
std::vector<std::map<std::string, double>> table(const std::string& json, const std::string& name,
                                                 std::vector<std::string>* labels = nullptr) {
  std::vector<std::map<std::string, double>> out;
  for (const auto& step : nlohmann::json::parse(json))
    for (const auto& item : step.at("items")) {
      if (item.value("name", "") != name) continue;
      const auto& cols = item.at("columns");
      for (const auto& row : item.at("rows")) {
        std::map<std::string, double> r;
        for (std::size_t c = 0; c < cols.size(); ++c) {
          const std::string col = cols[c].at("name");
          if (row[c].is_number()) r[col] = row[c].get<double>();
          else if (row[c].is_null()) r[col] = NAN;
          else if (labels != nullptr && col == "Label") labels->push_back(row[c].get<std::string>());
        }
        out.push_back(r);
      }
    }
  return out;
}

// Puromycin ("treated") with conc, rate and the weight scaled, as CSV.
std::string puromycin(double conc, double rate, double weight) {
  std::istringstream in(text_of("rnls/heavy_puromycin.csv"));
  std::string line, csv = "conc,rate,w\n";
  std::getline(in, line);
  while (std::getline(in, line)) {
    const double c = std::stod(line), r = std::stod(line.substr(line.find(',') + 1));
    csv += number(c * conc) + "," + number(r * rate) + "," + number(weight) + "\n";
  }
  return csv;
}

}  // namespace

// The profile and jackknife of Puromycin in units where the fit's s^2, a
// standard error or an estimate inside its bound is far below 1e-16, against
// R's refits in those units: rate x 1e-12 (s^2 1.2e-22: every profile t was
// missing), conc x 1e-12 with weights of 1e8 (the standard error of k
// 8e-19: k was not profiled), and conc x 1e-11 with BOUNDS k >= 0, which
// does not hold k (6.4e-13: every refit started at k = 1e-6 and ended on the
// bound).
TEST_F(UnitSteps, ProfileAndJackknifeInSmallUnits) {
  const nlohmann::json r = load("rnls/heavy_refits.json")["cases"][0];
  ASSERT_EQ(r["label"].get<std::string>(), "observation 5 weighted 1");
  const char* names[2] = {"vmax", "k"};
  const struct {
    const char* what;
    double conc, rate, weight;
    const char* bounds;
  } cases[] = {
      {"rate x 1e-12", 1, 1e-12, 1, ""},
      {"conc x 1e-12, weights 1e8", 1e-12, 1, 1e8, ""},
      {"conc x 1e-11, k >= 0", 1e-11, 1, 1, "  bounds k >= 0;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("pw.csv", puromycin(c.conc, c.rate, c.weight));
    const testing::StepRunResult run_result =
        run("proc dorv data=pw converge=1e-8 noprint;\n  parms vmax=" + number(200 * c.rate) +
            " k=" + number(0.05 * c.conc) + ";\n  model rate = vmax*conc/(k + conc);\n  _weight_ = w;\n" + c.bounds +
            "  profile vmax k / range=-2 to 2 by 1 all profdata=pr;\nrun;\n");
    ASSERT_EQ(run_result.rc, 0) << run_result.log;
    EXPECT_FALSE(testing::holds(run_result.log, "is missing or 0")) << run_result.log;
    const double units[2] = {c.rate, c.conc};
    const double sse_units = c.rate * c.rate * c.weight;
    std::size_t profiled = 0, jackknifed = 0;
    for (const auto& row : read_csv("pr")) {
      const std::string type = row.at("_TYPE_");
      const nlohmann::json* want = nullptr;
      if (type == "JACK") {
        want = &r["jackknife"][std::stoi(row.at("_OBS_INF_MEAS_")) - 1];
        ++jackknifed;
      } else if (type == "PROF") {
        const int parameter = row.at("_PROF_PARM_") == "vmax" ? 1 : 2;
        for (const auto& p : r["profile"])
          if (p["parameter"].get<int>() == parameter && p["g"].get<double>() == std::round(cell(row, "_WSTAT_")))
            want = &p;
        if (want == nullptr || (*want)["g"].get<double>() == 0) continue;
        ++profiled;
        const double tau = std::copysign(
            std::sqrt(((*want)["sse"].get<double>() - r["sse"].get<double>()) / (r["sse"].get<double>() / 10)),
            cell(row, "_WSTAT_"));
        EXPECT_NEAR(cell(row, "_LSTAT_"), tau, 1e-6 * std::fabs(tau)) << row.at("_PROF_PARM_");
      }
      if (want == nullptr) continue;
      EXPECT_NEAR(cell(row, "_SSE_"), (*want)["sse"].get<double>() * sse_units,
                  1e-7 * (*want)["sse"].get<double>() * sse_units);
      for (std::size_t k = 0; k < 2; ++k) {
        const double v = (*want)["estimate"][k].get<double>() * units[k];
        EXPECT_NEAR(cell(row, names[k]), v, 1e-7 * std::fabs(v)) << type << " " << names[k];
      }
    }
    EXPECT_EQ(profiled, 8u);
    EXPECT_EQ(jackknifed, 12u);
  }
}

// CONTRAST keeps every row that adds to its test whatever the units of a
// parameter: b1 - h1, b2 - h2, b1 + b2 + b3 - h3 on regressors collinear to
// 1e-5 with the third in units of 1, 1e5 and 1e7, where row 3's part
// outside rows 1 and 2 is 4e-6, 2e-11 and 2e-13 of it (above its rounding
// of about 1e-16), against 60-digit arithmetic (floor/contrast_units.json).
// The F value carries the rounding of that part: u over its share.
TEST_F(UnitSteps, ContrastRankInAnyUnitsOfTheParameters) {
  const nlohmann::json fixture = load("floor/contrast_units.json");
  write("cu.csv", text_of("floor/contrast_units.csv"));
  for (const auto& c : fixture["cases"]) {
    const double s = c["x3_units"].get<double>();
    SCOPED_TRACE("x3 in units of " + number(s));
    const testing::StepRunResult r =
        run("proc dorv data=cu method=marquardt converge=1e-10;\n  parms b1=1 b2=2 b3=" + number(3 / s) +
            ";\n  model y = b1*x1 + b2*x2 + b3*(x3*" + number(s) + ");\n  contrast 'c' " +
            c["statement"].get<std::string>() + ";\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto rows = table(r.json, "Contrasts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("NumDF"), 3);
    const double digits = 1e-8 + 2 * 0x1p-53 / c["row3_share_left"].get<double>();
    EXPECT_NEAR(rows[0].at("FValue"), c["f_value"].get<double>(), digits * c["f_value"].get<double>());
    EXPECT_NEAR(rows[0].at("ProbF"), c["p_value"].get<double>(), digits * c["p_value"].get<double>());
    EXPECT_FALSE(testing::holds(r.log, "linear combination")) << r.log;
  }
}

// y = b1 x + b2 x determines b1 + b2 (the slope of y on x) and not b1 - b2:
// with b2 left out of the fit, ESTIMATE b1 + b2 has the slope's standard
// error s / sqrt(sum x^2) (closed form), ESTIMATE b1 - b2 and a CONTRAST row
// in b2 alone have none, with a note, where b1 - b2 once got the standard
// error of b1 as though b2 were known.
TEST_F(UnitSteps, FunctionsOfAParameterLeftOutAreNotEstimable) {
  const double x[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const double y[] = {2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1};
  std::string csv = "x,y\n";
  double sxx = 0, sxy = 0;
  for (int i = 0; i < 8; ++i) {
    csv += number(x[i]) + "," + number(y[i]) + "\n";
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  double sse = 0;
  for (int i = 0; i < 8; ++i) sse += (y[i] - sxy / sxx * x[i]) * (y[i] - sxy / sxx * x[i]);
  const double se = std::sqrt(sse / 7 / sxx);
  write("al.csv", csv);
  const testing::StepRunResult r =
      run("proc dorv data=al;\n  parms b1=1 b2=1;\n  model y = b1*x + b2*x;\n  estimate 's' b1 + b2;\n"
          "  estimate 'd' b1 - b2;\n  contrast 'c' b1 + b2 - 2, b2 - 1;\n  contrast 'ok' b1 + b2 - 2;\nrun;\n");
  // The warning that the estimates are not unique.
  ASSERT_EQ(r.rc, 4) << r.log;
  std::vector<std::string> labels;
  const auto est = table(r.json, "AdditionalEstimates", &labels);
  ASSERT_EQ(est.size(), 2u);
  EXPECT_NEAR(est[0].at("Estimate"), sxy / sxx, 1e-9);
  EXPECT_NEAR(est[0].at("StandardError"), se, 1e-9 * se);
  EXPECT_TRUE(std::isnan(est[1].at("StandardError")));
  EXPECT_TRUE(std::isnan(est[1].at("Probt")));
  EXPECT_TRUE(testing::holds(r.log, "ESTIMATE 'd' is not estimable")) << r.log;
  EXPECT_FALSE(testing::holds(r.log, "ESTIMATE 's' is not")) << r.log;
  const auto con = table(r.json, "Contrasts");
  ASSERT_EQ(con.size(), 2u);
  EXPECT_TRUE(std::isnan(con[0].at("FValue")));
  EXPECT_TRUE(std::isnan(con[0].at("ProbF")));
  EXPECT_TRUE(testing::holds(r.log, "Expression 2 of CONTRAST 'c' is not estimable")) << r.log;
  // (b1 + b2 - 2)^2 / (s^2 / sum x^2) on (1, 7) degrees of freedom.
  const double t = (sxy / sxx - 2) / se;
  EXPECT_NEAR(con[1].at("FValue"), t * t, 1e-8 * t * t);
}

// Newton's law of cooling in kelvin with thermometer noise of 1e-4 K
// (floor/cooling.csv y21), METHOD=NEWTON from round values: the fit
// iterates to R's estimates, the profile t at -2 to 2 standard errors is
// R's, every jackknife row differs from the fit, and the bootstrap's
// standard deviations are of the size of the standard errors. The data
// once counted as an exact fit at the start: 0 iterations, the profile t up
// to 6.8 at 2 standard errors, a bootstrap standard deviation of 0.
TEST_F(UnitSteps, CoolingInKelvin) {
  const nlohmann::json peer = load("floor/cooling_r.json");
  const nlohmann::json& c = peer["cases"][20];
  ASSERT_EQ(c["column"].get<std::string>(), "y21");
  write("cool.csv", text_of("floor/cooling.csv"));
  const testing::StepRunResult r =
      run("proc dorv data=cool method=newton;\n  parms Tinf=298.15 T0=358.15 k=0.1;\n"
          "  model y21 = Tinf + (T0 - Tinf)*exp(-k*time);\n"
          "  profile Tinf T0 k / range=-2 to 2 by 1 all profdata=pr;\n"
          "  bootstrap / nsamples=1000 seed=11 bootdata=b;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const char* names[3] = {"Tinf", "T0", "k"};
  const auto est = table(r.json, "ParameterEstimates");
  ASSERT_EQ(est.size(), 3u);
  for (std::size_t a = 0; a < 3; ++a) {
    const double se = c["std_error"][a].get<double>();
    EXPECT_NEAR(est[a].at("Estimate"), c["estimate"][a].get<double>(), 1e-3 * se) << names[a];
    EXPECT_NEAR(est[a].at("StdErr"), se, 1e-4 * se) << names[a];
  }
  std::size_t profiled = 0;
  std::vector<double> fit_row(3);
  for (const auto& row : read_csv("pr"))
    if (row.at("_TYPE_") == "REF")
      for (std::size_t a = 0; a < 3; ++a) fit_row[a] = cell(row, names[a]);
  std::size_t jack = 0, jack_moved = 0;
  for (const auto& row : read_csv("pr")) {
    const std::string type = row.at("_TYPE_");
    if (type == "JACK") {
      ++jack;
      if (cell(row, "k") != fit_row[2]) ++jack_moved;
    }
    if (type != "PROF" || cell(row, "_WSTAT_") == 0) continue;
    int parameter = 0;
    while (row.at("_PROF_PARM_") != names[parameter]) ++parameter;
    for (const auto& p : c["profile"])
      if (p["parameter"].get<int>() == parameter + 1 && p["g"].get<double>() == std::round(cell(row, "_WSTAT_"))) {
        ++profiled;
        EXPECT_NEAR(cell(row, "_LSTAT_"), p["tau"].get<double>(), 1e-3) << names[parameter];
      }
  }
  EXPECT_EQ(profiled, 12u);
  EXPECT_EQ(jack, 61u);
  EXPECT_EQ(jack_moved, 61u);
  const Rows boot = read_csv("b");
  ASSERT_EQ(boot.size(), 1000u);
  for (std::size_t a = 0; a < 3; ++a) {
    double sum = 0, sum2 = 0;
    for (const auto& row : boot) sum += cell(row, names[a]);
    const double mean = sum / 1000;
    for (const auto& row : boot) sum2 += (cell(row, names[a]) - mean) * (cell(row, names[a]) - mean);
    const double sd = std::sqrt(sum2 / 999), se = c["std_error"][a].get<double>();
    EXPECT_GT(sd, 0.8 * se) << names[a];
    EXPECT_LT(sd, 1.2 * se) << names[a];
  }
}

// NIST Misra1a with SINGULAR=1e-5: the bootstrap's refits are fits, not
// exact fits at their start; their standard deviations are of the size of
// the certified standard deviations (nist/Misra1a.json), where they were 0.
TEST_F(UnitSteps, MisraBootstrapWithALargeSingular) {
  const nlohmann::json cert = load("nist/Misra1a.json");
  write("m.csv", text_of("nist/Misra1a.csv"));
  const testing::StepRunResult r =
      run("proc dorv data=m singular=1e-5;\n  parms b1=500 b2=0.0001;\n  " + cert["model"].get<std::string>() +
          "\n  bootstrap / nsamples=1000 seed=3 bootdata=b;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const Rows boot = read_csv("b");
  ASSERT_EQ(boot.size(), 1000u);
  const char* names[2] = {"b1", "b2"};
  for (std::size_t a = 0; a < 2; ++a) {
    double sum = 0, sum2 = 0;
    for (const auto& row : boot) sum += cell(row, names[a]);
    const double mean = sum / 1000;
    for (const auto& row : boot) sum2 += (cell(row, names[a]) - mean) * (cell(row, names[a]) - mean);
    const double sd = std::sqrt(sum2 / 999), se = std::stod(cert["certified_sd"][a].get<std::string>());
    EXPECT_GT(sd, 0.6 * se) << names[a];
    EXPECT_LT(sd, 1.4 * se) << names[a];
  }
}

// The profile of a model that carries a running total from one observation
// to the next (RETAIN), with r in units of 1, 1e4 and 1e-3 (the program
// multiplies it back), against R's fit and its refits with r held
// (floor/retain_r.json). With r in units of 1e4 (r near 7e-5, its standard
// error 2e-7) the base refit once started 0.05 below r, where the total
// grows as 500^n: the REF row had a missing SSE and estimates far from the
// fit's.
TEST_F(UnitSteps, ProfileOfARetainedTotalInAnyUnitsOfItsRate) {
  const nlohmann::json r = load("floor/retain_r.json");
  write("rd.csv", text_of("floor/retain.csv"));
  for (const double unit : {1.0, 1e4, 1e-3}) {
    SCOPED_TRACE("r in units of " + number(unit));
    const std::string rate = unit == 1 ? "r" : "(" + number(unit) + "*r)";
    const testing::StepRunResult run_result =
        run("proc dorv data=rd converge=1e-10 noprint;\n  parms r=" + number(0.5 / unit) +
            " a=1 b=1;\n  retain total 0;\n  total = total*" + rate +
            " + a*dose;\n  if dose > 5.5 then f = total + b;\n  else f = total;\n  model y = f;\n"
            "  profile r / range=-2 to 2 by 2 profdata=pr;\nrun;\n");
    ASSERT_EQ(run_result.rc, 0) << run_result.log;
    const char* names[3] = {"r", "a", "b"};
    std::size_t checked = 0;
    for (const auto& row : read_csv("pr")) {
      const std::string type = row.at("_TYPE_");
      double want[3], sse = 0;
      if (type == "REF") {
        for (int k = 0; k < 3; ++k) want[k] = r["estimate"][k].get<double>();
        sse = r["sse"].get<double>();
      } else if (type == "PROF") {
        const nlohmann::json* p = nullptr;
        for (const auto& q : r["profile"])
          if (q["g"].get<double>() == std::round(cell(row, "_WSTAT_"))) p = &q;
        ASSERT_NE(p, nullptr) << row.at("_WSTAT_");
        want[0] = (*p)["r"].get<double>();
        want[1] = (*p)["a"].get<double>();
        want[2] = (*p)["b"].get<double>();
        sse = (*p)["sse"].get<double>();
      } else {
        continue;
      }
      ++checked;
      EXPECT_NEAR(cell(row, "_SSE_"), sse, 1e-7 * sse) << type;
      for (int k = 0; k < 3; ++k) {
        const double got = cell(row, names[k]) * (k == 0 ? unit : 1);
        EXPECT_NEAR(got, want[k], 1e-3 * r["std_error"][k].get<double>()) << type << " " << names[k];
      }
    }
    EXPECT_EQ(checked, 4u);
  }
}

}  // namespace kovdorv::e2e
