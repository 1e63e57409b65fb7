// Profile, jackknife and bootstrap graph requests.
#include "module/resample/resampling_graphs.h"

#include <cmath>

#include "module/abi/messages.h"

namespace kovdorv {

namespace {

using namespace graph_msg;
namespace var = graph_names::var;
namespace col = graph_names::col;

TextObject name_text(const std::string& s) { return host_text_new(s.data(), static_cast<int64_t>(s.size())); }

}  // namespace

namespace {

// The graphs of one kind for every profiled parameter that asks for it, in
// a group opened at its first graph. `extra` adds the kind's own pairs.
struct ParameterGraphKind {
  const char* group;
  int32_t group_label;
  const char* name;
  const char* template_path;
  // Message numbers, each formatted with the parameter's name; the profile and curve kinds use one
  // message for both.
  int32_t label, title;
  // Pointers to members let one template serve all three kinds: wanted picks the flag to test in
  // each parameter, data the handle that feeds the graph.
  bool ProfiledParameter::*wanted;
  OutputObject* ProfiledParameter::*data;
};

// The group object is made up front, but open() is reached only past the check of the wanted flag,
// so a kind that no parameter asks for leaves its group unopened.
template <class Extra>
void parameter_graphs(const ProfileGraphInputs& in, const ParameterGraphKind& k, Extra extra) {
  GraphGroup group(in.manager, k.group, k.group_label);
  for (const ProfiledParameter& q : in.parameters) {
    if (!(q.*k.wanted)) continue;
    group.open();
    const TextObject n = name_text(q.name);
    GraphRequest g;
    g.name = k.name;
    g.template_path = k.template_path;
    g.label = graph_message_fmt(k.label, n);
    g.sublabel = n;
    g.data = {q.*k.data};
    g.pairs.text(var::TITLE, graph_message_fmt(k.title, n));
    g.pairs.text(var::PARMNAME, n);
    // The kind's own pairs go into the same list after TITLE and PARMNAME, and must be there
    // before the request is sent.
    extra(g.pairs, q);
    request_graph(in.manager, g);
  }
}

}  // namespace

// Two separate passes put all t plots ahead of the first confidence curve. The first pass's group
// object is destroyed when parameter_graphs returns, before the second one is made.
void output_profile_graphs(const ProfileGraphInputs& in) {
  parameter_graphs(in,
                   {"ProfiletPlots", kProfileGroup, "ProfiletPlot", "mekt.dorv.Graphics.ProfiletPlot", kProfileLabel,
                    kProfileLabel, &ProfiledParameter::profile_t, &ProfiledParameter::profile_data},
                   [](DynamicPairs& d, const ProfiledParameter&) {
                     d.text(var::WSTAT, col::WaldPivotalStat);
                     d.text(var::LSTAT, col::LikelihoodRatioPivotalStat);
                     d.text(var::PARM, col::ParameterValue);
                   });
  parameter_graphs(in,
                   {"ConfidenceCurves", kCurveGroup, "ConfidenceCurve", "mekt.dorv.Graphics.ConfidenceCurve",
                    kCurveLabel, kCurveLabel, &ProfiledParameter::curve, &ProfiledParameter::profile_data},
                   [&in](DynamicPairs& d, const ProfiledParameter& q) {
                     d.text(var::xValue, col::xValue);
                     d.text(var::UWALDREF, col::UWaldValue);
                     d.text(var::LWALDREF, col::LWaldValue);
                     d.text(var::PARM, col::ParameterValue);
                     // The names give two-sided confidence levels and the values one-sided
                     // quantiles: 99% leaves 0.5% in each tail and so takes t at 0.995, 95% takes
                     // 0.975, 90% takes 0.95 and 80% takes 0.90.
                     d.real(var::tval99, in.t995);
                     d.real(var::tval95, in.t975);
                     d.real(var::tval90, in.t95);
                     d.real(var::tval80, in.t90);
                     // Flags travel as the numbers 1 and 0. If only reach95 is set, the reference
                     // line at t975 is shown and the other three are not.
                     d.real(var::show_tval99, q.reach99 ? 1.0 : 0.0);
                     d.real(var::show_tval95, q.reach95 ? 1.0 : 0.0);
                     d.real(var::show_tval90, q.reach90 ? 1.0 : 0.0);
                     d.real(var::show_tval80, q.reach80 ? 1.0 : 0.0);
                   });
}

void output_jackknife_graphs(const ProfileGraphInputs& in) {
  parameter_graphs(
      in,
      {"AbsRelPerDiffPlots", kJackknifeGroup, "JackknifePlot", "mekt.dorv.Graphics.JackknifePlot", kJackknifeLabel,
       kJackknifeTitle, &ProfiledParameter::jackknife, &ProfiledParameter::jackknife_data},
      [](DynamicPairs& d, const ProfiledParameter&) { d.text(var::PARMPERDIF, col::ParameterPercentageChange); });
}

namespace {

// One BootstrapOutputStatistics object of the samples with columns first
// and second of each sample row (2 + k: the estimate of parameter k; 2: the
// SSE). Returns its data handle, or null when it has no row.
OutputObject* bootstrap_data(const BootstrapGraphInputs& in, size_t width, size_t first, size_t second) {
  // These variables are the buffers the columns are bound to. They are declared before data so
  // that they outlive it, and are refilled ahead of each add_row.
  int32_t index = 0;
  double value1 = 0, value2 = 0;
  GraphData data(in.manager, "BootstrapOutputStatistics", graph_message(kGraphDataLabel));
  data.column(col::BootstrapIndex, &index);
  data.column(col::ParameterValue1, &value1);
  data.column(col::ParameterValue2, &value2);
  OutputObject* handle = data.render("mekt.dorv.BootstrapOutputStatistics");
  size_t rows = 0;
  // Only whole samples are read; a shorter remainder at the end is ignored. width must be above
  // zero or the loop would not advance, which p + 3 ensures.
  for (size_t at = 0; at + width <= in.samples.size(); at += width, ++rows) {
    // The sample number is stored as a double among the other values, while its column is bound to
    // an integer.
    index = static_cast<int32_t>(std::trunc(in.samples[at]));
    value1 = in.samples[at + first];
    value2 = in.samples[at + second];
    data.add_row();
  }
  return rows > 0 ? handle : nullptr;
}

}  // namespace

void output_bootstrap_graphs(const BootstrapGraphInputs& in) {
  const size_t p = in.names.size();
  const size_t width = p + 3;
  // The estimates are indexed by parameter below, so a count that differs from the names yields no
  // graph at all.
  if (p == 0 || in.estimates.size() != p) return;
  if (in.histograms) {
    GraphGroup group(in.manager, "BootstrapHistPlots", kBootstrapHistogramGroup);
    for (size_t l = 0; l < p; ++l) {
      // Index, seed and SSE come first in a sample, so the estimate of zero-based parameter l is
      // at 3 + l. With p = 3 the width is 6, and the second parameter (l = 1) is at 4.
      OutputObject* data = bootstrap_data(in, width, 3 + l, 2);
      // The data is made before the group is opened, so that a run without samples leaves no empty
      // group behind.
      if (data == nullptr) continue;
      group.open();
      const TextObject n = name_text(in.names[l]);
      GraphRequest g;
      g.name = "BootstrapHistPlot";
      g.template_path = "mekt.dorv.Graphics.BootstrapHistPlot";
      g.label = graph_message_fmt(kBootstrapHistogramLabel, n);
      g.data = {data};
      g.pairs.text(var::TITLE, g.label);
      g.pairs.text(var::PARM, col::ParameterValue1);
      g.pairs.text(var::PARMNAME, n);
      g.pairs.real(var::PARM_DORV_VAL, in.estimates[l]);
      request_graph(in.manager, g);
    }
  }
  // A scatter plot needs two different parameters. The histogram group's scope has already ended
  // here, so the two groups do not nest.
  if (!in.scatter_plots || p < 2) return;
  GraphGroup group(in.manager, "BootstrapScatterPlots", kBootstrapScatterGroup);
  // Each unordered pair is visited once with i < j: for p = 3 these are (0,1), (0,2) and (1,2),
  // which makes three plots.
  for (size_t i = 0; i + 1 < p; ++i)
    for (size_t j = i + 1; j < p; ++j) {
      OutputObject* data = bootstrap_data(in, width, 3 + i, 3 + j);
      if (data == nullptr) continue;
      group.open();
      const TextObject ni = name_text(in.names[i]), nj = name_text(in.names[j]);
      GraphRequest g;
      g.name = "BootstrapScatterPlot";
      g.template_path = "mekt.dorv.Graphics.BootstrapScatterPlot";
      // The second parameter is named first because it is on the vertical axis: the pair a, b is
      // labelled as b by a, matching PARMY and PARMX below.
      g.label = graph_message_fmt(kBootstrapScatterLabel, nj, ni);
      g.data = {data};
      g.pairs.text(var::TITLE, g.label);
      g.pairs.text(var::PARMX, col::ParameterValue1);
      g.pairs.text(var::PARMY, col::ParameterValue2);
      g.pairs.text(var::PARMNAMEX, ni);
      g.pairs.text(var::PARMNAMEY, nj);
      g.pairs.real(var::PARM_X_DORV_VAL, in.estimates[i]);
      g.pairs.real(var::PARM_Y_DORV_VAL, in.estimates[j]);
      request_graph(in.manager, g);
    }
}

}  // namespace kovdorv
