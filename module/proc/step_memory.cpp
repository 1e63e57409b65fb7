/*
 * Takes and frees main-pool blocks, turning a StepInterrupt thrown during allocation into a null
 * result.
 */
#include "module/proc/step_memory.h"

#include "module/abi/host_globals.h"
#include "module/proc/interrupt.h"

namespace kovdorv {

void* take_step_block(int64_t bytes, uint32_t flags) {
  try {
    return host_mem_alloc(main_pool(), bytes, flags);
  } catch (const StepInterrupt&) {
    // Left uncaught, the exception would skip the caller's null check.
    return nullptr;
  }
}

void give_back_step_block(void* block) { host_mem_free(main_pool(), block, MEM_FREE_MAIN); }

}  // namespace kovdorv
