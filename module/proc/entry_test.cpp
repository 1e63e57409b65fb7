// Whole procedure steps through the real host: parse, set-up, BY groups,
// grid search, estimation, OUTEST=. Numbers are checked against certified
// values (NIST StRD Misra1a) or closed forms of the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;

using StepFixture = kovdorv::testing::StepTest;

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

const char* kMisra1a =
    "y,x\n10.07,77.6\n14.73,114.9\n17.94,141.1\n23.93,190.8\n29.61,239.9\n35.18,289.0\n40.02,332.8\n"
    "44.82,378.4\n50.76,434.8\n55.05,477.3\n61.01,536.8\n66.40,593.1\n75.47,689.1\n81.78,760.0\n";

// Certified values of NIST StRD Misra1a.
TEST_F(StepFixture, CertifiedProblemEndToEndWithOutest) {
  write("misra1a.csv", kMisra1a);
  StepRunResult r =
      run("proc dorv data=misra1a outest=est;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  for (const char* table : {"Iteration History", "Convergence Status", "Estimation Summary", "Parameter Estimates"})
    EXPECT_NE(r.listing.find(table), std::string::npos) << table;
  auto rows = read_csv("est");
  ASSERT_GE(rows.size(), 4u);
  // ITER rows, then FINAL, then one COVB row per parameter.
  EXPECT_EQ(rows.front()["_TYPE_"], "ITER");
  EXPECT_EQ(rows.front()["_ITER_"], "0");
  auto& final_row = rows[rows.size() - 3];
  EXPECT_EQ(final_row["_TYPE_"], "FINAL");
  EXPECT_EQ(final_row["_STATUS_"], "Converged");
  EXPECT_EQ(final_row["_ITER_"], "");  // missing: an empty field
  EXPECT_NEAR(num(final_row["b1"]), 2.3894212918E+02, 2.4e-6);
  EXPECT_NEAR(num(final_row["b2"]), 5.5015643181E-04, 5.5e-12);
  EXPECT_NEAR(num(final_row["_SSE_"]), 1.2455138894E-01, 1e-9);
  EXPECT_EQ(rows[rows.size() - 2]["_TYPE_"], "COVB");
  EXPECT_EQ(rows[rows.size() - 2]["_NAME_"], "b1");
  // Certified standard deviation of b1: 2.7070075241; the COVB diagonal is its square.
  EXPECT_NEAR(std::sqrt(num(rows[rows.size() - 2]["b1"])), 2.7070075241E+00, 1e-6);
  EXPECT_NEAR(std::sqrt(num(rows.back()["b2"])), 7.2668688436E-06, 1e-12);
}

// y = a*x exactly within each group: each group gets its own slope.
TEST_F(StepFixture, ByGroupsFitIndependently) {
  write("two.csv", "g,x,y\n1,1,2\n1,2,4\n1,3,6\n2,1,5\n2,2,10\n2,3,15\n2,4,20\n");
  StepRunResult r = run("proc dorv data=two outest=est;\n  parms a=1;\n  model y = a*x;\n  by g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  std::map<std::string, double> slope;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "FINAL") slope[row["g"]] = num(row["a"]);
  ASSERT_EQ(slope.size(), 2u);
  EXPECT_NEAR(slope["1"], 2.0, 1e-10);
  EXPECT_NEAR(slope["2"], 5.0, 1e-10);
}

// Observations with a missing value, a zero weight or a program failure do
// not take part: the fit on the rest is the exact line.
TEST_F(StepFixture, SkippedObservationsWithNotes) {
  write("d.csv", "x,y,w\n1,3,1\n2,5,1\n3,,1\n4,100,0\n5,11,1\n0,999,1\n6,13,1\n");
  StepRunResult r =
      run("proc dorv data=d outest=est;\n  parms a=0 b=1;\n  t = 1/x;\n  model y = a + b*x;\n  _weight_ = w;\nrun;\n");
  ASSERT_LE(r.rc, 4) << r.log;
  // The program divides by zero at observation 6: one note for it.
  EXPECT_NE(r.log.find("The program failed at observation 6."), std::string::npos) << r.log;
  auto rows = read_csv("est");
  double a = NAN, b = NAN;
  for (auto& row : rows)
    if (row["_TYPE_"] == "FINAL") a = num(row["a"]), b = num(row["b"]);
  EXPECT_NEAR(a, 1.0, 1e-9);
  EXPECT_NEAR(b, 2.0, 1e-9);
}

// More than 50 failing observations: 50 notes, then one that says no more follow.
TEST_F(StepFixture, ProgramFailureNotesAreCapped) {
  std::string data = "x,y\n";
  for (int i = 1; i <= 60; ++i) data += "0," + std::to_string(i) + "\n";
  for (int i = 1; i <= 5; ++i) data += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  write("d.csv", data);
  StepRunResult r = run("proc dorv data=d;\n  parms b=1;\n  t = 1/x;\n  model y = b*x;\nrun;\n");
  size_t notes = 0;
  for (size_t at = r.log.find("The program failed at observation"); at != std::string::npos;
       at = r.log.find("The program failed at observation", at + 1))
    ++notes;
  EXPECT_EQ(notes, 51u) << r.log;  // the 51st note is issued, then the cap note
  EXPECT_NE(r.log.find("No further notes on program failures"), std::string::npos);
}

TEST_F(StepFixture, BadOptionAndMissingModelStopTheStep) {
  write("d.csv", "x,y\n1,2\n2,4\n");
  StepRunResult bad_alpha = run("proc dorv data=d alpha=2;\n  parms b=1;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(bad_alpha.rc, 3000);
  EXPECT_NE(bad_alpha.log.find("ALPHA= must lie strictly between 0 and 1"), std::string::npos) << bad_alpha.log;
  StepRunResult no_model = run("proc dorv data=d;\n  parms b=1;\n  z = b*x;\nrun;\n");
  EXPECT_EQ(no_model.rc, 3000);
  EXPECT_NE(no_model.log.find("exactly one MODEL"), std::string::npos) << no_model.log;
  StepRunResult huge_grid =
      run("proc dorv data=d;\n  parms a=1 to 100000 b=1 to 100000;\n  model y = a + b*x;\nrun;\n");
  EXPECT_EQ(huge_grid.rc, 1012);
  EXPECT_NE(huge_grid.log.find("The grid of starting values has 10000000000 points"), std::string::npos)
      << huge_grid.log;
  StepRunResult no_data = run("proc dorv data=nosuch;\n  parms b=1;\n  model y = b*x;\nrun;\n");
  EXPECT_GE(no_data.rc, 1012);
}

// SIGSQ= is taken as given, also at 0 and below: 0 makes the covariance of
// the estimates 0, a negative value negative variances, whose COVB row is
// missing. The step runs either way.
TEST_F(StepFixture, SigsqTakenAsGiven) {
  write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
  const struct {
    const char* value;
    double covb;  // the COVB row's b, sigsq / sum x^2; NaN: missing
  } cases[] = {{"0", 0.0}, {"-1", NAN}, {"0.25", 0.25 / 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    StepRunResult r =
        run(std::string("proc dorv data=d outest=est sigsq=") + c.value + ";\n  parms b=1;\n  model y = b*x;\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_NE(r.listing.find("Parameter Estimates"), std::string::npos);
    double covb = -99;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "COVB") covb = num(row["b"]);
    if (std::isnan(c.covb)) EXPECT_TRUE(std::isnan(covb)) << covb;
    else EXPECT_NEAR(covb, c.covb, 1e-15);
  }
}

// The unconstrained slope is 2; b <= 1.5 holds it at the bound.
TEST_F(StepFixture, ActiveBoundHoldsTheEstimate) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms b=1;\n  bounds b <= 1.5;\n  model y = b*x;\nrun;\n");
  ASSERT_LE(r.rc, 4) << r.log;
  double b = NAN;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "FINAL" || row["_TYPE_"] == "ITER") b = num(row["b"]);
  EXPECT_NEAR(b, 1.5, 1e-9);
  EXPECT_NE(r.listing.find("b <= 1.5"), std::string::npos) << r.listing;
}

// Grid a: 1 2, b: 3 4 5 in the order (1,3) (2,3) (1,4) (2,4) (1,5) (2,5);
// the start is the best point. Data y = 2 + 4x exactly.
TEST_F(StepFixture, GridSearchOrderAndChoice) {
  write("d.csv", "x,y\n0,2\n1,6\n2,10\n");
  StepRunResult r = run("proc dorv data=d outest=est maxiter=0;\n  parms a=1 2 b=3 4 5;\n  model y = a + b*x;\nrun;\n");
  ASSERT_LE(r.rc, 4) << r.log;
  auto rows = read_csv("est");
  std::vector<std::pair<double, double>> grid;
  std::vector<double> sse;
  for (auto& row : rows)
    if (row["_TYPE_"] == "GRID") {
      grid.emplace_back(num(row["a"]), num(row["b"]));
      sse.push_back(num(row["_SSE_"]));
    }
  const std::vector<std::pair<double, double>> want = {{1, 3}, {2, 3}, {1, 4}, {2, 4}, {1, 5}, {2, 5}};
  EXPECT_EQ(grid, want);
  ASSERT_EQ(sse.size(), 6u);
  // SSE at (a, b): sum over x of (2 + 4x - a - b x)^2.
  for (size_t i = 0; i < 6; ++i) {
    double s = 0;
    for (int x = 0; x <= 2; ++x) s += std::pow(2 + 4 * x - want[i].first - want[i].second * x, 2);
    EXPECT_NEAR(sse[i], s, 1e-12);
  }
  EXPECT_NE(r.listing.find("Grid Search"), std::string::npos);
}

TEST_F(StepFixture, BoundsOnNonParametersAreRejected) {
  write("d.csv", "x,y\n1,2\n2,4\n");
  StepRunResult r = run("proc dorv data=d;\n  parms b=1;\n  bounds b <= x;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 1012);
  EXPECT_NE(r.log.find("x in BOUNDS is neither a parameter nor a number"), std::string::npos) << r.log;
}

// Starting values from PDATA=: a parameter named only there gets its rows'
// finite estimates as its grid axis; a data set without an Estimate variable
// stops the step with 1008.
TEST_F(StepFixture, StartingValuesFromPdata) {
  write("d.csv", "x,y\n0,1\n1,3\n2,5\n");
  write("start.csv", "Parameter,Estimate\nb,1\nb,\nb,3\na,7\n");
  StepRunResult r =
      run("proc dorv data=d outest=est maxiter=0;\n  parms a=1 / pdata=start;\n  model y = a + b*x;\nrun;\n");
  ASSERT_LE(r.rc, 4) << r.log;
  EXPECT_NE(r.log.find("PDATA= rows for parameter a are ignored"), std::string::npos) << r.log;
  std::vector<std::pair<double, double>> grid;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "GRID") grid.emplace_back(num(row["a"]), num(row["b"]));
  const std::vector<std::pair<double, double>> want = {{1, 1}, {1, 3}};
  EXPECT_EQ(grid, want);

  write("bad.csv", "Parameter,Value\nb,1\n");
  StepRunResult bad = run("proc dorv data=d;\n  parms a=1 / pdata=bad;\n  model y = a + b*x;\nrun;\n");
  EXPECT_EQ(bad.rc, 1008);
  EXPECT_NE(bad.log.find("no Estimate variable"), std::string::npos) << bad.log;
}

// BEST=n lists the n best grid points in ascending order of the objective,
// equal objectives in grid order; a BEST= above the number of points (up to
// the largest count) lists them all.
TEST_F(StepFixture, BestListsTheBestGridPoints) {
  write("d.csv", "x,y\n0,2\n1,6\n2,10\n");
  // SSE of y = a + b*x at the six points (a varies fastest): (2,4) fits
  // exactly; (1,5) leaves 2; (1,4) 3; (2,3) and (2,5) 5 each; (1,3) 14.
  const std::vector<std::vector<std::string>> ranked = {{"2", "4", "0"}, {"1", "5", "2"}, {"1", "4", "3"},
                                                        {"2", "3", "5"}, {"2", "5", "5"}, {"1", "3", "14"}};
  const struct {
    const char* best;
    size_t rows;
  } cases[] = {{"1", 1}, {"2", 2}, {"4", 4}, {"6", 6}, {"7", 6}, {"2147483647", 6}};
  for (const auto& c : cases) {
    StepRunResult r = run(std::string("proc dorv data=d maxiter=0 best=") + c.best +
                          ";\n  parms a=1 2 b=3 4 5;\n  model y = a + b*x;\nrun;\n");
    ASSERT_LE(r.rc, 4) << c.best << "\n" << r.log;
    const size_t from = r.listing.find("Grid Search");
    ASSERT_NE(from, std::string::npos) << r.listing;
    std::istringstream in(r.listing.substr(from, r.listing.find("Iteration History") - from));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // A grid row: a, b and the objective (the grid has no iteration column).
      const bool numbers = w.size() == 3 && std::all_of(w.begin(), w.end(), [](const std::string& x) {
                             return x.find_first_not_of("0123456789.-E+") == std::string::npos;
                           });
      if (numbers) rows.push_back(w);
    }
    const std::vector<std::vector<std::string>> want(ranked.begin(), ranked.begin() + static_cast<long>(c.rows));
    EXPECT_EQ(rows, want) << "BEST=" << c.best << "\n" << r.listing;
  }
}

}  // namespace
