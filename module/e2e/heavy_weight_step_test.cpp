// One observation weighted far above the others, through whole steps: R's
// Puromycin data ("treated"), weight 1 everywhere but observation 5, whose
// weight runs from 1 to 1e15 (rnls/heavy_puromycin.json, made by
// rnls/make_heavy_puromycin.R from R's nls and MASS::rms.curv and checked in
// 60-digit arithmetic). Every statistic of the fit and of the second-order
// analyses must be R's at every weight: the standard errors, Box's bias and
// percent bias, Hougaard's skewness (rnls/hougaard_heavy_puromycin.json:
// exact rational arithmetic at R's estimates), the four curvature measures,
// the standard error of ESTIMATE at the heavy observation (R's
// sqrt(s2 h / w)), the OUTPUT= hat values,
// residual expectations, Jacobian leverages and LMAX, and the mean limits of
// the fit plot and of the data set; the step ends with return code 0 and no
// note that a measure could not be had.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/output/output_system.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e {
namespace {

double number(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : NAN; }

// A fixture of the end-to-end tests' folder, parsed.
nlohmann::json e2e_json(const std::string& path) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/" + path);
  return nlohmann::json::parse(in);
}

// The lines of a data file of the end-to-end tests' folder.
std::vector<std::string> e2e_lines(const std::string& path) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/" + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a step shows: the parameter estimates' columns, the curvature facts
// and the fit plot's rows at the observations (x, predicted, upper mean limit).
struct Shown {
  std::map<std::string, std::vector<double>> estimates;  // column name -> rows
  std::map<std::string, double> facts;
  std::vector<std::vector<double>> plotted;
  std::vector<double> estimate_errors;                             // AdditionalEstimates' StandardError
  std::map<std::string, std::map<std::string, double>> contrasts;  // label -> column name -> value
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
      if (name == "ScoreGrid")  // the grid's points first, then the observations with their observed value
        for (const auto& row : item.at("rows"))
          if (row[6].is_number()) s.plotted.push_back({number(row[0]), number(row[1]), number(row[2])});
      if (name == "AdditionalEstimates")
        for (const auto& row : item.at("rows")) s.estimate_errors.push_back(number(row[2]));
      if (name == "Contrasts") {
        const auto& cols = item.at("columns");
        for (const auto& row : item.at("rows")) {
          std::string label;
          for (std::size_t c = 0; c < cols.size(); ++c)
            if (cols[c].at("name") == "Label") label = row[c].get<std::string>();
          for (std::size_t c = 0; c < cols.size(); ++c)
            if (row[c].is_number() || row[c].is_null()) s.contrasts[label][cols[c].at("name")] = number(row[c]);
        }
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
    // Graphics on, as kov runs a step: the fit plot's data are in the JSON.
    prepare_ = [](kov::Runtime& rt) {
      kov::OutputOptions oo = kov::output_system(rt.host()).options();
      oo.graphics = true;
      kov::configure_output(rt.host(), oo);
    };
  }
};

