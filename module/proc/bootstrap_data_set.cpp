// The BOOT data set of BOOTSTRAP (BOOTDATA=): made before the BY groups,
// one row per sample of every group written after the group's refits.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/bootstrap_step.h"
#include "module/proc/output_set.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

using namespace proc_msg;

// Binds the variable to the address in `cell`, not to a value: rows are later made by storing into
// the cells, so each cell must stay where it is until the writer is closed.
void add_numeric(TransferMap* writer, const char* name, std::int32_t name_length, const char* label,
                 std::int32_t label_length, double* cell) {
  VarDescriptor d;
  host_var_init(&d);
  d.name = name;
  d.name_length = static_cast<std::int16_t>(name_length);
  d.label = label;
  d.label_length = static_cast<std::int16_t>(label_length);
  d.type = kVarNumeric;
  d.length = 8;
  host_ds_add_var(writer, &d, 0, cell, 8, 0, nullptr);
}

void add_catalogue_numeric(TransferMap* writer, const char* name, std::int32_t message, double* cell) {
  const char* text = nullptr;
  std::int32_t length = 0;
  // A failed lookup leaves a label of length 0 and the variable is still added; a longer text is
  // cut, so 300 characters become 256.
  if (host_msg_text_ref(kProcCatalogue, message, &text, &length) != 0 || text == nullptr) length = 0;
  add_numeric(writer, name, static_cast<std::int32_t>(std::strlen(name)), text, std::min(length, 256), cell);
}

}  // namespace

int32_t create_boot_data_set(const StepRun& run, BootstrapStep& b) {
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  // Room for the BY variables, the three fixed columns and one column per parameter: one BY
  // variable and two parameters make 6.
  host_ds_create(b.request.data_set, run.by_var_count + p + 3, 32, &b.writer);
  if (b.writer == nullptr) {
    host_msg_put(kProcCatalogue, kResourceUnavailable);
    return 1;
  }
  set_output_header(b.request.data_set, "BOOT", "DORV BOOTSTRAP");
  copy_by_variables(run, b.writer);
  add_catalogue_numeric(b.writer, "_BOOT_INDEX_", kBootIndexLabel, &b.cell_index);
  add_catalogue_numeric(b.writer, "_SEED_", kBootSeedLabel, &b.cell_seed);
  add_catalogue_numeric(b.writer, "_SSE_", kBootSseLabel, &b.cell_sse);
  // Sized before the loop takes the elements' addresses; a later resize could move them and leave
  // the writer with dangling cells.
  b.cell_values.assign(static_cast<std::size_t>(p), missing_value());
  for (std::size_t k = 0; k < run.parameters.size(); ++k) {
    const StepParameter& sp = run.parameters[k];
    const std::string_view label = symbol_label(sp.symbol);
    add_numeric(b.writer, sp.name.c_str(), static_cast<std::int32_t>(sp.name.size()),
                label.empty() ? nullptr : label.data(), static_cast<std::int32_t>(label.size()), &b.cell_values[k]);
  }
  host_ds_define_end(b.writer);
  return 0;
}

// The local step owns the cells the writer is bound to, so the writer is closed before that step
// goes out of scope.
void write_boot_data_set_without_rows(const StepRun& run, const BootstrapRequest& request) {
  if (!request.write_data_set || request.data_set == nullptr) return;
  BootstrapStep b;
  b.request = request;
  if (create_boot_data_set(run, b) != 0) return;
  host_ds_close(b.writer);
}

// Each row holds sample number, seed, SSE and then the p estimates, 5 doubles for p = 2. A failed
// sample still gets its row, with SSE and estimates missing.
void write_boot_rows(const StepRun& run, BootstrapStep& b, const std::vector<std::vector<double>>& rows) {
  IoControl io = make_io_control(b.request.data_set);
  for (const std::vector<double>& row : rows) {
    b.cell_index = row[0];
    b.cell_seed = row[1];
    b.cell_sse = row[2];
    // Overwrites the elements in place, which keeps the bound addresses; a row must not hold more
    // than p + 3 values.
    std::copy(row.begin() + 3, row.end(), b.cell_values.begin());
    io.record = nullptr;
    put_output_values(b.writer, run.outest_position);
    host_ds_stream_write(&io);
  }
}

}  // namespace kovdorv
