// The result tables of one fit, written to the output manager: the iteration
// history (one row per iteration while the optimiser runs), the convergence
// status, the estimation summary, the analysis of variance, the parameter
// estimates (with a row per active bound and its Lagrange multiplier) and the
// correlation of the estimates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_records.h"
#include "module/proc/fit.h"

namespace kovdorv {

struct OutputObject;
struct BootstrapGroupResults;

// The iteration-history table. install() points the request's report hook at
// it; finish() closes the table after the fit.
class IterationHistory {
 public:
  void install(FitRequest& request, OutputObject* manager);
  void finish();

 private:
  static void report(void* user, std::int32_t iteration, const double* params, std::int32_t p, double objective);
  int begin(std::int32_t p);
  OutputObject* manager_ = nullptr;
  OutputObject* table_ = nullptr;
  OutputObject* rendered_ = nullptr;
  std::vector<std::string> names_;
  std::vector<double> cells_;  // the parameters, then the objective
  std::int32_t iteration_ = 0;
  bool failed_ = false;
  bool has_weight_ = false, has_loss_ = false;
};

// Writes EstSummary, ANOVA, ParameterEstimates and CorrB, and with the
// group's BOOTSTRAP results (null without BOOTSTRAP) the bootstrap columns
// and matrices. `noprint` writes nothing. Returns 0, or 1 when an output
// message failed (its status has been reported and the return code set).
int print_fit_results(OutputObject* manager, const FitRequest& request, const FitResults& results,
                      const std::string& dependent_name, bool has_weight, const BootstrapGroupResults* bootstrap);

}  // namespace kovdorv
