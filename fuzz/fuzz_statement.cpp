// Fuzz target: the statement parser. Any step text parses into statements or
// syntax errors with their places; the services the host runs on a parsed
// step (error report, program text, data-set options) take whatever it made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/lang/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kovdorv::ParsedStep step = kov::lang::parse_step(text, "fuzz.kov");
  if (!step.ok() && step.rc == 0) std::abort();  // errors always fail the step
  (void)kov::lang::syntax_error_report(step);
  const std::string program = kov::lang::program_source(step, true);
  if (program.size() != step.source.size()) std::abort();
  kov::lang::for_each_data_set(step, [](kovdorv::DataSetOption& option, kov::lang::DataSetUse) {
    if (option.name.empty()) std::abort();
  });
  return 0;
}
