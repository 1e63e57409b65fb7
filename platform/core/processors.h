// The processor count the host serves, in one place: `--threads` of kov when
// given, else the machine's. The host offers it as "host.cpucount" (the
// name-value store), and every pool of a step is sized from it: the spool
// writers through DataLibraryOptions::processors, the refit engine and the
// threaded sweep through the module (numhost::processors, which keeps a pool
// within module/abi/thread_count.h).
#pragma once

#include <cstdint>

namespace kov {

// The machine's processors (at least 1).
int64_t machine_processors();

// The processor count the host serves: `threads` (`--threads`) when above 0,
// else the machine's, at most the most threads one pool runs
// (kMaxPoolThreads, 4,096).
int64_t served_processors(int64_t threads);

}  // namespace kov
