// The OUTPUT= data sets of a step: made once before the BY groups, one row
// per observation read in every BY group (used by the fit or not), closed at
// the end of the step.
//
// Variables, in order: every input variable; the ID variables that are not
// input variables; the keywords PREDICTED, STDP, L95M, U95M, L95, U95,
// RESIDUAL, STDR, STUDENT, LCLM, UCLM, LCL, UCL (named by the first name the
// statement gives each); the PARMS= names (parameter by parameter); H, SSE,
// WEIGHT, STDI, RESEXPEC, PROJRES, PROJSTUDENT, J, LMAX; DER_<parameter> for
// each parameter when any OUTPUT statement has DER. Every statement's data
// set gets the same row of values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/proc/diag_pass.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// The statistics of one OUTPUT= row, by keyword slot (index = slot - 1; the
// PARMS, SSE and WEIGHT slots are kept elsewhere).
using OutputRowCells = std::array<double, 23>;

struct OutputDataSets {
  struct Target {
    DataSet* data_set = nullptr;
    TransferMap* writer = nullptr;
  };
  std::vector<Target> targets;  // one per OUTPUT statement, in statement order
  double alpha = 0.05;          // level of LCLM, UCLM, LCL, UCL
  // The cells the writers read (a block of the host's main pool).
  OutputRowCells* cells = nullptr;
  std::vector<double> parameters;   // the estimates of the group
  std::vector<double> derivatives;  // the first derivatives of the observation
  double sse = 0, weight = 0;
  bool program_ids = false;       // an ID variable is the program's, not the input's
  std::uint32_t cell_groups = 0;  // the OutputCellGroup bits some statement asks for
  // What the group's fit leaves for its rows (fit_ready: a fit exists).
  bool fit_ready = false;
  std::vector<double> inverse;         // packed generalised inverse of sum of w g g'
  std::vector<double> inverse_factor;  // U with inverse = U U' (FitResults::inverse_factor), or empty
  double s2 = 0, error_df = 0;
  std::vector<std::uint8_t> used_mask;
  // The group's rows were written during the last pass of its observation
  // diagnostics (output_rows_in_diagnostics): write_output_rows has none
  // left to write.
  bool rows_written = false;
};

// Before the BY groups: the data set of every OUTPUT statement, with its
// variables; nonzero (message given) when they cannot be made. What was made
// is closed by close_output_data_sets.
int32_t create_output_data_set(StepRun& run, OutputDataSets& out);
// At the end of the step, on every path: the data sets closed, the cells
// given back.
void close_output_data_sets(OutputDataSets& out);

// After a group's fit: what its OUTPUT= rows read (the estimates, the
// covariance, the error variance of this group).
void keep_fit_for_output(const StepRun& run, OutputDataSets& out, const FitResults& results);
// After a group's estimation: its rows, one per observation read (none
// when they were written during its observation diagnostics).
int32_t write_output_rows(StepRun& run, OutputDataSets& out);

// After a group's fit, before its observation diagnostics: the writer of
// its rows during their last pass, which runs the program at the estimates
// on every observation as write_output_rows' own pass would, or null when
// the rows could differ and keep their own pass. The writer keeps the fit
// for the rows (keep_fit_for_output) when the last pass begins, and the
// rows are written only if it runs.
std::unique_ptr<LastPassRows> output_rows_in_diagnostics(StepRun& run, OutputDataSets& out, const FitResults& results);

}  // namespace kovdorv
