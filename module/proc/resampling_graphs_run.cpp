// The graphs of PROFILE and BOOTSTRAP in the step (see resampling_graphs_run.h).
#include "module/proc/resampling_graphs_run.h"

#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/profile_run.h"

namespace kovdorv {

bool resampling_graphs_on(const StepRun& run) {
  if (run.output_manager == nullptr || !output_graphics_enabled(run.output_manager)) return false;
  if (run.noprint || (run.proc != nullptr && run.proc->noprint)) return false;
  return run.proc == nullptr || !(run.proc->plots.given && run.proc->plots.none);
}

OutputObject* profile_data_object(OutputObject* manager, const ProfileJackknifeSeries& series) {
  ProfileJackknifeOutputStatistics row;
  GraphData data(manager, "ProfileJackknifeOutputStatistics", graph_message(graph_msg::kGraphDataLabel));
  data.column("Observation", &row.observation);
  data.column("StatType", &row.stat_type);
  data.column("LikelihoodRatioPivotalStat", &row.lr_stat);
  data.column("WaldPivotalStat", &row.wald_stat);
  data.column("xValue", &row.x_value);
  data.column("UWaldValue", &row.upper_wald);
  data.column("LWaldValue", &row.lower_wald);
  data.column("ParameterPercentageChange", &row.percent_change);
  data.column("ParameterValue", &row.parameter_value);
  data.column("ReferenceParameterValue", &row.reference_value);
  OutputObject* handle = data.render("mekt.dorv.ProfileJackknifeOutputStatistics");
  for (const ProfileJackknifeOutputStatistics& r : series.rows) {
    row = r;
    data.add_row();
  }
  return series.rows.empty() ? nullptr : handle;
}

namespace {

const ProfileJackknifeSeries* find_series(const std::vector<ProfileJackknifeSeries>& series, std::int32_t parameter,
                                          ProfileRowKind kind) {
  for (const ProfileJackknifeSeries& s : series)
    if (s.parameter_index == parameter && s.kind == kind) return &s;
  return nullptr;
}

bool flag(const std::vector<std::uint8_t>& flags, std::int32_t j) {
  return j >= 0 && static_cast<std::size_t>(j) < flags.size() && flags[static_cast<std::size_t>(j)] != 0;
}

}  // namespace

ProfileGraphInputs profile_graph_inputs(OutputObject* manager, const ProfileRequest& request,
                                        const std::vector<ProfileJackknifeSeries>& series) {
  ProfileGraphInputs in;
  in.manager = manager;
  bool quantiles = false;
  for (const std::int32_t j : request.profiled) {
    const ProfileJackknifeSeries* profile = find_series(series, j, ProfileRowKind::Profile);
    const ProfileJackknifeSeries* jackknife = find_series(series, j, ProfileRowKind::Jackknife);
    const ProfileJackknifeSeries* named = profile != nullptr ? profile : jackknife;
    if (named == nullptr) continue;
    ProfiledParameter q;
    q.name = named->parameter;
    q.profile_t = profile != nullptr && flag(request.t_flags, j);
    q.curve = profile != nullptr && flag(request.curve_flags, j);
    q.jackknife = jackknife != nullptr && flag(request.jackknife_flags, j);
    if (profile != nullptr) {
      if (q.profile_t || q.curve) q.profile_data = profile_data_object(manager, *profile);
      q.reach99 = profile->reach_99;
      q.reach95 = profile->reach_95;
      q.reach90 = profile->reach_90;
      q.reach80 = profile->reach_80;
      if (!quantiles) {
        in.t995 = profile->quantiles.t_995;
        in.t975 = profile->quantiles.t_975;
        in.t95 = profile->quantiles.t_95;
        in.t90 = profile->quantiles.t_90;
        quantiles = true;
      }
    }
    // Without data a graph would have nothing to draw.
    q.profile_t = q.profile_t && q.profile_data != nullptr;
    q.curve = q.curve && q.profile_data != nullptr;
    in.parameters.push_back(std::move(q));
  }
  return in;
}

BootstrapGraphInputs bootstrap_graph_inputs(OutputObject* manager, const BootstrapOutputStatistics& samples) {
  BootstrapGraphInputs in;
  in.manager = manager;
  in.names = samples.parameter_names;
  in.estimates = samples.estimates;
  in.histograms = samples.hist_plots;
  in.scatter_plots = samples.scatter_plots;
  const std::size_t p = in.names.size();
  in.samples.reserve(samples.rows.size() * (p + 3));
  for (const BootstrapOutputStatistics::Row& r : samples.rows) {
    if (r.estimates.size() != p) continue;
    in.samples.push_back(r.index);
    in.samples.push_back(r.seed);
    in.samples.push_back(r.sse);
    in.samples.insert(in.samples.end(), r.estimates.begin(), r.estimates.end());
  }
  return in;
}

void output_resampling_graphs(StepRun& run) {
  if (!resampling_graphs_on(run)) return;
  const ProfileRequest* request = profile_request_of_step(run);
  const std::vector<ProfileJackknifeSeries>& series = profile_series_of_group(run);
  if (request != nullptr && !series.empty()) {
    ProfileGraphInputs in = profile_graph_inputs(run.output_manager, *request, series);
    output_profile_graphs(in);
    // The jackknife's data objects after the profile graphs, as its refits
    // come after the profile's.
    for (ProfiledParameter& q : in.parameters) {
      if (!q.jackknife) continue;
      const ProfileJackknifeSeries* s = nullptr;
      for (const ProfileJackknifeSeries& c : series)
        if (c.kind == ProfileRowKind::Jackknife && c.parameter == q.name) s = &c;
      q.jackknife_data = s != nullptr ? profile_data_object(run.output_manager, *s) : nullptr;
      q.jackknife = q.jackknife_data != nullptr;
    }
    output_jackknife_graphs(in);
  }
  if (const BootstrapOutputStatistics* samples = bootstrap_samples(run.bootstrap_results.get()); samples != nullptr)
    output_bootstrap_graphs(bootstrap_graph_inputs(run.output_manager, *samples));
}

}  // namespace kovdorv
