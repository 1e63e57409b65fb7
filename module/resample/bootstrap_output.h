// BootstrapOutputStatistics: the converged bootstrap samples of one BY
// group, read-only, for the bootstrap graphs (a histogram of each
// parameter's estimates, a scatter plot of each pair). Valid from the end
// of the group's bootstrap until the next group's starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovdorv {

struct BootstrapOutputStatistics {
  std::int32_t p = 0;
  std::vector<std::string> parameter_names;  // p names, in parameter order
  std::vector<double> estimates;             // the fit's estimates: the reference value of each graph
  // One row per converged sample, in ascending sample number: the sample
  // number (1-based), the seed recorded for it, its SSE and its p estimates.
  struct Row {
    std::int32_t index = 0;
    double seed = 0;
    double sse = 0;
    std::vector<double> estimates;
  };
  std::vector<Row> rows;
  std::int32_t samples = 0;                        // B, converged or not
  bool hist_plots = false, scatter_plots = false;  // BOOTPLOTS
};

}  // namespace kovdorv
