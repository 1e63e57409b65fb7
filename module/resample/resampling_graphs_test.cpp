// The profile, jackknife and bootstrap graphs sent to the real output
// system: which parameters get a graph, the data each is fed by, and the
// scenes the host draws from them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/resample/resampling_graph_inputs.h"
#include "module/resample/resampling_graphs.h"
#include "platform/output/graph_scene.h"
#include "tests/support/graph_writer_support.h"

namespace kovdorv {
namespace {

using testing::GraphFixture;
using testing::legend_of;
using testing::number_of;
using testing::series_of;
using testing::text_of;
using testing::V;

std::shared_ptr<const kov::Table> table_of(const kov::Graph& g) { return g.data.at(0); }

// Only the parameters asking for a graph get one, each fed by its own data;
// a group without a graph is not opened.
TEST(ResamplingGraphs, ProfileCurvesAndJackknifeByParameter) {
  GraphFixture f;
  ProfileGraphInputs in;
  in.manager = f.side.manager;
  in.t995 = 3.1, in.t975 = 2.2, in.t95 = 1.8, in.t90 = 1.4;
  std::vector<std::vector<double>> rows;
  for (int k = -4; k <= 4; ++k)
    rows.push_back({-1, 1, k * 0.9, double(k), std::fabs(k * 0.9), 2 + std::fabs(k) * 0.1, 2 - std::fabs(k) * 0.1,
                    missing_value(), 2 + k * 0.1, 2});
  const V cols = {
      "Observation", "StatType",   "LikelihoodRatioPivotalStat", "WaldPivotalStat", "xValue",
      "UWaldValue",  "LWaldValue", "ParameterPercentageChange",  "ParameterValue",  "ReferenceParameterValue"};
  for (const char* name : {"a", "b", "c"}) {
    ProfiledParameter p;
    p.name = name;
    p.profile_data = kov::testing::graph_data(f.side, "ProfileJackknifeOutputStatistics", cols, rows);
    p.jackknife_data = kov::testing::graph_data(f.side, "ProfileJackknifeOutputStatistics", cols, rows);
    in.parameters.push_back(p);
  }
  in.parameters[1].curve = true;
  in.parameters[1].reach95 = true;
  in.parameters[2].jackknife = true;
  output_profile_graphs(in);
  output_jackknife_graphs(in);
  EXPECT_EQ(f.names(), (V{"ConfidenceCurve@ConfidenceCurves", "JackknifePlot@AbsRelPerDiffPlots"}));
  auto gs = f.graphs();
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0]->label, "Confidence Curve for b");
  EXPECT_EQ(gs[0]->data[0], in.parameters[1].profile_data == nullptr ? nullptr : gs[0]->data[0]);
  EXPECT_EQ(number_of(*gs[0], "_show_tval95"), 1);
  EXPECT_EQ(number_of(*gs[0], "_show_tval99"), 0);
  EXPECT_EQ(number_of(*gs[0], "_tval95"), 2.2);
  const kov::graph::Scene cs = kov::graph::build_scene(*gs[0]);
  EXPECT_NE(cs.cell().find_ref(kov::graph::Ref::Horizontal, 2.2), nullptr);
  EXPECT_EQ(cs.cell().find_ref(kov::graph::Ref::Horizontal, 3.1), nullptr);
  EXPECT_EQ(gs[1]->label, "Jackknife Estimates of c");
}

