/*
 * Prepares an output data set through the host's calls: attributes go onto the set itself,
 * variables go through its writer. Fixed-width text is padded here before it is handed over.
 * Parameter variables take their label from the symbol and then share the general path, which
 * fills one descriptor per variable.
 */
#include "module/proc/output_set.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Text longer than the cell is cut and no terminating null is written: "EST" in 8 bytes becomes
// EST and five blanks.
void set_fixed(char* cell, std::size_t size, std::string_view text) {
  std::memset(cell, ' ', size);
  std::memcpy(cell, text.data(), std::min(size, text.size()));
}

void set_output_header(DataSet* set, const char* type, const char* label) {
  char t[8];
  set_fixed(t, sizeof t, type);
  host_ds_attr(set, kAttrType, t);
  struct {
    int16_t length;
    char text[40];
  } __attribute__((packed)) l{};
  // The length is the full 40 whatever the text, so the padding blanks count as part of the label.
  l.length = 40;
  set_fixed(l.text, sizeof l.text, label);
  host_ds_attr(set, kAttrLabel, &l);
}

void copy_by_variables(const StepSetup& run, TransferMap* writer) {
  if (run.by_var_count <= 0 || run.input_set == nullptr) return;
  std::vector<int32_t> numbers;
  for (const ByVariable& b : run.proc->by) {
    int32_t var = 0;
    host_ds_find_var(run.input_set, b.name.name.data(), static_cast<int32_t>(b.name.name.size()), &var, 0);
    // A name the lookup leaves at 0 is skipped; the rest keep the BY list's order.
    if (var > 0) numbers.push_back(var);
  }
  host_ds_copy_vars(writer, run.input_set, numbers.data(), static_cast<int32_t>(numbers.size()), 0);
}

void add_output_variable(TransferMap* writer, const char* name, uint8_t type, int32_t length, int32_t label, void* cell,
                         int32_t source_length, const char* label_text, int32_t label_length) {
  VarDescriptor d;
  host_var_init(&d);
  d.name = name;
  d.name_length = static_cast<int16_t>(std::strlen(name));
  d.label = label_text;
  d.label_length = static_cast<int16_t>(label_length);
  if (label > 0) {
    const char* text = nullptr;
    int32_t n = 0;
    if (host_msg_text_ref(kProcCatalogue, label, &text, &n) == 0 && text != nullptr) {
      d.label = text;
      d.label_length = static_cast<int16_t>(std::min(n, 256));
    } else {
      // A failed lookup drops label_text too, leaving the variable unlabelled.
      d.label = nullptr;
      d.label_length = 0;
    }
  }
  d.type = type;
  d.length = length;
  host_ds_add_var(writer, &d, 0, cell, source_length, 0, nullptr);
}

std::string_view symbol_label(const HostSymbol* symbol) {
  const SymbolAttr* attr = symbol != nullptr ? symbol->attr : nullptr;
  if (attr == nullptr || attr->text == nullptr) return {};
  // A negative length marks null-terminated text, which is measured here. The view returned points
  // into the symbol's own text.
  const std::size_t length =
      attr->text_length < 0 ? std::strlen(attr->text) : static_cast<std::size_t>(attr->text_length);
  return {attr->text, std::min<std::size_t>(length, 256)};
}

void add_parameter_variable(TransferMap* writer, const char* name, const HostSymbol* symbol, double* cell) {
  const std::string_view label = symbol_label(symbol);
  add_output_variable(writer, name, kVarNumeric, 8, 0, cell, 0, label.empty() ? nullptr : label.data(),
                      static_cast<int32_t>(label.size()));
}

}  // namespace kovdorv
