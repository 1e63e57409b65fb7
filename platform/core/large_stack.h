// Work that recurses as deep as its input nests (parsing, compiling and
// differentiating model programs) runs on a thread with a large stack, so
// that the compiler's nesting limits, not the main thread's stack, decide
// what is refused.
#pragma once

#include <cstddef>
#include <functional>

namespace kov {

// Address space for the stack; pages are used only as they are touched.
inline constexpr std::size_t kLargeStackBytes = std::size_t{512} << 20;

// Runs `work` on a thread with a stack of `bytes` and waits for it; an
// exception `work` throws is thrown here again. The thread is one kept
// parked from an earlier call (one call at a time on each), or a new one
// that is kept for later calls. Runs `work` on the calling thread when no
// such thread can be made.
void run_on_large_stack(const std::function<void()>& work, std::size_t bytes = kLargeStackBytes);

}  // namespace kov
