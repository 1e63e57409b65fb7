#include "platform/core/processors.h"

#include <algorithm>
#include <thread>

#include "module/abi/thread_count.h"

namespace kov {

int64_t machine_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? static_cast<int64_t>(n) : 1;
}

// Never more than one pool of the host runs: a count above it would have
// the procedure ask for threads no pool starts.
int64_t served_processors(int64_t threads) {
  return std::min<int64_t>(threads > 0 ? threads : machine_processors(), kovdorv::kMaxPoolThreads);
}

}  // namespace kov
