// Blocks of the host's main pool whose failure the step reports itself.
#pragma once

#include <cstdint>

namespace kovdorv {

// A block of `bytes` from the host's main pool (flags as for
// host_mem_alloc), or null when the pool cannot give it. The host reports a
// failed request and escalates it to the step's interrupt handler; here the
// caller checks the result and says what the memory was for, so the
// escalation ends at this call.
void* take_step_block(int64_t bytes, uint32_t flags);
// Gives a block of take_step_block back to the main pool (null: nothing).
void give_back_step_block(void* block);

}  // namespace kovdorv
