#include "module/proc/step_analysis.h"

namespace kovdorv {

int32_t StepAnalyses::open(StepRun& run) {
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

void StepAnalyses::end_step(StepRun& run) {
  if (ended_) return;
  ended_ = true;
  for (const std::unique_ptr<StepAnalysis>& a : list_)
    if (a->ends_first()) a->end_step(run);
  for (auto a = list_.rbegin(); a != list_.rend(); ++a)
    if (!(*a)->ends_first()) (*a)->end_step(run);
}

}  // namespace kovdorv
