// The graphs of PROFILE and BOOTSTRAP through whole steps with graphics on:
// which graphs each BY group gets and in what order, and their scenes as
// the host's templates build them from the JSON results (the graph request
// and its data objects read back from the JSON): series, reference lines,
// axis ranges covering the data, and two BY groups that never share data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using nlohmann::json;

// Puromycin (Treloar 1974): the treated (g=1, 12 observations) and the
// untreated (g=2, 11 observations) enzyme.
const char kPuromycin[] =
    "g,conc,rate\n"
    "1,0.02,76\n1,0.02,47\n1,0.06,97\n1,0.06,107\n1,0.11,123\n1,0.11,139\n1,0.22,159\n1,0.22,152\n1,0.56,191\n"
    "1,0.56,201\n1,1.10,207\n1,1.10,200\n"
    "2,0.02,67\n2,0.02,51\n2,0.06,84\n2,0.06,86\n2,0.11,98\n2,0.11,115\n2,0.22,131\n2,0.22,124\n2,0.56,144\n"
    "2,0.56,158\n2,1.10,160\n";

// The least-squares estimates of R's nls on these data (Bates and Watts
// 1988, table A1.3: Vm 212.7, K 0.06412 treated; Vm 160.3, K 0.04771
// untreated), and the error degrees of freedom n - 2 of each group.
struct GroupTruth {
  const char* by;
  double vmax, k;
  int n;
  double t975;  // the 0.975 quantile of t with n - 2 degrees of freedom (published tables)
};
const GroupTruth kGroups[] = {{"g=1", 212.68, 0.06412, 12, 2.228138851986274},
                              {"g=2", 160.28, 0.04771, 11, 2.262157162798205}};

std::string step(const std::string& proc_options, const std::string& statements) {
  return "proc dorv data=puro" + proc_options + ";\n  by g;\n  parms vmax=200 k=0.05;\n" +
         "  model rate = vmax*conc/(k + conc);\n" + statements + "run;\n";
}

// The JSON results read back into graph requests with their data objects.
struct Results {
  json doc;
  std::map<std::string, std::shared_ptr<kov::Table>> data;  // by id
  std::vector<std::shared_ptr<kov::Graph>> graphs;          // of PROFILE and BOOTSTRAP, in order

  static bool resampling_group(const std::string& group) {
    for (const char* g :
         {"ProfiletPlots", "ConfidenceCurves", "AbsRelPerDiffPlots", "BootstrapHistPlots", "BootstrapScatterPlots"})
      if (group == g) return true;
    return false;
  }

  explicit Results(const std::string& text) {
    json steps = json::parse(text);
    doc = steps.back();
    for (const json& item : doc["items"]) {
      if (item["kind"] == "table" && item.value("graph_data", false)) data[item["id"]] = table(item);
      if (item["kind"] != "graph") continue;
      auto g = std::make_shared<kov::Graph>();
      g->name = item["name"];
      g->template_path = item["template"];
      g->label = item["label"];
      g->sublabel = item["sublabel"];
      g->by_line = item.value("by", "");
      g->group = item.value("group", "");
      for (const json& id : item["data"]) g->data.push_back(id.is_null() ? nullptr : data.at(id));
      for (const auto& [name, v] : item["dynamics"].items()) {
        if (v.is_null()) g->dynamics.emplace_back(name, kov::GraphValue{});
        else if (v.is_string()) g->dynamics.emplace_back(name, kov::GraphValue::of_text(v));
        else g->dynamics.emplace_back(name, kov::GraphValue::of_double(v.get<double>()));
      }
      // The graphs of the fit and its diagnostics are not looked at here.
      if (!resampling_group(g->group)) continue;
      graphs.push_back(g);
    }
  }

  static std::shared_ptr<kov::Table> table(const json& item) {
    auto t = std::make_shared<kov::Table>();
    t->name = item["name"];
    t->data_id = item["id"];
    t->by_line = item.value("by", "");
    t->graph_data = true;
    for (const json& c : item["columns"]) t->columns.push_back(kov::Column{c["name"], c["label"]});
    for (const json& r : item["rows"]) {
      std::vector<kov::Cell> row;
      for (const json& c : r) {
        if (c.is_number()) row.emplace_back(c.get<double>());
        else if (c.is_null()) row.emplace_back(NAN);
        else if (c == "") row.emplace_back(std::monostate{});
        else row.emplace_back(c.get<std::string>());
      }
      t->rows.push_back(std::move(row));
    }
    return t;
  }

