// Graph templates: the scene each request builds from fixture data objects
// (series, reference lines, axes covering the data, legends following the
// switches, panel layouts), the helpers behind them, and the drawings.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/core/thread_group.h"
#include "platform/output/graph_scene.h"
#include "platform/output/graph_templates.h"
#include "platform/output/graph_test_support.h"

namespace kov::graph {
namespace {

using kov::testing::GraphBuilder;

// Every finite value lies inside the axis range.
::testing::AssertionResult covers(const Axis& a, const Values& v) {
  for (double x : v)
    if (std::isfinite(x) && (x < a.lo || x > a.hi))
      return ::testing::AssertionFailure() << x << " outside [" << a.lo << ", " << a.hi << "] of " << a.label;
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ids(const Cell& c) {
  std::vector<std::string> v;
  for (const auto& s : c.series) v.push_back(s.id);
  return v;
}

std::vector<std::string> legend_labels(const Scene& s) {
  std::vector<std::string> v;
  for (const auto& e : s.legend) v.push_back(e.label);
  return v;
}

using V = std::vector<std::string>;

TEST(GraphHelpers, NiceTicksHaveRoundStepsAndCoverTheRange) {
  struct Case {
    double lo, hi;
  } cases[] = {{0, 1}, {0.0013, 0.0047}, {-3.7, 12.2}, {1e6, 3.3e6}, {-1e-9, 1e-9}, {99.5, 100.5}, {-250, -10}};
  for (const auto& c : cases) {
    auto t = nice_ticks(c.lo, c.hi);
    ASSERT_GE(t.size(), 3u) << c.lo << " " << c.hi;
    EXPECT_LE(t.size(), 11u);
    double step = t[1] - t[0];
    double m = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::abs(m - 1) < 1e-6 || std::abs(m - 2) < 1e-6 || std::abs(m - 2.5) < 1e-6 || std::abs(m - 5) < 1e-6)
        << "step " << step;
    EXPECT_GE(t.front(), c.lo - 1e-12 * std::abs(c.lo));
    EXPECT_LE(t.back(), c.hi + 1e-12 * std::abs(c.hi));
    EXPECT_LT(t.front() - c.lo, step * 1.0000001);
  }
  EXPECT_EQ(tick_text(0.30000000000000004, 0.1), "0.3");
  EXPECT_EQ(tick_text(-0.0, 0.5), "0.0");
  EXPECT_EQ(tick_text(-1e-17, 1), "0");
  EXPECT_EQ(tick_text(2.5, 2.5), "2.5");
  // Very small and very large ticks in E-notation as the tables write it.
  const struct {
    double value, step;
    const char* text;
  } e_notation[] = {{2000000, 500000, "2E6"},   {5e-5, 5e-5, "5E-5"},
                    {-1.5e-4, 5e-5, "-1.5E-4"}, {0, 5e-5, "0"},
                    {2.5e6, 5e5, "2.5E6"},      {1.25e-4, 2.5e-5, "1.25E-4"},
                    {-1e-4, 2.5e-5, "-1E-4"},   {9.99999999999e-5, 5e-5, "1E-4"}};
  for (const auto& c : e_notation) EXPECT_EQ(tick_text(c.value, c.step), c.text) << c.value;
}

// Observation numbers get whole-number ticks; the nice step 2.5 of 1 to 12
// would label 2.5, 7.5 and so on.
TEST(GraphHelpers, IntegerAxisTicksAreWholeNumbers) {
  for (double hi : {3.0, 12.0, 23.0, 140.0, 1234.0}) {
    std::vector<double> obs = {1.0, hi};
    Axis a = data_axis("Observation", {obs}, true);
    ASSERT_GE(a.ticks.size(), 2u) << hi;
    for (size_t i = 0; i < a.ticks.size(); ++i) {
      EXPECT_EQ(a.ticks[i], std::floor(a.ticks[i])) << hi;
      EXPECT_EQ(a.tick_labels[i].find('.'), std::string::npos) << hi << " " << a.tick_labels[i];
    }
  }
}

TEST(GraphHelpers, AxisOfConstantOrMissingDataIsStillARange) {
  std::vector<double> same(5, 3.0), none(3, NAN);
  Axis a = data_axis("x", {same});
  EXPECT_LT(a.lo, 3.0);
  EXPECT_GT(a.hi, 3.0);
  Axis b = data_axis("x", {none});
  EXPECT_LT(b.lo, b.hi);
}

// The series of a graph share a closed data object's columns of numbers (a
// panel of a million observations would otherwise copy each column for each
// cell); a column with an infinity, a range of rows or an object still open
// is read into values of its own, infinities as missing.
TEST(GraphHelpers, ClosedDataObjectColumnsAreSharedNotCopied) {
  const double inf = INFINITY;
  auto t = kov::testing::make_table("d", {"x", "y"}, {{1.5, 2}, {3, inf}, {2, 4}});
  const auto open_x = templates::column(t.get(), "x");
  EXPECT_NE(open_x.data(), t->rows.doubles(0));
  t->closed = true;
  Values x = templates::column(t.get(), "x");
  EXPECT_EQ(x.data(), t->rows.doubles(0));
  EXPECT_EQ(x, open_x);
  const Values y = templates::column(t.get(), "y");
  ASSERT_EQ(y.size(), 3u);
  EXPECT_NE(y.data(), t->rows.doubles(1));
  EXPECT_TRUE(std::isnan(y[1]));
  const Values tail = templates::column(t.get(), "x", 1);
  EXPECT_EQ(tail, (Values{3, 2}));
  {
    // A drawing looks for the infinity once and keeps the answer.
    const FixedColumns drawing;
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(templates::column(t.get(), "x").data(), t->rows.doubles(0));
      const Values again = templates::column(t.get(), "y");
      EXPECT_NE(again.data(), t->rows.doubles(1));
      EXPECT_EQ(again.size(), 3u);
      EXPECT_TRUE(std::isnan(again[1]));
    }
  }
  // A series that adds to shared values makes them its own first; the data
  // object and the other sharers keep theirs. Values outlive the object.
  const Values shared = x;
  x.push_back(4);
  EXPECT_EQ(x, (Values{1.5, 3, 2, 4}));
  EXPECT_EQ(shared, (Values{1.5, 3, 2}));
  EXPECT_EQ(std::get<double>(t->rows[2][0]), 2);
  EXPECT_EQ(t->rows.size(), 3u);
  t.reset();
  EXPECT_EQ(shared, (Values{1.5, 3, 2}));
}

// The finite values in ascending order, the same bits as std::sort gives,
// for data of every kind the sort meets: both signs, repeats, tiny and huge
// values, zeros of one sign and of both, and the non-finite values left out.
TEST(GraphHelpers, FiniteSortedMatchesStdSortBitForBit) {
  struct Case {
    const char* name;
    double (*value)(kov::testing::Lcg&, int);
  };
  const Case cases[] = {
      {"normal", [](kov::testing::Lcg& g, int) { return g.normal(); }},
      {"repeats", [](kov::testing::Lcg& g, int) { return std::round(4 * g.normal()); }},
      {"positive zeros", [](kov::testing::Lcg& g, int i) { return i % 3 == 0 ? 0.0 : g.normal(); }},
      {"negative zeros", [](kov::testing::Lcg& g, int i) { return i % 3 == 0 ? -0.0 : g.normal(); }},
      {"zeros of both signs",
       [](kov::testing::Lcg& g, int i) { return i % 3 != 0   ? g.normal()
                                                : i % 2 == 0 ? -0.0
                                                             : 0.0; }},
      {"wide range", [](kov::testing::Lcg& g, int i) { return std::ldexp(g.normal(), i % 2100 - 1080); }},
      {"non-finite left out",
       [](kov::testing::Lcg& g, int i) { return i % 7 == 0    ? NAN
                                                : i % 11 == 0 ? -INFINITY
                                                              : g.normal(); }},
      {"one value", [](kov::testing::Lcg&, int) { return 2.5; }},
  };
  const auto check = [&](const char* where, int count) {
    for (const Case& c : cases) {
      kov::testing::Lcg g;
      std::vector<double> v;
      for (int i = 0; i < count; ++i) v.push_back(c.value(g, i));
      std::vector<double> expected;
      for (double x : v)
        if (std::isfinite(x)) expected.push_back(x);
      std::sort(expected.begin(), expected.end());
      const SortedValues got = finite_sorted(v);
      ASSERT_EQ(got.size(), expected.size()) << c.name << where;
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0) << c.name << where;
    }
  };
  check("", 20000);
  // In a drawing, whose sorts share their spare array (the cases' counts of
  // finite values come smaller and larger), and where a large sort's array,
  // let go, holds the next of its size (its cells all written anew).
  const FixedColumns drawing;
  check(" in a drawing", 20000);
  check(" in a drawing, in large pages", 600000);
}

