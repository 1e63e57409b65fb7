// RANUNI: the prime-modulus multiplicative generator x <- 397204094 x mod
// (2^31 - 1), with 31-bit words. A seed is reduced modulo 2^31 - 1 first: a
// multiple of the modulus would leave the word 0 for ever, so it is replaced
// by an automatic seed, with a warning that names the seed used.
#include <cmath>

#include "module/rng/lcg_normal.h"
#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

struct RanuniState {
  uint32_t x;
};

struct Ranuni {
  static RanuniState* st(void* s) { return static_cast<RanuniState*>(s); }
  static uint32_t word(void* state) {
    RanuniState* s = st(state);
    s->x = lcg_next_word(s->x);
    return s->x;
  }
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "RANUNI", int64_t{4});
    return 4;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, 1, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, 0, count); }

  // Brings the seeded word into 1 .. 2^31 - 2. The automatic seed that
  // replaces a multiple of the modulus is itself one when it comes from the
  // debug seed option (2^31 - 1 or 2^32 - 2, the same at every call): it is
  // then reduced as the seed maker reduces its other words (2^31 - 1 gives
  // 1), so the replacement never runs on zeros either.
  static void reduce(void* state, double requested) {
    RanuniState* s = st(state);
    const uint32_t seeded = s->x;
    s->x = seeded % kLcgModulus;
    if (s->x == 0) {
      const auto automatic = static_cast<uint32_t>(make_seed32());
      s->x = automatic % kLcgModulus != 0 ? automatic % kLcgModulus : reduce_seed31(automatic);
      report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_SEED_CHANGED, requested, uint64_t{kLcgModulus - 1}, u"RANUNI",
                         uint64_t{s->x}, uint64_t{s->x});
    }
  }
  static int32_t seed_u32(void* s, uint32_t seed) {
    const int32_t r = seed_word32_from_u32(s, seed);
    reduce(s, static_cast<double>(seed));
    return r;
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    const int32_t r = seed_word32_from_u64(s, seed);
    reduce(s, static_cast<double>(seed));
    return r;
  }
  static int32_t seed_double(void* s, double seed) {
    const int32_t r = seed_word32_from_double(s, seed);
    reduce(s, seed);
    return r;
  }

  static uint32_t next_u32(void* s) { return word(s); }
  static uint64_t next_u64(void* s) {
    const uint64_t high = word(s);
    return (high << 32) | word(s);
  }
  static double next_native_double(void* s) { return static_cast<double>(word(s)) / 2147483647.0; }
};

}  // namespace

uint32_t ranuni_seeded_word(const void* state) { return static_cast<const RanuniState*>(state)->x; }

void init_ranuni_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"RANUNI", nullptr, 0, 31, 0x80A, 0xFFFFFFFFu, 0});
  m->state_size = &Ranuni::state_size;
  m->dump_words32 = &Ranuni::dump_words32;
  m->dump_words64 = &Ranuni::dump_words64;
  m->seed_from_bytes = &refuse_seed_from_bytes;
  m->seed_u32 = &Ranuni::seed_u32;
  m->seed_u64 = &Ranuni::seed_u64;
  m->seed_double = &Ranuni::seed_double;
  decline_keys_and_substreams(m);
  m->next_u32 = &Ranuni::next_u32;
  m->next_u64 = &Ranuni::next_u64;
  m->next_native_double = &Ranuni::next_native_double;
  Uniform32<Ranuni, 31>::fill(m);
}

}  // namespace kovdorv
