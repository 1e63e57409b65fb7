// Work that recurses as deep as its input nests (parsing, compiling and
// differentiating model programs) runs on a thread with a large stack, so
// that the compiler's nesting limits, not the main thread's stack, decide
// what is refused.
#pragma once

#include <cstddef>
#include <functional>

namespace kov {

// Address space for the stack; pages are used only as they are touched, but
// the whole of it counts against an address-space limit (`ulimit -v`, as
// batch systems set it), so it is sized to what the compiler's limits let a
// program need, with a wide margin: the deepest programs they allow
// (expressions 5,000 operations deep with their second derivatives and
// listings, inside IF or DO groups nested 256 deep) use about an eighth of it.
// The sanitizers' frames are several times larger, and their shadow memory
// rules out such a limit anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_LARGE_STACK_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_LARGE_STACK_FRAMES 1
#endif
#endif
#if defined(KOV_LARGE_STACK_FRAMES)
inline constexpr std::size_t kLargeStackBytes = std::size_t{128} << 20;
#else
inline constexpr std::size_t kLargeStackBytes = std::size_t{32} << 20;
#endif

// Runs `work` on a thread with a stack of `bytes` and waits for it; an
// exception `work` throws is thrown here again. The thread is one kept
// parked from an earlier call (one call at a time on each), or a new one
// that is kept for later calls. Runs `work` on the calling thread when no
// such thread can be made.
void run_on_large_stack(const std::function<void()>& work, std::size_t bytes = kLargeStackBytes);

}  // namespace kov
