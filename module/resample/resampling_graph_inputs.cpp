// The inputs of the profile, jackknife and bootstrap graphs (see
// resampling_graph_inputs.h).
#include "module/resample/resampling_graph_inputs.h"

#include "module/abi/messages.h"

namespace kovdorv {

namespace {
namespace col = graph_names::col;
}  // namespace

// The columns are bound once to the fields of the local row, which then serves as a buffer: each
// series row is copied into it and add_row is called before the next copy overwrites it. row is
// declared before data so that it outlives the object holding its addresses.
OutputObject* profile_data_object(OutputObject* manager, const ProfileJackknifeSeries& series) {
  ProfileJackknifeOutputStatistics row;
  GraphData data(manager, "ProfileJackknifeOutputStatistics", graph_message(graph_msg::kGraphDataLabel));
  data.column(col::Observation, &row.observation, graph_message(proc_msg::kObservationHeader));
  data.column(col::StatType, &row.stat_type, graph_message(graph_msg::kStatTypeLabel));
  data.column(col::LikelihoodRatioPivotalStat, &row.lr_stat, graph_message(proc_msg::kProfileTLabel));
  data.column(col::WaldPivotalStat, &row.wald_stat, graph_message(proc_msg::kWaldTLabel));
  data.column(col::xValue, &row.x_value, graph_message(proc_msg::kTValueHeader));
  data.column(col::UWaldValue, &row.upper_wald, graph_message(graph_msg::kUpperWaldLabel));
  data.column(col::LWaldValue, &row.lower_wald, graph_message(graph_msg::kLowerWaldLabel));
  data.column(col::ParameterPercentageChange, &row.percent_change, graph_message(graph_msg::kPercentChangeLabel));
  data.column(col::ParameterValue, &row.parameter_value, graph_message(graph_msg::kParameterValueLabel));
  data.column(col::ReferenceParameterValue, &row.reference_value, graph_message(graph_msg::kReferenceValueLabel));
  OutputObject* handle = data.render("mekt.dorv.ProfileJackknifeOutputStatistics");
  for (const ProfileJackknifeOutputStatistics& r : series.rows) {
    row = r;
    data.add_row();
  }
  // The object has been rendered by now even for an empty series; returning null is what tells
  // callers that there is nothing to draw.
  return series.rows.empty() ? nullptr : handle;
}

namespace {

// Returns the first match as a pointer into the caller's vector, so it holds only while that
// vector is left unchanged.
const ProfileJackknifeSeries* find_series(const std::vector<ProfileJackknifeSeries>& series, std::int32_t parameter,
                                          ProfileRowKind kind) {
  for (const ProfileJackknifeSeries& s : series)
    if (s.parameter_index == parameter && s.kind == kind) return &s;
  return nullptr;
}

// An index that is negative or past the end counts as not asked for, so a flag vector may be
// shorter than the parameter list or empty.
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
    // Either series can supply the name. A parameter with neither is skipped, so the result can
    // have fewer entries than request.profiled and must not be indexed in parallel with it.
    const ProfileJackknifeSeries* named = profile != nullptr ? profile : jackknife;
    if (named == nullptr) continue;
    ProfiledParameter q;
    q.name = named->parameter;
    q.profile_t = profile != nullptr && flag(request.t_flags, j);
    q.curve = profile != nullptr && flag(request.curve_flags, j);
    // Only the wish is recorded here, with jackknife_data still null. add_jackknife_data has to
    // run before output_jackknife_graphs, because it fills the handle and clears the flag where
    // there is no data.
    q.jackknife = jackknife != nullptr && flag(request.jackknife_flags, j);
    if (profile != nullptr) {
      // One data object serves both the t plot and the curve, and none is rendered when neither is
      // asked for.
      if (q.profile_t || q.curve) q.profile_data = profile_data_object(manager, *profile);
      q.reach99 = profile->reach_99;
      q.reach95 = profile->reach_95;
      q.reach90 = profile->reach_90;
      q.reach80 = profile->reach_80;
      // The quantiles are shared by all parameters, so they are taken from the first Profile
      // series found; without one they stay 0, and no curve is asked for either.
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
    // The samples are stored flat with a fixed stride of p + 3. A row with another number of
    // estimates is left out, since it would shift every value after it. With p = 2 a sample takes
    // five values: index, seed, SSE and two estimates.
    if (r.estimates.size() != p) continue;
    in.samples.push_back(r.index);
    in.samples.push_back(r.seed);
    in.samples.push_back(r.sse);
    in.samples.insert(in.samples.end(), r.estimates.begin(), r.estimates.end());
  }
  return in;
}

// Series are matched by name, because ProfiledParameter does not keep the parameter index. If
// several Jackknife series carry the same name, the last one is used.
void add_jackknife_data(ProfileGraphInputs& in, const std::vector<ProfileJackknifeSeries>& series) {
  for (ProfiledParameter& q : in.parameters) {
    if (!q.jackknife) continue;
    const ProfileJackknifeSeries* s = nullptr;
    for (const ProfileJackknifeSeries& c : series)
      if (c.kind == ProfileRowKind::Jackknife && c.parameter == q.name) s = &c;
    q.jackknife_data = s != nullptr ? profile_data_object(in.manager, *s) : nullptr;
    // A missing or empty series withdraws the request, so output_jackknife_graphs passes over the
    // parameter instead of drawing from a null handle.
    q.jackknife = q.jackknife_data != nullptr;
  }
}

}  // namespace kovdorv
