// Fuzz target: the CSV reader. Any text either reads as a data set or is
// refused with a DataError; a data set that reads is written back as CSV and
// must read again with the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/data/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kov::Table table;
  try {
    table = kov::parse_csv(text, "fuzz.csv");
  } catch (const kov::DataError&) {
    return 0;
  }
  const std::string again = kov::format_csv(table);
  const kov::Table back = kov::parse_csv(again, "again.csv");  // a DataError here is a finding
  if (back.nobs != table.nobs || back.vars.size() != table.vars.size()) std::abort();
  return 0;
}
