// The families whose whole state is one 64-bit word (XOR64, MH3): the same
// record values, seedings, listings and uniform forms around each family's
// own step. A family supplies
//   struct Family {
//     static constexpr const char* name = ...;
//     static constexpr const char* description = ...;
//     static uint64_t step(uint64_t& x);   // advances x, returns the output word
//   };
// and its init operation calls OneWord64<Family>::fill.
#pragma once

#include <cmath>
#include <cstdint>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {

template <class Family>
struct OneWord64 {
  struct State {
    uint64_t x;
  };
  static uint64_t word(void* state) { return Family::step(static_cast<State*>(state)->x); }
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, Family::name, int64_t{8});
    return 8;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, 2, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, 1, count); }
  // Missing or not above 0: an automatic seed; else the seed reduced into
  // 1 .. 2^64 - 1.
  static int32_t seed_double(void* state, double seed) {
    auto* s = static_cast<State*>(state);
    if (is_rng_missing(seed) || !(seed > 0.0 || std::isnan(seed))) {
      s->x = make_seed64();
    } else {
      s->x = truncate_to_u64(convert_seed(seed, ~uint64_t{0}));
    }
    return 1;
  }

  static void fill(RngMethod* m) {
    begin_method(m, RngFamilyValues{Family::name, Family::description, 8, 64, 0x1017, ~uint64_t{0}, 0});
    m->state_size = &state_size;
    m->dump_words32 = &dump_words32;
    m->dump_words64 = &dump_words64;
    m->seed_from_bytes = &seed_word64_from_bytes;
    m->seed_u32 = &seed_word64_from_u32;
    m->seed_u64 = &seed_word64_from_u64;
    m->seed_double = &seed_double;
    decline_keys_and_substreams(m);
    Uniform64<OneWord64>::fill(m);
  }
};

}  // namespace kovdorv