// The ranges of finite values (and of finite pairs), found by walks over
// every fourth value, are the doubles of one walk in order keeping a value
// only when strictly below (above) the one held: -0 or +0, whichever came
// first, where a range ends at zero; every length of a tail left over. The
// same in a drawing told of the columns (each walked once, a pair without
// missing values taking its columns' ranges), of one of them, or of none.
TEST(GraphHelpers, FiniteRangesAreThoseOfAWalkInOrderBitForBit) {
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const struct {
    const char* name;
    std::vector<double> x, y;
  } cases[] = {
      {"numbers", {3, -1.5, 7, 2, 0.25, -8, 5, 1, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"ends at zeros of either sign",
       {0.0, 1, -0.0, 2, 0.0, -0.0, 3, 0.0, 1},
       {-0.0, -1, 0.0, -2, -0.0, 0.0, -0.0, -3, 0}},
      {"zeros of either sign in different walks",
       {5, -0.0, 5, 5, 0.0, 5, 5, 5, 5},
       {-5, 0.0, -5, -5, -0.0, -5, -5, -5, -5}},
      {"negative zero first", {-0.0, 4, 0.0, 5, 6, 0.0, 7, 8, -0.0}, {2, 0.0, 3, -0.0, 1, 1, 1, 1, 1}},
      {"non-finite left out",
       {NAN, INFINITY, 2, -INFINITY, 1, NAN, 3, 4, 5},
       {1, 2, INFINITY, 4, NAN, 6, 7, -INFINITY, 9}},
      {"none finite", {NAN, INFINITY, NAN, -INFINITY, NAN}, {1, 2, 3, 4, 5}},
  };
  enum Told { kNone, kBoth, kX, kNoDrawing };
  for (const Told told : {kNoDrawing, kNone, kBoth, kX})
    for (const auto& c : cases)
      for (size_t n = 0; n <= c.x.size(); ++n) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " values, told " + std::to_string(told));
        const std::span<const double> x(c.x.data(), n), y(c.y.data(), n);
        std::optional<FixedColumns> drawing;
        if (told != kNoDrawing) drawing.emplace();
        const bool infinite = std::any_of(x.begin(), x.end(), [](double v) { return std::isinf(v); });
        if (told == kBoth || told == kX) {
          EXPECT_EQ(fixed_column(x.data(), n), infinite);
          // Asked again: the answer kept.
          EXPECT_EQ(fixed_column(x.data(), n), infinite);
        }
        if (told == kBoth) fixed_column(y.data(), n);
        double lo = INFINITY, hi = -INFINITY, x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        size_t pairs = 0;
        for (size_t i = 0; i < n; ++i) {
          if (std::isfinite(x[i])) lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
          if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
          ++pairs;
          x0 = std::min(x0, x[i]), x1 = std::max(x1, x[i]), y0 = std::min(y0, y[i]), y1 = std::max(y1, y[i]);
        }
        for (int ask = 0; ask < 2; ++ask) {  // the second time from what the drawing kept
          double gx0 = INFINITY, gx1 = -INFINITY, gy0 = INFINITY, gy1 = -INFINITY;
          EXPECT_EQ(finite_pair_ranges(x.data(), y.data(), n, gx0, gx1, gy0, gy1), pairs);
          EXPECT_EQ(bits(gx0), bits(x0));
          EXPECT_EQ(bits(gx1), bits(x1));
          EXPECT_EQ(bits(gy0), bits(y0));
          EXPECT_EQ(bits(gy1), bits(y1));
          EXPECT_EQ(templates::finite_pairs(x, y), pairs);
          double got_lo = 0, got_hi = 0;
          finite_range(x, got_lo, got_hi);
          EXPECT_EQ(bits(got_lo), bits(lo));
          EXPECT_EQ(bits(got_hi), bits(hi));
        }
      }
}

// A scatter's thinning grid positions are those of the map's own doubles,
// rounded half away from zero: for values whose position lies a few units
// in the last place either side of a half-way point (and on it), far from
// the plot, not finite, and on axes that are not proper.
TEST(GraphHelpers, ThinGridPositionsAreThoseOfTheMapBitForBit) {
  const struct {
    const char* name;
    double lo, hi, origin, length, dir;
  } axes[] = {
      {"across", -0.3, 12.7, 61.5, 233.25, 1},
      {"down", -3.1, 4.2, 40.0 + 180.5, 180.5, -1},
      {"narrow range far from zero", 1e6, 1e6 + 1e-3, 12, 700, 1},
      {"negative positions", 0, 1, -300, 250, 1},
      {"origin beyond the fast range", 0, 1, 3e6, 250, 1},
      {"no span", 2, 2, 10, 100, 1},
      {"infinite span", -INFINITY, 1, 10, 100, 1},
  };
  for (const auto& c : axes) {
    Axis a;
    a.lo = c.lo, a.hi = c.hi;
    const auto expected = [&](double v) -> long long {
      if (!std::isfinite(v)) return 0;
      return std::llround((c.origin + c.dir * ((v - c.lo) / (c.hi - c.lo) * c.length)) / 0.75);
    };
    std::vector<double> v = {NAN, INFINITY, -INFINITY, c.lo, c.hi, c.lo - 1e4 * (c.hi - c.lo), c.hi + 1e9};
    const double span = c.hi - c.lo;
    for (int k = -20; k < 400; ++k) {
      // The value whose position is half-way between k and k + 1, and its
      // neighbours a few units in the last place and further away.
      const double half = c.lo + ((k + 0.5) * 0.75 - c.origin) * c.dir / c.length * span;
      double below = half, above = half;
      v.push_back(half);
      for (int u = 0; u < 6; ++u) {
        below = std::nextafter(below, -INFINITY), above = std::nextafter(above, INFINITY);
        v.push_back(below), v.push_back(above);
      }
      for (double d : {1e-12, 1e-9, 1e-7, 1e-5, 0.25})
        v.push_back(half - d * span / c.length), v.push_back(half + d * span / c.length);
    }
    std::vector<long long> got(v.size(), -1);
    thin_grid_positions(a, c.origin, c.length, c.dir, v, got.data());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], expected(v[i])) << c.name << " value " << v[i];
  }
}

