/*
 * Turns the ID list of a step into columns of an output table. Symbols are defined first, because
 * the column list is built by looking them up and leaves out a name whose symbol has no value
 * storage. Each column keeps pointers to its symbol and input descriptor, so reading a value
 * follows the symbol to whatever it holds at that moment. Defining the columns hands the table
 * addresses inside the caller's buffers, through which the values are shown.
 */
#include "module/proc/id_columns.h"

#include <algorithm>
#include <cstring>

#include "module/abi/host_services.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/proc/step_run.h"

namespace kovdorv {

namespace {

constexpr std::size_t kTextCell = 257;

}  // namespace

void define_id_symbols(StepRun& run) {
  if (run.proc == nullptr || run.input_set == nullptr) return;
  for (const NameRef& id : run.proc->id.names) {
    const auto length = static_cast<int32_t>(id.name.size());
    // A symbol the program already has keeps its own type, even if the input has a variable of
    // that name.
    if (host_sym_find(id.name.data(), length, &run.program) != nullptr) continue;
    int32_t var = 0;
    host_ds_find_var(run.input_set, id.name.data(), length, &var, 0);
    VarDescriptor* d = nullptr;
    // A name neither the input nor the program has is a numeric variable
    // that nothing sets: its column shows missing values.
    const bool input = var > 0 && host_ds_var_info(run.input_set, var, &d) == 0 && d != nullptr;
    host_sym_define(id.name.data(), length, kSymVariable, input && d->type == kVarCharacter ? 'c' : 'n', &run.program);
  }
}

std::vector<IdColumn> id_columns(StepRun& run) {
  std::vector<IdColumn> columns;
  if (run.proc == nullptr) return columns;
  std::vector<const HostSymbol*> seen;
  int position = 0;
  for (const NameRef& id : run.proc->id.names) {
    // Counted before the skips below, so a name left out still uses up its number.
    ++position;
    const auto length = static_cast<int32_t>(id.name.size());
    HostSymbol* s = host_sym_find(id.name.data(), length, &run.program);
    if (s == nullptr || s->value == nullptr) continue;
    // Duplicates are recognised by symbol, not by spelling.
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    IdColumn c;
    c.name = "id" + std::to_string(position);
    c.symbol = s;
    c.character = s->type == 'c';
    // At most 256 characters, leaving room for the closing NUL in a 257-byte cell: a length of 300
    // becomes 256, and 0 becomes 1.
    c.length = c.character ? std::clamp<int32_t>(s->length, 1, static_cast<int32_t>(kTextCell) - 1) : 8;
    int32_t var = 0;
    if (run.input_set != nullptr) host_ds_find_var(run.input_set, id.name.data(), length, &var, 0);
    VarDescriptor* d = nullptr;
    if (var > 0 && host_ds_var_info(run.input_set, var, &d) == 0 && d != nullptr) {
      c.source = d;
      c.label = d->label != nullptr && d->label_length > 0 ? std::string(d->label, static_cast<size_t>(d->label_length))
                                                           : std::string(d->name, static_cast<size_t>(d->name_length));
      // Without a positive width, format_width stays 0 and the column is defined as a plain
      // double.
      if (d->has_format != 0 && d->format_width > 0) {
        c.format_width = d->format_width;
        c.format_decimals = d->format_decimals;
      }
    } else {
      c.label.assign(s->name, s->name_length);
      if (s->attr != nullptr && s->attr->format_width > 0) {
        c.format_width = s->attr->format_width;
        c.format_decimals = s->attr->format_decimals;
      }
    }
    columns.push_back(std::move(c));
  }
  return columns;
}

// The character test comes first because such a symbol's value pointer addresses text, not a
// double.
double id_number(const IdColumn& c) { return c.character ? missing_value() : *c.symbol->value; }

std::string id_text(const IdColumn& c) {
  if (!c.character) return {};
  // A character variable's value pointer addresses its text.
  const char* p = reinterpret_cast<const char*>(c.symbol->value);
  // Trailing blanks and NULs are dropped: "AB" padded to length 8 gives "AB", and an all-blank
  // value gives an empty string.
  std::size_t n = static_cast<std::size_t>(c.length);
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

bool define_id_columns(OutputObject* table, const std::vector<IdColumn>& columns, std::vector<double>& numbers,
                       std::vector<std::vector<char>>& texts) {
  // Both buffers get their full size before any address is taken. Resizing them afterwards could
  // leave the table with dangling addresses.
  numbers.assign(columns.size(), missing_value());
  texts.assign(columns.size(), std::vector<char>(kTextCell, '\0'));
  bool ok = true;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const IdColumn& c = columns[k];
    // At most seven slots are filled: the source, three common ones and three for the value.
    AttrSlot s[8];
    int32_t n = 0;
    if (c.source != nullptr) s[n++] = attr_pointer(ATTR_SOURCE_VARIABLE, c.source);
    s[n++] = attr_string(ATTR_TEMPLATE, host_text_new(c.character ? "IDCharVariable" : "IDNumVariable", -1));
    s[n++] = attr_string(ATTR_NAME, host_text_new(c.name.c_str(), -1));
    s[n++] = attr_string(ATTR_LABEL, host_text_new(c.label.c_str(), static_cast<int64_t>(c.label.size())));
    if (c.character) {
      s[n++] = attr_address(ATTR_VALUE_ADDRESS, texts[k].data());
      s[n++] = attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_CHARS);
      s[n++] = attr_int(ATTR_CHAR_WIDTH, -c.length);
    } else if (c.format_width > 0) {
      s[n++] = attr_address(ATTR_VALUE_ADDRESS, &numbers[k]);
      s[n++] = attr_int(ATTR_DECIMALS, c.format_decimals);
      s[n++] = attr_int(ATTR_WIDTH, c.format_width);
    } else {
      s[n++] = attr_address(ATTR_VALUE_ADDRESS, &numbers[k]);
      s[n++] = attr_int(ATTR_VALUE_TYPE, ATTR_TYPE_DOUBLE);
    }
    const int32_t status = send_object_message(table, nullptr, MSG_ADD_COLUMN, n, s);
    // A failure is reported and remembered, but the remaining columns are still defined.
    if (status < 0) {
      handle_failed_status(status);
      ok = false;
    }
  }
  return ok;
}

}  // namespace kovdorv
