// Test helpers for the graphs: fixture data objects shaped as the procedure
// sends them (OutputStatistics, ScoreGrid, ScoreGrid2d, the profile and
// bootstrap objects) and graph requests with their dynamic variables.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/output/document.h"
#include "platform/output/graph_scene.h"
#include "platform/output/png_test_support.h"

namespace kov::testing {

// Builds fixed, repeatable input for graph tests without running a fit. Each fixture function
// fills rows of doubles from closed formulas, some with noise from a freshly seeded generator, and
// passes them here with column names in the same order, since nothing checks that a row's length
// matches the columns. NAN marks a statistic that a row does not have. A GraphBuilder then takes
// such tables, collects dynamic variables through chained calls, and hands the finished request to
// build_scene.
inline std::shared_ptr<Table> make_table(std::string name, std::vector<std::string> columns,
                                         const std::vector<std::vector<double>>& rows) {
  auto t = std::make_shared<Table>();
  t->name = name;
  t->data_id = name + "-1";
  t->graph_data = true;
  for (auto& c : columns) t->columns.push_back(Column{c, c});
  for (const auto& r : rows) {
    std::vector<Cell> row;
    for (double v : r) row.emplace_back(v);
    t->rows.push_back(std::move(row));
  }
  return t;
}

// A small deterministic generator (no dependence on the library's streams).
struct Lcg {
  // The fixed start value makes each new generator repeat the same sequence, so two calls of a
  // fixture with equal arguments return equal data.
  uint64_t s = 12345;
  double uniform() {
    // Relies on unsigned 64-bit wraparound as the modulus.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and below 1.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  double normal() {
    double u = uniform(), v = uniform();
    // Box-Muller transform, using the cosine half only, so each call consumes two uniforms. The
    // 1e-300 keeps the logarithm finite when u is 0.
    return std::sqrt(-2 * std::log(u + 1e-300)) * std::cos(2 * M_PI * v);
  }
};

// OutputStatistics of an exponential-decay fit with `regressors` regressor
// columns x1..xk; observation 7 is not used (missing statistics).
inline std::shared_ptr<Table> output_statistics(int n, int regressors = 1) {
  // The order here must match the order in which r is filled below: nine fixed columns, the
  // regressors, then Predicted and Observed.
  std::vector<std::string> cols = {"Observation",         "Residual",          "StudentizedResidual",
                                   "ResidualExpectation", "ProjectedResidual", "StudentizedProjectedResidual",
                                   "TangentLeverage",     "JacobianLeverage",  "LMAX"};
  for (int k = 1; k <= regressors; ++k) cols.push_back("x" + std::to_string(k));
  cols.push_back("Predicted");
  cols.push_back("Observed");
  Lcg g;
  std::vector<std::vector<double>> rows;
  for (int i = 1; i <= n; ++i) {
    // Spreads x evenly from 0.5 to 10.5. Needs n of at least 2, because n = 1 divides zero by zero
    // and gives NaN.
    double x = 0.5 + 10.0 * (i - 1) / (n - 1);
    double pred = 10 * std::exp(-0.3 * x) + 1;
    double e = 0.3 * g.normal();
    double lev = 0.05 + 0.3 * std::exp(-x);
    std::vector<double> r = {static_cast<double>(i), e, e / 0.3, 0.01 * (x - 5), e * 0.95, e / 0.29, lev, lev * 1.1,
                             0.2 * std::sin(i)};
    // Draws from the same generator as the residuals, so another regressor count changes the
    // residuals from the second row on. The prediction uses x without this jitter.
    for (int k = 1; k <= regressors; ++k) r.push_back(x * k + g.uniform());
    r.push_back(pred);
    r.push_back(pred + e);
    // The row has 11 + regressors values, so the loop's bound is 11 and c runs from 1 to 8: the
    // statistics go missing, while the observation number, regressors, Predicted and Observed
    // stay. With n below 7 no row is affected.
    if (i == 7)
      for (size_t c = 1; c + 2 < r.size() - regressors; ++c) r[c] = NAN;
    rows.push_back(r);
  }
  return make_table("OutputStatistics", cols, rows);
}

// ScoreGrid: 201 grid rows over [0.5, 10.5], then the observation rows.
inline std::shared_ptr<Table> score_grid(int n, bool weighted) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i <= 200; ++i) {
    // A step of 0.05 takes x from 0.5 to 10.5 at i = 200. The first band widens with x: at 0.5 se
    // is 0.11, so its limits are y ± 0.22.
    double x = 0.5 + i * 10.0 / 200, y = 10 * std::exp(-0.3 * x) + 1, se = 0.1 + 0.02 * x;
    rows.push_back({x, y, y + 2 * se, y - 2 * se, y + 0.7, y - 0.7, NAN});
  }
  for (int i = 1; i <= n; ++i) {
    // Same x positions as output_statistics for the same n, but the observed values differ, as
    // they come from a sine and not from the generator.
    double x = 0.5 + 10.0 * (i - 1) / (n - 1), y = 10 * std::exp(-0.3 * x) + 1;
    // Weights cycle through 1.5, 2.5 and 0.5, so the half-width 0.7 / sqrt(w) jumps between about
    // 0.57, 0.44 and 0.99. Unweighted rows keep the grid's 0.7.
    double w = weighted ? 0.5 + (i % 3) : 1;
    rows.push_back({x, y, NAN, NAN, y + 0.7 / std::sqrt(w), y - 0.7 / std::sqrt(w), y + 0.1 * std::sin(i)});
  }
  return make_table("ScoreGrid", {"xgrid", "ygrid", "ucmgrid", "lcmgrid", "ucigrid", "lcigrid", "yvargrid"}, rows);
}