  // The parameter a graph is of: its sublabel (the profile's graphs), else
  // its _PARMNAME (the bootstrap's histograms, which have no sublabel).
  static std::string parameter_of(const kov::Graph& g) {
    if (!g.sublabel.empty()) return g.sublabel;
    for (const auto& [name, value] : g.dynamics)
      if (name == "_PARMNAME") return value.text;
    return "";
  }

  // "group/name/parameter by" of each graph (the label for a scatter plot
  // of two), in order.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& g : graphs) {
      const std::string p = parameter_of(*g);
      out.push_back(g->group + "/" + g->name + "/" + (p.empty() ? g->label : p) + " " + g->by_line);
    }
    return out;
  }

  // The estimate of a parameter in the ParameterEstimates table of a group.
  double estimate(const std::string& by, const std::string& parameter) const {
    for (const json& item : doc["items"]) {
      if (item["kind"] != "table" || item["name"] != "ParameterEstimates" || item.value("by", "") != by) continue;
      int pc = -1, ec = -1;
      for (int c = 0; c < static_cast<int>(item["columns"].size()); ++c) {
        if (item["columns"][c]["name"] == "Parameter") pc = c;
        if (item["columns"][c]["name"] == "Estimate") ec = c;
      }
      for (const json& r : item["rows"])
        if (pc >= 0 && ec >= 0 && r[pc] == parameter) return r[ec].get<double>();
    }
    return NAN;
  }
};

std::vector<double> column(const kov::Table& t, const std::string& name) {
  std::vector<double> out;
  const int c = t.column_index(name);
  for (const auto& r : t.rows) {
    const kov::Cell cell = c >= 0 ? r[static_cast<std::size_t>(c)] : kov::Cell{};
    const double* v = std::get_if<double>(&cell);
    out.push_back(v != nullptr ? *v : NAN);
  }
  return out;
}

double max_finite(const std::vector<double>& v) {
  double m = -INFINITY;
  for (double x : v)
    if (std::isfinite(x)) m = std::max(m, x);
  return m;
}

// Every drawn value and every reference line lies inside the cell's axes.
void expect_axes_cover(const kov::graph::Cell& c, const std::string& what) {
  auto inside = [&](double v, const kov::graph::Axis& a, const char* axis) {
    if (std::isfinite(v)) {
      EXPECT_TRUE(v >= a.lo && v <= a.hi)
          << what << ": " << axis << " " << v << " outside [" << a.lo << ", " << a.hi << "]";
    }
  };
  for (const auto& s : c.series) {
    for (double v : s.x) inside(v, c.x, "x");
    for (double v : s.x2) inside(v, c.x, "x");
    for (double v : s.y) inside(v, c.y, "y");
    for (double v : s.y2) inside(v, c.y, "y");
  }
  for (const auto& r : c.refs) {
    if (r.kind == kov::graph::Ref::Vertical) inside(r.value, c.x, "vertical line");
    if (r.kind == kov::graph::Ref::Horizontal) inside(r.value, c.y, "horizontal line");
  }
  EXPECT_LT(c.x.lo, c.x.hi) << what;
  EXPECT_LT(c.y.lo, c.y.hi) << what;
}

class ResamplingGraphsInStep : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    write("puro.csv", kPuromycin);
    want_json_ = true;
    graphics(true);
  }
  void graphics(bool on) {
    prepare_ = [on](kov::Runtime& rt) {
      kov::OutputOptions o = kov::output_system(rt.host()).options();
      o.graphics = on;
      kov::output_system(rt.host()).configure(o);
    };
  }
};

