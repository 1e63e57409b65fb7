// The 32-bit Mersenne Twister shared by MT1998, MT2002 (record name "MT32")
// and MTHYBRID, the default generator: the published MT19937 block refill
// and tempering, with one departure (a tempered zero word is skipped, so the
// words are never 0), and three ways of seeding it.
#pragma once

#include <cstdint>

#include "module/rng/rng_method.h"

namespace kovdorv {

inline constexpr int32_t MT32_WORDS = 624;

struct Mt32State {
  uint32_t mt[MT32_WORDS];
  int32_t position;  // words of the block used; 624: the next draw refills
};
static_assert(sizeof(Mt32State) == 2500);

// Seed initialisations of the word array from a 32-bit value (position 624).
void mt32_init_1998(Mt32State* s, uint32_t seed);    // mt[i] = 69069 mt[i-1]
void mt32_init_2002(Mt32State* s, uint32_t seed);    // mt[i] = 1812433253 (mt[i-1] ^ mt[i-1] >> 30) + i
void mt32_init_hybrid(Mt32State* s, uint32_t seed);  // 2002 when seed is a multiple of 8192, else 1998

// The next word (tempered, never 0).
uint32_t mt32_next_word(Mt32State* s);

// The block refill (position becomes 0) in its two builds, which give the
// same words: the generic one, and the AVX2 one, which only a processor with
// AVX2 may run. The draws use the build chosen once by use_wide_builds()
// (module/host/code_paths.h); mt32_refill_build() names it ("avx2" or
// "generic").
void mt32_refill_generic(Mt32State* s);
void mt32_refill_avx2(Mt32State* s);
const char* mt32_refill_build();

// When `next` is the next_uniform of one of the three families: fills `out`
// with what `count` calls of it would give (each word times 2^-32), in one
// pass over the word array, and returns true. False, drawing nothing, for
// any other source.
bool mt32_fill_uniform(RngNextDoubleFn next, void* state, double* out, int64_t count);

// Shared slot operations.
int32_t mt_seed_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);
int32_t mt32_set_key_u32(void* state, uint32_t key);
int32_t mt32_set_key_u64(void* state, uint64_t key);
int32_t mt32_set_substream_u32(void* state, uint32_t value);
int32_t mt32_set_substream_u64(void* state, uint64_t value);

}  // namespace kovdorv
