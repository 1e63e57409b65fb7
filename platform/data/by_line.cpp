/*
 * Copies the BY values out of the first record of a data set's current group and passes them to
 * the current host, provided that data set is the step's input.
 */
#include "platform/data/by_line.h"

#include <cstring>

#include "platform/data/dataset.h"

namespace kov {

std::vector<ByValue> current_by_values(const DataSet& data) {
  std::vector<ByValue> values;
  const std::byte* record = data.group_first_record();
  if (record == nullptr) return values;
  for (int k : data.groups().keys) {
    const Variable& v = data.variables()[static_cast<std::size_t>(k)];
    ByValue b;
    b.name = v.name;
    b.numeric = v.type == VarType::numeric;
    if (b.numeric) {
      std::memcpy(&b.number, record + v.offset, sizeof b.number);
    } else {
      const char* p = reinterpret_cast<const char*>(record + v.offset);
      // Padding blanks and NULs are cut from the end only; an all-blank value becomes empty text.
      std::size_t n = static_cast<std::size_t>(v.length);
      while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
      b.text.assign(p, n);
    }
    b.format = v.format;
    b.format_width = v.format_width;
    b.format_decimals = v.format_decimals;
    values.push_back(std::move(b));
  }
  return values;
}

void announce_by_group(DataSet& data) {
  Host* host = Host::current();
  if (host == nullptr || host->step_input() != data.stream()) return;
  // Past the last group the list is empty, which clears the host's earlier values.
  host->set_by_group(current_by_values(data));
}

}  // namespace kov