// Which graphs each BY group gets, in order: profile t plots, confidence
// curves, jackknife plots, bootstrap histograms, bootstrap scatter plots;
// each family only when its statement asks for it (or by default), and none
// under PLOTS=NONE or NOPRINT.
TEST_F(ResamplingGraphsInStep, WhichGraphsInWhatOrder) {
  auto both = [](std::vector<std::string> one) {
    std::vector<std::string> out;
    for (const char* by : {"g=1", "g=2"})
      for (const std::string& s : one) out.push_back(s + " " + by);
    return out;
  };
  const struct Case {
    const char* what;
    const char* proc_options;
    const char* statements;
    std::vector<std::string> graphs;  // for each group
  } cases[] = {
      {"PLOTS=ALL, every kind",
       " plots=all",
       "  profile vmax k / all;\n  bootstrap / seed=3 bootplots(all);\n",
       {"ProfiletPlots/ProfiletPlot/vmax", "ProfiletPlots/ProfiletPlot/k", "ConfidenceCurves/ConfidenceCurve/vmax",
        "ConfidenceCurves/ConfidenceCurve/k", "AbsRelPerDiffPlots/JackknifePlot/vmax",
        "AbsRelPerDiffPlots/JackknifePlot/k", "BootstrapHistPlots/BootstrapHistPlot/vmax",
        "BootstrapHistPlots/BootstrapHistPlot/k",
        "BootstrapScatterPlots/BootstrapScatterPlot/Bootstrap Estimates of k by vmax"}},
      {"the defaults: profile t and confidence curves; histograms",
       "",
       "  profile k;\n  bootstrap / seed=3;\n",
       {"ProfiletPlots/ProfiletPlot/k", "ConfidenceCurves/ConfidenceCurve/k",
        "BootstrapHistPlots/BootstrapHistPlot/vmax", "BootstrapHistPlots/BootstrapHistPlot/k"}},
      {"per parameter requests, in the order of first mention",
       " plots=fit",
       "  profile k / tplot;\n  profile vmax / confcurv;\n  profile k / jackknife;\n"
       "  bootstrap / seed=3 bootplots(scatter);\n",
       {"ProfiletPlots/ProfiletPlot/k", "ConfidenceCurves/ConfidenceCurve/vmax", "AbsRelPerDiffPlots/JackknifePlot/k",
        "BootstrapScatterPlots/BootstrapScatterPlot/Bootstrap Estimates of k by vmax"}},
      {"PLOTS=NONE draws nothing",
       " plots=none",
       "  profile vmax / all profdata=prof;\n  bootstrap / seed=3 bootplots(all);\n",
       {}},
      {"NOPRINT draws nothing",
       " noprint plots=all",
       "  profile vmax / all profdata=prof;\n  bootstrap / seed=3 bootplots(all);\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepRunResult r = run(step(c.proc_options, c.statements));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(Results(r.json).listing(), both(c.graphs)) << r.log;
  }
}

// Without PROFDATA= PROFILE runs for its graphs, and without graphics too
// (its refits then show only in the log); it is never skipped.
TEST_F(ResamplingGraphsInStep, ProfileWithoutProfdataRunsForItsGraphs) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "graphics" : "no graphics");
    graphics(on);
    StepRunResult r = run(step("", "  profile k / jackknife;\n"));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.log.find("PROFILE is skipped"), std::string::npos) << r.log;
    EXPECT_EQ(Results(r.json).listing().size(), on ? 2u : 0u);
  }
}