TEST_F(HeavyWeightSteps, EveryStatisticIsRsAtEveryWeight) {
  const nlohmann::json fixture = e2e_json("rnls/heavy_puromycin.json");
  const std::size_t heavy = fixture["heavy_observation"].get<std::size_t>() - 1;
  std::vector<std::string> lines = e2e_lines("rnls/heavy_puromycin.csv");
  ASSERT_EQ(lines.size(), 13u);
  const nlohmann::json skewness = e2e_json("rnls/hougaard_heavy_puromycin.json")["cases"];
  ASSERT_EQ(skewness.size(), fixture["cases"].size());
  std::size_t case_index = 0;
  const std::string heavy_conc = lines[heavy + 1].substr(0, lines[heavy + 1].find(','));
  const std::string program = fixture["program"].get<std::string>();
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  for (const auto& c : fixture["cases"]) {
    const double weight = c["weight"].get<double>();
    const nlohmann::json& exact = skewness[case_index++];
    ASSERT_EQ(exact["weight"].get<double>(), weight);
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
    const testing::StepRunResult r =
        run("proc dorv data=pw dorvmeasures bias hougaard plots=fit method=marquardt converge=1e-8;\n  " + program +
            "\n  estimate 'at the heavy observation' vmax*" + heavy_conc + "/(k + " + heavy_conc +
            ");\n  output out=o h=h resexpec=re j=j lmax=lm p=p u95m=u;\nrun;\n");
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
      EXPECT_LT(rel(s.estimates.at("Skewness")[k], exact["skewness"][k]), 1e-7);
    }
    ASSERT_EQ(s.estimate_errors.size(), 1u);
    EXPECT_LT(rel(s.estimate_errors[0], std::sqrt(c["s2"].get<double>() * c["hat"][heavy].get<double>() / weight)),
              1e-7);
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
    // The half widths of the mean limits, t sqrt(s2 h / w), in the data set
    // and in the fit plot, over that of the first observation: R's h / w. The
    // heavy observation's is about 1e-7 of its value at 1e15, whose rounding
    // the quotient keeps.
    ASSERT_EQ(s.plotted.size(), 12u);
    const double w_first = heavy == 0 ? weight : 1.0;
    const double first = std::stod(rows[0].at("u")) - std::stod(rows[0].at("p"));
    const double plotted_first = s.plotted[0][2] - s.plotted[0][1];
    for (std::size_t i = 0; i < 12; ++i) {
      SCOPED_TRACE(i + 1);
      const double w = i == heavy ? weight : 1.0;
      const double want = std::sqrt(c["hat"][i].get<double>() / w) / std::sqrt(c["hat"][0].get<double>() / w_first);
      EXPECT_LT(rel((std::stod(rows[i].at("u")) - std::stod(rows[i].at("p"))) / first, want), 1e-7);
      EXPECT_LT(rel((s.plotted[i][2] - s.plotted[i][1]) / plotted_first, want), 1e-7);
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

// CONTRAST beside the heavy weight, against the Wald tests in 60-digit
// arithmetic (rnls/contrast_heavy_puromycin.json): k - 0.08 with vmax - 215
// keeps both rows at every weight, also where 1 - rho^2 of the two estimates
// is below the tolerance of 1.11e-12 (6.8e-13 at 1e13, 6.8e-15 at 1e15),
// and k - 0.08 with its double keeps one, named in a note. Up to 1e6 the
// fit's covariance comes from the sweep (the test on D V D'), beyond from
// the factor.
TEST_F(HeavyWeightSteps, ContrastsKeepRowsNoWeightMakesDependent) {
  const nlohmann::json fixture = e2e_json("rnls/contrast_heavy_puromycin.json");
  std::vector<std::string> lines = e2e_lines("rnls/heavy_puromycin.csv");
  ASSERT_EQ(lines.size(), 13u);
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  for (const auto& c : fixture["cases"]) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", c["weight"].get<double>());
    SCOPED_TRACE(std::string("weight ") + text);
    std::string csv = lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i)
      csv += (i == 5 ? lines[i].substr(0, lines[i].rfind(',') + 1) + text : lines[i]) + "\n";
    write("pw.csv", csv);
    const testing::StepRunResult r =
        run("proc dorv data=pw method=marquardt converge=1e-8;\n  parms vmax=200 k=0.05;\n"
            "  model rate = vmax*conc/(k + conc);\n  _weight_ = w;\n"
            "  contrast 'both' k - 0.08, vmax - 215;\n  contrast 'double' k - 0.08, 2*k - 0.16;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const Shown s = shown(r.json);
    for (const char* label : {"both", "double"}) {
      SCOPED_TRACE(label);
      const auto& want = c[label];
      ASSERT_EQ(s.contrasts.count(label), 1u);
      const auto& got = s.contrasts.at(label);
      EXPECT_EQ(got.at("NumDF"), want["num_df"].get<double>());
      EXPECT_LT(rel(got.at("FValue"), want["f_value"]), 1e-7);
      EXPECT_LT(rel(got.at("ProbF"), want["p_value"]), 1e-6);
    }
    EXPECT_TRUE(testing::holds(r.log, "Expression 2 of CONTRAST 'double' is a linear combination")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "CONTRAST 'both'")) << r.log;
  }
}