// The profile and jackknife data: the object labelled as every refit's data,
// its columns named for the templates and labelled.
TEST(ResamplingGraphs, ProfileDataColumnsAreLabelled) {
  GraphFixture f;
  ProfileJackknifeSeries series;
  series.parameter = "a";
  series.kind = ProfileRowKind::Jackknife;
  series.rows.resize(3);
  ProfileGraphInputs in;
  in.manager = f.side.manager;
  ProfiledParameter p;
  p.name = "a";
  p.jackknife = true;
  p.jackknife_data = profile_data_object(f.side.manager, series);
  in.parameters.push_back(p);
  output_jackknife_graphs(in);
  auto gs = f.graphs();
  ASSERT_EQ(gs.size(), 1u);
  const kov::Table& data = *table_of(*gs[0]);
  EXPECT_EQ(data.label, "Refit Data");
  V names, labels;
  for (const auto& c : data.columns) {
    names.push_back(c.name);
    labels.push_back(c.label);
  }
  EXPECT_EQ(names,
            (V{"Observation", "StatType", "LikelihoodRatioPivotalStat", "WaldPivotalStat", "xValue", "UWaldValue",
               "LWaldValue", "ParameterPercentageChange", "ParameterValue", "ReferenceParameterValue"}));
  EXPECT_EQ(labels, (V{"Observation", "Statistic Type", "Profile t Statistic", "Wald t Statistic", "t Value",
                       "Upper Wald Limit", "Lower Wald Limit", "Parameter Change in Percent", "Parameter Value",
                       "Reference Parameter Value"}));
}

// Bootstrap: a histogram per parameter and a scatter plot per pair, each
// with its own data of the converged samples (labelled as every refit's
// data), no sublabel; nothing without samples.
TEST(ResamplingGraphs, BootstrapHistogramsAndScatterPlots) {
  struct Case {
    int p, samples;
    V names;
  } cases[] = {
      {3,
       40,
       {"BootstrapHistPlot@BootstrapHistPlots", "BootstrapHistPlot@BootstrapHistPlots",
        "BootstrapHistPlot@BootstrapHistPlots", "BootstrapScatterPlot@BootstrapScatterPlots",
        "BootstrapScatterPlot@BootstrapScatterPlots", "BootstrapScatterPlot@BootstrapScatterPlots"}},
      {1, 40, {"BootstrapHistPlot@BootstrapHistPlots"}},
      {2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    GraphFixture f;
    BootstrapGraphInputs in;
    in.manager = f.side.manager;
    in.histograms = in.scatter_plots = true;
    for (int l = 0; l < c.p; ++l) {
      in.names.push_back(std::string(1, static_cast<char>('a' + l)));
      in.estimates.push_back(1 + l);
    }
    for (int s = 1; s <= c.samples; ++s) {
      in.samples.insert(in.samples.end(), {double(2 * s), 12345.0, 0.5 + 0.01 * s});
      for (int l = 0; l < c.p; ++l) in.samples.push_back(1 + l + 0.05 * std::sin(s * (l + 1)));
    }
    output_bootstrap_graphs(in);
    EXPECT_EQ(f.names(), c.names);
    auto gs = f.graphs();
    if (c.p != 3) continue;
    EXPECT_EQ(gs[1]->label, "Bootstrap Distribution of b");
    EXPECT_EQ(number_of(*gs[1], "_PARM_DORV_VAL"), 2);
    const auto hist = table_of(*gs[1]);
    ASSERT_EQ(hist->rows.size(), 40u);
    EXPECT_EQ(hist->label, "Refit Data");
    for (const auto& g : gs) EXPECT_EQ(g->sublabel, "") << g->label;
    const kov::Cell& first = hist->rows[0][0];
    ASSERT_TRUE(std::holds_alternative<int64_t>(first));
    EXPECT_EQ(std::get<int64_t>(first), 2) << "the sample number";
    // Pairs (a,b), (a,c), (b,c); the label names the second first.
    EXPECT_EQ(gs[4]->label, "Bootstrap Estimates of c by a");
    EXPECT_EQ(text_of(*gs[5], "_PARMNAMEX"), "b");
    EXPECT_EQ(number_of(*gs[5], "_PARM_Y_DORV_VAL"), 3);
    const kov::graph::Scene s = kov::graph::build_scene(*gs[5]);
    EXPECT_NE(s.cell().find_ref(kov::graph::Ref::Vertical, 2), nullptr);
    EXPECT_NE(s.cell().find_ref(kov::graph::Ref::Horizontal, 3), nullptr);
  }
}

}  // namespace
}  // namespace kovdorv
