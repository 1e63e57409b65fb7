// CHECKDER: the DER. statements of the program checked against the
// derivatives the compiler generates from the model. When every parameter
// has its DER. statement, the fit uses the generated derivatives and a pass
// at the starting values of each BY group compares the two at every
// observation, naming each parameter whose DER. statement disagrees (a DER.
// value missing where the generated one is not disagrees). With
// METHOD=NEWTON and a DER.a.b statement for every pair, the second
// derivatives are generated and compared the same way.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

// Set-up, once the first derivatives are assigned: with CHECKDER the
// generated derivatives take the fit's place, and the user's are kept for the
// check, for every parameter before the first one without a DER. statement.
// Unless every parameter has one, CHECKDER is then switched off.
void setup_derivative_check(StepRun& run);

// Whether a derivative from a DER. statement agrees with the generated one.
bool derivatives_agree(double given, double generated);

// The check at the parameters' current values (the start the grid search
// chose) over the observations of the current BY group. Returns the number
// of parameters whose DER. statement disagrees (each named in a warning,
// which raises the group's code to 4).
int32_t check_derivatives(StepRun& run);

}  // namespace kovdorv
