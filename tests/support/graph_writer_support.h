// Test support for the graph writers of module/resample: a host with its
// output system, an OutputStatistics data object of a fit, and readers of
// the graphs the writers send.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "module/resample/fit_graphs.h"
#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {

using V = std::vector<std::string>;

// A host with its output system, an OutputStatistics data object of n
// observations and k regressors x1..xk, and the graphs sent.
struct GraphFixture {
  kov::testing::ScopedHost host;
  kov::testing::ModuleSide side;
  FitGraphInputs in;
  double g[2] = {0, 0};

  // `keep_items` false: the host keeps no items and writes no report, so
  // that nothing lists the graph data (the graphs are not kept either).
  explicit GraphFixture(int regressors = 1, int n = 20, bool keep_items = true) {
    if (!keep_items) {
      kov::OutputOptions o = kov::output_system(host.host()).options();
      o.keep_documents = false;
      kov::output_system(host.host()).configure(o);
    }
    V cols = {"Observation",         "Residual",          "StudentizedResidual",
              "ResidualExpectation", "ProjectedResidual", "StudentizedProjectedResidual",
              "TangentLeverage",     "JacobianLeverage",  "LMAX"};
    for (int k = 1; k <= regressors; ++k) cols.push_back("x" + std::to_string(k));
    cols.push_back("Predicted");
    cols.push_back("Observed");
    std::vector<std::vector<double>> rows;
    for (int i = 1; i <= n; ++i) {
      const double x = i, pred = 10 * std::exp(-0.2 * x), e = 0.3 * std::sin(1.7 * i);
      std::vector<double> r = {double(i),        e, e / 0.3, 0.01 * x, 0.9 * e, e / 0.28, 0.1 + 0.2 / i, 0.12 + 0.2 / i,
                               0.1 * std::cos(i)};
      for (int k = 1; k <= regressors; ++k) r.push_back(x * k);
      r.push_back(pred);
      r.push_back(pred + e);
      rows.push_back(r);
    }
    in.manager = side.manager;
    in.statistics_data = kov::testing::graph_data(side, "OutputStatistics", cols, rows);
    in.dependent = {"y", ""};
    for (int k = 1; k <= regressors; ++k) in.regressors.push_back({"x" + std::to_string(k), ""});
    in.inset.used_count = n;
    in.inset.parameter_count = 2;
    in.inset.have_summary = true;
    in.inset.mse = 0.09;
    in.inset.var = 0.085;
  }

  // A score-grid source of the model 10 exp(-0.2 x) over [1, n].
  ScoreGridSource source(double low, double high) {
    ScoreGridSource s;
    static const double a[4] = {0.01, 0, 0, 0.0001};
    s.limits = LimitInputs{2, a, 0.09, 1e-12, 0};
    s.used_count = 20;
    s.low = low;
    s.high = high;
    s.at = [this](const double* x) {
      g[0] = std::exp(-0.2 * x[0]);
      g[1] = -2 * x[0] * g[0];
      return ModelPoint{true, 10 * g[0], g, 1};
    };
    return s;
  }

  std::vector<std::shared_ptr<kov::Graph>> graphs() {
    std::vector<std::shared_ptr<kov::Graph>> out;
    for (const kov::Item& it : kov::output_system(host.host()).document().items())
      if (auto* gp = std::get_if<std::shared_ptr<kov::Graph>>(&it)) out.push_back(*gp);
    return out;
  }
  V names() {
    V v;
    for (const auto& gr : graphs()) v.push_back(gr->name + (gr->group.empty() ? "" : "@" + gr->group));
    return v;
  }
};

inline std::string text_of(const kov::Graph& g, const char* name) {
  const kov::GraphValue* v = g.dynamic(name);
  return v == nullptr                             ? "<absent>"
         : v->kind == kov::GraphValue::Kind::Null ? "<none>"
         : v->kind == kov::GraphValue::Kind::Text ? v->text
                                                  : std::to_string(v->number);
}
inline double number_of(const kov::Graph& g, const char* name) {
  const kov::GraphValue* v = g.dynamic(name);
  return v != nullptr && v->numeric() ? v->number : -999;
}
inline V legend_of(const kov::graph::Scene& s) {
  V v;
  for (const auto& e : s.legend) v.push_back(e.label);
  return v;
}
inline V series_of(const kov::graph::Cell& c) {
  V v;
  for (const auto& s : c.series) v.push_back(s.id);
  return v;
}

}  // namespace kovdorv::testing