// A histogram's bins hold the values of their range, counted value by
// value: values on the bins' edges, many equal ones, one value repeated,
// a far tail, a small count.
TEST(GraphHelpers, HistogramBinsCountEveryValueInItsBin) {
  const struct {
    const char* name;
    double (*value)(kov::testing::Lcg&, int);
    int n;
  } cases[] = {
      {"normal", [](kov::testing::Lcg& g, int) { return g.normal(); }, 100000},
      {"on the edges", [](kov::testing::Lcg& g, int) { return std::round(8 * g.normal()) / 4; }, 50000},
      {"one value", [](kov::testing::Lcg&, int) { return -1.5; }, 5000},
      {"far tail", [](kov::testing::Lcg& g, int i) { return i % 1000 == 0 ? 1e6 : g.normal(); }, 50000},
      {"few", [](kov::testing::Lcg& g, int) { return g.uniform(); }, 7},
  };
  for (const auto& c : cases) {
    kov::testing::Lcg g;
    std::vector<double> v;
    for (int i = 0; i < c.n; ++i) v.push_back(c.value(g, i));
    const SortedValues sorted = finite_sorted(v);
    const Bins b = histogram_bins_sorted(sorted);
    ASSERT_FALSE(b.left.empty()) << c.name;
    std::vector<double> count(b.left.size(), 0);
    for (double x : sorted)
      count[std::min(static_cast<size_t>(std::floor((x - b.left.front()) / b.width)), count.size() - 1)] += 1;
    for (size_t i = 0; i < count.size(); ++i)
      EXPECT_EQ(b.percent[i], 100 * count[i] / static_cast<double>(sorted.size())) << c.name << " bin " << i;
  }
}

TEST(GraphHelpers, HistogramBoxAndLoess) {
  std::vector<double> v;
  kov::testing::Lcg g;
  for (int i = 0; i < 1000; ++i) v.push_back(g.normal());
  v.push_back(NAN);
  Bins b = histogram_bins(v);
  double total = 0;
  for (double p : b.percent) total += p;
  EXPECT_NEAR(total, 100, 1e-9);
  EXPECT_GE(b.left.size(), 5u);
  EXPECT_LE(b.left.size(), 61u);
  // Freedman-Diaconis for the standard normal and n = 1000: 2 * 1.349 / 10 = 0.27, rounded to 0.25.
  EXPECT_DOUBLE_EQ(b.width, 0.25);
  BoxStats s = box_stats("r", std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 100});
  EXPECT_DOUBLE_EQ(s.median, 5);
  EXPECT_DOUBLE_EQ(s.q1, 3);
  EXPECT_DOUBLE_EQ(s.q3, 7);
  EXPECT_DOUBLE_EQ(s.whisker_hi, 8);
  ASSERT_EQ(s.outliers.size(), 1u);
  EXPECT_DOUBLE_EQ(s.outliers[0], 100);
  // A local linear smooth reproduces a straight line.
  std::vector<double> x, y;
  for (int i = 0; i < 50; ++i) x.push_back(i), y.push_back(2 * i - 3);
  auto sm = loess(x, y, std::vector<double>{0, 10.5, 49});
  EXPECT_NEAR(sm[0], -3, 1e-9);
  EXPECT_NEAR(sm[1], 18, 1e-9);
  EXPECT_NEAR(sm[2], 95, 1e-9);
}

// Titles as the procedure words them (the pictures are kept for people).
std::string title_of(const std::string& name) {
  static const std::map<std::string, std::string> titles = {
      {"FitPlot", "Fit Plot for y"},
      {"ContourFitPlot", "Fitted Surface for y"},
      {"FitDiagnosticsPanel", "Fit Diagnostics for y"},
      {"ResidualPlot", "Residuals by x1 for y"},
      {"ResidualPanel", "Residuals by Regressors for y"},
      {"LeveragePlot", "Leverage by Observation for y"},
      {"LocalInfluencePlot", "Local Influence by Observation for y"},
      {"ProfiletPlot", "Profile t for theta"},
      {"ConfidenceCurve", "Confidence Curve for theta"},
      {"JackknifePlot", "Jackknife Influence on theta"},
      {"BootstrapHistPlot", "Bootstrap Distribution of theta"},
      {"BootstrapScatterPlot", "Bootstrap Estimates of b by a"}};
  auto it = titles.find(name);
  return it == titles.end() ? name : it->second;
}

// Every template builds a scene from complete fixture data, and the drawing
// is a document librsvg reads.
TEST(GraphTemplates, EveryTemplateDrawsItsFixture) {
  auto stats = kov::testing::output_statistics(40, 2);
  std::set<std::string> seen;
  for (const auto& t : graph_templates()) {
    // Filled by push_back: GCC 12 at -O3 reports a false array-bounds
    // fault for a one-element initializer list of shared pointers here.
    std::vector<std::shared_ptr<const Table>> data;
    std::string name = t.name;
    if (name == "ProfiletPlot" || name == "ConfidenceCurve" || name == "JackknifePlot") {
      data.push_back(kov::testing::profile_data());
    } else if (name.rfind("Bootstrap", 0) == 0) {
      data.push_back(kov::testing::bootstrap_data(500));
    } else {
      data.push_back(stats);
      if (name == "FitPlot") data.push_back(kov::testing::score_grid(40, false));
      if (name == "ContourFitPlot") data.push_back(kov::testing::score_grid_2d());
    }
    GraphBuilder b(name, data);
    b.g.label = title_of(name);
    kov::testing::diagnostics_dynamics(b, 'B', true);
    b.text("_XVAR", "x1").text("_X_LABEL", "x1").text("_Y_LABEL", "Residual").flag("_SHOWRAW", 1).flag("_SHOWPROJ", 1);
    b.text("_RAWRESD", "Residual").text("_PROJRESD", "ProjectedResidual").flag("_NPLOTS", 2).flag("_NCOLS", 2);
    if (name == "ResidualPanel")
      b.flag("_NROWS", 1).text("_RAWLEGENDLABEL", "Raw").text("_PROJLEGENDLABEL", "Projected");
    b.text("_XVAR1", "x1").text("_XVAR2", "x2").text("_LABEL1", "x1").text("_LABEL2", "x2");
    b.text("_XPRED", "xgrid")
        .text("_YPRED", "ygrid")
        .text("_ZPRED", "zgrid")
        .text("_YVAR", name == "ContourFitPlot" ? "x2" : "Observed");
    b.text("_UCM", "ucmgrid").text("_LCM", "lcmgrid").text("_UCI", "ucigrid").text("_LCI", "lcigrid");
    b.num("_HASCONFLIMITS", 1).num("_HASPREDLIMITS", 1).text("_CONFLABEL", "95% Confidence Limits");
    b.text("_PREDLIMLABEL", "95% Prediction Limits")
        .text("_ZVAR", "Observed")
        .flag("_SHOWOBS", 3)
        .flag("_SHOWCONTLEGEND", 1);
    b.text("_PARMNAME", "theta").num("_PARM_DORV_VAL", 2).text("_PARMNAMEX", "a").text("_PARMNAMEY", "b");
    b.num("_PARM_X_DORV_VAL", 2).num("_PARM_Y_DORV_VAL", 0.5);
    b.num("_tval95", 2.02).num("_show_tval95", 1).flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 1);
    Scene s = b.scene();
    EXPECT_EQ(s.template_name, name);
    EXPECT_TRUE(s.message.empty()) << name << ": " << s.message;
    ASSERT_FALSE(s.cells.empty()) << name;
    for (const auto& c : s.cells) EXPECT_FALSE(c.empty) << name;
    std::string svg = render_svg(s);
    ASSERT_EQ(svg.rfind("<svg ", 0), 0u) << name;
    std::string png, error;
    EXPECT_TRUE(svg_to_png(svg, 1, &png, &error)) << name << ": " << error;
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    // KOV_GRAPH_IMAGES=DIR keeps the pictures for people to look at.
    if (const char* dir = std::getenv("KOV_GRAPH_IMAGES")) {
      std::string big;
      if (svg_to_png(svg, 1.5, &big, &error))
        std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary) << big;
    }
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 21u);
  // Template names match without regard to case, by their last part.
  EXPECT_NE(find_graph_template("mekt.dorv.Graphics.ResidualbyPredictedPlot"), nullptr);
  EXPECT_NE(find_graph_template("FITPLOT"), nullptr);
  EXPECT_EQ(find_graph_template("mekt.dorv.Graphics.PiePlot"), nullptr);
}

