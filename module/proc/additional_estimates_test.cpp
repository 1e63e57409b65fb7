// ESTIMATE and CONTRAST: the delta method and the Wald F test on closed
// forms, and whole steps against R (testdata/estimate/make_fixtures.R, run
// outside kov, its output committed beside it): estimates, standard errors,
// t, p and limits, F with its degrees of freedom and p, and the ECOV, ECORR
// and EDER matrices, to 1e-7 relative; bad statements end the step with 3000
// and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/abi/constants.h"
#include "module/proc/additional_estimates.h"
#include "platform/runtime/step_test_support.h"

namespace kovdorv {
namespace {

using nlohmann::json;
using testing::StepRunResult;

bool is_missing(double v) { return !std::isfinite(v); }

// ---- the delta method --------------------------------------------------------

// One parameter with variance 4 and g = theta (derivative 1) at 3: se 2, t
// 1.5; with 1 degree of freedom the t law is Cauchy, so p = 1 - 2 atan(1.5)/pi
// and the 95% quantile is tan(0.475 pi).
TEST(DeltaMethod, ClosedFormWithOneDegreeOfFreedom) {
  const EstimateRow r = estimate_row(3, {1}, {4}, 0.05, 1);
  EXPECT_DOUBLE_EQ(r.std_error, 2);
  EXPECT_DOUBLE_EQ(r.t_value, 1.5);
  EXPECT_NEAR(r.p_value, 1 - 2 * std::atan(1.5) / std::numbers::pi, 1e-12);
  const double q = std::tan(0.475 * std::numbers::pi);
  EXPECT_NEAR(r.lower, 3 - 2 * q, 1e-9 * q);
  EXPECT_NEAR(r.upper, 3 + 2 * q, 1e-9 * q);
  EXPECT_DOUBLE_EQ(r.df, 1);
  EXPECT_DOUBLE_EQ(r.alpha, 0.05);
}

TEST(DeltaMethod, EdgeCases) {
  // The covariance u u' of a fit in large units and g orthogonal to u: g'Vg
  // is 0, and the rounding of its terms (about 4e21 each) leaves 524288.
  const double u0 = 229999.99999999997, u1 = 190000.0;
  struct Case {
    const char* what;
    double value;
    std::vector<double> g, cov;
    double alpha, df;
    bool se, t, p, limits;  // which are shown
  };
  const Case cases[] = {
      {"no derivative: no standard error, no test", 5, {0, 0}, {1, 0, 0, 1}, 0.05, 10, false, false, false, false},
      {"derivatives that cancel to 0", 5, {1, -1}, {1, 1, 1, 1}, 0.05, 10, false, false, false, false},
      {"a small variance is still a variance", 5e-10, {1}, {1e-20}, 0.05, 10, true, true, true, true},
      {"the rounding of large terms is no variance",
       5,
       {u1, -u0},
       {u0 * u0, u0 * u1, u1 * u0, u1 * u1},
       0.05,
       10,
       false,
       false,
       false,
       false},
      {"no degrees of freedom: no p, no limits", 5, {1}, {1}, 0.05, 0, true, true, false, false},
      {"negative variance", 5, {1}, {-1}, 0.05, 10, false, false, false, false},
      {"missing value", std::nan(""), {1}, {1}, 0.05, 10, true, false, false, false},
  };
  for (const Case& c : cases) {
    const EstimateRow r = estimate_row(c.value, c.g, c.cov, c.alpha, c.df);
    EXPECT_EQ(!is_missing(r.std_error), c.se) << c.what;
    EXPECT_EQ(!is_missing(r.t_value), c.t) << c.what;
    EXPECT_EQ(!is_missing(r.p_value), c.p) << c.what;
    EXPECT_EQ(!is_missing(r.lower) && !is_missing(r.upper), c.limits) << c.what;
  }
  const EstimateRow small = estimate_row(5e-10, {1}, {1e-20}, 0.05, 10);
  EXPECT_DOUBLE_EQ(small.std_error, 1e-10);
  // An estimate of 0: t 0 and p 1.
  const EstimateRow zero = estimate_row(0, {1}, {2}, 0.05, 7);
  EXPECT_EQ(zero.t_value, 0);
  EXPECT_NEAR(zero.p_value, 1, 1e-15);
}

// ---- the Wald F test ----------------------------------------------------------

// V = I, D = I, values (3, 4): Q = 25, F = 12.5 on 2 and d degrees of freedom,
// and P(F(2, d) > f) = (1 + 2f/d)^(-d/2).
TEST(WaldF, ClosedFormAndRank) {
  const std::vector<double> I2 = {1, 0, 0, 1};
  ContrastRow r = contrast_row({3, 4}, {1, 0, 0, 1}, I2, 10);
  EXPECT_EQ(r.num_df, 2);
  EXPECT_DOUBLE_EQ(r.f_value, 12.5);
  EXPECT_NEAR(r.p_value, std::pow(3.5, -5), 1e-14);
  EXPECT_EQ(r.den_df, 10);

  struct Case {
    const char* what;
    std::vector<double> values, rows;
    double num_df, f;
    bool p;
  };
  const Case cases[] = {
      {"a dependent row drops out", {3, 6, 4}, {1, 0, 2, 0, 0, 1}, 2, 12.5, true},
      {"the same rows scaled by 1e6", {3e6, 6e6, 4e6}, {1e6, 0, 2e6, 0, 0, 1e6}, 2, 12.5, true},
      {"one row and its double", {3, 6}, {1, 0, 2, 0}, 1, 9, true},
      {"no derivatives: no test", {3, 4}, {0, 0, 0, 0}, 0, 0, false},
      {"a zero row beside a real one", {3, 4}, {0, 0, 0, 1}, 1, 16, true},
  };
  for (const Case& c : cases) {
    r = contrast_row(c.values, c.rows, I2, 10);
    EXPECT_EQ(r.num_df, c.num_df) << c.what;
    EXPECT_NEAR(r.f_value, c.f, 1e-12 * c.f) << c.what;
    EXPECT_EQ(!is_missing(r.p_value), c.p) << c.what;
  }
  // No denominator degrees of freedom: F is shown, p is not.
  r = contrast_row({3, 4}, {1, 0, 0, 1}, I2, 0);
  EXPECT_DOUBLE_EQ(r.f_value, 12.5);
  EXPECT_TRUE(is_missing(r.p_value));
}

// Through the covariance's factor W (V = W W', W upper by rows): W = [[1, a],
// [0, 1]] with a = 1e7 makes 1 - rho^2 of the two estimates 1/(1 + a^2) =
// 1e-14, below the tolerance, yet the rows (1, 0) and (0, 1) are not
// dependent: both stay, and Q = c'V^-1 c = |W^-1 c|^2 = (c1 - a c2)^2 + c2^2
// exactly. A row that repeats others (its double, their sum) is left out as
// dependent, a row without derivatives as without variance, through the
// factor as through the sweep of D V D'.
TEST(WaldF, ThroughTheCovariancesFactor) {
  const double a = 1e7;
  const std::vector<double> W = {1, a, 0, 1}, V = {1 + a * a, a, a, 1};
  const char K = ContrastRow::kKept, D = ContrastRow::kDependent, N = ContrastRow::kNoVariance;
  struct Case {
    const char* what;
    const double* factor;
    std::vector<double> values, rows;
    double num_df, f;
    std::vector<char> left_out;
  };
  const double q2 = (3 - a * 4) * (3 - a * 4) + 16;
  const Case cases[] = {
      {"rows the correlation brings within 1e-14", W.data(), {3, 4}, {1, 0, 0, 1}, 2, q2 / 2, {K, K}},
      {"the same rows through the sweep of D V D'", nullptr, {3, 4}, {1, 0, 0, 1}, 1, 9 / (1 + a * a), {K, D}},
      {"a row and its double", W.data(), {3, 6}, {1, 0, 2, 0}, 1, 9 / (1 + a * a), {K, D}},
      {"a row the sum of the two before it", W.data(), {3, 4, 7}, {1, 0, 0, 1, 1, 1}, 2, q2 / 2, {K, K, D}},
      {"a row without derivatives", W.data(), {5, 4}, {0, 0, 0, 1}, 1, 16 / 1.0, {N, K}},
      {"the same through the sweep", nullptr, {5, 4}, {0, 0, 0, 1}, 1, 16 / 1.0, {N, K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ContrastRow r = contrast_row(c.values, c.rows, V, 10, c.factor);
    EXPECT_EQ(r.num_df, c.num_df);
    EXPECT_NEAR(r.f_value, c.f, 1e-13 * c.f);
    EXPECT_EQ(r.left_out, c.left_out);
  }
}

// Rows are left out for what they add to the test, not for their angle in
// units of the standard errors. W = [[1, -s], [0, s]] with s = 1e6: the
// estimates' standard errors are both about 1e6 and 1 - rho^2 = 1e-12. The
// rows (1, 1) and (1, 1 + e), e = 1e-6, are 2.5e-13 of their squared length
// apart in those units, yet A = [W'd1 W'd2] = [[1, 1], [0, e s]] is upper
// already: Q = c1^2 + ((c2 - c1)/(e s))^2 (e as the double 1 + 1e-6 holds
// it). And with three parameters whose sum the covariance does not reach
// (each column of W sums to 0 but for rounding: 0.1 + 0.2 - 0.3), b2 + b3
// beside b1 differs from -b1 by that sum alone: it adds nothing to the test,
// which is b1's alone, Q = c1^2 / |W'(1,0,0)|^2 = c1^2 / 0.5.
TEST(WaldF, RowsLeftOutForWhatTheyAddToTheTest) {
  const double s = 1e6, e = (1 + 1e-6) - 1;
  const std::vector<double> W2 = {1, -s, 0, s}, V2 = {1 + s * s, -s * s, -s * s, s * s};
  ContrastRow r = contrast_row({3, 5}, {1, 1, 1, 1 + 1e-6}, V2, 10, W2.data());
  EXPECT_EQ(r.num_df, 2);
  const double q = 9 + (2 / (e * s)) * (2 / (e * s));
  EXPECT_NEAR(r.f_value, q / 2, 1e-9 * q);

  const std::vector<double> W3 = {0, 0.7, 0.1, 0, -0.7, 0.2, 0, 0, -0.3}, V3(9, 0.0);
  r = contrast_row({3, 4}, {1, 0, 0, 0, 1, 1}, V3, 10, W3.data());
  EXPECT_EQ(r.num_df, 1);
  EXPECT_NEAR(r.f_value, 9 / 0.5, 1e-12);
  EXPECT_EQ(r.left_out, (std::vector<char>{ContrastRow::kKept, ContrastRow::kDependent}));
}

// ---- whole steps ------------------------------------------------------------------

std::string source_dir() {
  const char* s = std::getenv("KOV_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json fixture(const std::string& name) {
  return json::parse(read_file(source_dir() + "/module/proc/testdata/estimate/" + name + ".json"));
}

// The tables and matrices of a step's JSON output with this name (in order).
std::vector<json> items_named(const std::string& document, const std::string& name) {
  std::vector<json> out;
  const json parsed = json::parse(document);  // one document per step
  for (const json& item : parsed.at(0).at("items"))
    if (item.value("name", "") == name) out.push_back(item);
  return out;
}

// A cell of a table by its row and column name; NaN for an empty or missing cell.
double cell(const json& table, std::size_t row, const std::string& column) {
  const json& columns = table["columns"];
  for (std::size_t k = 0; k < columns.size(); ++k)
    if (columns[k]["name"] == column) {
      const json& v = table["rows"][row][k];
      return v.is_number() ? v.get<double>() : std::nan("");
    }
  ADD_FAILURE() << "no column " << column;
  return std::nan("");
}
std::string text_cell(const json& table, std::size_t row) {
  const json& columns = table["columns"];
  for (std::size_t k = 0; k < columns.size(); ++k)
    if (columns[k]["name"] == "Label") return table["rows"][row][k].get<std::string>();
  return {};
}

void expect_rel(double value, const json& expected, const std::string& what) {
  if (expected.is_null()) {
    EXPECT_TRUE(is_missing(value)) << what << " = " << value;
    return;
  }
  const double e = expected.get<double>();
  EXPECT_NEAR(value, e, 1e-7 * std::max(std::fabs(e), 1e-300)) << what;
}

void expect_estimates(const json& table, const json& expected, const std::string& where) {
  ASSERT_EQ(table["rows"].size(), expected.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& e = expected[i];
    const std::string what = where + " " + e["label"].get<std::string>();
    EXPECT_EQ(text_cell(table, i), e["label"].get<std::string>());
    expect_rel(cell(table, i, "Estimate"), e["estimate"], what + " estimate");
    expect_rel(cell(table, i, "StandardError"), e["std_error"], what + " standard error");
    expect_rel(cell(table, i, "DF"), e["df"], what + " df");
    expect_rel(cell(table, i, "Alpha"), e["alpha"], what + " alpha");
    expect_rel(cell(table, i, "tValue"), e["t_value"], what + " t");
    expect_rel(cell(table, i, "Probt"), e["p_value"], what + " p");
    expect_rel(cell(table, i, "Lower"), e["lower"], what + " lower");
    expect_rel(cell(table, i, "Upper"), e["upper"], what + " upper");
  }
}

void expect_contrasts(const json& table, const json& expected, const std::string& where) {
  ASSERT_EQ(table["rows"].size(), expected.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& e = expected[i];
    const std::string what = where + " " + e["label"].get<std::string>();
    EXPECT_EQ(text_cell(table, i), e["label"].get<std::string>());
    EXPECT_EQ(cell(table, i, "NumDF"), e["num_df"].get<double>()) << what;
    expect_rel(cell(table, i, "DenDF"), e["den_df"], what + " DenDF");
    if (e["num_df"].get<double>() == 0) EXPECT_EQ(cell(table, i, "FValue"), 0) << what;
    else expect_rel(cell(table, i, "FValue"), e["f_value"], what + " F");
    expect_rel(cell(table, i, "ProbF"), e["p_value"], what + " p");
  }
}

// The leading rows and columns of a matrix of the output.
void expect_matrix(const json& matrix, const json& expected, const std::string& what) {
  ASSERT_GE(matrix["rows"].get<std::size_t>(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t j = 0; j < expected[i].size(); ++j) {
      const double e = expected[i][j].get<double>();
      // Entries that are 0 in exact arithmetic come out as rounding noise.
      const double scale = std::max(std::fabs(e), 1e-12);
      EXPECT_NEAR(matrix["values"][i][j].get<double>(), e, 1e-7 * scale) << what << " " << i << "," << j;
    }
}

// The last ParameterEstimates, AdditionalEstimates and Contrasts tables of a
// step's JSON output (null when there is none).
struct Tables {
  json parameters, estimates, contrasts;
};
Tables tables_of(const StepRunResult& r) {
  Tables t;
  const auto p = items_named(r.json, "ParameterEstimates"), e = items_named(r.json, "AdditionalEstimates"),
             c = items_named(r.json, "Contrasts");
  if (!p.empty()) t.parameters = p.back();
  if (!e.empty()) t.estimates = e.back();
  if (!c.empty()) t.contrasts = c.back();
  return t;
}

// Decay data for the small steps.
constexpr const char* kDecay = "x,y\n0,5.1\n1,3\n2,1.9\n3,1.1\n4,0.7\n5,0.4\n";

class EstimateStep : public testing::StepTest {
 protected:
  StepRunResult run_fixture(const json& f) {
    const std::string data = f["data"].get<std::string>();
    const std::string from = data == "puromycin_by.csv" ? "/module/proc/testdata/estimate/" : "/module/e2e/rnls/";
    write(data, read_file(source_dir() + from + data));
    want_json_ = true;
    return run(f["program"].get<std::string>());
  }
  // Runs a step on `data` (as d.csv) and returns its tables.
  Tables run_tables(const std::string& data, const std::string& step, StepRunResult& r) {
    write("d.csv", data);
    want_json_ = true;
    r = run(step);
    return tables_of(r);
  }
};

// One fit (with ECOV, ECORR, EDER), a weighted fit with an estimate through
// a variable the program computes, and a fit per BY group.
class EstimateAgreement : public EstimateStep, public ::testing::WithParamInterface<const char*> {};

TEST_P(EstimateAgreement, AgreesWithR) {
  const json f = fixture(GetParam());
  const StepRunResult r = run_fixture(f);
  ASSERT_EQ(r.rc, 0) << r.log;
  const json groups = f.contains("groups") ? f["groups"] : json::array({f});
  const auto est = items_named(r.json, "AdditionalEstimates");
  const auto con = items_named(r.json, "Contrasts");
  ASSERT_EQ(est.size(), groups.size()) << r.listing;
  ASSERT_EQ(con.size(), groups.size()) << r.listing;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string where = std::string(GetParam()) + " " + groups[g].value("state", "");
    if (groups.size() > 1) {
      EXPECT_NE(est[g].value("by", "").find(groups[g]["state"].get<std::string>()), std::string::npos) << where;
    }
    expect_estimates(est[g], groups[g]["estimates"], where);
    expect_contrasts(con[g], groups[g]["contrasts"], where);
  }
  const auto cov = items_named(r.json, "CovMatAddEst"), corr = items_named(r.json, "CorrMatAddEst"),
             der = items_named(r.json, "DerMatAddEst");
  if (!f.contains("ecov")) {
    EXPECT_TRUE(cov.empty() && corr.empty() && der.empty());
    return;
  }
  ASSERT_EQ(cov.size(), 1u);
  ASSERT_EQ(corr.size(), 1u);
  ASSERT_EQ(der.size(), 1u);
  // R's matrices cover the first four estimates (the fifth repeats the first).
  expect_matrix(cov[0], f["ecov"], "ECOV");
  expect_matrix(corr[0], f["ecorr"], "ECORR");
  expect_matrix(der[0], f["eder"], "EDER");
  EXPECT_EQ(cov[0]["rows"], est[0]["rows"].size());
  EXPECT_EQ(der[0]["cols"], 2);
  EXPECT_EQ(der[0]["col_names"], json({"Der Vm", "Der K"}));
  EXPECT_EQ(cov[0]["row_names"][0], "ratio");
  EXPECT_EQ(cov[0]["values"][4][0], cov[0]["values"][0][0]);
}

INSTANTIATE_TEST_SUITE_P(R, EstimateAgreement, ::testing::Values("michaelis", "wlogistic", "puromycin_by"));

// Bad statements: a message with the statement's place, return code 3000,
// and no output at all (the step ends before fitting).
TEST_F(EstimateStep, BadStatementsEndTheStepWithTheirPlace) {
  write("d.csv", "x,y\n0,5.1\n1,3\n2,1.9\n3,1.1\n4,0.7\n");
  struct Case {
    const char* statements;
    const char* message;
    int32_t rc = 3000;
  };
  const Case cases[] = {
      {"  estimate 'e' a*zz;", "'e' at line 4, column 16: zz is neither a parameter nor computed from the parameters"},
      {"  estimate 'e' a*x;", "'e' at line 4, column 16: x is a variable of the input data set"},
      {"  t = b*x;\n  estimate 'e' a + t;", "'e' at line 5, column 16: t is computed from x, a variable of the input"},
      {"  estimate 'e' _iter_ + a;", "'e' at line 4, column 16: _iter_ is neither a parameter"},
      {"  contrast 'c' a - 1, b*x;", "CONTRAST 'c' at line 4, column 23: x is a variable of the input data set"},
      {"  contrast 'c' a - 1, zz;", "CONTRAST 'c' at line 4, column 23: zz is neither a parameter"},
      {"  estimate 'e' a / alpha=1.5;", "ESTIMATE 'e': ALPHA= at line 4, column 20 must lie between 0 and 1"},
      {"  estimate a*b;", "test.kov:4:12: expected a quoted label after ESTIMATE"},
      {"  contrast 'c';", "test.kov:4:15: expected an expression in the CONTRAST statement"},
      {"  estimate 'e' a*(b;", "test.kov:4:"},
      // Two expressions parse; the set-up refuses them, naming the second.
      {"  estimate 'e' a, b;", "ESTIMATE 'e' holds a second expression at line 4, column 19 (2 in all)", 1012},
  };
  for (const Case& c : cases) {
    const StepRunResult r = run(std::string("proc dorv data=d;\n  parms a=5 b=0.5;\n  model y = a*exp(-b*x);\n") +
                                c.statements + "\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << c.statements << "\n" << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.statements << "\n" << r.log;
    EXPECT_EQ(r.listing.find("Estimates"), std::string::npos) << c.statements << "\n" << r.listing;
  }
}

// The program runs at the estimates on the group's first observation before
// each kind's expressions, and the expressions run after it: a failure of
// either (x = 0 at the first observation: log(x) fails; an expression that
// takes the log of a negative number: the expressions' code runs for both
// kinds) delivers nothing of the kind, with message 603 naming it and
// return code 1012, NOPRINT or not. Without a failure, ESTIMATE 'a' a
// repeats the parameter's own row and F of one expression is t squared.
TEST_F(EstimateStep, AFailedRunAtTheFirstObservationOrInAnExpressionEvaluatesNothing) {
  const std::string first_fails = "x,y\n0,9\n1,3\n2,1.9\n3,1.1\n4,0.7\n5,0.4\n";
  const std::string clean = "x,y\n0.5,4\n1,3\n2,1.9\n3,1.1\n4,0.7\n5,0.4\n";
  const std::string program = "  parms a=5 b=0.5;\n  lx = log(x);\n  model y = a*exp(-b*exp(lx));\n";
  const struct {
    const char* name;
    const std::string& data;
    const char* options;
    const char* statements;
    int rc;
    std::vector<const char*> failed;  // the kinds message 603 names
    bool estimates, contrasts;        // the tables shown
  } cases[] = {
      {"first observation fails",
       first_fails,
       "",
       "  estimate 'a' a;\n  contrast 'a' a;\n",
       1012,
       {"ESTIMATE", "CONTRAST"},
       false,
       false},
      {"first observation fails, NOPRINT",
       first_fails,
       "noprint",
       "  estimate 'a' a;\n  contrast 'a' a;\n",
       1012,
       {"ESTIMATE", "CONTRAST"},
       false,
       false},
      {"an expression fails",
       clean,
       "",
       "  estimate 'l' log(-a);\n  contrast 'a' a;\n",
       1012,
       {"ESTIMATE", "CONTRAST"},
       false,
       false},
      {"no failure", clean, "", "  estimate 'a' a;\n  estimate 'b' b;\n  contrast 'a' a;\n", 0, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r;
    const Tables t =
        run_tables(c.data, std::string("proc dorv data=d ") + c.options + ";\n" + program + c.statements + "run;\n", r);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    for (const char* kind : {"ESTIMATE", "CONTRAST"}) {
      const bool said = std::find_if(c.failed.begin(), c.failed.end(),
                                     [&](const char* k) { return std::string(k) == kind; }) != c.failed.end();
      EXPECT_EQ(
          r.log.find(std::string("ERROR: The program failed while evaluating ") + kind + ".") != std::string::npos,
          said)
          << kind << "\n"
          << r.log;
    }
    EXPECT_EQ(!t.estimates.is_null(), c.estimates) << r.listing;
    EXPECT_EQ(!t.contrasts.is_null(), c.contrasts) << r.listing;
    if (!c.estimates || !c.contrasts) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(cell(t.estimates, k, "Estimate"), cell(t.parameters, k, "Estimate"));
      EXPECT_NEAR(cell(t.estimates, k, "StandardError"), cell(t.parameters, k, "StdErr"),
                  1e-12 * cell(t.parameters, k, "StdErr"));
      EXPECT_NEAR(cell(t.estimates, k, "Lower"), cell(t.parameters, k, "LowerCL"), 1e-10);
    }
    const double tv = cell(t.parameters, 0, "tValue");
    EXPECT_NEAR(cell(t.contrasts, 0, "FValue"), tv * tv, 1e-9 * tv * tv);
  }
}

// A fit with a bound held: the covariance is the one restricted to the free
// directions, as the parameter estimates use it; the parameter at its bound
// is not estimable (no standard error), the other keeps its own.
TEST_F(EstimateStep, ActiveBoundsRestrictTheCovariance) {
  StepRunResult r;
  const Tables t = run_tables(kDecay,
                              "proc dorv data=d;\n  parms a=3 b=0.3;\n  bounds a <= 4;\n  model y = a*exp(-b*x);\n"
                              "  estimate 'a' a;\n  estimate 'b' b;\nrun;\n",
                              r);
  ASSERT_FALSE(t.estimates.is_null()) << r.log;
  ASSERT_EQ(t.parameters["rows"].size(), 3u) << r.listing;  // the bound is active
  EXPECT_DOUBLE_EQ(cell(t.estimates, 0, "Estimate"), 4);
  EXPECT_TRUE(is_missing(cell(t.estimates, 0, "StandardError"))) << r.listing;
  EXPECT_NEAR(cell(t.estimates, 1, "StandardError"), cell(t.parameters, 1, "StdErr"),
              1e-12 * cell(t.parameters, 1, "StdErr"));
}

// A fit that does not converge prints its tables from the last iterate, but
// neither ESTIMATE nor CONTRAST, and warns (return code 4); its expressions
// are not evaluated, so one that cannot be is no error there.
TEST_F(EstimateStep, AFitThatDoesNotConvergeHasNoEstimatesOrContrasts) {
  StepRunResult r;
  const Tables t = run_tables(kDecay,
                              "proc dorv data=d maxiter=1;\n  parms a=1 b=2;\n  model y = a*exp(-b*x);\n"
                              "  estimate 'e' a*b;\n  contrast 'c' a - 2;\n  contrast 'bad' log(a - a);\nrun;\n",
                              r);
  EXPECT_EQ(r.rc, 4) << r.log;
  ASSERT_FALSE(t.parameters.is_null()) << r.log;
  EXPECT_TRUE(t.estimates.is_null()) << r.listing;
  EXPECT_TRUE(t.contrasts.is_null()) << r.listing;
  EXPECT_FALSE(testing::holds(r.log, "ESTIMATE")) << r.log;
  EXPECT_FALSE(testing::holds(r.log, "CONTRAST")) << r.log;
}

// LISTDER lists the expressions' derivatives, LISTCODE their code, and the
// listing shows both tables; NOPRINT prints no table.
TEST_F(EstimateStep, ListingsAndNoprint) {
  write("d.csv", kDecay);
  const std::string body =
      "  parms a=5 b=0.5;\n  model y = a*exp(-b*x);\n  estimate 'h' log(2)/b;\n"
      "  contrast 'c' a - 5;\nrun;\n";
  StepRunResult r = run("proc dorv data=d listder listcode;\n" + body);
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.listing.find("@est1"), std::string::npos) << r.listing;
  EXPECT_NE(r.listing.find("@con1"), std::string::npos) << r.listing;
  EXPECT_NE(r.listing.find("Additional Estimates"), std::string::npos) << r.listing;
  EXPECT_NE(r.listing.find("Contrasts"), std::string::npos) << r.listing;
  r = run("proc dorv data=d noprint;\n" + body);
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.listing.find("Additional Estimates"), std::string::npos) << r.listing;
  EXPECT_EQ(r.listing.find("Contrasts"), std::string::npos) << r.listing;
}

}  // namespace
}  // namespace kovdorv
