// The OUTEST= data set: BY variables, _TYPE_, _STATUS_, _NAME_, _ITER_,
// _SSE_ and one variable per parameter. Rows: GRID (grid points), ITER
// (iterations), FINAL (the estimates), COVB (rows of the covariance matrix).
#include <algorithm>
#include <cstring>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/front_end.h"
#include "module/proc/outest.h"
#include "module/proc/output_set.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

// The cells the writer reads when a row is put.
struct OutestCells {
  char type[8];
  char status[16];
  char name[32];
  double iter = 0;
  double sse = 0;
  std::vector<double> params;
  int32_t name_width = 0;
};

OutestCells g_cells;

TransferMap* g_writer = nullptr;

void set_status(int32_t number) {
  std::memset(g_cells.status, ' ', sizeof g_cells.status);
  const int32_t n = host_msg_text(g_cells.status, 16, kProcCatalogue, number);
  if (n >= 0 && n < 16) std::memset(g_cells.status + n, ' ', static_cast<size_t>(16 - n));
}

}  // namespace

int32_t create_outest_data_set(StepRun& run) {
  const auto p = static_cast<int32_t>(run.parameters.size());
  g_writer = nullptr;
  host_ds_create(run.outest_set, run.by_var_count + p + 5, 32, &run.outest_writer);
  if (run.outest_writer == nullptr) {
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    return 1;
  }
  g_writer = run.outest_writer;
  g_cells = OutestCells{};
  g_cells.params.assign(static_cast<size_t>(p), missing_value());
  for (const StepParameter& sp : run.parameters)
    g_cells.name_width = std::max<int32_t>(g_cells.name_width, static_cast<int32_t>(sp.name.size()));
  set_output_header(run.outest_set, "EST", "DORV PARAMETER ESTIMATES");
  copy_by_variables(run, run.outest_writer);
  set_fixed(g_cells.type, sizeof g_cells.type, "");
  set_fixed(g_cells.name, sizeof g_cells.name, "");
  add_output_variable(run.outest_writer, "_TYPE_", kVarCharacter, 8, proc_msg::kTypeLabel, g_cells.type, 8);
  // The status cell holds 16 bytes of which the variable keeps 12.
  add_output_variable(run.outest_writer, "_STATUS_", kVarCharacter, 12, proc_msg::kConvergenceStatusTitle,
                      g_cells.status, 12);
  set_status(proc_msg::kStatusInitial);
  add_output_variable(run.outest_writer, "_NAME_", kVarCharacter, 32, proc_msg::kNameLabel, g_cells.name,
                      g_cells.name_width);
  add_output_variable(run.outest_writer, "_ITER_", kVarNumeric, 8, proc_msg::kIterLabel, &g_cells.iter, 0);
  add_output_variable(run.outest_writer, "_SSE_", kVarNumeric, 8, proc_msg::kSseLabel, &g_cells.sse, 0);
  for (size_t k = 0; k < run.parameters.size(); ++k)
    add_parameter_variable(run.outest_writer, run.parameters[k].name.c_str(), run.parameters[k].symbol,
                           &g_cells.params[k]);
  host_ds_define_end(run.outest_writer);
  return 0;
}

int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name) {
  if (run.outest_writer == nullptr || run.outest_writer != g_writer) return 0;
  set_fixed(g_cells.type, sizeof g_cells.type, type);
  if (status > 0) set_status(status);
  set_fixed(g_cells.name, sizeof g_cells.name, name != nullptr ? name : "");
  g_cells.iter = iteration == INT32_MIN ? missing_value() : static_cast<double>(iteration);
  g_cells.sse = sse;
  for (size_t k = 0; k < g_cells.params.size(); ++k)
    g_cells.params[k] = params != nullptr ? params[k] : missing_value();
  IoControl io = make_io_control(run.outest_set);
  io.record = nullptr;
  put_output_values(run.outest_writer, run.outest_position);
  return host_ds_stream_write(&io);
}

}  // namespace kovdorv
