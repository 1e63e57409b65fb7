// Checks of the model program against the input data set, made once the
// program is compiled and the data set's variables are known: names that
// are both a parameter (or one of the procedure's own variables) and a data
// set variable, a dependent variable that nothing gives a value, a variable
// the program reads that is neither in the data nor assigned (a misspelt
// name), parameters the program assigns, parameters the model does not
// depend on, and derivatives left to the compiler.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

// After the input data set is handed to the compiler: 0, or 1 when the step
// cannot run (message issued). Warnings raise the step's code to 4.
int32_t check_program_variables(StepRun& run);

// After the first derivatives are assigned to the parameters: the DER.
// statements that are missing (their derivatives are generated), the
// parameters the program assigns, and the parameters the model does not
// depend on, which are dropped. 0, or 1 when no parameter is left.
int32_t check_parameters_and_derivatives(StepRun& run);

// Where the program first uses a symbol: the line and column of its first
// appearance in a statement of the program (0, 0 when none is found).
struct ProgramPlace {
  int32_t line = 0;
  int32_t column = 0;
};
ProgramPlace first_use(StepRun& run, HostSymbol* symbol);

}  // namespace kovdorv