// The scenes of every graph of a run with every kind: the series and
// reference lines the template draws, the axes covering them, and each BY
// group's graphs drawn from that group's own refits and samples.
TEST_F(ResamplingGraphsInStep, ScenesShowEachGroupsOwnData) {
  StepRunResult r = run(step(" plots=all",
                             "  profile vmax k / all range=-3 to 3 by 0.5;\n"
                             "  bootstrap / seed=11 bootplots(all);\n"));
  ASSERT_EQ(r.rc, 0) << r.log;
  Results res(r.json);
  ASSERT_EQ(res.graphs.size(), 18u) << r.log;
  std::map<std::string, std::vector<std::string>> data_users;
  for (std::size_t i = 0; i < res.graphs.size(); ++i) {
    const kov::Graph& g = *res.graphs[i];
    const std::string what = g.name + " " + Results::parameter_of(g) + " " + g.by_line;
    SCOPED_TRACE(what);
    const GroupTruth& truth = g.by_line == "g=1" ? kGroups[0] : kGroups[1];
    ASSERT_EQ(g.data.size(), 1u);
    ASSERT_NE(g.data[0], nullptr);
    const kov::Table& data = *g.data[0];
    data_users[data.data_id].push_back(g.name);
    // The data object belongs to the graph's group.
    EXPECT_EQ(data.by_line, g.by_line);
    const kov::graph::Scene scene = kov::graph::build_scene(g);
    ASSERT_EQ(scene.cells.size(), 1u);
    const kov::graph::Cell& c = scene.cell();
    EXPECT_FALSE(c.empty);
    expect_axes_cover(c, what);
    const std::string parameter = Results::parameter_of(g);
    const double est = res.estimate(g.by_line, parameter == "vmax" ? "vmax" : "k");
    if (g.name == "ProfiletPlot" || g.name == "ConfidenceCurve" || g.name == "JackknifePlot") {
      // A profile series describes its parameter and this group's fit: the
      // reference is the base refit's estimate, which lies within the fit's
      // convergence of the fit's own.
      const std::vector<double> reference = column(data, "ReferenceParameterValue");
      for (double v : reference) EXPECT_EQ(v, reference.front());
      for (double v : reference) EXPECT_NEAR(v, est, 1e-5 * std::fabs(est));
      EXPECT_NEAR(est, parameter == "vmax" ? truth.vmax : truth.k, 2e-4 * std::fabs(est));
    }
    if (g.name == "ProfiletPlot") {
      // 13 grid points from -3 to 3 standard errors, against the diagonal.
      const auto* line = c.find("profile");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->x.size(), 13u);
      EXPECT_DOUBLE_EQ(line->x.front(), -3);
      EXPECT_DOUBLE_EQ(line->x.back(), 3);
      EXPECT_NE(c.find_ref(kov::graph::Ref::Diagonal, 0), nullptr);
    } else if (g.name == "ConfidenceCurve") {
      ASSERT_NE(c.find("curve"), nullptr);
      ASSERT_NE(c.find("wald"), nullptr);
      // A level's line where the profile t reaches it: the 95% line at the
      // t quantile of the group's own degrees of freedom.
      const double reached = max_finite(column(data, "xValue"));
      ASSERT_GT(reached, truth.t975) << "the grid reaches 3 standard errors";
      const auto* line95 = c.find_ref(kov::graph::Ref::Horizontal, truth.t975);
      ASSERT_NE(line95, nullptr);
      EXPECT_EQ(line95->label, "95%");
    } else if (g.name == "JackknifePlot") {
      // One needle per observation of the group left out.
      const auto* needles = c.find("ParameterPercentageChange");
      ASSERT_NE(needles, nullptr);
      ASSERT_EQ(needles->x.size(), static_cast<std::size_t>(truth.n));
      EXPECT_DOUBLE_EQ(needles->x.front(), 1);
      EXPECT_DOUBLE_EQ(needles->x.back(), truth.n);
    } else if (g.name == "BootstrapHistPlot") {
      // The estimate of the group's fit as the vertical line; bars in
      // percent of the group's converged samples.
      const auto* est_line = c.find_ref(kov::graph::Ref::Vertical, est);
      ASSERT_NE(est_line, nullptr);
      EXPECT_NEAR(est, parameter == "vmax" ? truth.vmax : truth.k, 2e-4 * std::fabs(est));
      const kov::graph::Series* bars = nullptr;
      for (const auto& s : c.series)
        if (s.kind == kov::graph::Series::Kind::Bars) bars = &s;
      ASSERT_NE(bars, nullptr);
      double total = 0;
      for (double p : bars->y) total += p;
      EXPECT_NEAR(total, 100, 1e-9);
      EXPECT_EQ(data.rows.size(), 1000u) << "every sample converges";
    } else if (g.name == "BootstrapScatterPlot") {
      const auto* samples = c.find("samples");
      ASSERT_NE(samples, nullptr);
      EXPECT_EQ(samples->source_points, data.rows.size());
      EXPECT_NE(c.find_ref(kov::graph::Ref::Vertical, res.estimate(g.by_line, "vmax")), nullptr);
      EXPECT_NE(c.find_ref(kov::graph::Ref::Horizontal, res.estimate(g.by_line, "k")), nullptr);
    } else {
      ADD_FAILURE() << "unexpected graph " << g.name;
    }
  }
  // Every graph has a data object of its own except the profile t plot and
  // the confidence curve of a parameter, which share its profile series.
  for (const auto& [id, users] : data_users) {
    if (users.size() == 1) continue;
    EXPECT_EQ(users, (std::vector<std::string>{"ProfiletPlot", "ConfidenceCurve"})) << id;
  }
  EXPECT_EQ(data_users.size(), 14u);
}

}  // namespace
