// Graph drawing: twenty graphs of 10,000 points each (scene and SVG), a mix
// of the fit, diagnostics, residual, leverage and bootstrap templates; and a
// scatter of 1,000,000 points (thinned and binned); the diagnostics panel of
// 1,000,000 observations (on the drawing's thread alone, and with helpers);
// the sorted column of a histogram and box plot, 1,000,000 residuals.
//
//   scripts/bench.sh graph
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/output/graph_scene.h"
#include "platform/output/graph_test_support.h"

namespace {

using kov::testing::GraphBuilder;

std::vector<GraphBuilder> twenty_graphs(int n) {
  auto stats = kov::testing::output_statistics(n, 1);
  auto grid = kov::testing::score_grid(n, false);
  auto boot = kov::testing::bootstrap_data(n);
  std::vector<GraphBuilder> g;
  for (int round = 0; round < 2; ++round) {
    for (const char* t : {"RawResidualHistogram", "ObservedByPredictedPlot", "RStudentByPredictedPlot",
                          "ResidualByPredictedPlot", "RStudentByTanLeveragePlot", "FitDiagnosticsPanel"}) {
      GraphBuilder b(t, {stats});
      kov::testing::diagnostics_dynamics(b, 'B', true);
      g.push_back(b);
    }
    GraphBuilder lev("LeveragePlot", {stats});
    lev.flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 1).flag("_NOBS", n).flag("_NPARM", 3).text("_TAN_LEG", "Tangent");
    g.push_back(lev.text("_JAC_LEG", "Jacobian"));
    GraphBuilder res("ResidualPlot", {stats});
    res.text("_XVAR", "x1").flag("_SHOWRAW", 1).flag("_SHOWPROJ", 1).flag("_SHOWSMOOTH", 1);
    res.text("_RAWRESD", "Residual").text("_PROJRESD", "ProjectedResidual").text("_SMOOTHRAWRESD", "Residual");
    g.push_back(res.text("_SMOOTHPROJRESD", "ProjectedResidual").text("_LOESS_LEG_RAW", "Loess"));
    GraphBuilder fit("FitPlot", {stats, grid});
    fit.text("_XPRED", "xgrid").text("_YPRED", "ygrid").text("_UCM", "ucmgrid").text("_LCM", "lcmgrid");
    fit.text("_UCI", "ucigrid").text("_LCI", "lcigrid").num("_HASCONFLIMITS", 1).num("_HASPREDLIMITS", 1);
    g.push_back(fit.text("_XVAR", "x1").text("_YVAR", "Observed"));
    GraphBuilder sc("BootstrapScatterPlot", {boot});
    g.push_back(sc.text("_PARMX", "ParameterValue1").text("_PARMY", "ParameterValue2"));
  }
  return g;
}

void BM_TwentyGraphs10000Points(benchmark::State& state) {
  auto graphs = twenty_graphs(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& g : graphs) bytes += kov::graph::render_svg(g.scene()).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["graphs"] = static_cast<double>(graphs.size());
  state.counters["svg_MB"] = bytes / 1e6;
}
BENCHMARK(BM_TwentyGraphs10000Points)->Unit(benchmark::kMillisecond);

void BM_ScatterOfOneMillionPoints(benchmark::State& state) {
  auto boot = kov::testing::bootstrap_data(1000000);
  GraphBuilder sc("BootstrapScatterPlot", {boot});
  sc.text("_PARMX", "ParameterValue1").text("_PARMY", "ParameterValue2");
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = kov::graph::render_svg(sc.scene()).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["svg_MB"] = bytes / 1e6;
}
BENCHMARK(BM_ScatterOfOneMillionPoints)->Unit(benchmark::kMillisecond);

// The fit diagnostics panel of a million observations, drawn as a graph
// file is (its scene built and its SVG written): ten scatters of a million
// points, two histograms with their densities and the box plots. The
// argument: the threads the process may use (1: the drawing's thread alone;
// 8: its scatters thinned on three more), wall time.
void BM_DiagnosticsPanelOfOneMillion(benchmark::State& state) {
  // Closed, as a step's data object is when its graphs are drawn: the
  // drawing reads its columns in place.
  auto stats = kov::testing::output_statistics(1000000, 1);
  stats->closed = true;
  GraphBuilder panel("FitDiagnosticsPanel", {stats});
  kov::testing::diagnostics_dynamics(panel, 'B', true);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = kov::graph::draw_graph(panel.g, static_cast<int>(state.range(0))).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["svg_MB"] = bytes / 1e6;
}
BENCHMARK(BM_DiagnosticsPanelOfOneMillion)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Residuals of a million observations, sorted as the diagnostics panel's
// histograms and boxes read them (each time into fresh memory, as a graph
// does).
void BM_SortedColumnOfOneMillion(benchmark::State& state) {
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<double> v(1000000);
  for (double& x : v) x = noise(gen);
  for (auto _ : state) {
    kov::graph::SortedValues sorted = kov::graph::finite_sorted(v);
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortedColumnOfOneMillion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