// A CONTRAST row is left out only when it adds nothing to the test, never
// for the correlations of the estimates. Rows against the Wald tests in
// 60-digit arithmetic: on estimates correlated to 1 - 7.8e-12
// (rnls/contrast_pair.json, y = b1 x1 + b2 x2 with x2 = x1 + 3e-6 z, whose
// covariance comes from the factor) a row and its double keep one row, named
// in a note, and b1 + b2 beside b1 + (1 + e) b2 for e = 1e-5, 1e-6, 1e-7 (all
// within 1.11e-12 of each other's direction in units of the standard
// errors) and b1 beside b2 keep both; beside a weight of 1e13
// (rnls/contrast_heavy_puromycin.json) k and vmax keep both.
TEST_F(HeavyWeightSteps, ContrastRowsLeftOutOnlyWhenTheyAddNothing) {
  const nlohmann::json pair = e2e_json("rnls/contrast_pair.json");
  const nlohmann::json heavy_cases = e2e_json("rnls/contrast_heavy_puromycin.json")["cases"];
  nlohmann::json heavy;
  for (const auto& c : heavy_cases)
    if (c["weight"].get<double>() == 1e13) heavy = c["both"];
  ASSERT_FALSE(heavy.is_null());
  const auto lines_of = [](const char* file) {
    std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/" + file);
    std::string text, line;
    while (std::getline(in, line)) text += line + "\n";
    return text;
  };
  std::string puromycin;
  {
    std::istringstream in(lines_of("heavy_puromycin.csv"));
    std::string line;
    for (int i = 0; std::getline(in, line); ++i)
      puromycin += (i == 5 ? line.substr(0, line.rfind(',') + 1) + "1e13" : line) + "\n";
  }
  struct Case {
    const char* label;
    const nlohmann::json& want;
    bool note;  // expression 2 is named as a combination
  };
  const nlohmann::json& pc = pair["contrasts"];
  const Case pair_cases[] = {{"dependent", pc["dependent"], true},
                             {"near1e5", pc["near1e5"], false},
                             {"near1e6", pc["near1e6"], false},
                             {"near1e7", pc["near1e7"], false},
                             {"apart", pc["apart"], false}};
  std::string program =
      "proc dorv data=pair method=marquardt converge=1e-10;\n  parms b1=2 b2=3;\n  model y = b1*x1 + b2*x2;\n";
  for (const Case& c : pair_cases)
    program += "  contrast '" + std::string(c.label) + "' " + c.want["statement"].get<std::string>() + ";\n";
  write("pair.csv", lines_of("contrast_pair.csv"));
  const testing::StepRunResult pr = run(program + "run;\n");
  write("pw.csv", puromycin);
  const testing::StepRunResult hr =
      run("proc dorv data=pw method=marquardt converge=1e-8;\n  parms vmax=200 k=0.05;\n"
          "  model rate = vmax*conc/(k + conc);\n  _weight_ = w;\n  contrast 'both' k - 0.08, vmax - 215;\nrun;\n");
  std::vector<std::pair<const testing::StepRunResult*, Case>> cases;
  for (const Case& c : pair_cases) cases.push_back({&pr, c});
  cases.push_back({&hr, Case{"both", heavy, false}});
  for (const auto& [r, c] : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(r->rc, 0) << r->log;
    const Shown s = shown(r->json);
    ASSERT_EQ(s.contrasts.count(c.label), 1u);
    const auto& got = s.contrasts.at(c.label);
    EXPECT_EQ(got.at("NumDF"), c.want["num_df"].get<double>());
    EXPECT_NEAR(got.at("FValue"), c.want["f_value"].get<double>(), 1e-7 * c.want["f_value"].get<double>());
    EXPECT_NEAR(got.at("ProbF"), c.want["p_value"].get<double>(), 1e-6 * c.want["p_value"].get<double>());
    EXPECT_EQ(testing::holds(r->log, "Expression 2 of CONTRAST '" + std::string(c.label) + "' is a linear"), c.note)
        << r->log;
  }
}

