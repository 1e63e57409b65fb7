// MH3: one 64-bit word replaced by its MurmurHash3 finaliser at every step;
// the new word is the output.
#include <cmath>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

struct Mh3State {
  uint64_t x;
};

struct Mh3 {
  static uint64_t word(void* state) {
    auto* s = static_cast<Mh3State*>(state);
    s->x = fmix64(s->x);
    return s->x;
  }
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "MH3", int64_t{8});
    return 8;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, 2, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, 1, count); }
  static int32_t seed_double(void* state, double seed) {
    auto* s = static_cast<Mh3State*>(state);
    if (is_rng_missing(seed) || !(seed > 0.0 || std::isnan(seed))) {
      s->x = make_seed64();
    } else {
      s->x = truncate_to_u64(convert_seed(seed, ~uint64_t{0}));
    }
    return 1;
  }
};

}  // namespace

void init_mh3_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"MH3", "64-bit Murmur Hash 3", 8, 64, 0x1017, ~uint64_t{0}, 0});
  m->state_size = &Mh3::state_size;
  m->dump_words32 = &Mh3::dump_words32;
  m->dump_words64 = &Mh3::dump_words64;
  m->seed_from_bytes = &seed_word64_from_bytes;
  m->seed_u32 = &seed_word64_from_u32;
  m->seed_u64 = &seed_word64_from_u64;
  m->seed_double = &Mh3::seed_double;
  decline_keys_and_substreams(m);
  Uniform64<Mh3>::fill(m);
}

}  // namespace kovdorv
