/*
 * Gives readers of a group's bootstrap results null or the part that applies, depending on
 * `valid`, and prints the covariance and correlation matrices as output tables. The pointers
 * handed out point into the caller's results object, so they last no longer than it does.
 */
#include "module/proc/bootstrap_results.h"

#include <cstddef>
#include <cstdint>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"

namespace kovdorv {

const BootstrapIntervals* bootstrap_intervals(const BootstrapGroupResults* results) {
  return results != nullptr && results->valid ? &results->intervals : nullptr;
}

const BootstrapIntervals* bootstrap_columns(const BootstrapGroupResults* results) {
  if (results == nullptr) return nullptr;
  return results->valid ? &results->intervals : &results->layout;
}

const BootstrapOutputStatistics* bootstrap_samples(const BootstrapGroupResults* results) {
  return results != nullptr && results->valid ? &results->samples : nullptr;
}

// Returns 0 also when there is nothing to print: no matrix requested, no manager, or too few
// stored values.
int write_bootstrap_matrices(OutputObject* manager, const std::vector<std::string>& names,
                             const BootstrapIntervals& r) {
  if (!r.matrix || manager == nullptr) return 0;
  const auto p = static_cast<std::int32_t>(names.size());
  // Packed triangle size: p = 3 gives 6 values, so 12 are needed when both matrices are stored.
  const std::size_t half = static_cast<std::size_t>(p) * (p + 1) / 2;
  if (r.matrices.size() < half * (r.both_matrices ? 2 : 1)) return 0;
  std::vector<const char*> name_list;
  for (const std::string& n : names) name_list.push_back(n.c_str());
  std::vector<TextObject> name_objects(static_cast<std::size_t>(p));
  auto table = [&](const double* values, bool correlation) {
    const char* id = correlation ? "BootstrapCorr" : "BootstrapCov";
    const std::string path = std::string("mekt.dorv.") + id;
    return output_matrix_table(
        manager, host_text_new(path.c_str(), -1), name_objects.data(), values, p, name_list.data(), 12,
        correlation ? 4 : 0, nullptr,
        host_text_msg_fmt(kProcCatalogue, proc_msg::kBootstrapMatrixTitle, correlation ? "Correlation" : "Covariance"),
        host_text_new(id, -1));
  };
  // The first block is titled by `correlation`; a second block, starting at offset `half`, is
  // printed as the covariance, and only if the first table succeeded.
  int bad = table(r.matrices.data(), r.correlation) != 0 ? 1 : 0;
  if (r.both_matrices && bad == 0) bad = table(r.matrices.data() + half, false) != 0 ? 1 : 0;
  return bad;
}

}  // namespace kovdorv