// METHOD=NEWTON inverts the Newton matrix J'WJ - S (S = sum w r H), whose
// sweep cancels the light observations' digits beside the heavy one as that
// of J'WJ does (the standard errors 3.3e-5 off at 1e12); through the Newton
// matrix's factor L'R (LL' = I - U'SU) they are those of 60-digit arithmetic
// (rnls/newton_heavy_puromycin.json) to 1e-8. At 1e13 the sweep leaves k out
// altogether, where the matrix is positive definite (eigenvalues about 2 and
// 4e18): NEWTON's steps stopped "not converged", warning that the Hessian
// was not positive definite along k, until they too came from the factor.
TEST_F(HeavyWeightSteps, NewtonStandardErrorsAtEveryWeight) {
  const nlohmann::json fixture = e2e_json("rnls/newton_heavy_puromycin.json");
  std::vector<std::string> lines = e2e_lines("rnls/heavy_puromycin.csv");
  ASSERT_EQ(lines.size(), 13u);
  ASSERT_EQ(fixture["heavy_observation"].get<int>(), 5);
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  for (const auto& c : fixture["cases"]) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", c["weight"].get<double>());
    SCOPED_TRACE(std::string("weight ") + text);
    std::string csv = lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i)
      csv += (i == 5 ? lines[i].substr(0, lines[i].rfind(',') + 1) + text : lines[i]) + "\n";
    write("pw.csv", csv);
    const testing::StepRunResult r =
        run("proc dorv data=pw method=newton converge=1e-9;\n  " + fixture["program"].get<std::string>() + "\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const Shown s = shown(r.json);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_LT(rel(s.estimates.at("Estimate")[k], c["estimate"][k]), 1e-8);
      EXPECT_LT(rel(s.estimates.at("StdErr")[k], c["std_error"][k]), 1e-8);
    }
  }
}

