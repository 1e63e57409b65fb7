#include "platform/core/processors.h"

#include <thread>

namespace kov {

int64_t machine_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? static_cast<int64_t>(n) : 1;
}

int64_t served_processors(int64_t threads) { return threads > 0 ? threads : machine_processors(); }

}  // namespace kov
