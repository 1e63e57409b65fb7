// The graphs that describe the fit of one BY group, from its
// OutputStatistics data: the fit-diagnostics panel (or its nine graphs), the
// leverage and local-influence plots, the residual plots by regressor and
// the fit plot, requested in that order.
#pragma once

#include "module/resample/fit_graphs.h"
#include "module/resample/graph_requests.h"

namespace kovdorv {

// The FitDiagnosticsPlots group: one FitDiagnosticsPanel, or with UNPACK
// the nine separate graphs.
void output_diagnostics_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& request);

// The LeverageInfluencePlots group: the LeveragePlot and the
// LocalInfluencePlot, sharing one block of dynamic variables.
void output_leverage_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& request);

// The ResidualPlots group: one ResidualPlot per regressor (one regressor, or
// UNPACK), else ResidualPanel graphs of up to six plots. Nothing without a
// regressor.
void output_residual_plots(const FitGraphInputs& in, const ResidualPlotRequest& request);

// The layout of the residual panels of n regressors (n >= 2).
struct PanelLayout {
  int32_t rows = 0, cols = 0;
  std::vector<int32_t> plots;  // plots of each panel
};
PanelLayout residual_panel_layout(int32_t regressors);

// Every graph of the group's fit, in order: diagnostics, leverage and
// influence (both with the diagnostics request), residuals, the fit plot;
// each only when the request names its family.
void output_fit_diagnostics_graphs(const FitGraphInputs& in, const PlotRequest& request, const ScoreGridSource& grid,
                                   const ContourRange& second = {});

}  // namespace kovdorv