// Kirby2 with observation 61 weighted 1e12 to 1e14 and `bounds b1 <= 1.6;`
// (it binds), against the constrained optimum of 60-digit arithmetic
// (rnls/kirby2_heavy_bound.json, by rnls/kirby2_heavy_bound.py), fitted from
// that optimum and from both certified starts by GAUSS and MARQUARDT. The
// steps under the active bound and the covariance, s2 Z (Z'J'WJZ)^-1 Z',
// come from the factor of the rows, the free directions the unweighted rows
// determine kept however little of them the weighted factor leaves. The
// bordered sweep left their digits to the heavy weight: from the optimum the
// standard errors were 4.8e-3 off at 1e12, 3.3e-2 at 1e13 and 87% at 1e14;
// from the starts the fits ran to the iteration limit short of the optimum,
// or stopped "converged" with b4 and b5 at their starts. NEWTON's steps
// under the active bound come from the Newton matrix's factor projected onto
// the free directions, and its covariance, s2 Z (Z'(J'WJ - S)Z)^-1 Z', is
// held to its own 60-digit values: with the sweep's steps it stopped
// "converged" at 1e12 from start 1 with b4 at its start (SSE 9.70), and from
// start 2 ran to the iteration limit at 1e13 and 1e14. From start 1 above
// 1e12 it meets points where its matrix is indefinite (at SSE 410.6,
// eigenvalues -7.6e3, 10.7 and up to 1.3e25): the sweep left out b4 and b5,
// one for the negative curvature and one only for the weight, and the fit
// stopped there not converged; the step now takes back, from the factor, the
// columns along which the matrix is positive definite. MARQUARDT from the
// optimum first steps beyond the bound (within its tolerance), then, the
// bound active, took a damped 0.7 of the correction back onto it at every
// solve: b1 ended 1.6 + 1.6e-15 at 1e12 and 1.6 + 6.8e-14 at 1e13, and at
// 1e14 the iterations stopped short of the criterion, the offset the bound's
// column gives the remaining violation never falling below it.
TEST_F(HeavyWeightSteps, FitsAndStandardErrorsBesideAnActiveBound) {
  const nlohmann::json fixture = e2e_json("rnls/kirby2_heavy_bound.json");
  std::vector<std::string> lines = e2e_lines("nist/Kirby2.csv");
  ASSERT_EQ(lines.size(), 152u);
  const std::size_t heavy = fixture["heavy_observation"].get<std::size_t>();
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  // Kirby2's certified starts.
  const std::vector<std::vector<double>> starts = {{2, -0.1, 0.003, -0.001, 0.00001},
                                                   {1.5, -0.15, 0.0025, -0.0015, 0.00002}};
  for (const auto& c : fixture["cases"]) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", c["weight"].get<double>());
    SCOPED_TRACE(std::string("weight ") + text);
    std::string csv = lines[0] + ",w\n";
    for (std::size_t i = 1; i < lines.size(); ++i) csv += lines[i] + "," + (i == heavy ? text : "1") + "\n";
    write("kw.csv", csv);
    std::vector<std::vector<double>> from = starts;
    from.insert(from.begin(), c["estimate"].get<std::vector<double>>());
    for (const std::string method : {"gauss", "marquardt", "newton"})
      for (std::size_t f = 0; f < from.size(); ++f) {
        SCOPED_TRACE(method + (f == 0 ? " from the optimum" : " from start " + std::to_string(f)));
        std::string parms = "  parms";
        for (std::size_t k = 0; k < 5; ++k) {
          char v[40];
          std::snprintf(v, sizeof v, " b%zu=%.17g", k + 1, from[f][k]);
          parms += v;
        }
        const testing::StepRunResult r =
            run("proc dorv data=kw outest=e converge=1e-7 method=" + method + ";\n" + parms +
                ";\n  bounds b1 <= 1.6;\n  model y = (b1 + b2*x + b3*x**2)/(1 + b4*x + b5*x**2);\n"
                "  _weight_ = w;\nrun;\n");
        // Start 1 lies beyond the bound (b1 = 2): the fit warns and starts
        // from it all the same.
        ASSERT_EQ(r.rc, f == 1 ? 4 : 0) << r.log;
        const Shown s = shown(r.json);
        bool final_row = false;
        for (const auto& row : read_csv("e"))
          if (row.at("_TYPE_") == "FINAL") {
            final_row = true;
            EXPECT_EQ(row.at("_STATUS_"), "Converged");
            EXPECT_LT(rel(std::stod(row.at("_SSE_")), c["sse"].get<double>()), 1e-10);
          }
        EXPECT_TRUE(final_row);
        EXPECT_EQ(s.estimates.at("Estimate")[0], 1.6) << std::setprecision(17) << s.estimates.at("Estimate")[0];
        EXPECT_EQ(s.estimates.at("StdErr")[0], 0.0);
        // NEWTON's covariance inverts its own matrix, J'WJ - S.
        const nlohmann::json& errors = c[method == "newton" ? "newton_std_error" : "std_error"];
        for (std::size_t k = 1; k < 5; ++k) {
          SCOPED_TRACE(k);
          EXPECT_LT(rel(s.estimates.at("Estimate")[k], c["estimate"][k]), 1e-8);
          EXPECT_LT(rel(s.estimates.at("StdErr")[k], errors[k]), 1e-8);
        }
      }
  }
}

