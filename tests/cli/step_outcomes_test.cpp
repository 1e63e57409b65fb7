// How a step ends, one case per behaviour: the units of the data, MAXITER=,
// steps that fail or warn (program errors, nothing estimated, estimates that
// are not unique, a negative model sum of squares), the grid under a loss of
// the program's own, the covariance rows of OUTEST=, missing values in output
// data sets and p-values in the JSON report. Each case gives its input, what
// the log must hold (message and return code), the exit status and the files
// afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/kov_run.h"

namespace {

using namespace kov_test;

// The rows of a CSV file written by kov (no quoted commas in these), split.
std::vector<std::vector<std::string>> csv_rows(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream l(line);
    while (std::getline(l, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.push_back("");
    rows.push_back(cells);
  }
  return rows;
}

// The cell of `column` in the first row whose _TYPE_ is `type` (and _ITER_
// `iter` when given).
std::string outest_cell(const fs::path& p, const std::string& type, const std::string& column,
                        const std::string& iter = "") {
  auto rows = csv_rows(p);
  if (rows.empty()) return "<no file>";
  const auto& head = rows[0];
  auto col = [&](const std::string& name) {
    for (std::size_t j = 0; j < head.size(); ++j)
      if (head[j] == name) return j;
    return head.size();
  };
  const std::size_t t = col("_TYPE_"), c = col(column), i = col("_ITER_");
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (t < rows[r].size() && rows[r][t] == type && (iter.empty() || (i < rows[r].size() && rows[r][i] == iter)))
      return c < rows[r].size() ? rows[r][c] : "<no column>";
  return "<no row>";
}

// kMisra with y multiplied by `scale` (printed with 17 digits).
std::string misra_scaled(double scale) {
  std::istringstream in(kMisra);
  std::string out, l;
  std::getline(in, l);
  out = l + "\n";
  while (std::getline(in, l)) {
    const double y = std::stod(l.substr(0, l.find(','))) * scale;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", y);
    out += buf + l.substr(l.find(',')) + "\n";
  }
  return out;
}

// y = 3 + 2x + 0.001 sin(7x), x = 0 ... 29.
const std::string kLine = [] {
  std::string text = "x,y\n";
  for (int i = 0; i < 30; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%.17g\n", i, 3 + 2.0 * i + 0.001 * std::sin(7.0 * i));
    text += buf;
  }
  return text;
}();

// The cell of `column` in the row named `row` of the JSON report's table `table`.
double json_cell(const fs::path& p, const std::string& table, const std::string& row, const std::string& column) {
  std::ifstream in(p);
  const nlohmann::json doc = nlohmann::json::parse(in);
  double found = std::nan("");
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      if (j.value("kind", "") == "table" && j.value("name", "") == table) {
        std::size_t c = 0;
        for (; c < j["columns"].size() && j["columns"][c]["name"] != column; ++c) {}
        for (const auto& r : j["rows"])
          if (!r.empty() && r[0] == row && c < r.size() && r[c].is_number()) found = r[c].get<double>();
      }
      for (const auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(doc);
  return found;
}

class StepOutcomes : public KovCommandTest {
 protected:
  StepOutcomes() : KovCommandTest("kov_outcomes_") {}
};

// An output data set of a step that estimated nothing has no rows and is not
// written (an earlier file of that name would have been kept).
void no_file(const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "est.csv")); }

TEST_F(StepOutcomes, EachEndsWithItsMessageReturnCodeAndFiles) {
  const std::string step = "proc dorv data=d outest=est;\n";
  const std::string ok = "ended with return code 0.";
  const std::string warned = "ended with warnings (return code 4).";
  // The unscaled fit's b1, for the scaled cases.
  double b1 = 0;
  const Case cases[] = {
      {"the unscaled fit",
       kMisra,
       step + kFit,
       "",
       0,
       {ok},
       {"est.csv"},
       {},
       nullptr,
       [&](const fs::path& dir) { b1 = std::stod(outest_cell(dir / "est.csv", "FINAL", "b1")); }},
      // The zero-residual test is relative to the data: y of 1e-7 or 1e7 is
      // fitted like y, not taken for a perfect fit at the start.
      {"y times 1e-7",
       misra_scaled(1e-7),
       step + "  parms b1=5e-5 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       0,
       {ok},
       {"est.csv"},
       {},
       nullptr,
       [&](const fs::path& dir) {
         EXPECT_NEAR(std::stod(outest_cell(dir / "est.csv", "FINAL", "b1")) / 1e-7, b1, 1e-6 * b1);
       }},
      {"y times 1e7",
       misra_scaled(1e7),
       step + "  parms b1=5e9 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       0,
       {ok},
       {"est.csv"},
       {},
       nullptr,
       [&](const fs::path& dir) {
         EXPECT_NEAR(std::stod(outest_cell(dir / "est.csv", "FINAL", "b1")) / 1e7, b1, 1e-6 * b1);
       }},
      // Data at a scale the sums of squares cannot hold: squares that
      // underflow to 0 are no perfect fit at the start, and residuals or
      // derivatives too large to square leave every observation out.
      {"y times 1e-200",
       misra_scaled(1e-200),
       step + "  parms b1=5e-198 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"The squares of the dependent values underflow", "Nothing was estimated", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       [](const fs::path& dir) {
         no_file(dir);
         EXPECT_EQ(slurp(dir / "err.txt").find("Convergence criterion met"), std::string::npos);
       }},
      {"y times 1e150",
       misra_scaled(1e150),
       step + "  parms b1=5e152 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"The starting values could not be evaluated: residuals or derivatives exceed 1.3E152",
        "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      // A BY group where no starting point can be evaluated: the log says
      // that the group is not estimated, the listing under the group's BY
      // line at which observations the program failed; the HTML report has
      // the step's return code and its warnings.
      {"a BY group that is not estimated",
       [] {
         std::istringstream rows(kMisra);
         std::string text = "g,y,x\n", row;
         std::getline(rows, row);
         // Group b's x are negative: the square root fails at each.
         for (int n = 0; std::getline(rows, row); ++n)
           text += n < 7 ? "a," + row + "\n" : "b," + row.replace(row.find(',') + 1, 0, "-") + "\n";
         return text;
       }(),
       "proc dorv data=d;\n  by g;\n  parms b1=50 b2=0.01;\n  model y = b1*(1-exp(-b2*sqrt(x)));\nrun;\n",
       "--html r.html",
       0,
       {warned, "No starting point could be evaluated; this BY group is not estimated."},
       {"r.html"},
       {},
       nullptr,
       [](const fs::path& dir) {
         // Under the group's BY line: where the program failed (observations
         // are counted within the group); the warning is the log's.
         const std::string listing = slurp(dir / "out.txt");
         const std::size_t by = listing.find(" g=b "),
                           failed = listing.find("The program failed at observation 1.", by);
         EXPECT_NE(by, std::string::npos) << listing;
         EXPECT_NE(failed, std::string::npos) << listing.substr(by == std::string::npos ? 0 : by);
         EXPECT_EQ(listing.find("this BY group is not estimated."), std::string::npos) << listing;
         const std::string html = slurp(dir / "r.html");
         EXPECT_NE(html.find("Step 1 ended with warnings (return code 4).</p>"), std::string::npos) << html;
         EXPECT_NE(html.find("<li class=\"warning\">WARNING: No starting point could be evaluated; this BY group is "
                             "not estimated."),
                   std::string::npos);
       }},
      // A step that fails before any table: the HTML report has its return
      // code and its error, not the titles alone.
      {"a misspelt variable, in the HTML report",
       kMisra,
       "proc dorv data=d;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*xx));\nrun;\n",
       "--html r.html",
       1,
       {"failed with return code 1012"},
       {"r.html"},
       {},
       nullptr,
       [](const fs::path& dir) {
         const std::string html = slurp(dir / "r.html");
         EXPECT_NE(html.find("Step 1 failed with return code 1012.</p>"), std::string::npos) << html;
         EXPECT_NE(html.find("<li class=\"error\">ERROR: xx at line 3, column 27 is neither a variable of the input "
                             "data set nor given a value by the program.</li>"),
                   std::string::npos)
             << html;
       }},
      {"y times 1e160, two grid points",
       misra_scaled(1e160),
       step + "  parms b1=5e162 6e162 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"No starting point could be evaluated; the step's fit is not estimated.", "failed with return code 1012"},
       {"est.csv"},
       {},
       nullptr,
       [](const fs::path& dir) {  // the grid rows, and no estimates
         EXPECT_NE(outest_cell(dir / "est.csv", "GRID", "b1"), "<no row>");
         EXPECT_EQ(outest_cell(dir / "est.csv", "FINAL", "b1"), "<no row>");
       }},
      // MAXITER=0: the start is evaluated and the fit stops there, with its
      // tables; out-of-range counts are refused.
      {"MAXITER=0",
       kMisra,
       "proc dorv data=d outest=est maxiter=0;\n" + std::string(kFit),
       "",
       0,
       {"Convergence criterion not met", warned},
       {"est.csv"},
       {},
       nullptr,
       [](const fs::path& dir) {
         EXPECT_EQ(outest_cell(dir / "est.csv", "ITER", "b1", "0"), "500");
         EXPECT_NE(slurp(dir / "out.txt").find("Parameter Estimates"), std::string::npos);
       }},
      {"MAXITER=2147483648",
       kMisra,
       "proc dorv data=d outest=est maxiter=2147483648;\n" + std::string(kFit),
       "",
       1,
       {"bad value for MAXITER=: it must be at most 2147483647", "failed with return code 3000"},
       {},
       {"est.csv"}},
      {"MAXITER=1e10",
       kMisra,
       "proc dorv data=d outest=est maxiter=1e10;\n" + std::string(kFit),
       "",
       1,
       {"bad value for MAXITER=: it must be at most 2147483647", "failed with return code 3000"},
       {},
       {"est.csv"}},
      // The program stops the step: it failed, with the place in the log.
      {"STOP",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  if x > 700 then stop;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"The model program stopped at line 3 column 19: STOP statement", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      {"a runaway loop",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  z = 0;\n  do while (z < 1); if x > 700 then z = 0; else z = 2; end;\n"
              "  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"a loop ran more than", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      {"a subscript out of range",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  array a[3] a1-a3;\n  i = 1;\n  if x > 700 then i = 5;\n  a[i] = 1;\n"
              "  model y = b1*(1-exp(-b2*x));\nrun;\n",
       "",
       1,
       {"The model program stopped at line 6 column 3: array subscript out of range", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      // Nothing estimated: the step failed.
      {"header only",
       "y,x\n",
       step + kFit,
       "",
       1,
       {"Nothing was estimated", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      {"every weight 0",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\n  _weight_ = 0;\nrun;\n",
       "",
       1,
       {"Nothing was estimated", "failed with return code 1012"},
       {},
       {"est.csv"},
       nullptr,
       no_file},
      // Warnings: estimates that are not unique, a negative model sum of squares.
      {"estimates not unique",
       kMisra,
       step + "  parms a=1 b=1;\n  model y = a*b*x;\nrun;\n",
       "",
       0,
       {"The estimates are not unique", warned},
       {"est.csv"},
       {},
       nullptr,
       [](const fs::path& dir) {
         // The aliased parameter's covariance row is missing: empty fields.
         EXPECT_EQ(outest_cell(dir / "est.csv", "COVB", "b"), "");
       }},
      {"a negative model sum of squares",
       kMisra,
       step + "  parms b=100;\n  bounds b >= 100;\n  model y = b;\nrun;\n",
       "",
       0,
       {"The model sum of squares is negative", warned},
       {"est.csv"},
       {}},
      // The grid ranks points by the program's loss: |y - b| prefers the
      // median (3), the sum of squares the mean (22).
      {"the grid under a loss",
       "y\n1\n2\n3\n4\n100\n",
       step + "  parms b=3 22;\n  model y = b;\n  _loss_ = abs(y - b);\nrun;\n",
       "",
       0,
       {},
       {"est.csv"},
       {},
       nullptr,
       [](const fs::path& dir) { EXPECT_EQ(outest_cell(dir / "est.csv", "ITER", "b", "0"), "3"); }},
      // The constraint row's test of a strongly active bound is 1 minus the
      // incomplete beta ratio: its tail, 5e-60, is below the ratio's rounding,
      // so the JSON report holds 0 or that rounding (at most 1.2e-16).
      {"a p-value far out in the tail",
       kLine,
       step + "  parms a=1 b=1;\n  bounds b <= 1.99;\n  model y = a + b*x;\nrun;\n",
       "--json r.json",
       0,
       {},
       {"r.json"},
       {},
       nullptr,
       [](const fs::path& dir) {
         const double p = json_cell(dir / "r.json", "ParameterEstimates", "Bound0", "Probt");
         EXPECT_GE(p, 0);
         EXPECT_LE(p, 1.2e-16);
       }},
      // Output data sets: a missing value is an empty field, and the
      // description says so.
      {"the description of an output data set",
       kMisra,
       step + kFit,
       "",
       0,
       {ok},
       {"est.csv", "est.meta.json"},
       {},
       nullptr,
       [](const fs::path& dir) {
         EXPECT_NE(slurp(dir / "est.meta.json").find("\"numeric_missing\": \"\""), std::string::npos);
         EXPECT_EQ(outest_cell(dir / "est.csv", "FINAL", "_ITER_"), "");
       }},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);
}

}  // namespace
