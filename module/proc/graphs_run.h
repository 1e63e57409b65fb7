// The graphs of a step's fit (PLOTS): the options checked at set-up, and per
// BY group the fit plot or contour fit plot, the fit-diagnostics panel (or
// its graphs), the leverage and local-influence plots and the residual plots
// and panels, drawn from the group's observation statistics and the model
// program run on a grid of its regressors.
#pragma once

#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// At set-up, once the program is compiled: OBS= and CONTLEG given for a model
// without two regressors get a warning with their line and column (rc 4).
void check_fit_graph_options(StepRun& run);

// After a group's observation diagnostics: its graphs, when PLOTS asks for
// them and the group's statistics were written.
void run_fit_graphs(StepRun& run, const FitResults& results);

}  // namespace kovdorv
