/*
 * Drives the step's analyses through their hooks, passing the same StepRun to each. Only `open`
 * reports a code to the caller; the later walks return nothing, so trouble there has to show in
 * the run itself.
 */
#include "module/proc/step_analysis.h"

#include <new>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/return_codes.h"
#include "module/proc/step_run.h"

namespace kovdorv {

int32_t StepAnalyses::open(StepRun& run) {
  // Analyses after the failing one are never opened, yet end_step still visits them, so their
  // hooks must cope with that.
  for (const std::unique_ptr<StepAnalysis>& a : list_)
    if (const int32_t code = a->open(run); code != 0) return code;
  return 0;
}

void StepAnalyses::set_up(StepRun& run, const StepExtensions& extensions) {
  for (const std::unique_ptr<StepAnalysis>& a : list_) a->set_up(run, extensions);
}

void StepAnalyses::after_fit(StepRun& run, FitResults& results) {
  for (const std::unique_ptr<StepAnalysis>& a : list_) a->after_fit(run, results);
}

void StepAnalyses::after_estimation(StepRun& run) {
  for (const std::unique_ptr<StepAnalysis>& a : list_) a->after_estimation(run);
}

namespace {

// An analysis that runs out of memory as it ends is the step's memory error
// (message 8, return code 1016); the others still end.
void end_analysis(StepRun& run, StepAnalysis& a) {
  try {
    a.end_step(run);
  } catch (const std::bad_alloc&) {
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    run.rc.raise(RC_NO_MEMORY);
  }
}

}  // namespace

void StepAnalyses::end_step(StepRun& run) {
  if (ended_) return;
  // Set before the walk, so that a repeated or nested call returns at once and no analysis is
  // ended twice.
  ended_ = true;
  for (const std::unique_ptr<StepAnalysis>& a : list_)
    if (a->ends_first()) end_analysis(run, *a);
  // With a list A, B, C where only B ends first, the order is B, C, A.
  for (auto a = list_.rbegin(); a != list_.rend(); ++a)
    if (!(*a)->ends_first()) end_analysis(run, **a);
}

}  // namespace kovdorv
