// The slots shared by the families whose state is two words of their output
// width, a value and a stream key, with keys but no substreams (PCG32I,
// PCG64I, SUBKEY32, SUBKEY64). A family supplies
//   struct Family {
//     using Word = uint32_t or uint64_t;
//     static constexpr const char* name = ...;
//     static Word word(void* state);                      // the next output word
//     static int32_t seed_u32(void*, uint32_t);  seed_u64, seed_double,
//     static int32_t set_key_u32(void*, uint32_t);  set_key_u64, set_key_double
//   };
// The byte key writes the first word only.
#pragma once

#include <cstdint>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_method.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {

template <class Family>
struct KeyedWordFamily {
  static constexpr int64_t state_bytes = 2 * sizeof(typename Family::Word);
  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, Family::name, state_bytes);
    return state_bytes;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, state_bytes / 4, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, state_bytes / 8, count); }

  static void fill(RngMethod* m, const RngFamilyValues& values) {
    begin_method(m, values);
    m->state_size = &state_size;
    m->dump_words32 = &dump_words32;
    m->dump_words64 = &dump_words64;
    m->seed_from_bytes = state_bytes == 16 ? &seed_word64_from_bytes : &seed_word32_from_bytes;
    m->seed_u32 = &Family::seed_u32;
    m->seed_u64 = &Family::seed_u64;
    m->seed_double = &Family::seed_double;
    m->set_key_u32 = &Family::set_key_u32;
    m->set_key_u64 = &Family::set_key_u64;
    m->set_key_double = &Family::set_key_double;
    decline_substreams(m);
    fill_output_slots<Family>(m);
  }
};

}  // namespace kovdorv
