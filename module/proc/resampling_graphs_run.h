// The graphs of PROFILE and BOOTSTRAP in the step. After a BY group's
// analyses: the profile t plots, confidence curves and jackknife plots of
// the group's profile refits, then the bootstrap histograms and scatter
// plots of its converged samples, each fed by data of the group's own
// results (module/resample/resampling_graph_inputs.h).
#pragma once

#include "module/proc/step_run.h"

namespace kovdorv {

// Whether the step draws the graphs of PROFILE and BOOTSTRAP: the output
// has graphics, PLOTS does not say NONE and NOPRINT is not given. PROFILE
// and BOOTSTRAP ask for their own graphs (TPLOT, CONFCURV, JACKKNIFE;
// BOOTPLOTS).
bool resampling_graphs_on(const StepRun& run);

// After a BY group's PROFILE and BOOTSTRAP: their graphs, in this order:
// ProfiletPlots, ConfidenceCurves, AbsRelPerDiffPlots, BootstrapHistPlots,
// BootstrapScatterPlots. Nothing when the graphs are off or the analyses
// did not run for the group.
void output_resampling_graphs(StepRun& run);

}  // namespace kovdorv
