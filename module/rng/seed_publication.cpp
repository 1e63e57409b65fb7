/*
 * Hands a step's random-number seed and seed hash to the host as macro variables.
 * publish_stream_seed filters and narrows the stream's values, sending the seed before the hash;
 * publish_random_seed makes the host call, or supplies a usable seed for other modes.
 */
#include "module/rng/seed_publication.h"

#include <cmath>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_stream.h"

namespace kovdorv {

int64_t publish_random_seed(int32_t* value, int32_t mode) {
  if (value == nullptr) return 0;
  // No range check here, since a hash may be negative; a double holds any int32_t exactly.
  if (mode == PUBLISH_SYSRANEND) {
    MacroTable* table = host_parse_macro_scope(owner_handle());
    return host_macro_set(table, "SYSRANEND", 9, static_cast<double>(*value), 'F', 0);
  }
  if (mode == PUBLISH_SYSRANDOM) {
    if (!is_usable_seed(*value)) {
      report_rng_fallback(RNG_MSG_SEED_NOT_PUBLISHED, static_cast<int64_t>(*value));
      return 0;
    }
    MacroTable* table = host_parse_macro_scope(owner_handle());
    return host_macro_set(table, "SYSRANDOM", 9, static_cast<double>(*value), 'F', 0);
  }
  if (!is_usable_seed(*value)) {
    // The fraction of the current second gives the seed: 12250 ms is 12.25 s, so 250000001. Adding
    // 1 rules out 0.
    const double t = host_time_clock_ms() * 0.001;
    *value = static_cast<int32_t>(std::floor((t - std::floor(t)) * 1e9)) + 1;
  }
  return *value;
}

void publish_stream_seed(const RngStream& stream) {
  if (stream.seed_used != 0) {
    // Tested at 64 bits before narrowing, because 2^32 + 5 would become 5 and pass.
    if (is_usable_seed(static_cast<int64_t>(stream.seed_used))) {
      int32_t seed = static_cast<int32_t>(stream.seed_used);
      publish_random_seed(&seed, PUBLISH_SYSRANDOM);
    } else {
      // A seed too wide for SYSRANDOM is not cut to its low bits, which
      // would name a seed the step never used.
      report_rng_fallback(RNG_MSG_SEED_NOT_PUBLISHED, stream.seed_used);
    }
  }
  int32_t hash = static_cast<int32_t>(stream.seed_hash);
  if (hash != 0) publish_random_seed(&hash, PUBLISH_SYSRANEND);
}

}  // namespace kovdorv