// Residual kinds (R, P, B) in the diagnostics graphs: which series, which legend.
TEST(GraphTemplates, DiagnosticsFollowTheResidualKind) {
  auto stats = kov::testing::output_statistics(40);
  struct Case {
    char letter;
    V studentized, residual, boxes, legend;
  } cases[] = {
      {'R', {"StudentizedResidual"}, {"Residual"}, {"Raw Residual"}, {}},
      {'P', {"StudentizedProjectedResidual"}, {"ProjectedResidual"}, {"Projected Residual"}, {}},
      {'B',
       {"StudentizedResidual", "StudentizedProjectedResidual"},
       {"Residual", "ProjectedResidual"},
       {"Raw Residual", "Projected Residual"},
       {"Raw", "Projected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    auto build = [&](const char* t) {
      GraphBuilder b(t, {stats});
      return kov::testing::diagnostics_dynamics(b, c.letter, false).scene();
    };
    Scene st = build("RStudentByPredictedPlot");
    EXPECT_EQ(ids(st.cell()), c.studentized);
    EXPECT_EQ(legend_labels(st), c.legend);
    for (double v : {0.0, 2.0, -2.0}) EXPECT_NE(st.cell().find_ref(Ref::Horizontal, v), nullptr) << v;
    for (const auto& s : st.cell().series) EXPECT_TRUE(covers(st.cell().y, s.y)) << s.id;
    Scene rp = build("ResidualByPredictedPlot");
    EXPECT_EQ(ids(rp.cell()), c.residual);
    EXPECT_TRUE(covers(rp.cell().x, rp.cell().series[0].x));
    Scene bx = build("ResidualBoxPlot");
    EXPECT_EQ(bx.cell().x.categories, c.boxes);
    EXPECT_TRUE(bx.inset.empty()) << "no statistics selection, no inset";
    // The panel: nine cells in three rows; the leverage cells have the 2p/n line.
    Scene p = build("FitDiagnosticsPanel");
    EXPECT_EQ(p.rows, 3);
    EXPECT_EQ(p.cols, 3);
    ASSERT_EQ(p.cells.size(), 9u);
    EXPECT_EQ(ids(p.cell(4)), c.residual);
    EXPECT_NE(p.cell(6).find_ref(Ref::Vertical, 2 * 3 / 40.0), nullptr);
    // The density curves of the histograms have their entries too.
    V panel_legend = {"Normal", "Kernel"};
    panel_legend.insert(panel_legend.end(), c.legend.begin(), c.legend.end());
    EXPECT_EQ(legend_labels(p), panel_legend);
    // Each curve keeps its colour in both histograms, and the kernel's
    // colour is neither residual kind's.
    for (const char* curve : {"normal", "kernel"}) {
      ASSERT_NE(p.cell(0).find(curve), nullptr);
      ASSERT_NE(p.cell(1).find(curve), nullptr);
      EXPECT_EQ(p.cell(0).find(curve)->style.hue, p.cell(1).find(curve)->style.hue) << curve;
    }
    EXPECT_NE(p.cell(0).find("kernel")->style.hue, Hue::Raw);
    EXPECT_NE(p.cell(0).find("kernel")->style.hue, Hue::Projected);
  }
  // Histograms of the raw residuals: bars, normal and kernel curves, the
  // unused observation left out.
  GraphBuilder h("RawResidualHistogram", {stats});
  Scene hs = kov::testing::diagnostics_dynamics(h, 'B', true).scene();
  EXPECT_EQ(ids(hs.cell()), (V{"Residual", "normal", "kernel"}));
  EXPECT_EQ(hs.cell().series[0].source_points, 39u);
  EXPECT_EQ(legend_labels(hs), (V{"Normal", "Kernel"}));
  EXPECT_EQ(hs.inset.size(), 10u);
  EXPECT_EQ(hs.inset[0].value, "40");
  EXPECT_DOUBLE_EQ(hs.height, 360);
  GraphBuilder ob("ObservedByPredictedPlot", {stats});
  Scene os = kov::testing::diagnostics_dynamics(ob, 'B', false).scene();
  EXPECT_NE(os.cell().find_ref(Ref::Diagonal, 0), nullptr);
  EXPECT_DOUBLE_EQ(os.height, 420);
  EXPECT_TRUE(covers(os.cell().y, os.cell().series[0].y));
}

// Leverage kinds (T, J, B): stacked cells, legends as axis labels, the 2p/n line.
TEST(GraphTemplates, LeverageFollowsTheLeverageKind) {
  auto stats = kov::testing::output_statistics(40);
  struct Case {
    int tan, jac;
    V cells;
    V ylabels;
  } cases[] = {
      {1, 0, {"TangentLeverage"}, {"Tangent Leverage"}},
      {0, 1, {"JacobianLeverage"}, {"Jacobian Leverage"}},
      {1, 1, {"TangentLeverage", "JacobianLeverage"}, {"Tangent", "Jacobian"}},
  };
  for (const auto& c : cases) {
    GraphBuilder b("LeveragePlot", {stats});
    b.flag("_SHOW_TAN", c.tan).flag("_SHOW_JAC", c.jac).flag("_NOBS", 40).flag("_NPARM", 3).flag("_LABEL_WITH_DATA", 1);
    if (c.tan && c.jac) b.text("_TAN_LEG", "Tangent").text("_JAC_LEG", "Jacobian").text("_LEV_LABEL", "Leverage");
    else b.none("_TAN_LEG").none("_JAC_LEG").text("_LEV_LABEL", c.tan ? "Tangent Leverage" : "Jacobian Leverage");
    b.text("_X_LEV_LABEL", "Observation");
    Scene s = b.scene();
    ASSERT_EQ(s.cells.size(), c.cells.size());
    EXPECT_EQ(s.rows, static_cast<int>(c.cells.size()));
    for (size_t i = 0; i < s.cells.size(); ++i) {
      EXPECT_EQ(ids(s.cell(i)), V{c.cells[i]});
      EXPECT_EQ(s.cell(i).y.label, c.ylabels[i]);
      EXPECT_TRUE(s.cell(i).x.integer);
      EXPECT_NE(s.cell(i).find_ref(Ref::Horizontal, 0.15), nullptr);
      EXPECT_TRUE(covers(s.cell(i).y, s.cell(i).series[0].y));
      EXPECT_EQ(s.cell(i).series[0].labels.size(), 40u) << "small fits label every observation";
    }
  }
  GraphBuilder li("LocalInfluencePlot", {stats});
  li.text("_LMAX_LABEL", "LMAX").text("_X_LMAX_LABEL", "Observation").flag("_NOBS", 40);
  Scene ls = li.scene();
  EXPECT_EQ(ls.cell().series[0].kind, Series::Kind::Needle);
  EXPECT_TRUE(ls.cell().series[0].labels.empty());
  EXPECT_TRUE(covers(ls.cell().y, ls.cell().series[0].y));
}

// The fit plot under NOCLM, NOCLI and weights: which limits, which legend.
TEST(GraphTemplates, FitPlotFollowsTheLimitSwitches) {
  auto stats = kov::testing::output_statistics(40);
  struct Case {
    bool clm, cli, weighted;
    V series;
    V legend;
  } cases[] = {
      {true,
       true,
       false,
       {"clm", "lci", "uci", "observed", "fit"},
       {"95% Confidence Limits", "95% Prediction Limits", "Fit"}},
      {false, true, false, {"lci", "uci", "observed", "fit"}, {"95% Prediction Limits", "Fit"}},
      {true, false, false, {"clm", "observed", "fit"}, {"95% Confidence Limits", "Fit"}},
      {false, false, false, {"observed", "fit"}, {"Fit"}},
      {true, true, true, {"clm", "cli", "observed", "fit"}, {"95% Confidence Limits", "95% Prediction Limits", "Fit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clm << c.cli << c.weighted);
    GraphBuilder b("FitPlot", {stats, kov::testing::score_grid(40, c.weighted)});
    b.text("_XPRED", "xgrid").text("_YPRED", "ygrid");
    if (c.clm) b.text("_UCM", "ucmgrid").text("_LCM", "lcmgrid").text("_CONFLABEL", "95% Confidence Limits");
    else b.none("_UCM").none("_LCM").none("_CONFLABEL");
    if (c.cli) b.text("_UCI", "ucigrid").text("_LCI", "lcigrid").text("_PREDLIMLABEL", "95% Prediction Limits");
    else b.none("_UCI").none("_LCI").none("_PREDLIMLABEL");
    if (c.weighted) b.text("_YVARGRID", "yvargrid");
    b.text("_XVAR", "x1").text("_YVAR", "Observed").num("_HASCONFLIMITS", c.clm).num("_HASPREDLIMITS", c.cli);
    b.text("_DEPLABEL", "y").text("_INDEPLABEL", "x").flag("_WEIGHT", c.weighted).flag("_SHOWSTATS", 0);
    Scene s = b.scene();
    const Cell& cell = s.cell();
    EXPECT_EQ(ids(cell), c.series);
    EXPECT_EQ(legend_labels(s), c.legend);
    EXPECT_EQ(cell.find("fit")->x.size(), 201u) << "the curve is the grid rows only";
    EXPECT_EQ(cell.find("observed")->source_points, c.weighted ? 40u : 40u);
    for (const auto& se : cell.series) {
      EXPECT_TRUE(covers(cell.x, se.x)) << se.id;
      EXPECT_TRUE(covers(cell.y, se.y)) << se.id;
      EXPECT_TRUE(covers(cell.y, se.y2)) << se.id;
    }
    EXPECT_EQ(cell.x.label, "x");
    EXPECT_TRUE(s.inset.empty());
  }
}

TEST(GraphTemplates, ContourFitPlotBandsObservationsAndRamp) {
  auto stats = kov::testing::output_statistics(40, 2);
  for (int show : {0, 1, 2, 3}) {
    for (int legend : {0, 1}) {
      GraphBuilder b("ContourFitPlot", {stats, kov::testing::score_grid_2d()});
      b.text("_XPRED", "xgrid").text("_YPRED", "ygrid").text("_ZPRED", "zgrid").text("_XVAR", "x1").text("_YVAR", "x2");
      b.text("_ZVAR", "Observed").text("_XLABEL", "x1").text("_YLABEL", "x2").text("_DEPLABEL", "y");
      b.flag("_SHOWOBS", show).flag("_SHOWCONTLEGEND", legend);
      Scene s = b.scene();
      const Series* surf = s.cell().find("surface");
      ASSERT_NE(surf, nullptr);
      EXPECT_GT(surf->polygons.size(), 4000u);
      EXPECT_FALSE(surf->lines.empty());
      EXPECT_EQ(s.ramp.has_value(), legend == 1);
      const Series* obs = s.cell().find("observed");
      EXPECT_EQ(obs != nullptr, show != 0);
      if (obs != nullptr) {
        EXPECT_EQ(!obs->z.empty(), show == 1 || show == 3);
        EXPECT_EQ(obs->style.marker == Marker::OpenCircle, show == 2);
        EXPECT_TRUE(covers(s.cell().x, obs->x));
        EXPECT_TRUE(covers(s.cell().y, obs->y));
      }
      if (s.ramp) {
        // The ramp covers the surface where the observations are, and the
        // coloured observations.
        for (const auto& p : surf->polygons) EXPECT_FALSE(p.x.empty());
        double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
        for (const auto& row : stats->rows) {
          const double x1 = std::get<double>(row[9]), x2 = std::get<double>(row[10]);
          xlo = std::min(xlo, x1), xhi = std::max(xhi, x1), ylo = std::min(ylo, x2), yhi = std::max(yhi, x2);
        }
        const auto grid = kov::testing::score_grid_2d();
        for (const auto& row : grid->rows) {
          const double x = std::get<double>(row[0]), y = std::get<double>(row[1]), z = std::get<double>(row[2]);
          if (x < xlo || x > xhi || y < ylo || y > yhi) continue;
          EXPECT_LE(s.ramp->lo, z);
          EXPECT_GE(s.ramp->hi, z);
        }
      }
    }
  }
}

// The contour colours follow the fitted surface where the data are: the
// grid reaches 5% beyond the observations, where this absorption curve falls
// to about -100 at time -1.2 while the data lie between 0 and 12. Only the
// grid points inside the observations' ranges (and the coloured
// observations) set the levels; the grid beyond them is still filled, in
// the end colours. Without the legend the same levels colour the surface.
TEST(GraphTemplates, ContourColoursFollowTheSurfaceWhereTheDataAre) {
  const auto model = [](double t, double dose) { return 3 * dose * (std::exp(-0.08 * t) - std::exp(-1.8 * t)); };
  const double times[] = {0, 0.25, 0.6, 1.1, 2, 3.8, 5.1, 7, 9, 12.1, 24.4};
  std::vector<std::vector<double>> obs, grid;
  for (int i = 0; i < 11; ++i) {
    const double dose = i % 2 ? 4.5 : 3.9;
    obs.push_back({times[i], dose, model(times[i], dose) + 0.2 * std::sin(i)});
  }
  double inside_lo = INFINITY, inside_hi = -INFINITY;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) {
      const double t = -1.22 + i * (25.62 + 1.22) / 49, dose = 3.705 + j * (4.725 - 3.705) / 49;
      grid.push_back({t, dose, model(t, dose)});
      if (t >= 0 && t <= 24.4 && dose >= 3.9 && dose <= 4.5)
        inside_lo = std::min(inside_lo, model(t, dose)), inside_hi = std::max(inside_hi, model(t, dose));
    }
  for (const auto& o : obs) inside_lo = std::min(inside_lo, o[2]), inside_hi = std::max(inside_hi, o[2]);
  ASSERT_LT(model(-1.22, 4.725), -100);
  auto stats = kov::testing::make_table("OutputStatistics", {"time", "dose", "Observed"}, obs);
  auto surface = kov::testing::make_table("ScoreGrid2d", {"xgrid", "ygrid", "zgrid"}, grid);
  for (int legend : {1, 0}) {
    SCOPED_TRACE(legend);
    GraphBuilder b("ContourFitPlot", {stats, surface});
    b.text("_XPRED", "xgrid").text("_YPRED", "ygrid").text("_ZPRED", "zgrid").text("_XVAR", "time");
    b.text("_YVAR", "dose").text("_ZVAR", "Observed").flag("_SHOWOBS", 1).flag("_SHOWCONTLEGEND", legend);
    Scene s = b.scene();
    ASSERT_TRUE(s.colours.has_value());
    EXPECT_EQ(s.ramp.has_value(), legend == 1);
    const Ramp& r = *s.colours;
    const double step = r.levels[1] - r.levels[0];
    EXPECT_LE(r.lo, inside_lo);
    EXPECT_GT(r.lo, inside_lo - step);
    EXPECT_GE(r.hi, inside_hi);
    EXPECT_LT(r.hi, inside_hi + step);
    // The left edge of the grid, below every level, is filled in the lowest band.
    const Series* surf = s.cell().find("surface");
    ASSERT_NE(surf, nullptr);
    bool left_edge = false;
    for (size_t p = 0; p < surf->polygons.size(); ++p)
      for (double x : surf->polygons[p].x) left_edge = left_edge || (x < -1.2 && surf->polygon_level[p] == 0);
    EXPECT_TRUE(left_edge);
  }
}

// Residual plots: one regressor gives a plot, several give panels of up to six.
TEST(GraphTemplates, ResidualPanelsFor1To7Regressors) {
  struct Case {
    int regressors, rows, cols;
    std::vector<int> plots;  // per panel
  } cases[] = {{1, 1, 1, {1}}, {2, 1, 2, {2}}, {5, 2, 3, {5}}, {7, 2, 3, {6, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regressors);
    auto stats = kov::testing::output_statistics(30, c.regressors);
    auto shared = [&](GraphBuilder& b, bool smooth, char kind) {
      b.text("_TITLE", "Residuals").text("_DEPLABEL", "y").flag("_SHOWSMOOTH", smooth);
      b.text("_Y_LABEL", "Residual").flag("_SHOWRAW", kind != 'P').flag("_SHOWPROJ", kind != 'R');
      if (kind != 'P') b.text("_RAWRESD", "Residual").text("_RAWLEGENDLABEL", "Raw");
      else b.none("_RAWRESD").none("_RAWLEGENDLABEL");
      if (kind != 'R') b.text("_PROJRESD", "ProjectedResidual").text("_PROJLEGENDLABEL", "Projected");
      else b.none("_PROJRESD").none("_PROJLEGENDLABEL");
      if (smooth) {
        b.text("_SMOOTHRAWRESD", "Residual").text("_SMOOTHPROJRESD", "ProjectedResidual");
        b.text("_LOESS_LEG_RAW", "Loess (raw)").text("_LOESS_LEG_PROJ", "Loess (projected)");
      }
    };
    if (c.regressors == 1) {
      for (char kind : {'R', 'B'}) {
        GraphBuilder b("ResidualPlot", {stats});
        b.text("_XVAR", "x1").text("_X_LABEL", "x1");
        shared(b, true, kind);
        Scene s = b.scene();
        // A smooth only for a kind that is shown, though the smoothed
        // columns are named for both.
        V want = kind == 'R' ? V{"Residual", "loess:Residual"}
                             : V{"Residual", "ProjectedResidual", "loess:Residual", "loess:ProjectedResidual"};
        EXPECT_EQ(ids(s.cell()), want);
        V legend = kind == 'R' ? V{"Raw", "Loess (raw)"} : V{"Raw", "Projected", "Loess (raw)", "Loess (projected)"};
        EXPECT_EQ(legend_labels(s), legend);
        EXPECT_TRUE(covers(s.cell().x, s.cell().series[0].x));
        EXPECT_NE(s.cell().find_ref(Ref::Horizontal, 0), nullptr);
      }
      continue;
    }
    int k = 0;
    for (size_t panel = 0; panel < c.plots.size(); ++panel) {
      GraphBuilder b("ResidualPanel", {stats});
      if (c.plots.size() > 1) b.text("_PanelLabel", "Panel " + std::to_string(panel + 1));
      else b.none("_PanelLabel");
      b.flag("_NROWS", c.rows).flag("_NCOLS", c.cols).flag("_NPLOTS", c.plots[panel]);
      b.text("_SHRINKFONTS", c.plots[panel] > 2 ? "TRUE" : "FALSE");
      shared(b, false, 'B');
      b.flag("_HEIGHT", c.rows == 1 ? 360 : 480);
      for (int j = 1; j <= 6; ++j) {
        std::string n = std::to_string(j);
        if (j <= c.plots[panel]) {
          std::string x = "x" + std::to_string(k + j);
          b.text("_XVAR" + n, x).text("_LABEL" + n, x).text("_SHORTLABEL" + n, x);
        } else {
          b.none("_XVAR" + n).none("_LABEL" + n).none("_SHORTLABEL" + n);
        }
      }
      Scene s = b.scene();
      EXPECT_EQ(s.rows, c.rows);
      EXPECT_EQ(s.cols, c.cols);
      ASSERT_EQ(s.cells.size(), static_cast<size_t>(c.plots[panel]));
      EXPECT_EQ(s.shrink_fonts, c.plots[panel] > 2);
      EXPECT_EQ(s.subtitle.empty(), c.plots.size() == 1);
      EXPECT_EQ(legend_labels(s), (V{"Raw", "Projected"}));
      for (size_t i = 0; i < s.cells.size(); ++i) {
        const Cell& cell = s.cell(i);
        EXPECT_EQ(cell.x.label, "x" + std::to_string(k + 1 + static_cast<int>(i)));
        EXPECT_TRUE(covers(cell.x, cell.series[0].x));
        EXPECT_EQ(cell.y.lo, s.cell(0).y.lo) << "one y range in the panel";
        for (const auto& se : cell.series) EXPECT_TRUE(covers(cell.y, se.y));
      }
      k += c.plots[panel];
    }
  }
}

TEST(GraphTemplates, ProfileConfidenceCurveAndJackknife) {
  auto data = kov::testing::profile_data();
  GraphBuilder p("ProfiletPlot", {data});
  p.text("_PARMNAME", "theta").text("_WSTAT", "WaldPivotalStat").text("_LSTAT", "LikelihoodRatioPivotalStat");
  Scene ps = p.scene();
  EXPECT_EQ(ps.cell().find("profile")->source_points, 17u) << "the profile rows only";
  EXPECT_NE(ps.cell().find_ref(Ref::Diagonal, 0), nullptr);
  EXPECT_EQ(legend_labels(ps), (V{"Profile t", "Linear approximation"}));
  EXPECT_TRUE(covers(ps.cell().x, ps.cell().find("profile")->x));

  for (int show : {0, 1}) {
    GraphBuilder c("ConfidenceCurve", {data});
    c.text("_PARMNAME", "theta")
        .text("_xValue", "xValue")
        .text("_UWALDREF", "UWaldValue")
        .text("_LWALDREF", "LWaldValue");
    c.text("_PARM", "ParameterValue").num("_tval99", 2.7).num("_tval95", 2.02).num("_tval90", 1.68).num("_tval80", 1.3);
    c.num("_show_tval99", 0).num("_show_tval95", show).num("_show_tval90", 1).num("_show_tval80", 1);
    Scene cs = c.scene();
    EXPECT_EQ(ids(cs.cell()), (V{"curve", "wald"}));
    EXPECT_EQ(cs.cell().find_ref(Ref::Horizontal, 2.7), nullptr);
    EXPECT_EQ(cs.cell().find_ref(Ref::Horizontal, 2.02) != nullptr, show == 1);
    EXPECT_NE(cs.cell().find_ref(Ref::Horizontal, 1.3), nullptr);
    EXPECT_TRUE(covers(cs.cell().x, cs.cell().find("wald")->x));
    EXPECT_TRUE(std::is_sorted(cs.cell().find("curve")->x.begin(), cs.cell().find("curve")->x.end()));
  }

  GraphBuilder j("JackknifePlot", {data});
  j.text("_PARMNAME", "theta").text("_PARMPERDIF", "ParameterPercentageChange");
  Scene js = j.scene();
  EXPECT_EQ(js.cell().series[0].kind, Series::Kind::Needle);
  EXPECT_EQ(js.cell().series[0].source_points, 30u) << "the jackknife rows only";
  EXPECT_TRUE(js.cell().x.integer);
  EXPECT_LE(js.cell().y.lo, 0);
}

TEST(GraphTemplates, BootstrapHistogramAndScatter) {
  auto data = kov::testing::bootstrap_data(1000);
  GraphBuilder h("BootstrapHistPlot", {data});
  h.text("_PARM", "ParameterValue1").text("_PARMNAME", "a").num("_PARM_DORV_VAL", 2.5);
  Scene hs = h.scene();
  const RefLine* est = hs.cell().find_ref(Ref::Vertical, 2.5);
  ASSERT_NE(est, nullptr);
  EXPECT_TRUE(covers(hs.cell().x, {2.5})) << "the estimate shows even outside the samples";
  EXPECT_EQ(legend_labels(hs), (V{"Normal", "Kernel", "Estimate"}));
  EXPECT_EQ(hs.cell().series[0].source_points, 1000u);

  GraphBuilder s("BootstrapScatterPlot", {data});
  s.text("_PARMX", "ParameterValue1").text("_PARMY", "ParameterValue2").text("_PARMNAMEX", "a").text("_PARMNAMEY", "b");
  s.num("_PARM_X_DORV_VAL", 2).num("_PARM_Y_DORV_VAL", 0.5);
  Scene ss = s.scene();
  EXPECT_NE(ss.cell().find_ref(Ref::Vertical, 2), nullptr);
  EXPECT_NE(ss.cell().find_ref(Ref::Horizontal, 0.5), nullptr);
  EXPECT_EQ(ss.cell().x.label, "a");
  EXPECT_EQ(ss.cell().y.label, "b");
  EXPECT_TRUE(covers(ss.cell().y, ss.cell().series[0].y));
}

TEST(GraphTemplates, EmptyDataSaysSoAndMissingDataObjectsAreSurvived) {
  auto empty = kov::testing::make_table("BootstrapOutputStatistics", {"BootstrapIndex", "ParameterValue1"}, {});
  Scene h = GraphBuilder("BootstrapHistPlot", {empty}).text("_PARM", "ParameterValue1").scene();
  EXPECT_TRUE(h.cell().empty);
  EXPECT_NE(render_svg(h).find("No data to show"), std::string::npos);
  // A fit plot whose score grid could not be made (a null data handle).
  GraphBuilder f("FitPlot", {kov::testing::output_statistics(10), nullptr});
  f.text("_XPRED", "xgrid").text("_YPRED", "ygrid").text("_XVAR", "x1").text("_YVAR", "Observed");
  Scene fs = f.scene();
  EXPECT_FALSE(fs.cell().empty) << "the observations still show";
  EXPECT_EQ(fs.cell().find("fit")->source_points, 0u);
  Graph unknown;
  unknown.template_path = "mekt.dorv.Graphics.NoSuchPlot";
  EXPECT_NE(build_scene(unknown).message.find("NoSuchPlot"), std::string::npos);
}

// A BY value, a title or a label may hold characters that XML does not
// allow (U+FFFE, U+FFFF, control characters): the drawing stays well-formed
// (the SVG reader takes it) and shows U+FFFD in their place.
TEST(GraphDrawing, TextThatXmlForbidsStaysOutOfTheDrawing) {
  for (const std::string bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\x01"}) {
    SCOPED_TRACE(bad);
    Graph g = GraphBuilder("BootstrapHistPlot", {kov::testing::bootstrap_data(50)})
                  .text("_PARM", "ParameterValue1")
                  .text("_TITLE", "Estimates of a" + bad)
                  .g;
    g.by_line = "site=N" + bad + "rth";
    const std::string svg = graph_svg(g);
    EXPECT_EQ(svg.find(bad), std::string::npos);
    EXPECT_NE(svg.find("<title>Estimates of a\xEF\xBF\xBD (site=N\xEF\xBF\xBDrth)</title>"), std::string::npos);
    std::string png, error;
    EXPECT_TRUE(svg_to_png(svg, 1, &png, &error)) << error;
  }
}

// The needles of a drawing: the top (device y) of each "M x,base V top".
std::vector<double> needle_tops(const std::string& svg) {
  std::vector<double> tops;
  for (size_t at = svg.find("<path d=\"M"); at != std::string::npos; at = svg.find("<path d=\"M", at + 1)) {
    const size_t end = svg.find('"', at + 9);
    const std::string d = svg.substr(at + 9, end - at - 9);
    if (d.find('V') == std::string::npos || d.find('L') != std::string::npos) continue;
    for (size_t v = d.find('V'); v != std::string::npos; v = d.find('V', v + 1))
      tops.push_back(std::stod(d.substr(v + 1)));
  }
  return tops;
}

// A needle plot of a million observations stays small, and what the eye
// sees stays: the longest needle, and every needle beyond the 2p/n line.
TEST(GraphDrawing, AMillionNeedlesKeepTheLongestAndThoseBeyondTheLine) {
  const int n = 1000000;
  const double cut = 2 * 3.0 / n;
  kov::testing::Lcg g;
  std::vector<std::vector<double>> many, few;
  for (int i = 1; i <= n; ++i) {
    double lev = cut * 0.9 * g.uniform();
    if (i % 100000 == 0) lev = cut * (1.5 + i / 1e6);  // ten beyond the line
    if (i == 123457) lev = 40 * cut;                   // the longest
    many.push_back({double(i), lev});
    if (i == 1 || i == n || i == 123457 || i % 100000 == 0) few.push_back({double(i), i == 1 ? 0.0 : lev});
  }
  auto draw = [&](const std::vector<std::vector<double>>& rows) {
    auto data = kov::testing::make_table("OutputStatistics", {"Observation", "TangentLeverage"}, rows);
    GraphBuilder b("LeveragePlot", {data});
    b.flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 0).flag("_NOBS", n).flag("_NPARM", 3).text("_LEV_LABEL", "Leverage");
    return render_svg(b.scene());
  };
  const std::string big = draw(many), small = draw(few);
  EXPECT_LT(big.size(), 1500u * 1000) << "bounded whatever n";
  std::vector<double> tops = needle_tops(big), wanted = needle_tops(small);
  ASSERT_EQ(wanted.size(), few.size());
  // The same axes in both drawings: each needle of the few is among the many's.
  std::sort(tops.begin(), tops.end());
  for (double w : wanted) {
    if (w == *std::max_element(wanted.begin(), wanted.end())) continue;  // observation 1 at 0: the base
    EXPECT_TRUE(std::binary_search(tops.begin(), tops.end(), w)) << w;
  }
  EXPECT_EQ(tops.front(), *std::min_element(wanted.begin(), wanted.end())) << "the longest needle";
}

// A studentized-residual scatter of a million points is binned, and the
// points beyond +-2 stay points over the map.
TEST(GraphDrawing, PointsBeyondTheReferenceLinesStayOverTheDensityMap) {
  kov::testing::Lcg g;
  std::vector<std::vector<double>> rows;
  for (int i = 1; i <= 1000000; ++i) {
    double pred = 10 * g.uniform(), stud = 3.8 * g.uniform() - 1.9;
    if (i % 33333 == 0) stud = (i % 2 == 0 ? 1 : -1) * (2.5 + i / 1e6);  // thirty beyond the lines
    rows.push_back({double(i), stud, pred});
  }
  auto data = kov::testing::make_table("OutputStatistics", {"Observation", "StudentizedResidual", "Predicted"}, rows);
  GraphBuilder b("RStudentByPredictedPlot", {data});
  b.flag("_SHOW_RAW", 1).flag("_SHOW_PROJ", 0).text("_STURESD_LABEL", "Studentized Residual");
  const std::string svg = render_svg(b.scene());
  EXPECT_LT(svg.size(), 3u * 1000 * 1000);
  EXPECT_NE(svg.find("StudentizedResidual: 1000000 points, binned"), std::string::npos);
  EXPECT_NE(svg.find("StudentizedResidual: 1000000 points, 30 drawn"), std::string::npos);
}

// A weighted fit plot of 200,000 observations draws one prediction interval
// per device column, from its lowest to its highest limit; box plots of as
// many residuals draw each outlier position once: both stay small.
TEST(GraphDrawing, ManyIntervalsAndOutliersStaySmall) {
  const int n = 200000;
  GraphBuilder f("FitPlot", {kov::testing::output_statistics(40), kov::testing::score_grid(n, true)});
  f.text("_XPRED", "xgrid").text("_YPRED", "ygrid").text("_UCI", "ucigrid").text("_LCI", "lcigrid");
  f.text("_YVARGRID", "yvargrid").num("_HASPREDLIMITS", 1).flag("_WEIGHT", 1).text("_PREDLIMLABEL", "Limits");
  const Scene fs = f.scene();
  ASSERT_EQ(fs.cell().find("cli")->source_points, static_cast<size_t>(n));
  const std::string fit = render_svg(fs);
  EXPECT_LT(fit.size(), 2u * 1000 * 1000);
  // At most one interval (two caps) per device column of the plot.
  size_t caps = 0;
  for (size_t at = fit.find("h6"); at != std::string::npos; at = fit.find("h6", at + 1)) ++caps;
  EXPECT_GT(caps, 200u);
  EXPECT_LT(caps, 2u * 1000);
  kov::testing::Lcg g;
  std::vector<std::vector<double>> rows;
  for (int i = 1; i <= n; ++i) {
    const double e = g.normal();
    rows.push_back({double(i), e * e * e, e * e * e});  // heavy tails: many outliers
  }
  auto data = kov::testing::make_table("OutputStatistics", {"Observation", "Residual", "ProjectedResidual"}, rows);
  GraphBuilder b("ResidualBoxPlot", {data});
  kov::testing::diagnostics_dynamics(b, 'B', false);
  const Scene bs = b.scene();
  ASSERT_GT(bs.cell().series[0].boxes[0].outliers.size(), 10000u);
  EXPECT_LT(render_svg(bs).size(), 200u * 1000);
}

// A reference line's label stays inside the plot area, also when the line
// runs along the top of it (every leverage below 2p/n puts the line there).
TEST(GraphDrawing, ReferenceLabelStaysInsideThePlotArea) {
  for (double top : {0.01, 0.5}) {  // below 2p/n = 0.15, or above it
    std::vector<std::vector<double>> rows;
    for (int i = 1; i <= 40; ++i) rows.push_back({double(i), top * i / 40});
    auto data = kov::testing::make_table("OutputStatistics", {"Observation", "TangentLeverage"}, rows);
    GraphBuilder b("LeveragePlot", {data});
    b.flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 0).flag("_NOBS", 40).flag("_NPARM", 3).text("_LEV_LABEL", "Leverage");
    const std::string svg = render_svg(b.scene());
    const auto attribute = [&](size_t at, const char* name) {
      const size_t k = svg.rfind(std::string(" ") + name + "=\"", at);
      return std::stod(svg.substr(k + std::strlen(name) + 3));
    };
    const size_t label = svg.find(">2p/n</text>");
    ASSERT_NE(label, std::string::npos) << top;
    const size_t clip = svg.find("<clipPath");
    ASSERT_NE(clip, std::string::npos);
    const double clip_top = attribute(svg.find("/>", clip), "y"), size = attribute(label, "font-size");
    EXPECT_GE(attribute(label, "y") - size, clip_top) << "top " << top;
  }
}

// Scatters of many points are thinned on threads of their own where the
// process may use them: the same bytes as thinned one by one, for a panel
// (each cell's own map and reference lines) and for a plot whose series are
// binned into a density map under the points beyond the reference lines.
TEST(GraphDrawing, ScattersThinnedOnHelperThreadsDrawTheSameBytes) {
  kov::testing::Lcg g;
  std::vector<std::vector<double>> rows;
  for (int i = 1; i <= 150000; ++i) {
    const double pred = 10 * g.uniform(), stud = 4.4 * g.uniform() - 2.2, lev = 0.01 + 0.2 * g.uniform();
    rows.push_back(
        {double(i), 0.3 * stud, stud, 0.01 * pred, 0.28 * stud, stud * 1.02, lev, lev * 1.1, pred, pred + 0.01 * stud});
  }
  const auto data = kov::testing::make_table(
      "OutputStatistics",
      {"Observation", "Residual", "StudentizedResidual", "ResidualExpectation", "ProjectedResidual",
       "StudentizedProjectedResidual", "TangentLeverage", "JacobianLeverage", "Predicted", "Observed"},
      rows);
  GraphBuilder panel("FitDiagnosticsPanel", {data}), plot("RStudentByPredictedPlot", {data});
  kov::testing::diagnostics_dynamics(panel, 'B', true);
  kov::testing::diagnostics_dynamics(plot, 'B', false);
  for (const Scene& scene : {panel.scene(), plot.scene()}) {
    SCOPED_TRACE(scene.template_name);
    const std::string alone = render_svg(scene, "k", 1);
    for (int threads : {4, 8}) EXPECT_EQ(render_svg(scene, "k", threads), alone) << threads;
    // Helpers that cannot start (no memory for the first, second or third
    // of the three) leave their scatters to those that did: the same bytes.
    for (unsigned failing : {1u, 2u, 3u}) {
      kov::testing::fail_thread_starts(failing, 3);
      EXPECT_EQ(render_svg(scene, "k", 8), alone) << "thread starts failing from the " << failing << "th";
      kov::testing::fail_thread_starts(0, 0);
    }
    if (scene.cells.size() > 1) {
      EXPECT_NE(alone.find("Observed: 150000 points, "), std::string::npos);
    } else {
      EXPECT_NE(alone.find("StudentizedResidual: 150000 points, binned"), std::string::npos);
      EXPECT_NE(alone.rfind("StudentizedResidual: 150000 points, "),
                alone.find("StudentizedResidual: 150000 points, binned"))
          << "the points beyond the lines over the map";
    }
  }
}

// A million points: thinned on the device grid, then binned; the drawing
// stays far below 20 MB.
TEST(GraphDrawing, AMillionPointsStayUnder20Megabytes) {
  std::vector<std::vector<double>> rows;
  kov::testing::Lcg g;
  rows.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    double a = g.normal();
    rows.push_back({double(i), a, 0.5 * a + g.normal()});
  }
  auto data = kov::testing::make_table("BootstrapOutputStatistics",
                                       {"BootstrapIndex", "ParameterValue1", "ParameterValue2"}, rows);
  GraphBuilder s("BootstrapScatterPlot", {data});
  s.text("_PARMX", "ParameterValue1").text("_PARMY", "ParameterValue2");
  std::string svg = render_svg(s.scene());
  EXPECT_LT(svg.size(), 20u * 1000 * 1000);
  EXPECT_NE(svg.find("1000000 points, binned"), std::string::npos);
  // A few thousand points are all drawn; ten thousand overlapping ones thinned.
  auto few = kov::testing::bootstrap_data(1500);
  std::string f = render_svg(GraphBuilder("BootstrapScatterPlot", {few})
                                 .text("_PARMX", "ParameterValue1")
                                 .text("_PARMY", "ParameterValue2")
                                 .scene());
  EXPECT_NE(f.find("1500 points, 1500 drawn"), std::string::npos);
}