inline std::shared_ptr<Table> score_grid_2d() {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) {
      // Dividing by 49 puts the last of the 50 points exactly on the end of its range, x = 10.5
      // and y = 21. The y value varies fastest, giving 2500 rows.
      double x = 0.5 + i * 10.0 / 49, y = 1 + j * 20.0 / 49;
      rows.push_back({x, y, 10 * std::exp(-0.3 * x) + 0.2 * y});
    }
  return make_table("ScoreGrid2d", {"xgrid", "ygrid", "zgrid"}, rows);
}

// Profile (StatType 1) and jackknife (2) rows of one parameter.
inline std::shared_ptr<Table> profile_data(double est = 2.0, double se = 0.1) {
  std::vector<std::vector<double>> rows;
  for (int k = -8; k <= 8; ++k) {
    // w runs from -4 to 4 in steps of 0.5, 17 rows in all; with the defaults b goes from 1.6 to
    // 2.4.
    double w = k * 0.5, b = est + w * se;
    // The curve makes the two sides unequal: w = 4 gives tau 3.2, but w = -4 gives -4.8.
    double tau = w * (1 - 0.05 * w);  // a curved profile
    double xv = std::abs(tau);
    rows.push_back({-1, 1, tau, w, xv, est + xv * se, est - xv * se, NAN, b, est});
  }
  // The second kind of row fills only the percentage change, between 0 and 3, and holds the
  // parameter at est.
  for (int i = 1; i <= 30; ++i)
    rows.push_back({double(i), 2, NAN, NAN, NAN, NAN, NAN, std::abs(std::sin(i)) * 3, est, est});
  return make_table("ProfileJackknifeOutputStatistics",
                    {"Observation", "StatType", "LikelihoodRatioPivotalStat", "WaldPivotalStat", "xValue", "UWaldValue",
                     "LWaldValue", "ParameterPercentageChange", "ParameterValue", "ReferenceParameterValue"},
                    rows);
}

inline std::shared_ptr<Table> bootstrap_data(int n) {
  Lcg g;
  std::vector<std::vector<double>> rows;
  for (int i = 1; i <= n; ++i) {
    double a = 2 + 0.1 * g.normal();
    // The second value follows the first with slope 0.3 plus smaller noise, so the pairs form a
    // tilted cloud with a correlation of about 0.83.
    rows.push_back({double(i), a, 0.5 + 0.3 * (a - 2) + 0.02 * g.normal()});
  }
  return make_table("BootstrapOutputStatistics", {"BootstrapIndex", "ParameterValue1", "ParameterValue2"}, rows);
}

