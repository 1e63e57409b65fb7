// The inputs of the profile, jackknife and bootstrap graphs of a BY group,
// made from the group's own results: a ProfileJackknifeOutputStatistics data
// object per series, so two BY groups never share data.
#pragma once

#include <vector>

#include "module/resample/bootstrap_output.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"
#include "module/resample/resampling_graphs.h"

namespace kovdorv {

// One rendered ProfileJackknifeOutputStatistics data object with the rows
// of a series; null when it cannot be made or has no row.
OutputObject* profile_data_object(OutputObject* manager, const ProfileJackknifeSeries& series);

// The profile graphs' inputs: one entry per profiled parameter, in the
// request's order, with what is asked for it and its profile data (made
// here from its Profile series; the jackknife data is left to
// add_jackknife_data). A parameter without a Profile series (no usable
// standard error) asks for no profile t plot and no confidence curve.
ProfileGraphInputs profile_graph_inputs(OutputObject* manager, const ProfileRequest& request,
                                        const std::vector<ProfileJackknifeSeries>& series);

// The jackknife data object of each parameter asking for a jackknife plot,
// from its Jackknife series (made after the profile graphs, as the
// jackknife's refits come after the profile's); a parameter without one
// asks for no plot.
void add_jackknife_data(ProfileGraphInputs& in, const std::vector<ProfileJackknifeSeries>& series);

// The bootstrap graphs' inputs from the group's converged samples.
BootstrapGraphInputs bootstrap_graph_inputs(OutputObject* manager, const BootstrapOutputStatistics& samples);

}  // namespace kovdorv
