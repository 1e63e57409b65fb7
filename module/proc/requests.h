// Requests the procedure reads but does not carry out yet, and options that
// have no effect in it. A request that is not built ends the step with a
// message naming it, and an option without effect is named in a warning
// (those kept for compatibility, such as TAU=, are accepted silently). Each
// analysis removes its row of the table when it lands.
#pragma once

#include <cstdint>
#include <span>

#include "module/proc/step_run.h"

namespace kovdorv {

struct RequestRow {
  const char* name;  // as the user writes it
  bool (*asked)(const StepRun& run);
};

// Requests whose analysis is not built: the step ends (1012) naming them.
std::span<const RequestRow> unbuilt_requests();
// Options accepted for compatibility that change nothing: a warning each.
std::span<const RequestRow> inert_options();

// The first unbuilt request of the step ends it: its message and 1012; else 0.
// Every inert option given gets its warning, and the step's return code is
// raised to at least 4.
int32_t refuse_unbuilt_requests(StepRun& run);

}  // namespace kovdorv
