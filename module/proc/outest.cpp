// The OUTEST= data set: BY variables, _TYPE_, _STATUS_, _NAME_, _ITER_,
// _SSE_ and one variable per parameter. Rows: GRID (grid points), ITER
// (iterations), FINAL (the estimates), COVB (rows of the covariance matrix).
#include <algorithm>
#include <cstring>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/analyses.h"
#include "module/proc/front_end.h"
#include "module/proc/outest.h"
#include "module/proc/output_set.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

// Fills the whole 16-byte cell, blank padded, because the variable reads it at a fixed width and
// has no use for a terminator.
void set_status(OutestDataSet& out, int32_t number) {
  std::memset(out.status, ' ', sizeof out.status);
  const int32_t n = host_msg_text(out.status, 16, kProcCatalogue, number);
  // Blanks what follows the n characters of the text: n = 9 clears bytes 9 to 15. A negative n or
  // a full 16 is skipped, since the offset or the length would be out of range.
  if (n >= 0 && n < 16) std::memset(out.status + n, ' ', static_cast<size_t>(16 - n));
}

}  // namespace

// The variables are registered with the addresses of the cells in `out`, so `out` must stay in
// place until the data set is closed.
int32_t create_outest_data_set(const StepRun& run, DataSet* set, OutestDataSet& out) {
  const auto p = static_cast<int32_t>(run.parameters.size());
  out.set = set;
  // The 5 are _TYPE_, _STATUS_, _NAME_, _ITER_ and _SSE_: one BY variable and two parameters make
  // 8.
  host_ds_create(out.set, run.by_var_count + p + 5, 32, &out.writer);
  if (out.writer == nullptr) {
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    return 1;
  }
  // Sized before the loop below hands out the address of each element; a later resize could leave
  // the writer with dangling pointers.
  out.params.assign(static_cast<size_t>(p), missing_value());
  for (const StepParameter& sp : run.parameters)
    out.name_width = std::max<int32_t>(out.name_width, static_cast<int32_t>(sp.name.size()));
  set_output_header(out.set, "EST", "DORV PARAMETER ESTIMATES");
  copy_by_variables(run, out.writer);
  set_fixed(out.type, sizeof out.type, "");
  set_fixed(out.name, sizeof out.name, "");
  add_output_variable(out.writer, "_TYPE_", kVarCharacter, 8, proc_msg::kTypeLabel, out.type, 8);
  // The status cell holds 16 bytes of which the variable keeps 12.
  add_output_variable(out.writer, "_STATUS_", kVarCharacter, 12, proc_msg::kConvergenceStatusTitle, out.status, 12);
  set_status(out, proc_msg::kStatusInitial);
  add_output_variable(out.writer, "_NAME_", kVarCharacter, 32, proc_msg::kNameLabel, out.name, out.name_width);
  add_output_variable(out.writer, "_ITER_", kVarNumeric, 8, proc_msg::kIterLabel, &out.iter, 0);
  add_output_variable(out.writer, "_SSE_", kVarNumeric, 8, proc_msg::kSseLabel, &out.sse, 0);
  for (size_t k = 0; k < run.parameters.size(); ++k)
    add_parameter_variable(out.writer, run.parameters[k].name.c_str(), run.parameters[k].symbol, &out.params[k]);
  host_ds_define_end(out.writer);
  return 0;
}

// Clearing the writer makes a second close do nothing and lets write_outest_row return 0 without a
// row.
void close_outest_data_set(OutestDataSet& out) {
  if (out.writer != nullptr) host_ds_close(out.writer);
  out.writer = nullptr;
}

int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name) {
  OutestDataSet* out = outest_of_step(run);
  if (out == nullptr || out->writer == nullptr) return 0;
  set_fixed(out->type, sizeof out->type, type);
  // A status of 0 or less keeps the text of the row before, at first the initial status.
  if (status > 0) set_status(*out, status);
  set_fixed(out->name, sizeof out->name, name != nullptr ? name : "");
  // INT32_MIN stands for no iteration number, as 0 is a valid one.
  out->iter = iteration == INT32_MIN ? missing_value() : static_cast<double>(iteration);
  out->sse = sse;
  // A non-null `params` must hold one value per parameter of the step.
  for (size_t k = 0; k < out->params.size(); ++k) out->params[k] = params != nullptr ? params[k] : missing_value();
  IoControl io = make_io_control(out->set);
  io.record = nullptr;
  put_output_values(out->writer, run.outest_position);
  return host_ds_stream_write(&io);
}

}  // namespace kovdorv
