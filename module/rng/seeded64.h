// The integer and double seed slots shared by the 64-bit families that spread
// one seed over several state words (XOR128, XOR1024, XOR4096, XORGENS, MT64
// and the 64-bit Threefry families). A family supplies
//   struct Family {
//     static constexpr const char* name = ...;   // for the state-size note
//     static constexpr int64_t state_bytes = ...;
//     static void seed_with(void* state, uint64_t seed);   // fills the state from a seed
//   };
// A seed of 0 (and a missing, zero or negative double) takes an automatic
// seed from make_seed64; a positive double goes through convert_seed with the
// largest seed 2^64 - 1; a 32-bit seed is widened with zeros.
#pragma once

#include <cstdint>

#include "module/rng/rng_messages.h"
#include "module/rng/rng_method.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {

template <class Family>
struct Seeded64 {
  static int32_t seed_u32(void* s, uint32_t seed) {
    Family::seed_with(s, seed != 0 ? uint64_t{seed} : make_seed64());
    return 1;
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    Family::seed_with(s, seed != 0 ? seed : make_seed64());
    return 2;
  }
  static int32_t seed_double(void* s, double seed) {
    Family::seed_with(s, seed_value64_from_double(seed));
    return 1;
  }
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, Family::name, Family::state_bytes);
    return Family::state_bytes;
  }
  // Listings of the whole eight-byte units of the state.
  static void dump_words32(void* s, int32_t count) {
    list_state_words32(s, static_cast<int32_t>(Family::state_bytes / 4), count);
  }
  static void dump_words64(void* s, int32_t count) {
    list_state_words64(s, static_cast<int32_t>(Family::state_bytes / 8), count);
  }

  // Slots 1 to 3 and 5 to 7.
  static void fill(RngMethod* m) {
    m->state_size = &state_size;
    m->dump_words32 = &dump_words32;
    m->dump_words64 = &dump_words64;
    m->seed_u32 = &seed_u32;
    m->seed_u64 = &seed_u64;
    m->seed_double = &seed_double;
  }
};

}  // namespace kovdorv
