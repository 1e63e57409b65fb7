// SUBKEY32 and SUBKEY64: Weyl sequences x <- x - k (mod 2^W), the new x being
// the output. With an odd key x runs through all 2^W values; the key is also
// the stream selector. These are weak generators (each output is the last
// minus a constant), kept for streams that must be cheap and exactly
// predictable.
//
// A key of 0 would repeat x for ever. The key setters refuse a key of 0 as
// given (and the missing value); a key that is not 0 but leaves no bits in
// the key word (a 64-bit key whose low 32 bits are 0 for SUBKEY32, a double
// key below 1 or a multiple of 2^W) is stored as it comes. A state seeded
// without a key gets an odd key derived from the seed, fmix(seed) with its
// low bit set, and a note says so: a stream that sets no key (the
// procedure's) would otherwise draw one value for ever. A key set later
// replaces it, and a key set earlier survives a later seeding.
#include <cstdint>

#include "module/rng/keyed_word_family.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

template <class T>
struct SubkeyState {
  T x;
  T k;
};

template <class T>
struct Subkey {
  static constexpr bool wide = sizeof(T) == 8;
  static constexpr const char* name = wide ? "SUBKEY64" : "SUBKEY32";
  using Word = T;
  using State = SubkeyState<T>;
  static State* st(void* s) { return static_cast<State*>(s); }

  static T word(void* state) {
    State* s = st(state);
    s->x -= s->k;
    return s->x;
  }

  // After a seeding: a state without a key gets the seed's default key.
  static int32_t keyed(void* state, int32_t result) {
    State* s = st(state);
    if (s->k == 0) {
      s->k = default_subkey(s->x);
      report_rng_message(RNG_SEVERITY_NOTE, RNG_MSG_DEFAULT_KEY, name, uint64_t{s->k});
    }
    return result;
  }
  static T default_subkey(T seed) {
    if constexpr (wide) {
      return fmix64(seed) | 1;
    } else {
      return fmix32(seed) | 1;
    }
  }
  static int32_t seed_u32(void* s, uint32_t seed) {
    return keyed(s, wide ? seed_word64_from_u32(s, seed) : seed_word32_from_u32(s, seed));
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    return keyed(s, wide ? seed_word64_from_u64(s, seed) : seed_word32_from_u64(s, seed));
  }
  static int32_t seed_double(void* s, double seed) {
    return keyed(s, wide ? seed_word64_from_double(s, seed) : seed_word32_from_double(s, seed));
  }

  // Stores the key word of a key that is not 0 (a key of 0 is refused:
  // 0, nothing changed).
  static int32_t set(void* state, bool zero, T k, int32_t result) {
    if (zero) return 0;
    st(state)->k = k;
    return result;
  }
  static int32_t set_key_u32(void* s, uint32_t key) { return set(s, key == 0, key, wide ? 1 : 2); }
  static int32_t set_key_u64(void* s, uint64_t key) { return set(s, key == 0, static_cast<T>(key), wide ? 2 : 1); }
  static int32_t set_key_double(void* s, double key) {
    const bool zero = is_rng_missing(key) || key == 0.0;
    if constexpr (wide) {
      return set(s, zero, zero ? 0 : key_value64_from_double(key), 1);
    } else {
      return set(s, zero, zero ? 0 : key_value32_from_double(key), 1);
    }
  }
};

}  // namespace

void init_subkey32_method(RngMethod* m, uint64_t) {
  KeyedWordFamily<Subkey<uint32_t>>::fill(m,
                                          {"SUBKEY32", "32-bit Subtract Key", 4, 32, 0x82F, 0xFFFFFFFFu, 0xFFFFFFFFu});
}
void init_subkey64_method(RngMethod* m, uint64_t) {
  KeyedWordFamily<Subkey<uint64_t>>::fill(
      m, {"SUBKEY64", "64-bit Subtract Key", 8, 64, 0x1057, ~uint64_t{0}, ~uint64_t{0}});
}

}  // namespace kovdorv