// The wild bootstrap scales each residual by 1/sqrt(1 - h), h the tangent
// leverage; a leverage of 1 or more leaves the observation out of every
// sample. The heavy observation's leverage is below 1 at every weight
// (R's 1 - 5.6e-15 at 1e15), so the samples keep it from 1e9 to 1e12 alike,
// and the bootstrap's standard deviations stay those of 1e9; without it they
// are those of the other eleven observations (6.84 and 0.0153 against 5.17
// and 0.00462).
TEST_F(HeavyWeightSteps, WildBootstrapKeepsTheHeavyObservation) {
  std::vector<std::string> lines = e2e_lines("rnls/heavy_puromycin.csv");
  ASSERT_EQ(lines.size(), 13u);
  const auto deviations = [&](const char* weight) {
    std::string csv = lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i)
      csv += (i == 5 ? lines[i].substr(0, lines[i].rfind(',') + 1) + weight : lines[i]) + "\n";
    write("pw.csv", csv);
    const testing::StepRunResult r =
        run("proc dorv data=pw;\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  _weight_ = w;\n"
            "  bootstrap nsamples=200 seed=7 bootdata=b;\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    std::vector<double> sd;
    for (const char* name : {"vmax", "k"}) {
      double sum = 0, squares = 0;
      const auto rows = read_csv("b");
      for (const auto& row : rows) sum += std::stod(row.at(name));
      const double mean = sum / static_cast<double>(rows.size());
      for (const auto& row : rows) squares += std::pow(std::stod(row.at(name)) - mean, 2);
      sd.push_back(std::sqrt(squares / static_cast<double>(rows.size() - 1)));
    }
    return sd;
  };
  const std::vector<double> base = deviations("1e9");
  EXPECT_NEAR(base[0], 5.17, 0.01);
  EXPECT_NEAR(base[1], 0.00462, 0.00001);
  for (const char* weight : {"1e10", "1e11", "1e12"}) {
    SCOPED_TRACE(weight);
    const std::vector<double> sd = deviations(weight);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(sd[k] / base[k], 1.0, 1e-5) << k;
  }
}

