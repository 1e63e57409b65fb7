// XOR64: the xorshift64* generator over one 64-bit word, 64-bit outputs.
#include <cmath>
#include <cstring>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

struct Xor64State {
  uint64_t x;
};

struct Xor64 {
  static uint64_t word(void* state) {
    auto* s = static_cast<Xor64State*>(state);
    uint64_t x = s->x;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    s->x = x;
    return x * 0x2545F4914F6CDD1Dull;
  }
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "XOR64", int64_t{8});
    return 8;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, 2, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, 1, count); }
  static int32_t seed_double(void* state, double seed) {
    auto* s = static_cast<Xor64State*>(state);
    if (is_rng_missing(seed) || !(seed > 0.0 || std::isnan(seed))) {
      s->x = make_seed64();
    } else {
      s->x = truncate_to_u64(convert_seed(seed, ~uint64_t{0}));
    }
    return 1;
  }
};

}  // namespace

void init_xor64_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"XOR64", "64-bit XORSHIFT64*", 8, 64, 0x1017, ~uint64_t{0}, 0});
  m->state_size = &Xor64::state_size;
  m->dump_words32 = &Xor64::dump_words32;
  m->dump_words64 = &Xor64::dump_words64;
  m->seed_from_bytes = &seed_word64_from_bytes;
  m->seed_u32 = &seed_word64_from_u32;
  m->seed_u64 = &seed_word64_from_u64;
  m->seed_double = &Xor64::seed_double;
  decline_keys_and_substreams(m);
  Uniform64<Xor64>::fill(m);
}

}  // namespace kovdorv
