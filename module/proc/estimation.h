// Estimation of one BY group: the fit from the chosen start, the iteration
// history, the result tables and the OUTEST= rows.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/messages.h"
#include "module/proc/model_source.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Fits the current BY group from the parameters' current values. Raises
// the group's code (run.group_rc) for warnings and failures. Returns 0 when the fit ran and
// estimated something (converged or not), nonzero when nothing was
// estimated (no usable observation, no feasible start).
int32_t run_estimation(StepRun& run, ModelSource& source);

// The ConvergenceStatus row of a fit: status 0 to 3 and the catalogue
// message of its reason.
struct ConvergenceVerdict {
  int32_t status = 0;
  int32_t reason = proc_msg::kConverged;
};
ConvergenceVerdict convergence_verdict(const StepRun& run, const FitResults& results);
// Writes the ConvergenceStatus table (nothing with NOPRINT); 1 when an
// output message failed (reported).
int32_t write_convergence_status(const StepRun& run, const FitResults& results);

// The iteration history table of a group: one row per grid point or
// iteration (iteration number, parameters, objective).
class IterationTable {
 public:
  IterationTable() = default;
  IterationTable(const IterationTable&) = delete;
  IterationTable& operator=(const IterationTable&) = delete;
  // A table left open by an interrupt is closed on the way out.
  ~IterationTable() {
    if (current_step_run() != nullptr && table_ != nullptr) close();
  }
  // kind 1: iterations; 2: grid points; 3: grid points, the first infeasible.
  // A streaming table goes to the listing row by row as the rows come;
  // `rows` (when not 0) are the rows to come. 0 when the table is open, or
  // left out of the output (excluded by name); 1 when an output message
  // failed (reported; its status in `status` when given).
  int32_t open(const StepSetup& setup, int32_t kind, bool streaming = false, int64_t rows = 0,
               int32_t* status = nullptr);
  // 0, or 1 when the output system refused the row (reported).
  int32_t add_row(int32_t iteration, const double* params, double objective);
  int32_t close();
  bool is_open() const { return table_ != nullptr; }

 private:
  OutputObject* manager_ = nullptr;
  OutputObject* table_ = nullptr;
  OutputObject* rendered_ = nullptr;
  int32_t iteration_ = 0;
  double objective_ = 0;
  std::vector<double> values_;
};

}  // namespace kovdorv
