/*
 * After a fit that left observations out, one pass at the current parameter values finds those
 * dropped for oversized or missing values, and a second lets the source note program failures
 * before the host's summary.
 */
#include "module/proc/execution_notes.h"

#include <string_view>
#include <vector>

#include "module/host/return_codes.h"
#include "module/proc/data_scale.h"

namespace kovdorv {

void report_execution_errors(StepRun& run, ModelSource& source, const FitResults& results) {
  if (results.obs_used >= results.obs_read || run.input_set == nullptr) return;
  std::vector<double> at;
  at.reserve(run.parameters.size());
  for (const StepParameter& p : run.parameters) at.push_back(*p.symbol->value);
  note_observations_left_out(run, source, at.data());
  note_program_failures(run, source, at.data());
}

void note_observations_left_out(StepRun& run, ModelSource& source, const double* at) {
  // Notes stay off in this pass, since note_program_failures makes its own with them on and a
  // failure could otherwise be noted twice.
  source.set_notes(false);
  const ObservationsLeftOut left = observations_left_out(source, at, static_cast<std::int32_t>(run.parameters.size()));
  // With 25 such observations only the first 20 are named; the warning code depends on the full
  // list, not on this cap.
  const std::size_t named = std::min<std::size_t>(left.beyond_sums.size(), kBeyondSumsNamed);
  for (std::size_t i = 0; i < named; ++i)
    put_listing_note(run, proc_msg::kObservationBeyondSums, static_cast<int64_t>(left.beyond_sums[i]));
  if (!left.beyond_sums.empty()) run.group_rc.raise(RC_WARNING);
  const struct {
    std::int64_t count;
    std::string_view name;
  } missing[] = {{left.missing_wgtjpj, "_WGTJPJ_"}, {left.missing_loss, "_LOSS_"}, {left.missing_resid, "_RESID_"}};
  for (const auto& m : missing)
    if (m.count > 0)
      put_listing_note(run, proc_msg::kSpecialVariableMissing, m.count, static_cast<int64_t>(m.name.size()),
                       m.name.data());
}

void note_program_failures(StepRun& run, ModelSource& source, const double* at) {
  if (run.input_set == nullptr) return;
  source.set_notes(true);
  source.rewind(at);
  ObservationValues values;
  // The values are discarded and no derivatives are requested: the pass runs for its notes and the
  // error count tested below.
  while (source.next(false, values) != ObservationKind::End) {}
  run.note_state = 0;
  if (run.pass_error_count > 0 && !run.noprint) {
    host_code_error_summary(&run.program);
    ++run.execution_note_count;
  }
}

}  // namespace kovdorv
