#include "module/proc/derivative_check.h"
#include "module/abi/messages.h"

#include <algorithm>
#include <cmath>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/host/return_codes.h"
#include "module/proc/model_source.h"

namespace kovdorv {

void setup_derivative_check(StepRun& run) {
  run.check_derivatives = false;
  if (run.proc == nullptr || !run.proc->checkder) return;
  for (const StepParameter& p : run.parameters)
    if (!p.user_derivative) {
      host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckOff);
      run.rc = combine_rc4(run.rc);
      return;
    }
  for (StepParameter& p : run.parameters) {
    p.check_derivative = p.derivative;
    p.derivative = p.generated_derivative;
  }
  run.check_derivatives = true;
}

bool derivatives_agree(double given, double generated) {
  const double difference = std::fabs(given - generated);
  return difference <= 1e-12 || difference <= 1e-7 * std::max(std::fabs(given), std::fabs(generated));
}

int32_t check_derivatives(StepRun& run) {
  if (!run.check_derivatives || run.input_set == nullptr) return 0;
  const size_t p = run.parameters.size();
  host_ds_rewind(run.input_set, kRewindByGroup);
  rewind_input(run);
  const uint8_t notes = run.note_state;
  run.note_state = 0;  // the fit's own passes report program failures
  std::vector<bool> differs(p, false);
  int64_t compared = 0;
  for (;;) {
    if (host_ds_stream_read(&run.input_io) == nullptr) break;
    host_code_reset(0, 0, 0, &run.program);
    if (run.reader != nullptr && transfer_observation(run.reader) < 0) break;
    run.model_cell = 0;
    const int32_t status = execute_model_program(run);
    if (status >= 3) break;
    if (status != 0) continue;
    ++compared;
    for (size_t k = 0; k < p; ++k) {
      const StepParameter& q = run.parameters[k];
      if (differs[k] || q.check_derivative == nullptr || q.check_derivative->value == nullptr) continue;
      const double given = *q.check_derivative->value;
      const double generated = q.derivative != nullptr && q.derivative->value != nullptr ? *q.derivative->value : 0.0;
      if (!std::isfinite(given) || !std::isfinite(generated) || derivatives_agree(given, generated)) continue;
      differs[k] = true;
      host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckDiffers, static_cast<int64_t>(q.name.size()),
                   q.name.c_str(), given, static_cast<int64_t>(run.obs_cell), generated);
    }
  }
  run.note_state = notes;
  run.model_cell = 1;
  const auto wrong = static_cast<int32_t>(std::count(differs.begin(), differs.end(), true));
  if (wrong > 0) {
    run.group_rc = combine_rc4(run.group_rc);
  } else if (compared > 0) {
    host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckAgrees, compared);
  }
  return wrong;
}

}  // namespace kovdorv
