// Grid pieces: near-duplicate removal of a start list, the order of the grid
// points, and feasibility against bounds (strict ones by the epsilon).
#include "module/proc/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/abi/output_records.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/step_test_support.h"

namespace kovdorv {
namespace {

// Near-duplicates are near in the parameter's own units: the same lists in
// units 1e-12 or 1e12 times larger keep the same values.
TEST(GridTest, DedupeSortsAndDropsNearDuplicatesInAnyUnits) {
  struct Case {
    std::vector<double> in, out;
    int32_t dropped;
  };
  const Case cases[] = {
      {{2, 1, 1}, {1, 2}, 1},
      {{1, 1, 1, 2}, {1, 2}, 2},
      // Each neighbour is closer than 1e-10 of itself: only the last of the
      // chain stays.
      {{1, 1 + 6e-11, 1 + 1.2e-10}, {1 + 1.2e-10}, 2},
      {{3, -1, 2}, {-1, 2, 3}, 0},
      {{0.1, 0.2, 0.3, 0.4, 0.5}, {0.1, 0.2, 0.3, 0.4, 0.5}, 0},
      {{-1, 0, -1 - 5e-11}, {-1, 0}, 1},
  };
  for (const double unit : {1.0, 1e-12, 1e12, 0x1p-60}) {
    for (const Case& c : cases) {
      std::vector<double> v, out;
      for (const double x : c.in) v.push_back(x * unit);
      for (const double x : c.out) out.push_back(x * unit);
      EXPECT_EQ(dedupe_start_values(v), c.dropped) << "unit " << unit;
      EXPECT_EQ(v, out) << "unit " << unit;
    }
  }
}

TEST(GridTest, FirstParameterVariesFastest) {
  const std::vector<std::vector<double>> lists = {{1, 2}, {3, 4, 5}, {}};
  std::vector<double> p = {0, 0, 9};
  std::vector<std::vector<double>> seen;
  for (int64_t i = 0; i < 6; ++i) {
    grid_point(lists, i, p);
    seen.push_back(p);
  }
  const std::vector<std::vector<double>> want = {{1, 3, 9}, {2, 3, 9}, {1, 4, 9}, {2, 4, 9}, {1, 5, 9}, {2, 5, 9}};
  EXPECT_EQ(seen, want);
}

TEST(GridTest, BoundsHoldWithStrictEpsilon) {
  ParamBound lower{0, 0.0, false, true, "0 < a"};
  ParamBound upper{1, 10.0, true, false, "b <= 10"};
  const std::vector<ParamBound> bounds = {lower, upper};
  EXPECT_TRUE(bounds_hold(bounds, {1e-3, 10}, 1e-8));
  EXPECT_FALSE(bounds_hold(bounds, {0, 5}, 1e-8));     // strict: 0 itself is outside
  EXPECT_FALSE(bounds_hold(bounds, {1e-9, 5}, 1e-8));  // inside by less than the epsilon
  EXPECT_FALSE(bounds_hold(bounds, {1, 10 + 1e-12}, 1e-8));
  EXPECT_FALSE(bounds_hold(bounds, {std::numeric_limits<double>::quiet_NaN(), 5}, 1e-8));
}

// ---- starting values from PDATA= per BY group, through whole steps ----------

using StepFixture = kovdorv::testing::StepTest;
using kovdorv::testing::StepRunResult;
using Point = std::pair<double, double>;

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

// Per BY value: the GRID points (a, b) with their _SSE_, and the FINAL row.
struct GroupRows {
  std::vector<Point> grid;
  std::vector<double> sse;
  std::map<std::string, double> final_row;
};
std::map<std::string, GroupRows> rows_by_group(const std::vector<std::map<std::string, std::string>>& rows) {
  std::map<std::string, GroupRows> out;
  for (const auto& row : rows) {
    const auto by = row.find("g");
    GroupRows& g = out[by == row.end() ? "" : by->second];
    if (row.at("_TYPE_") == "GRID") {
      g.grid.emplace_back(num(row.at("a")), num(row.at("b")));
      g.sse.push_back(num(row.at("_SSE_")));
    } else if (row.at("_TYPE_") == "FINAL") {
      g.final_row = {{"a", num(row.at("a"))}, {"b", num(row.at("b"))}};
    }
  }
  return out;
}

// Group 1 lies on y = 2 + 3x, group 2 on y = 10 - x (x = 0, 1, 2).
const char* kTwoLines = "g,x,y\n1,0,2\n1,1,5\n1,2,8\n2,0,10\n2,1,9\n2,2,8\n";

double line_sse(double a, double b, double a0, double b0) {
  double s = 0;
  for (int x = 0; x <= 2; ++x) s += std::pow(a0 + b0 * x - a - b * x, 2);
  return s;
}

// Each BY group searches the grid of its own PDATA= rows: group 1 a: 1 2
// with b: 3; group 2 a: 9 with b: -1 0 -2 -1 (sorted, one duplicate removed).
TEST_F(StepFixture, PdataGivesEachByGroupItsOwnGrid) {
  write("d.csv", kTwoLines);
  write("start.csv", "g,Parameter,Estimate\n1,a,1\n1,b,3\n1,a,2\n2,b,-1\n2,b,0\n2,a,9\n2,b,-2\n2,b,-1\n2,a,\n");
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms / pdata=start;\n  model y = a + b*x;\n  by g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.log.find("A duplicate starting value of b was removed."), std::string::npos) << r.log;
  auto groups = rows_by_group(read_csv("est"));
  ASSERT_EQ(groups.size(), 2u);
  const std::vector<Point> grid1 = {{1, 3}, {2, 3}}, grid2 = {{9, -2}, {9, -1}, {9, 0}};
  EXPECT_EQ(groups["1"].grid, grid1);
  EXPECT_EQ(groups["2"].grid, grid2);
  ASSERT_EQ(groups["1"].sse.size(), 2u);
  ASSERT_EQ(groups["2"].sse.size(), 3u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_NEAR(groups["1"].sse[i], line_sse(grid1[i].first, grid1[i].second, 2, 3), 1e-12);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(groups["2"].sse[i], line_sse(grid2[i].first, grid2[i].second, 10, -1), 1e-12);
  EXPECT_NEAR(groups["1"].final_row["a"], 2, 1e-9);
  EXPECT_NEAR(groups["1"].final_row["b"], 3, 1e-9);
  EXPECT_NEAR(groups["2"].final_row["a"], 10, 1e-9);
  EXPECT_NEAR(groups["2"].final_row["b"], -1, 1e-9);
  // Each group lists its own grid.
  size_t grids = 0;
  for (size_t at = r.listing.find("Grid Search"); at != std::string::npos; at = r.listing.find("Grid Search", at + 1))
    ++grids;
  EXPECT_EQ(grids, 2u) << r.listing;
}

// A group that PDATA= does not have is an error of that group (1012); a
// group whose rows lack a parameter is skipped with a warning; the other
// groups are fitted all the same.
TEST_F(StepFixture, PdataGroupsThatCannotStartAreSkipped) {
  write("d.csv", std::string(kTwoLines) + "3,0,1\n3,1,2\n3,2,3\n");
  struct Case {
    const char* pdata;
    int rc;
    const char* said;
    const char* fitted;  // the group fitted besides group 1
  } cases[] = {
      {"g,Parameter,Estimate\n1,a,1\n1,b,1\n3,a,0\n3,b,0\n", 1012, "No PDATA= BY group matches this BY group.", "3"},
      {"g,Parameter,Estimate\n1,a,1\n1,b,1\n2,a,1\n2,b,\n3,a,0\n3,b,0\n", 4,
       "Parameter b has no PDATA= value in this BY group.", "3"},
  };
  for (const Case& c : cases) {
    write("start.csv", c.pdata);
    StepRunResult r =
        run("proc dorv data=d outest=est;\n  parms / pdata=start;\n  model y = a + b*x;\n  by g;\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << c.pdata << r.log;
    EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
    // The listing says it in the place of group 2: after the tables of
    // group 1, before those of group 3.
    const size_t said = r.listing.find(c.said);
    ASSERT_NE(said, std::string::npos) << r.listing;
    const size_t group3 = r.listing.find("Iteration History", r.listing.find("Correlation of the Estimates"));
    EXPECT_LT(r.listing.find("Correlation of the Estimates"), said) << r.listing;
    EXPECT_LT(said, group3) << r.listing;
    auto groups = rows_by_group(read_csv("est"));
    EXPECT_EQ(groups.size(), 2u) << c.pdata;
    EXPECT_EQ(groups.count("2"), 0u) << c.pdata;
    EXPECT_NEAR(groups["1"].final_row["b"], 3, 1e-9) << c.pdata;
    EXPECT_NEAR(groups[c.fitted].final_row["b"], 1, 1e-9) << c.pdata;
  }
}

// PDATA= without the BY variables serves every group with all its rows (a
// note says so); without a BY statement a group variable of PDATA= is just
// another variable.
TEST_F(StepFixture, PdataWithoutMatchingByVariablesIsReadAsAWhole) {
  write("d.csv", kTwoLines);
  write("plain.csv", "Parameter,Estimate\na,0\nb,1\nb,2\n");
  StepRunResult by = run("proc dorv data=d outest=est;\n  parms / pdata=plain;\n  model y = a + b*x;\n  by g;\nrun;\n");
  ASSERT_EQ(by.rc, 0) << by.log;
  EXPECT_NE(by.log.find("PDATA= has none of the BY variables"), std::string::npos) << by.log;
  const std::vector<Point> whole = {{0, 1}, {0, 2}};
  auto groups = rows_by_group(read_csv("est"));
  EXPECT_EQ(groups["1"].grid, whole);
  EXPECT_EQ(groups["2"].grid, whole);

  write("grouped.csv", "g,Parameter,Estimate\n1,a,0\n1,b,1\n2,b,2\n");
  write("one.csv", "g,x,y\n1,0,2\n1,1,5\n1,2,8\n");
  StepRunResult plain = run("proc dorv data=one outest=est;\n  parms / pdata=grouped;\n  model y = a + b*x;\nrun;\n");
  ASSERT_EQ(plain.rc, 0) << plain.log;
  EXPECT_EQ(plain.log.find("PDATA= has none"), std::string::npos);
  EXPECT_EQ(rows_by_group(read_csv("est"))[""].grid, whole);
}

// A PARMS name without a value takes the list of the next name that has
// one, in the same or a later PARMS statement.
TEST_F(StepFixture, NamesBeforeAValueShareIt) {
  write("d.csv", kTwoLines);
  const struct {
    const char* parms;
    std::vector<Point> m_s;  // (m, s) of each grid point
  } cases[] = {
      {"parms a=1 m s=2 3;", {{2, 2}, {3, 2}, {2, 3}, {3, 3}}},
      {"parms a=1 m;\n  parms s=2 3;", {{2, 2}, {3, 2}, {2, 3}, {3, 3}}},
      {"parms m;\n  parms a=1;\n  parms s=2 3;", {{1, 2}, {1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parms);
    StepRunResult r =
        run(std::string("proc dorv data=d outest=est;\n  ") + c.parms + "\n  model y = a + m*x + s*x*x;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    std::vector<Point> m_s;
    for (const auto& row : read_csv("est"))
      if (row.at("_TYPE_") == "GRID") m_s.emplace_back(num(row.at("m")), num(row.at("s")));
    EXPECT_EQ(m_s, c.m_s);
  }
}

// PDATA= faults stop the step: a second PDATA=, a missing Parameter variable
// (108 with BY variables), BY groups out of order; so does a PARMS name that
// has no starting value at all.
TEST_F(StepFixture, PdataFaultsStopTheStep) {
  write("d.csv", kTwoLines);
  write("start.csv", "g,Parameter,Estimate\n1,a,1\n1,b,1\n2,a,1\n2,b,1\n");
  write("noparm.csv", "g,Name,Estimate\n1,a,1\n");
  write("unsorted.csv", "g,Parameter,Estimate\n2,a,1\n2,b,1\n1,a,1\n1,b,1\n");
  struct Case {
    const char* step;
    int rc;
    const char* said;
  } cases[] = {
      {"parms / pdata=start;\n  parms / pdata=start;\n  model y = a + b*x;\n  by g;", 3000,
       "Only one PDATA= data set may be given."},
      {"parms / pdata=noparm;\n  model y = a + b*x;\n  by g;", 108, "has no Parameter variable"},
      {"parms / pdata=noparm;\n  model y = a + b*x;", 1008, "has no Parameter variable"},
      // The order fault is a set-up failure (1016 is for memory and output).
      {"parms / pdata=unsorted;\n  model y = a + b*x;\n  by g;", 1012, "is not sorted by the BY variables"},
      {"parms a=1 b;\n  model y = a + b*x;", 1012, "Parameter b has no starting value."},
  };
  for (const Case& c : cases) {
    StepRunResult r = run(std::string("proc dorv data=d outest=est;\n  ") + c.step + "\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << c.step << "\n" << r.log;
    EXPECT_NE(r.log.find(c.said), std::string::npos) << c.step << "\n" << r.log;
    // Nothing was fitted.
    EXPECT_EQ(r.listing.find("Parameter Estimates"), std::string::npos) << c.step;
  }
}

// No starting point can be evaluated, of a single start or of a grid (also
// where every residual is too large to square): one warning says so, then the
// observations where the program failed, and the group is not estimated.
TEST_F(StepFixture, StartThatCannotBeEvaluatedSaysWhy) {
  const char* const none = "WARNING: No starting point could be evaluated; the step's fit is not estimated.";
  struct Case {
    const char* data;
    const char* parms;
    const char* model;
    const char* said;
    bool failures;  // notes on the observations where the program failed follow
  } cases[] = {
      {"x,y\n1,2\n2,4\n", "b=1", "y = b*sqrt(-x)", none, true},
      {"x,y\n1,.\n2,.\n", "b=1", "y = b*x", none, false},
      {"x,y\n1,2\n2,4\n", "b=1e200", "y = b*x", none, false},
      {"x,y\n1,2\n2,4\n", "b=1 2", "y = b*sqrt(-x)", none, true},
      {"g,x,y\n1,1,2\n1,2,4\n", "b=1;\n  by g", "y = b*sqrt(-x)",
       "WARNING: No starting point could be evaluated; this BY group is not estimated.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parms) + ", " + c.model);
    write("d.csv", c.data);
    StepRunResult r = run(std::string("proc dorv data=d;\n  parms ") + c.parms + ";\n  model " + c.model + ";\nrun;\n");
    EXPECT_EQ(r.rc, 1012) << r.log;
    const size_t said = r.log.find(c.said), failed = r.log.find("The program failed at observation 1.");
    EXPECT_NE(said, std::string::npos) << r.log;
    EXPECT_EQ(failed != std::string::npos, c.failures) << r.log;
    if (c.failures) {
      EXPECT_LT(said, failed) << r.log;
    }
    EXPECT_TRUE(kovdorv::testing::holds(
        r.log, std::string(c.said).find("BY group") != std::string::npos
                   ? "Nothing was estimated: no BY group could be fitted (the messages above say why)."
                   : "Nothing was estimated: the step's fit could not be made (the messages above say why)."))
        << r.log;
  }
}

// A row of the grid's table that the output system refuses (memory gone,
// say) ends that group's grid search there: the failure is said once, not
// once for every point left, and the group is not estimated. Listed point
// by point, the search stops at the point whose row failed; with BEST= at
// the first of the best points' rows, after every point.
TEST_F(StepFixture, AFailedGridRowEndsTheGridSearch) {
  write("d.csv", kTwoLines);
  prepare_ = [](kov::Runtime& rt) { kov::output_system(rt.host()).fail_next(MSG_ADD_ROW, OBJ_STATUS_NO_MEMORY, 1000); };
  const struct {
    const char* options;
    std::size_t grid_rows;  // OUTEST= GRID rows of each group
  } cases[] = {{"", 1}, {"best=2", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    StepRunResult r = run(std::string("proc dorv data=d outest=est ") + c.options +
                          ";\n  by g;\n  parms a=1 to 10 b=1 to 3;\n  model y = a + b*x;\nrun;\n");
    // Said with its text, not as a bare number.
    const std::string failure =
        "Host status 0x80008004 (facility 16, code 4): The output system has no memory for the object or its rows.";
    std::size_t said = 0;
    for (std::size_t at = r.log.find(failure); at != std::string::npos; at = r.log.find(failure, at + 1)) ++said;
    EXPECT_EQ(said, 2u) << r.log;
    EXPECT_EQ(r.rc, 1012) << r.log;
    EXPECT_TRUE(kovdorv::testing::holds(r.log, "Nothing was estimated")) << r.log;
    const auto groups = rows_by_group(read_csv("est"));
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& [g, rows] : groups) {
      EXPECT_EQ(rows.grid.size(), c.grid_rows) << "group " << g;
      EXPECT_TRUE(rows.final_row.empty()) << "group " << g;
    }
  }
}

// A grid listed point by point whose rows a report keeps to the step's end
// (here the JSON results) is refused before its first point when they
// cannot fit in the memory the process can still have: the group is not
// estimated, with the memory error (1016) and the grid's size. The listing
// alone keeps no row, and a grid searched with BEST= lists no point: those
// run whatever the room.
TEST_F(StepFixture, AListedGridWhoseRowsCannotFitIsRefused) {
  write("d.csv", "x,y\n1,3\n2,5\n3,7\n");
  const char* parms = "  parms a=1 to 10 b=1 to 100;\n  model y = a + b*x;\nrun;\n";
  const struct {
    const char* what;
    const char* options;
    bool json;
    std::uint64_t room;
    int rc;
  } cases[] = {
      {"JSON, no room", "", true, 100000, 1016},
      {"JSON, room", "", true, std::uint64_t{1} << 30, 0},
      {"the listing alone, no room", "", false, 100000, 0},
      {"JSON with BEST=, no room", "best=2", true, 100000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    want_json_ = c.json;
    prepare_ = [&c](kov::Runtime& rt) {
      kov::output_system(rt.host()).set_memory_room([&c] { return std::optional<std::uint64_t>(c.room); });
    };
    StepRunResult r = run(std::string("proc dorv data=d ") + c.options + ";\n" + parms);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    const bool refused = c.rc == 1016;
    EXPECT_EQ(kovdorv::testing::holds(r.log,
                                      "The grid of starting values has 1000 points: the memory to keep the "
                                      "table that lists them is not available"),
              refused)
        << r.log;
    EXPECT_EQ(kovdorv::testing::holds(r.listing, "Parameter Estimates"), !refused) << r.listing;
  }
}

// Grids too large are refused before any point is evaluated, naming their
// size: above 2^31 points (1012), listed point by point or not.
TEST_F(StepFixture, GridsTooLargeAreRefusedNamingTheirSize) {
  write("d.csv", kTwoLines);
  std::string many, sum;
  for (int k = 1; k <= 31; ++k) {
    many += " p" + std::to_string(k) + "=0 1";
    sum += " + p" + std::to_string(k);
  }
  struct Case {
    const char* options;
    std::string parms, model;
    int rc;
    const char* said;
  } cases[] = {
      {"", "a=1 b=0 1" + many, "a + b*x" + sum, 1012,
       "The grid of starting values has 4294967296 points, more than the 2147483648 it may have."},
      {"best=3", "a=1 to 100000 b=1 to 100000", "a + b*x", 1012,
       "The grid of starting values has 10000000000 points, more than the 2147483648 it may have."},
      {"noitprint", "a=1 to 100000 b=1 to 100000", "a + b*x", 1012,
       "has 10000000000 points, more than the 2147483648 it may have."},
  };
  for (const Case& c : cases) {
    StepRunResult r = run(std::string("proc dorv data=d outest=est ") + c.options + ";\n  parms " + c.parms +
                          ";\n  model y = " + c.model + ";\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << c.parms << "\n" << r.log;
    EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
    EXPECT_EQ(read_csv("est").size(), 0u) << c.parms;
  }
}

// A grid listed point by point is not limited by its count: 101,000 points
// (refused before for their number) are all listed, and the fit starts from
// the best.
TEST_F(StepFixture, ALargeListedGridRuns) {
  write("d.csv", "x,y\n1,3\n2,5\n");
  StepRunResult r = run("proc dorv data=d;\n  parms a=1 to 1000 b=1 to 101;\n  model y = a + b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log.substr(0, 2000);
  const std::size_t grid = r.listing.find("Grid Search"), fit = r.listing.find("Iteration History");
  ASSERT_NE(grid, std::string::npos);
  ASSERT_NE(fit, std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = r.listing.find('\n', grid); at < fit; at = r.listing.find('\n', at + 1)) ++lines;
  // The title's lines, the two header lines and a line per point.
  EXPECT_GE(lines, 101000u);
  EXPECT_LE(lines, 101010u);
  EXPECT_NE(r.listing.find("Parameter Estimates"), std::string::npos);
}

}  // namespace
}  // namespace kovdorv