// PROFILE, the jackknife and BOOTSTRAP beside one heavy weight (observation 5
// at 1 to 1e15) and beside weights spread from 1e-8 to 1e12, against R's
// refits (rnls/heavy_refits.json, made by rnls/make_heavy_refits.R: Gauss-Newton
// on the QR factor of the weighted rows sorted by weight): the jackknife and
// profile rows to 1e-6, the wild bootstrap's standard deviations within four
// standard errors of Monte-Carlo (R's 20,000 samples, 1,000 here); with weight
// 1 everywhere also the residual bootstrap of the unweighted step. No refit
// fails and the step ends with return code 0. Solved from the cross products,
// the refits left k where it was from a weight of about 1e13 on (a bootstrap
// standard deviation of 0, every jackknife row the full fit's but one). The
// criterion is one the arithmetic can verify at 1e15: the heavy residual's
// rounding alone, sqrt(w) eps |f|, is about 1.4e-8 of the residuals' length.
TEST_F(HeavyWeightSteps, RefitsAreRsRefitsAtEveryWeight) {
  const nlohmann::json fixture = e2e_json("rnls/heavy_refits.json");
  std::vector<std::string> lines = e2e_lines("rnls/heavy_puromycin.csv");
  ASSERT_EQ(lines.size(), 13u);
  const std::string program = fixture["program"].get<std::string>();
  const auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
  const char* names[2] = {"vmax", "k"};
  // The standard deviations of the converged samples of BOOTDATA=b.
  const auto deviations = [&](const std::vector<std::map<std::string, std::string>>& rows) {
    std::vector<double> sd;
    for (const char* name : names) {
      double sum = 0, squares = 0;
      for (const auto& row : rows) sum += std::stod(row.at(name));
      const double mean = sum / static_cast<double>(rows.size());
      for (const auto& row : rows) squares += std::pow(std::stod(row.at(name)) - mean, 2);
      sd.push_back(std::sqrt(squares / static_cast<double>(rows.size() - 1)));
    }
    return sd;
  };
  // Within four standard errors of the difference of two Monte-Carlo
  // estimates: R's (its own error) and ours from 20 times fewer samples.
  const auto within_monte_carlo = [&](const std::vector<double>& got, const nlohmann::json& want) {
    const double ratio = want["samples"].get<double>() / 1000;
    for (std::size_t k = 0; k < 2; ++k) {
      const double error = want["sd_error"][k].get<double>() * std::sqrt(1 + ratio);
      EXPECT_NEAR(got[k], want["sd"][k].get<double>(), 4 * error) << names[k];
    }
  };
  for (const auto& c : fixture["cases"]) {
    SCOPED_TRACE(c["label"].get<std::string>());
    std::string csv = lines[0] + "\n";
    for (std::size_t i = 0; i < 12; ++i) {
      char weight[32];
      std::snprintf(weight, sizeof weight, "%.17g", c["weights"][i].get<double>());
      csv += lines[i + 1].substr(0, lines[i + 1].rfind(',') + 1) + weight + "\n";
    }
    write("pw.csv", csv);
    const testing::StepRunResult r = run("proc dorv data=pw method=marquardt converge=1e-7 noprint;\n  " + program +
                                         "\n  profile vmax k / range=-2 to 2 by 1 all profdata=pr;\n"
                                         "  bootstrap / dgp=wild nsamples=1000 seed=13 bootdata=b;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "WARNING")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "failed")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "could not be refitted")) << r.log;

    std::size_t jackknife = 0, profile = 0;
    for (const auto& row : read_csv("pr")) {
      const std::string type = row.at("_TYPE_");
      const nlohmann::json* want = nullptr;
      if (type == "JACK") {
        want = &c["jackknife"][std::stoi(row.at("_OBS_INF_MEAS_")) - 1];
        ++jackknife;
      } else if (type == "PROF") {
        const int parameter = row.at("_PROF_PARM_") == "vmax" ? 1 : 2;
        const double g = std::round(std::stod(row.at("_WSTAT_")));
        for (const auto& p : c["profile"])
          if (p["parameter"].get<int>() == parameter && p["g"].get<double>() == g) want = &p;
        ++profile;
      }
      if (want == nullptr) continue;
      SCOPED_TRACE(type + " " + row.at("_PROF_PARM_") + row.at("_OBS_INF_MEAS_") + " " + row.at("_WSTAT_"));
      ASSERT_FALSE(row.at("_SSE_").empty());
      EXPECT_LT(rel(std::stod(row.at("_SSE_")), (*want)["sse"].get<double>()), 1e-6);
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_LT(rel(std::stod(row.at(names[k])), (*want)["estimate"][k].get<double>()), 1e-6) << names[k];
    }
    EXPECT_EQ(jackknife, 12u);
    EXPECT_EQ(profile, 10u);
    within_monte_carlo(deviations(read_csv("b")), c["wild"]);

    if (c.contains("residual")) {
      // The same data without _WEIGHT_: the residual bootstrap (ADJSSE).
      const std::string unweighted = program.substr(0, program.find("\n  _weight_"));
      const testing::StepRunResult u = run("proc dorv data=pw method=marquardt converge=1e-7 noprint;\n  " +
                                           unweighted + "\n  bootstrap / nsamples=1000 seed=13 bootdata=b;\nrun;\n");
      ASSERT_EQ(u.rc, 0) << u.log;
      EXPECT_FALSE(testing::holds(u.log, "could not be refitted")) << u.log;
      within_monte_carlo(deviations(read_csv("b")), c["residual"]);
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
