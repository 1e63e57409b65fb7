// Per-invocation set-up of the host's call record: the procedure entry runs
// init_call_context once per step, after it has stored its ProcBlock in the
// step record and before it registers its termination callback.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

// Makes the call record (zero-filled, from the second pool), hangs it on the
// step record, runs the host's step-start hooks and sets the DEBUG trace flags
// ("SYN" and "SEM" anywhere in the upper-cased DEBUG option value).
// Returns 0; 1012 when there is no session or step (internal error written,
// nothing touched); 1016 when the call record cannot be allocated.
int32_t init_call_context();

// The running step's call record, or null.
CallRecord* call_record();

}  // namespace kovdorv
