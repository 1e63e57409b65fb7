// CHECKDER (derivative_check.h): the set-up that puts the generated
// derivatives in the fit's place, and the check, a pass over the group's
// observations at the start that compares the two at each one.
#include "module/proc/derivative_check.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/return_codes.h"
#include "module/proc/diag_pass.h"
#include "module/proc/model_source.h"
#include "module/proc/pass.h"

namespace kovdorv {

void setup_derivative_check(StepRun& run) {
  run.check_derivatives = false;
  if (run.proc == nullptr || !run.proc->checkder) return;
  // Up to the first parameter without a DER. statement the fit takes the
  // generated derivatives; from there on each parameter keeps its own.
  bool complete = true;
  for (StepParameter& p : run.parameters) {
    complete = complete && p.user_derivative;
    if (!complete) break;
    p.check_derivative = p.derivative;
    p.derivative = p.generated_derivative;
  }
  // Without a DER. statement for every parameter there is nothing to check
  // against: the check is off (the note on each generated derivative says why).
  if (!complete) {
    for (StepParameter& p : run.parameters) p.check_derivative = nullptr;
    return;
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
  std::vector<double> params(p);
  for (size_t k = 0; k < p; ++k) params[k] = *run.parameters[k].symbol->value;
  const uint8_t notes = run.note_state;
  // One observation at a time, so that the DER. statements' cells hold the
  // observation's values; the fit's own passes report program failures.
  ModelSource source(run);
  source.run_one_at_a_time();
  // The second derivatives too under METHOD=NEWTON when DER.a.b statements
  // give them all (packed lower triangle, as the fit's).
  const std::vector<HostSymbol*>& second = run.check_second_derivatives;
  const bool hessian = !second.empty() && second.size() == p * (p + 1) / 2;
  std::vector<bool> differs(p, false), second_differs(hessian ? second.size() : 0, false);
  int64_t compared = 0;
  // A DER. value that is missing where the generated derivative is not
  // disagrees: the fit would leave the observation out.
  auto disagree = [](double given, double generated) {
    return std::isfinite(generated) && (!std::isfinite(given) || !derivatives_agree(given, generated));
  };
  visit_rows(source, params.data(), static_cast<int32_t>(p), hessian, {}, true,
             [&](const ObservationRows& rows, int32_t j, int64_t) {
               if (!rows.ran[j]) return;
               ++compared;
               const double* gradient = rows.gradient.data() + static_cast<size_t>(j) * rows.p;
               for (size_t k = 0; k < p; ++k) {
                 const StepParameter& q = run.parameters[k];
                 if (differs[k] || q.check_derivative == nullptr || q.check_derivative->value == nullptr) continue;
                 const double given = *q.check_derivative->value;
                 const double generated = gradient[k];
                 if (!disagree(given, generated)) continue;
                 differs[k] = true;
                 host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckDiffers, static_cast<int64_t>(q.name.size()),
                              q.name.c_str(), given, static_cast<int64_t>(run.obs_cell), generated);
               }
               if (!hessian) return;
               const double* h = rows.hessian.data() + static_cast<size_t>(j) * static_cast<size_t>(rows.b);
               for (size_t a = 0; a < p; ++a)
                 for (size_t b = 0; b <= a; ++b) {
                   const size_t m = a * (a + 1) / 2 + b;
                   if (second_differs[m] || second[m] == nullptr || second[m]->value == nullptr) continue;
                   const double given = *second[m]->value;
                   if (!disagree(given, h[m])) continue;
                   second_differs[m] = true;
                   const std::string name = run.parameters[a].name + "." + run.parameters[b].name;
                   host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckDiffers, static_cast<int64_t>(name.size()),
                                name.c_str(), given, static_cast<int64_t>(run.obs_cell), h[m]);
                 }
             });
  run.note_state = notes;
  run.model_cell = 1;
  const auto wrong = static_cast<int32_t>(std::count(differs.begin(), differs.end(), true) +
                                          std::count(second_differs.begin(), second_differs.end(), true));
  if (wrong > 0) {
    run.group_rc.raise(RC_WARNING);
  } else if (compared > 0) {
    host_msg_put(kProcCatalogue, proc_msg::kDerivativeCheckAgrees, compared);
  }
  return wrong;
}

}  // namespace kovdorv
