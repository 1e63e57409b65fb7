// The graphs of PROFILE and BOOTSTRAP in the step (see resampling_graphs_run.h).
#include "module/proc/resampling_graphs_run.h"

#include <vector>

#include "module/abi/output.h"
#include "module/proc/analyses.h"
#include "module/proc/bootstrap_results.h"
#include "module/resample/resampling_graph_inputs.h"

namespace kovdorv {

bool resampling_graphs_on(const StepRun& run) {
  // The null test comes first because the graphics check is handed this pointer.
  if (run.output_manager == nullptr || !output_graphics_enabled(run.output_manager)) return false;
  if (run.noprint || (run.proc != nullptr && run.proc->noprint)) return false;
  // NONE counts only when PLOTS was given, so a step without PLOTS, or without procedure options
  // at all, still draws.
  return run.proc == nullptr || !(run.proc->plots.given && run.proc->plots.none);
}

void output_resampling_graphs(StepRun& run) {
  if (!resampling_graphs_on(run)) return;
  const ProfileRequest* request = profile_request_of_step(run);
  const std::vector<ProfileJackknifeSeries>& series = profile_series_of_group(run);
  if (request != nullptr && !series.empty()) {
    ProfileGraphInputs in = profile_graph_inputs(run.output_manager, *request, series);
    output_profile_graphs(in);
    // Extends the inputs the profile graphs were drawn from, so it has to run before the jackknife
    // graphs that take them.
    add_jackknife_data(in, series);
    output_jackknife_graphs(in);
  }
  // Independent of the profile block: a group without profile series still gets its bootstrap
  // graphs, and null samples draw nothing.
  if (const BootstrapOutputStatistics* samples = bootstrap_samples(bootstrap_results_of_group(run)); samples != nullptr)
    output_bootstrap_graphs(bootstrap_graph_inputs(run.output_manager, *samples));
}

}  // namespace kovdorv