// A thinned scatter (past two thousand points, positions worked out block by
// block) draws each position once, at its first point, where the same
// points drawn unthinned are drawn; missing values at the ends of blocks
// are passed over.
TEST(GraphDrawing, AThinnedScatterDrawsWhereAnUnthinnedOneDoes) {
  const double distinct[][2] = {{0.25, 1.5}, {3.5, -1.25}, {7.0, 0.5}, {9.75, -1.75}, {5.5, 1.0}};
  auto draw = [](const std::vector<std::vector<double>>& rows) {
    auto data = kov::testing::make_table("OutputStatistics", {"Observation", "StudentizedResidual", "Predicted"}, rows);
    GraphBuilder b("RStudentByPredictedPlot", {data});
    b.flag("_SHOW_RAW", 1).flag("_SHOW_PROJ", 0).text("_STURESD_LABEL", "Studentized Residual");
    return render_svg(b.scene());
  };
  auto markers = [](const std::string& svg) {
    const size_t from = svg.find("drawn -->");
    return from == std::string::npos ? std::string() : svg.substr(from, svg.find("</g>", from) - from);
  };
  std::vector<std::vector<double>> few, many;
  for (const auto& d : distinct) few.push_back({double(few.size() + 1), d[1], d[0]});
  const double nan = std::nan("");
  for (int i = 0; i < 3001; ++i) {
    const bool missing = i == 5 || i == 255 || i == 256 || i == 3000;
    const auto& d = distinct[i % 5];
    many.push_back({double(i + 1), missing ? nan : d[1], d[0]});
  }
  const std::string thinned = draw(many), plain = draw(few);
  EXPECT_NE(thinned.find("StudentizedResidual: 2997 points, 5 drawn"), std::string::npos);
  ASSERT_FALSE(markers(plain).empty());
  EXPECT_EQ(markers(thinned).substr(markers(thinned).find('\n')), markers(plain).substr(markers(plain).find('\n')));
}

}  // namespace
}  // namespace kov::graph
