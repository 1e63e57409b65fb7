// Seed publication: at the end of a step that used a random-number stream,
// the macro variables SYSRANDOM (the seed used) and SYSRANEND (the stream's
// seed hash, as a signed 32-bit number).
#pragma once

#include <cstdint>

namespace kovdorv {

struct RngStream;

inline constexpr int32_t PUBLISH_SEED_ONLY = 0;  // no macro variable: returns a usable seed
inline constexpr int32_t PUBLISH_SYSRANDOM = 1;
inline constexpr int32_t PUBLISH_SYSRANEND = 2;

// A usable seed lies in 1 .. 2^31 - 2.
inline bool is_usable_seed(int64_t v) { return v > 0 && v < 2147483647; }

// Mode 2 sets SYSRANEND to the value as it is. Mode 1 sets SYSRANDOM when the
// value is a usable seed; otherwise nothing is published (a seed the run
// never used must not pass for its seed) and a warning says so; the result
// is then 0. Mode 0 and other modes set nothing: they return the value when
// usable, else a fresh clock seed (1 .. 10^9), which is stored into *value.
// Modes 1 and 2 return the macro service's result.
int64_t publish_random_seed(int32_t* value, int32_t mode);

// The end of a step: SYSRANDOM from the stream's seed used (when it is a
// usable seed; a wider one is reported, not cut) and SYSRANEND from its seed
// hash, each when not 0.
void publish_stream_seed(const RngStream& stream);

}  // namespace kovdorv
