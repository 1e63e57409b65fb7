// The graphs of the profile, jackknife and bootstrap analyses of a BY group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/resample/graph_requests.h"

namespace kovdorv {

// ---- profile t, confidence curves, jackknife ------------------------------------------

// One profiled parameter, in the order of the PROFILE statement.
struct ProfiledParameter {
  std::string name;
  // The rendered ProfileJackknifeOutputStatistics data of the parameter:
  // its profile rows, and its jackknife rows (null when not made).
  OutputObject* profile_data = nullptr;
  OutputObject* jackknife_data = nullptr;
  bool profile_t = false;  // a profile t plot is asked for
  bool curve = false;      // a confidence curve is asked for
  bool jackknife = false;  // a jackknife plot is asked for
  // The profile t reached the 99, 95, 90 and 80% quantiles on both sides.
  bool reach99 = false, reach95 = false, reach90 = false, reach80 = false;
};

struct ProfileGraphInputs {
  OutputObject* manager = nullptr;
  std::vector<ProfiledParameter> parameters;
  // Quantiles of t with the error degrees of freedom at 0.995, 0.975, 0.95, 0.90.
  double t995 = 0, t975 = 0, t95 = 0, t90 = 0;
};

// The ProfiletPlots group (one ProfiletPlot per parameter asking for it),
// then the ConfidenceCurves group. A group is opened at its first graph.
void output_profile_graphs(const ProfileGraphInputs& in);
// The AbsRelPerDiffPlots group: one JackknifePlot per parameter asking for it.
void output_jackknife_graphs(const ProfileGraphInputs& in);

// ---- bootstrap --------------------------------------------------------------------------

struct BootstrapGraphInputs {
  OutputObject* manager = nullptr;
  std::vector<std::string> names;  // the p parameters
  std::vector<double> estimates;   // the fit's estimates (the reference of every graph)
  // The converged samples in ascending sample number, p + 3 values each:
  // sample number, seed, SSE, the p estimates.
  std::vector<double> samples;
  bool histograms = false;     // one histogram per parameter
  bool scatter_plots = false;  // one scatter plot per pair of parameters
};

// Each graph is fed by a BootstrapOutputStatistics data object of its own
// (BootstrapIndex; ParameterValue1: the estimate of the parameter, or of the
// first of the pair; ParameterValue2: the SSE, or the estimate of the second).
// Without a converged sample no graph and no group is made.
void output_bootstrap_graphs(const BootstrapGraphInputs& in);

}  // namespace kovdorv
