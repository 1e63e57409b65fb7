// Title lines 2 and 3 of the procedure's tables (the dependent variable over
// the grid search and the fit, and the method over the fit), and the GENERIC
// system option, under which the estimation summary shows measures below
// 1e-8 as 0 (output that compares equal across machines).
#pragma once

#include "module/proc/step_run.h"

namespace kovdorv {

// Line 2 names the dependent variable; with `method`, line 3 names the
// method of the fit. Nothing when printing is off.
void set_fit_titles(const StepSetup& run, bool method);

// Whether the host's GENERIC system option is on.
bool generic_output();

// The message of the method's title line.
int32_t method_title_message(FitMethod method);

}  // namespace kovdorv
