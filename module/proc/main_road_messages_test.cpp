// The main road of a step, one whole step per behaviour: the message with
// its place, the step's return code and what the listing, the log and the
// data sets then hold. Numbers are checked against closed forms (y = b*x:
// b = Sxy/Sxx) or against the step's own OUTEST= rows where the quantity is
// defined from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::kLine;
using kovdorv::testing::line_fit;
using kovdorv::testing::LineFit;
using kovdorv::testing::StepCase;
using kovdorv::testing::StepRunResult;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}
// The last word of the first listing line that starts with `label` (a fact
// of a factoid, a row of a table).
std::string value_of(const std::string& listing, const std::string& label) {
  for (std::size_t line = 0; line < listing.size();) {
    const std::size_t end = listing.find('\n', line);
    const std::string text = listing.substr(line, end - line);
    const std::size_t start = text.find_first_not_of(' ');
    if (start != std::string::npos && text.compare(start, label.size() + 1, label + " ") == 0)
      return text.substr(text.find_last_of(' ') + 1);
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return {};
}
// The words of the first listing line that starts with `label`.
std::vector<std::string> row_of(const std::string& listing, const std::string& label) {
  for (std::size_t line = 0; line < listing.size();) {
    const std::size_t end = listing.find('\n', line);
    const std::string text = listing.substr(line, end - line);
    const std::size_t start = text.find_first_not_of(' ');
    if (start != std::string::npos && text.compare(start, label.size() + 1, label + " ") == 0) {
      std::vector<std::string> words;
      for (std::size_t at = start; at < text.size();) {
        const std::size_t stop = text.find(' ', at);
        words.push_back(text.substr(at, stop - at));
        if (stop == std::string::npos) break;
        at = text.find_first_not_of(' ', stop);
        if (at == std::string::npos) break;
      }
      return words;
    }
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return {};
}

// y = a*exp(-b*x) + c + d: c and d enter only as their sum (12
// observations). The Jacobian has rank 3 (as a least-squares fit of the
// linearised model says: two of its four columns are equal), so the model
// has 3 - 1 = 2 degrees of freedom beyond the mean and the error 12 - 3 = 9.
const char kAliased[] =
    "x,y\n0,5.1\n0.5,3.9\n1,3.2\n1.5,2.6\n2,2.3\n2.5,2.0\n3,1.9\n3.5,1.75\n4,1.7\n4.5,1.62\n5,1.6\n5.5,1.57\n";
const char kAliasedModel[] = " parms a=3 b=1 c=1 d=1;\n model y = a*exp(-b*x) + c + d;\nrun;\n";

class MainRoad : public kovdorv::testing::StepTest {};

// One step per message: its text and place, the return code and what the
// step printed.
TEST_F(MainRoad, MessagesReturnCodesAndOutput) {
  const std::string aliased = std::string("proc dorv data=d;\n") + kAliasedModel;
  const StepCase cases[] = {
      {"ESTIMATE of two expressions: named with its place, the step ends before the fit",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n estimate 'two' b, 2*b;\nrun;\n",
       1012,
       {"ESTIMATE 'two' holds a second expression at line 4, column 20 (2 in all)"},
       {},
       {"Parameter Estimates"},
       {"Convergence criterion met."}},
      {"ESTIMATE of one expression beside a CONTRAST of two: both are carried out",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n estimate 'one' 2*b;\n contrast 'c' b - 2, 2*b - 4;\nrun;\n",
       0,
       {"Convergence criterion met."},
       {"Additional Estimates", "one"},
       {},
       {"holds a second expression"}},
      {"grid points that violate BOUNDS: skipped, said in the log and in the listing",
       kLine,
       "proc dorv data=d;\n parms b=-1 1 3;\n bounds b >= 0;\n model y = b*x;\nrun;\n",
       4,
       {"WARNING: Some grid points violate the BOUNDS constraints and were skipped."},
       {"Some grid points violate the BOUNDS constraints and were skipped.", "Parameter Estimates"},
       {}},
      {"an aliased parameter: the estimates are not unique, said in the log and under the ANOVA in the listing",
       kAliased,
       aliased.c_str(),
       4,
       {"The estimates are not unique"},
       {"The estimates are not unique"},
       {}},
  };
  for (const StepCase& c : cases) check(c);
}

// The ANOVA's note on estimates that are not unique comes with the table in
// the listing (after its rows, before the parameter estimates), as it does
// in the HTML and the JSON.
TEST_F(MainRoad, AnovaNoteOnAliasedEstimatesFollowsItsTable) {
  want_json_ = true;
  write("d.csv", kAliased);
  const StepRunResult r = run(std::string("proc dorv data=d;\n") + kAliasedModel);
  EXPECT_EQ(r.rc, 4) << r.log;
  const std::size_t anova = r.listing.find("Corrected Total");
  const std::size_t note = r.listing.find("The estimates are not unique");
  const std::size_t estimates = r.listing.find("Parameter Estimates");
  ASSERT_NE(anova, std::string::npos) << r.listing;
  ASSERT_NE(note, std::string::npos) << r.listing;
  EXPECT_LT(anova, note);
  EXPECT_LT(note, estimates);
  EXPECT_TRUE(has(r.json, "The estimates are not unique")) << r.json;
}

// The grid of starting values is the iteration history's table (one name
// for both), labelled "Grid Search", with a row per point and no iteration
// column; its objective column is named and labelled as the fit's.
TEST_F(MainRoad, GridTableLayout) {
  want_json_ = true;
  write("d.csv", kLine);
  const StepRunResult r = run("proc dorv data=d;\n parms b=1 2 3;\n model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  const std::size_t grid = r.listing.find("Grid Search");
  const std::size_t history = r.listing.find("Iteration History");
  ASSERT_NE(grid, std::string::npos) << r.listing;
  ASSERT_NE(history, std::string::npos) << r.listing;
  // The grid's header: b and the sum of squares (over two lines), no Iter.
  const std::string grid_part = r.listing.substr(grid, history - grid);
  EXPECT_FALSE(has(grid_part, "Iter")) << grid_part;
  EXPECT_TRUE(has(grid_part, "Sum of")) << grid_part;
  EXPECT_EQ(row_of(grid_part, "b"), (std::vector<std::string>{"b", "Squares"})) << grid_part;
  // Three rows, b = 1, 2, 3, with their sums of squares.
  const double x[] = {1, 2, 3, 4, 5}, y[] = {2.1, 3.9, 6.2, 7.9, 10.2};
  for (int b = 1; b <= 3; ++b) {
    double sse = 0;
    for (int i = 0; i < 5; ++i) sse += (y[i] - b * x[i]) * (y[i] - b * x[i]);
    const std::vector<std::string> row = row_of(grid_part, std::to_string(b));
    ASSERT_EQ(row.size(), 2u) << grid_part;
    EXPECT_NEAR(num(row[1]), sse, 1e-6 * sse) << grid_part;
  }
  // Both tables carry the one name, and the objective column is "SSE".
  EXPECT_EQ(count(r.json, "\"IterHistory\""), 2u) << r.json;
  EXPECT_FALSE(has(r.json, "\"Grid\"")) << r.json;
  EXPECT_FALSE(has(r.json, "\"Sse\"")) << r.json;

  // With weights the objective is the weighted sum of squares, in the grid
  // as in the iteration history. The grid goes to the listing row by row, so
  // its columns take their declared width, where the label fits one line.
  const StepRunResult weighted = run("proc dorv data=d;\n parms b=1 2 3;\n _weight_ = 1;\n model y = b*x;\nrun;\n");
  const std::size_t from = weighted.listing.find("Grid Search");
  ASSERT_NE(from, std::string::npos) << weighted.listing;
  const std::string weighted_grid = weighted.listing.substr(from, weighted.listing.find("Iteration History") - from);
  EXPECT_TRUE(has(weighted_grid, "Weighted")) << weighted_grid;
  EXPECT_EQ(row_of(weighted_grid, "b"), (std::vector<std::string>{"b", "Weighted", "SS"})) << weighted_grid;
}

// HOUGAARD: the skewness column stands before the t statistic.
TEST_F(MainRoad, SkewnessBeforeTheTest) {
  write("d.csv", kLine);
  const StepRunResult r = run("proc dorv data=d hougaard;\n parms b=1;\n model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  // The last header line: ... Upper CL, Skewness, Value (of "t Value"), |t|.
  const std::size_t skewness = r.listing.find("Skewness");
  ASSERT_NE(skewness, std::string::npos) << r.listing;
  const std::size_t line = r.listing.rfind('\n', skewness) + 1;
  const std::vector<std::string> header = row_of(r.listing.substr(line), "Parameter");
  const auto at = [&](const char* word) { return std::find(header.begin(), header.end(), word) - header.begin(); };
  ASSERT_LT(at("Skewness"), static_cast<long>(header.size())) << r.listing;
  EXPECT_LT(at("CL"), at("Skewness")) << r.listing;
  EXPECT_LT(at("Skewness"), at("Value")) << r.listing;
  EXPECT_LT(at("Value"), at("|t|")) << r.listing;
}

// CONVERGEOBJ= and CONVERGEPARM= decide convergence through their own test,
// and the relative change of the objective over the last iteration, shown
// as "Object", is then missing; under the default criterion, and with
// NOHALVE under theirs, it is |SSE(k) - SSE(k-1)| / |SSE(k-1) + 1e-6| from
// the last two iterations (OUTEST= ITER rows).
TEST_F(MainRoad, ObjectiveChangeUnderEachCriterion) {
  write("d.csv", "x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n");
  const struct {
    const char* options;
    bool shown;
  } cases[] = {{"", true},
               {"convergeobj=1e-10", false},
               {"convergeparm=1e-8", false},
               {"convergeobj=1e-10 convergeparm=1e-8", false},
               {"convergeobj=1e-10 nohalve", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const StepRunResult r = run(std::string("proc dorv data=d outest=est ") + c.options +
                                ";\n parms a=1 b=0.5;\n model y = a*exp(b*x);\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    std::vector<double> sse;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "ITER") sse.push_back(num(row["_SSE_"]));
    ASSERT_GE(sse.size(), 3u) << r.log;
    const double before = sse[sse.size() - 2], after = sse.back();
    const double expected = std::fabs(after - before) / std::fabs(before + 1e-6);
    const double shown = num(value_of(r.listing, "Object"));
    ASSERT_EQ(std::isnan(shown), !c.shown) << r.listing;
    if (c.shown) {
      EXPECT_NEAR(shown, expected, 1e-4 * expected + 1e-15) << r.listing;
    }
  }
}

// _ITER_ is missing in the final pass after a converged fit (or with SAVE),
// and stays so for the OUTPUT= rows; a fit stopped short without SAVE keeps
// its last iteration. A program that weights by it shows the difference in
// the final sums: weight 2 where _ITER_ is missing doubles the error sum of
// squares of the fit at b = Sxy/Sxx. The program reads _ITER_ by its name or
// through an array it belongs to.
TEST_F(MainRoad, IterationNumberInTheFinalAndOutputPasses) {
  write("d.csv", kLine);
  const LineFit f = line_fit();
  const char* reads[] = {" it = _iter_;\n if _iter_ = . then _weight_ = 2; else _weight_ = 1;\n",
                         " array n[1] _iter_;\n it = n[1];\n if n[1] = . then _weight_ = 2; else _weight_ = 1;\n"};
  for (const char* read : reads) {
    SCOPED_TRACE(read);
    const StepRunResult r = run(std::string("proc dorv data=d outest=est;\n parms b=1;\n") + read +
                                " model y = b*x;\n id it;\n output out=o p=p;\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    double final_sse = NAN, b = NAN;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "FINAL") final_sse = num(row["_SSE_"]), b = num(row["b"]);
    EXPECT_NEAR(b, f.b, 1e-9);
    EXPECT_NEAR(final_sse, 2 * f.sse, 1e-9 * f.sse) << r.log;
    const auto o = read_csv("o");
    ASSERT_EQ(o.size(), 5u);
    for (const auto& row : o) EXPECT_EQ(row.at("it"), "") << r.log;  // missing
  }

  struct Stopped {
    const char* options;
    const char* it;  // _ITER_ in the OUTPUT= rows ("" missing)
  } stopped[] = {{"maxiter=1", "1"}, {"maxiter=1 save", ""}};
  for (const Stopped& s : stopped) {
    SCOPED_TRACE(s.options);
    const StepRunResult u = run(std::string("proc dorv data=d ") + s.options +
                                ";\n parms b=0.1;\n it = _iter_;\n model y = exp(b*x);\n id it;\n"
                                " output out=o p=p;\nrun;\n");
    EXPECT_EQ(u.rc, 4) << u.log;
    const auto rows = read_csv("o");
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) EXPECT_EQ(row.at("it"), s.it) << u.log;
  }
}

// The program's failures at single observations are noted once per BY
// group, by the pass at the estimates (the grid's passes note none), with
// the observation's number; the program's own note on the failing statement
// comes once however many passes meet it.
TEST_F(MainRoad, FailureNotesOncePerGroup) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n-1,6.2\n4,7.9\n5,10.2\n");
  const StepRunResult r = run("proc dorv data=d;\n parms b=1 2;\n model y = b*sqrt(x)*sqrt(x);\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(count(r.listing, "The program failed at observation 3."), 1u) << r.listing;
  EXPECT_EQ(count(r.log, "The program failed at observation 3."), 1u) << r.log;
  EXPECT_EQ(count(r.log, "; the result is set to missing."), 1u) << r.log;
}

// 60 failing observations: 50 notes with their numbers, the cap's note,
// then silence, also across the passes of the fit.
TEST_F(MainRoad, FailureNotesStopAtTheCap) {
  std::string data = "x,y\n";
  for (int i = 1; i <= 70; ++i) data += std::to_string(i > 10 ? -i : i) + "," + std::to_string(2 * i) + "\n";
  write("d.csv", data);
  const StepRunResult r = run("proc dorv data=d;\n parms b=1;\n model y = b*sqrt(x)*sqrt(x);\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(count(r.listing, "The program failed at observation"), 51u) << r.listing;
  EXPECT_TRUE(has(r.listing, "The program failed at observation 61.")) << r.listing;
  EXPECT_FALSE(has(r.listing, "The program failed at observation 62.")) << r.listing;
  EXPECT_EQ(count(r.listing, "No further notes on program failures are shown."), 1u) << r.listing;
  EXPECT_EQ(count(r.log, "; the result is set to missing."), 1u) << r.log;
}

// A STOP that only the OUTPUT= pass reaches ends the step as a STOP in the
// fit does: return code 1012, the rows still written. The first run learns
// the count of runs (_N_) at which the OUTPUT= pass reaches observation 4.
TEST_F(MainRoad, StopInTheOutputPassFailsTheStep) {
  write("d.csv", kLine);
  auto step = [&](const std::string& stop) {
    return run("proc dorv data=d;\n parms b=1;\n n = _n_;\n" + stop +
               " model y = b*x;\n id n;\n output out=o p=p;\nrun;\n");
  };
  const StepRunResult clean = step("");
  ASSERT_EQ(clean.rc, 0) << clean.log;
  const std::string at = read_csv("o").at(3).at("n");
  const StepRunResult r = step(" if _n_ >= " + at + " then stop;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_TRUE(has(r.log, "stopped")) << r.log;
  EXPECT_EQ(read_csv("o").size(), 5u);
}

// G4 inverts the aliased cross products by their Moore-Penrose inverse; the
// degrees of freedom still follow the rank the data determine (3 of 4):
// Model 2, Error 9, as without G4, and the same sums of squares.
TEST_F(MainRoad, DegreesOfFreedomFollowTheRankUnderG4) {
  write("d.csv", kAliased);
  for (const char* option : {"", "g4"}) {
    SCOPED_TRACE(option);
    const StepRunResult r = run(std::string("proc dorv data=d ") + option + ";\n" + kAliasedModel);
    EXPECT_EQ(r.rc, 4) << r.log;
    const std::vector<std::string> model = row_of(r.listing, "Model");
    const std::vector<std::string> error = row_of(r.listing, "Error");
    ASSERT_GE(model.size(), 3u) << r.listing;
    ASSERT_GE(error.size(), 3u) << r.listing;
    EXPECT_EQ(model[1], "2") << r.listing;
    EXPECT_EQ(error[1], "9") << r.listing;
  }
}

// FLOW and PRINT on bounds that meet: every title the optimiser prints is in
// the catalogue, the parameter changes and matrices carry their iteration,
// and the names of the singular rows stand clear of the colon.
TEST_F(MainRoad, OptimiserPrints) {
  write("d.csv", "x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n");
  // The start violates a <= b: the restoration moves the parameters onto
  // the bounds and lists them.
  const StepRunResult flow =
      run("proc dorv data=d flow;\n parms a=1 b=0.1;\n bounds b < 0.2, a <= b;\n"
          " model y = a*exp(b*x);\nrun;\n");
  EXPECT_FALSE(has(flow.log, "INTERNAL ERROR")) << flow.log;
  EXPECT_TRUE(has(flow.listing, "Parameter Vector")) << flow.listing;
  EXPECT_NE(flow.rc, 3) << flow.log;

  const StepRunResult free = run("proc dorv data=d flow;\n parms a=1 b=0.5;\n model y = a*exp(b*x);\nrun;\n");
  EXPECT_EQ(free.rc, 0) << free.log;
  EXPECT_TRUE(has(free.listing, "Parameter Change, Iteration 1")) << free.listing;

  const StepRunResult print = run("proc dorv data=d print;\n parms a=1 b=0.5;\n model y = a*exp(b*x);\nrun;\n");
  EXPECT_EQ(print.rc, 0) << print.log;
  EXPECT_TRUE(has(print.listing, "Cross-Product Matrix, Iteration 0")) << print.listing;
  EXPECT_TRUE(has(print.listing, "Inverse of the Cross-Product Matrix, Iteration 0")) << print.listing;

  write("d.csv", kAliased);
  const StepRunResult singular = run(std::string("proc dorv data=d flow;\n") + kAliasedModel);
  EXPECT_TRUE(has(singular.listing, "Rank 3 of 4: 1 singular rows: d")) << singular.listing;
}

}  // namespace
