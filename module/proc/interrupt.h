// The interrupt of a running step.
#pragma once

#include <cstdint>

namespace kovdorv {

// Thrown by the interrupt handler: unwinds to the innermost recovery point
// that is armed (the running model program, the optimiser, or the entry).
struct StepInterrupt {
  int32_t value = 1;
};

}  // namespace kovdorv
