// The graphs of PROFILE and BOOTSTRAP in the step. After a BY group's
// analyses: the profile t plots, confidence curves and jackknife plots of
// the group's profile refits, then the bootstrap histograms and scatter
// plots of its converged samples. Each graph is fed by a data object made
// here from the group's own results, so two BY groups never share data.
#pragma once

#include <string>
#include <vector>

#include "module/proc/step_run.h"
#include "module/resample/bootstrap_output.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"
#include "module/resample/resampling_graphs.h"

namespace kovdorv {

// Whether the step draws the graphs of PROFILE and BOOTSTRAP: the output
// has graphics, PLOTS does not say NONE and NOPRINT is not given. PROFILE
// and BOOTSTRAP ask for their own graphs (TPLOT, CONFCURV, JACKKNIFE;
// BOOTPLOTS).
bool resampling_graphs_on(const StepRun& run);

// One rendered ProfileJackknifeOutputStatistics data object with the rows
// of a series; null when it cannot be made or has no row.
OutputObject* profile_data_object(OutputObject* manager, const ProfileJackknifeSeries& series);

// The profile graphs' inputs: one entry per profiled parameter, in the
// request's order, with what is asked for it and its profile data (made
// here from its Profile series; the jackknife data is left to the caller).
// A parameter without a Profile series (no usable standard error) asks for
// no profile t plot and no confidence curve.
ProfileGraphInputs profile_graph_inputs(OutputObject* manager, const ProfileRequest& request,
                                        const std::vector<ProfileJackknifeSeries>& series);

// The bootstrap graphs' inputs from the group's converged samples.
BootstrapGraphInputs bootstrap_graph_inputs(OutputObject* manager, const BootstrapOutputStatistics& samples);

// After a BY group's PROFILE and BOOTSTRAP: their graphs, in this order:
// ProfiletPlots, ConfidenceCurves, AbsRelPerDiffPlots, BootstrapHistPlots,
// BootstrapScatterPlots. Nothing when the graphs are off or the analyses
// did not run for the group.
void output_resampling_graphs(StepRun& run);

}  // namespace kovdorv
