// The OUTEST= data set: BY variables, _TYPE_, _STATUS_, _NAME_, _ITER_,
// _SSE_ and one variable per parameter. Rows: GRID (grid points), ITER
// (iterations), FINAL (the estimates), COVB (rows of the covariance matrix).
#include <algorithm>
#include <cstring>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/proc/data_set_attributes.h"
#include "module/proc/front_end.h"
#include "module/proc/outest.h"
#include "module/proc/step_run.h"
#include "module/abi/messages.h"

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

void set_label(VarDescriptor& d, int32_t number) {
  const char* text = nullptr;
  int32_t length = 0;
  if (host_msg_text_ref(kProcCatalogue, number, &text, &length) == 0 && text != nullptr) {
    d.label = text;
    d.label_length = static_cast<int16_t>(std::min(length, 256));
  } else {
    d.label = nullptr;
    d.label_length = 0;
  }
}

void add_variable(TransferMap* writer, const char* name, uint8_t type, int32_t length, int32_t label, void* cell,
                  int32_t source_length, const char* label_text = nullptr, int32_t label_length = 0) {
  VarDescriptor d;
  host_var_init(&d);
  d.name = name;
  d.name_length = static_cast<int16_t>(std::strlen(name));
  if (label > 0)
    set_label(d, label);
  else {
    d.label = label_text;
    d.label_length = static_cast<int16_t>(label_length);
  }
  d.type = type;
  d.length = length;
  host_ds_add_var(writer, &d, 0, cell, source_length, 0, nullptr);
}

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
  set_data_set_attributes(run.outest_set, "EST", "DORV PARAMETER ESTIMATES");

  if (run.by_var_count > 0 && run.input_set != nullptr) {
    std::vector<int32_t> numbers;
    for (const ByVariable& b : run.proc->by) {
      int32_t var = 0;
      host_ds_find_var(run.input_set, b.name.name.data(), static_cast<int32_t>(b.name.name.size()), &var, 0);
      if (var > 0) numbers.push_back(var);
    }
    host_ds_copy_vars(run.outest_writer, run.input_set, numbers.data(), static_cast<int32_t>(numbers.size()), 0);
  }
  set_blank_padded(g_cells.type, sizeof g_cells.type, "");
  set_blank_padded(g_cells.name, sizeof g_cells.name, "");
  add_variable(run.outest_writer, "_TYPE_", kVarCharacter, 8, proc_msg::kTypeLabel, g_cells.type, 8);
  // The status cell holds 16 bytes of which the variable keeps 12.
  add_variable(run.outest_writer, "_STATUS_", kVarCharacter, 12, proc_msg::kConvergenceStatusTitle, g_cells.status, 12);
  set_status(proc_msg::kStatusInitial);
  add_variable(run.outest_writer, "_NAME_", kVarCharacter, 32, proc_msg::kNameLabel, g_cells.name, g_cells.name_width);
  add_variable(run.outest_writer, "_ITER_", kVarNumeric, 8, proc_msg::kIterLabel, &g_cells.iter, 0);
  add_variable(run.outest_writer, "_SSE_", kVarNumeric, 8, proc_msg::kSseLabel, &g_cells.sse, 0);
  for (size_t k = 0; k < run.parameters.size(); ++k) {
    const StepParameter& sp = run.parameters[k];
    const SymbolAttr* attr = sp.symbol != nullptr ? sp.symbol->attr : nullptr;
    const char* text = attr != nullptr ? attr->text : nullptr;
    int32_t label_length = 0;
    if (text != nullptr)
      label_length = attr->text_length < 0 ? static_cast<int32_t>(std::strlen(text))
                                           : static_cast<int32_t>(std::min<int64_t>(attr->text_length, 256));
    add_variable(run.outest_writer, sp.name.c_str(), kVarNumeric, 8, 0, &g_cells.params[k], 0, text, label_length);
  }
  host_ds_define_end(run.outest_writer);
  return 0;
}

int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name) {
  if (run.outest_writer == nullptr || run.outest_writer != g_writer) return 0;
  set_blank_padded(g_cells.type, sizeof g_cells.type, type);
  if (status > 0) set_status(status);
  set_blank_padded(g_cells.name, sizeof g_cells.name, name != nullptr ? name : "");
  g_cells.iter = iteration == INT32_MIN ? missing_value() : static_cast<double>(iteration);
  g_cells.sse = sse;
  for (size_t k = 0; k < g_cells.params.size(); ++k) g_cells.params[k] = params != nullptr ? params[k] : missing_value();
  IoControl io = make_io_control(run.outest_set);
  io.record = nullptr;
  put_output_values(run.outest_writer, run.outest_position);
  return host_ds_stream_write(&io);
}

}  // namespace kovdorv
