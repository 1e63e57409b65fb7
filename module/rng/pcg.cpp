// PCG32I and PCG64I: permuted congruential generators with the RXS-M-XS
// output permutation and the output as wide as the state. s <- s M + inc, the
// output is the permutation of the new s; inc = 1 after seeding and 2v + 1
// after a key v, which also adds 2v to s (so a key set right after seeding
// leaves s = seed + 1 + 2v, the increment selecting the stream).
#include <cstdint>

#include "module/rng/keyed_word_family.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

template <class T>
struct PcgState {
  T s;
  T inc;
};

template <class T>
struct Pcg {
  static constexpr bool wide = sizeof(T) == 8;
  static constexpr const char* name = wide ? "PCG64I" : "PCG32I";
  using Word = T;
  using State = PcgState<T>;
  static State* st(void* s) { return static_cast<State*>(s); }

  static T word(void* state) {
    State* p = st(state);
    if constexpr (wide) {
      const uint64_t s = p->s = p->s * 6364136223846793005ull + p->inc;
      const uint64_t w = ((s >> ((s >> 59) + 5)) ^ s) * 12605985483714917081ull;
      return (w >> 43) ^ w;
    } else {
      const uint32_t s = p->s = p->s * 747796405u + p->inc;
      const uint32_t w = ((s >> ((s >> 28) + 4)) ^ s) * 277803737u;
      return (w >> 22) ^ w;
    }
  }

  static T automatic() {
    if constexpr (wide) {
      return make_seed64();
    } else {
      return static_cast<uint32_t>(make_seed32());
    }
  }
  static int32_t seed_with(void* state, T value, int32_t result) {
    st(state)->s = value + 1;
    st(state)->inc = 1;
    return result;
  }
  static int32_t seed_u32(void* s, uint32_t seed) {
    return seed_with(s, seed != 0 ? T{seed} : automatic(), wide ? 1 : 2);
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    if (seed == 0) return seed_with(s, automatic(), wide ? 2 : 1);
    if constexpr (wide) {
      return seed_with(s, seed, 2);
    } else {
      return seed_with(s, static_cast<uint32_t>(seed ^ (seed >> 32)), 1);
    }
  }
  static int32_t seed_double(void* s, double seed) {
    if constexpr (wide) {
      // An automatic seed passes through a double (it is below 2^53: exact).
      return seed_with(s, seed_value64_from_double(seed), 1);
    } else {
      return seed_with(s, seed_value32_from_double(seed), 1);
    }
  }

  // Accepts key value v: inc = 2v + 1 and s += 2v. A v of 0 changes nothing.
  static int32_t apply(void* state, T v, int32_t result) {
    if (v != 0) {
      st(state)->inc = 2 * v + 1;
      st(state)->s += 2 * v;
    }
    return result;
  }
  static int32_t set_key_u32(void* s, uint32_t key) { return key == 0 ? 0 : apply(s, key, wide ? 1 : 2); }
  static int32_t set_key_u64(void* s, uint64_t key) {
    return key == 0 ? 0 : apply(s, static_cast<T>(key), wide ? 2 : 1);
  }
  static int32_t set_key_double(void* s, double key) {
    if (is_rng_missing(key) || key == 0.0) return 0;
    if constexpr (wide) {
      return apply(s, key_value64_from_double(key), 1);
    } else {
      return apply(s, key_value32_from_double(key), 1);
    }
  }
};

}  // namespace

void init_pcg32i_method(RngMethod* m, uint64_t) {
  KeyedWordFamily<Pcg<uint32_t>>::fill(m, {"PCG32I", "32-bit PCG32i", 4, 32, 0x82F, 0xFFFFFFFFu, 0x7FFFFFFFu});
}
void init_pcg64i_method(RngMethod* m, uint64_t) {
  KeyedWordFamily<Pcg<uint64_t>>::fill(m, {"PCG64I", "64-bit PCG64i", 8, 64, 0x1057, ~uint64_t{0}, ~uint64_t{0} >> 1});
}

}  // namespace kovdorv
