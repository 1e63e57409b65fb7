#include "module/proc/execution_notes.h"

#include <vector>

namespace kovdorv {

void report_execution_errors(StepRun& run, ModelSource& source, const FitResults& results) {
  if (results.obs_used >= results.obs_read || run.input_set == nullptr) return;
  std::vector<double> at;
  at.reserve(run.parameters.size());
  for (const StepParameter& p : run.parameters) at.push_back(*p.symbol->value);
  note_program_failures(run, source, at.data());
}

void note_program_failures(StepRun& run, ModelSource& source, const double* at) {
  if (run.input_set == nullptr) return;
  source.set_notes(true);
  source.rewind(at);
  ObservationValues values;
  while (source.next(false, values) != ObservationKind::End) {}
  run.note_state = 0;
  if (run.pass_error_count > 0 && !run.noprint) {
    host_code_error_summary(&run.program);
    ++run.execution_note_count;
  }
}

}  // namespace kovdorv