// A graph request being built.
struct GraphBuilder {
  Graph g;
  GraphBuilder(std::string tmpl, std::vector<std::shared_ptr<const Table>> data) {
    g.name = tmpl;
    g.template_path = "mekt.dorv.Graphics." + tmpl;
    g.label = tmpl;
    g.data = std::move(data);
    g.sequence = 1;
  }
  GraphBuilder& text(std::string n, std::string v) {
    // Like the other setters, this appends without looking for the name, so setting a name twice
    // leaves two entries in call order.
    g.dynamics.emplace_back(std::move(n), GraphValue::of_text(std::move(v)));
    return *this;
  }
  GraphBuilder& none(std::string n) {
    // Sends the name with a default-constructed value, which differs from leaving the name out.
    g.dynamics.emplace_back(std::move(n), GraphValue{});
    return *this;
  }
  GraphBuilder& num(std::string n, double v) {
    g.dynamics.emplace_back(std::move(n), GraphValue::of_double(v));
    return *this;
  }
  // Takes any integer, not just 0 or 1; counts such as _NOBS go through it too.
  GraphBuilder& flag(std::string n, int v) {
    g.dynamics.emplace_back(std::move(n), GraphValue::of_int(v));
    return *this;
  }
  // The statistics inset switched on with every row.
  GraphBuilder& stats() {
    flag("_SHOWSTATS", 1);
    for (const char* s : {"_SHOWNOBS", "_SHOWNPARM", "_SHOWMSE", "_SHOWVAR", "_SHOWPVAR", "_SHOWMAXIN", "_SHOWMAXPE",
                          "_SHOWCURVCRIT", "_SHOWRMSIN", "_SHOWRMSPE"})
      flag(s, 1);
    flag("_NOBS", 40).flag("_NPARM", 3);
    return num("_MSE", 0.0912)
        .num("_VAR", 0.0887)
        .num("_PVAR", 0.0851)
        .num("_MAXIN", 0.0412)
        .num("_MAXPE", 1.873)
        .num("_RMSIN", 0.0199)
        .num("_RMSPE", 0.904)
        .num("_CURVCRIT", 0.4467);
  }
  // Builds from the request as it stands and leaves it unchanged, so a test can add variables and
  // build again.
  graph::Scene scene() const { return graph::build_scene(g); }
};

// The diagnostics block (the 56 pairs) for residual kind `letter`.
inline GraphBuilder& diagnostics_dynamics(GraphBuilder& b, char letter, bool with_stats) {
  b.text("_DEPNAME", "y").text("_DEPLABEL", "y").text("_SHORT_DEPLABEL", "y").flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 1);
  b.text("_RESDEXPEC_LABEL", "Expected Residual").text("_SHORT_RESDEXPEC_LABEL", "Exp. Residual");
  for (const char* n : {"_X_RESDEXPEC_LABEL", "_X_RESD_LABEL", "_X_STURESD_LABEL"}) b.text(n, "Predicted Value");
  for (const char* n : {"_X_SHORT_RESDEXPEC_LABEL", "_X_SHORT_RESD_LABEL", "_X_SHORT_STURESD_LABEL"})
    b.text(n, "Predicted");
  // Any letter other than R or P gets the plain label, and further down turns on both the raw and
  // the projected display.
  b.text("_RESD_LABEL", letter == 'R' ? "Raw Residual" : letter == 'P' ? "Projected Residual" : "Residual");
  b.text("_SHORT_RESD_LABEL", letter == 'P' ? "Proj. Residual" : "Residual");
  b.text("_STURESD_LABEL", "Studentized Residual").text("_SHORT_STURESD_LABEL", "Stud. Residual");
  b.text("_X_TAN_LEV_LABEL", "Tangent Leverage").text("_X_SHORT_TAN_LEV_LABEL", "Tan. Leverage");
  b.text("_X_JAC_LEV_LABEL", "Jacobian Leverage").text("_X_SHORT_JAC_LEV_LABEL", "Jac. Leverage");
  b.text("_PER_LABEL", "Percent").text("_SHORT_PER_LABEL", "Percent");
  b.text("_X_RAWRESD_LABEL", "Raw Residual").text("_X_SHORT_RAWRESD_LABEL", "Residual");
  b.text("_X_PROJRESD_LABEL", "Projected Residual").text("_X_SHORT_PROJRESD_LABEL", "Proj. Residual");
  b.text("_RAW_LEG", "Raw").text("_PROJ_LEG", "Projected").text("_STURAW_LEG", "Raw").text("_STUPROJ_LEG", "Projected");
  b.flag("_SHOW_RAW", letter != 'P').flag("_SHOW_PROJ", letter != 'R');
  // stats() adds _NOBS and _NPARM itself, so the other branch must add them for both forms to
  // carry the counts.
  if (with_stats) b.stats();
  else b.flag("_SHOWSTATS", 0).flag("_NOBS", 40).flag("_NPARM", 3);
  return b.flag("_NROWS", 3);
}

}  // namespace kov::testing
