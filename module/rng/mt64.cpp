// MT64: the published 64-bit Mersenne Twister MT19937-64 (312 words, its
// initialisation, recurrence and tempering), with a 64-bit stream key and
// substream mixed into every word by MurmurHash3: word i becomes the folded
// x64_128 hash of (i, tag, value) seeded with the word itself (tag 15 for the
// key, 255 for the substream). Value 0 changes nothing.
#include <cstdint>

#include "module/rng/mt32.h"
#include "module/rng/rng_convert.h"
#include "module/rng/seeded64.h"

namespace kovdorv {
namespace {

constexpr int32_t N = 312;
constexpr int32_t M = 156;
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;
constexpr uint64_t kKeyTag = 15;
constexpr uint64_t kSubstreamTag = 255;

struct Mt64State {
  uint64_t mt[N];
  int32_t position;  // 312: the next word regenerates the array
  int32_t unused;
};
static_assert(sizeof(Mt64State) == 2504);

inline uint64_t twist(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t y = (a & kUpper) | (b & kLower);
  return c ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
}

struct Mt64 {
  static constexpr const char* name = "MT64";
  static constexpr int64_t state_bytes = 2504;
  static Mt64State* st(void* s) { return static_cast<Mt64State*>(s); }

  static uint64_t word(void* state) {
    Mt64State* s = st(state);
    if (s->position >= N) {
      uint64_t* mt = s->mt;
      int32_t i = 0;
      for (; i < N - M; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + M]);
      for (; i < N - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + M - N]);
      mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
      s->position = 0;
    }
    uint64_t y = s->mt[s->position++];
    y ^= (y >> 29) & 0x5555555555555555ull;
    y ^= (y << 17) & 0x71D67FFFEDA60000ull;
    y ^= (y << 37) & 0xFFF7EEE000000000ull;
    y ^= y >> 43;
    return y;
  }
  static void seed_with(void* state, uint64_t seed) {
    Mt64State* s = st(state);
    s->mt[0] = seed;
    for (int32_t i = 1; i < N; ++i) {
      s->mt[i] = 6364136223846793005ull * (s->mt[i - 1] ^ (s->mt[i - 1] >> 62)) + static_cast<uint64_t>(i);
    }
    s->position = N;
  }
  static void mix(void* state, uint64_t tag, uint64_t value) {
    Mt64State* s = st(state);
    for (int32_t i = 0; i < N; ++i) {
      const uint64_t words[3] = {static_cast<uint64_t>(i), tag, value};
      s->mt[i] = hash_murmur3_128_folded(words, 3, s->mt[i]);
    }
  }
  static int32_t set_key_u32(void* s, uint32_t key) {
    if (key == 0) return 0;
    mix(s, kKeyTag, key);
    return 1;
  }
  static int32_t set_key_u64(void* s, uint64_t key) {
    if (key == 0) return 0;
    mix(s, kKeyTag, key);
    return 2;
  }
  static int32_t set_key_double(void* s, double key) {
    if (is_rng_missing(key) || key == 0.0) return 0;
    const uint64_t k = key_value64_from_double(key);
    if (k != 0) mix(s, kKeyTag, k);
    return 1;
  }
  static int32_t set_substream_u32(void* s, uint32_t value) {
    if (value != 0) mix(s, kSubstreamTag, value);
    return 1;
  }
  static int32_t set_substream_u64(void* s, uint64_t value) {
    if (value != 0) mix(s, kSubstreamTag, value);
    return 2;
  }
};

}  // namespace

void init_mt64_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"MT64", "64-bit Mersenne Twister", 2496, 64, 0x1157, ~uint64_t{0}, ~uint64_t{0}});
  Seeded64<Mt64>::fill(m);
  m->seed_from_bytes = &mt_seed_from_bytes;  // the 312 words; the position stays
  m->set_key_u32 = &Mt64::set_key_u32;
  m->set_key_u64 = &Mt64::set_key_u64;
  m->set_key_double = &Mt64::set_key_double;
  m->set_substream_u32 = &Mt64::set_substream_u32;
  m->set_substream_u64 = &Mt64::set_substream_u64;
  Uniform64<Mt64>::fill(m);
}

}  // namespace kovdorv
