#include "module/rng/mt32.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "module/host/code_paths.h"
#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

constexpr int32_t N = MT32_WORDS;
constexpr int32_t M = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;
constexpr uint32_t kKeyTag = 15;
constexpr uint32_t kSubstreamTag = 255;
constexpr int32_t kStateBytes = static_cast<int32_t>(sizeof(Mt32State));
constexpr int32_t kArrayBytes = 4 * N;

inline uint32_t twist(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t y = (a & kUpper) | (b & kLower);
  return c ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

}  // namespace

// The block refill, twice: word by word, and eight words a step in AVX2
// registers. Both compute the same words. Within each of the two loops a
// step reads words at least 227 places behind (already renewed) or ahead
// (still old) of the eight it writes, besides the next word, which it loads
// before it stores; so eight at once give what one at a time gives.
void mt32_refill_generic(Mt32State* s) {
  uint32_t* mt = s->mt;
  int32_t k = 0;
  for (; k < N - M; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + M]);
  for (; k < N - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + M - N]);
  mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
  s->position = 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
__attribute__((target("avx2"))) inline __m256i twist8(__m256i a, __m256i b, __m256i c) {
  const __m256i upper = _mm256_set1_epi32(static_cast<int>(kUpper));
  const __m256i lower = _mm256_set1_epi32(static_cast<int>(kLower));
  const __m256i matrix = _mm256_set1_epi32(static_cast<int>(kMatrix));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i y = _mm256_or_si256(_mm256_and_si256(a, upper), _mm256_and_si256(b, lower));
  // -(y & 1) is all ones for an odd y: the matrix word, else 0.
  const __m256i odd = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(y, one));
  return _mm256_xor_si256(_mm256_xor_si256(c, _mm256_srli_epi32(y, 1)), _mm256_and_si256(odd, matrix));
}
__attribute__((target("avx2"))) inline __m256i load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
}  // namespace

__attribute__((target("avx2"))) void mt32_refill_avx2(Mt32State* s) {
  uint32_t* mt = s->mt;
  int32_t k = 0;
  for (; k + 8 <= N - M; k += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mt + k),
                        twist8(load8(mt + k), load8(mt + k + 1), load8(mt + k + M)));
  for (; k < N - M; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + M]);
  for (; k + 8 <= N - 1; k += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mt + k),
                        twist8(load8(mt + k), load8(mt + k + 1), load8(mt + k + M - N)));
  for (; k < N - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + M - N]);
  mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
  s->position = 0;
}
#else
void mt32_refill_avx2(Mt32State* s) { mt32_refill_generic(s); }
#endif

const char* mt32_refill_build() { return use_wide_builds() ? "avx2" : "generic"; }

namespace {

// The refill of the next-value operations: the build chosen once.
KOV_CHOSEN_BUILD(void, refill, (Mt32State * s), (s), mt32_refill_generic, mt32_refill_avx2)

inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// Mixes v with a tag into every word: mt[i] = MurmurHash3 x86_32 of the
// words (i, tag, v), seeded with the old mt[i].
void mix_words(Mt32State* s, uint32_t tag, uint32_t v) {
  for (int32_t i = 0; i < N; ++i) {
    const uint32_t block[3] = {static_cast<uint32_t>(i), tag, v};
    s->mt[i] = hash_murmur3_32(block, 12, s->mt[i]);
  }
}

// The low 32 bits of a double key reduced modulo 2^32 (its two's complement
// for a negative key); 0 for a non-finite key.
uint32_t key_from_double(double x) {
  const double r = std::fmod(x, 4294967296.0);
  return static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_i64(r)));
}

// How a family turns its integer seed into the word array. MT1998 replaces
// a folded or converted seed of 0 (which would leave the array all zero) by
// an automatic seed, as it does for a requested 0.
struct Init1998 {
  static constexpr const char* name = "MT1998";
  static constexpr const char* description = "1998 32-bit Mersenne Twister";
  static constexpr bool zero_is_unusable = true;
  static void init(Mt32State* s, uint32_t seed) { mt32_init_1998(s, seed); }
};
struct Init2002 {
  static constexpr const char* name = "MT32";
  static constexpr const char* description = "2002 32-bit Mersenne Twister";
  static constexpr bool zero_is_unusable = false;
  static void init(Mt32State* s, uint32_t seed) { mt32_init_2002(s, seed); }
};
struct InitHybrid {
  static constexpr const char* name = "MTHYBRID";
  static constexpr const char* description = "Hybrid 1998/2002 32-bit Mersenne Twister";
  static constexpr bool zero_is_unusable = false;
  static void init(Mt32State* s, uint32_t seed) { mt32_init_hybrid(s, seed); }
};

uint32_t automatic_seed32() { return static_cast<uint32_t>(make_seed32()); }

// The operations of one family, each its own copy.
template <class Init>
struct Mt32Family {
  static Mt32State* st(void* s) { return static_cast<Mt32State*>(s); }
  static uint32_t word(void* s) { return mt32_next_word(st(s)); }

  static int64_t state_size() {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, Init::name, int64_t{kStateBytes});
    return kStateBytes;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, N + 1, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, N / 2, count); }

  static void seed_with(void* s, uint32_t value) {
    if (value == 0 && Init::zero_is_unusable) value = automatic_seed32();
    Init::init(st(s), value);
  }
  static int32_t seed_u32(void* s, uint32_t seed) {
    Init::init(st(s), seed != 0 ? seed : automatic_seed32());
    return 2;
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    if (seed == 0) {
      Init::init(st(s), automatic_seed32());
    } else {
      seed_with(s, static_cast<uint32_t>(seed ^ (seed >> 32)));
    }
    return 1;
  }
  static int32_t seed_double(void* s, double seed) {
    if (is_rng_missing(seed) || !(seed > 0.0 || std::isnan(seed))) {
      Init::init(st(s), automatic_seed32());
    } else {
      seed_with(s, static_cast<uint32_t>(truncate_to_u64(convert_seed(seed, 0xFFFFFFFFu))));
    }
    return 1;
  }
  static int32_t set_key_double(void* s, double key) {
    if (is_rng_missing(key) || key == 0.0) return 0;
    const uint32_t k = key_from_double(key);
    if (k != 0) mix_words(st(s), kKeyTag, k);
    return 1;
  }

  static uint32_t next_u32(void* s) { return mt32_next_word(st(s)); }
  static uint64_t next_u64(void* s) {
    const uint64_t high = mt32_next_word(st(s));
    return (high << 32) | mt32_next_word(st(s));
  }
  static double next_uniform(void* s) { return static_cast<double>(mt32_next_word(st(s))) * kTwoM32; }
  static double next_native_double(void* s) {
    return static_cast<double>(mt32_next_word(st(s))) * std::bit_cast<double>(uint64_t{0x3DEFFFFFFFFFFFFFull});
  }

  static void fill(RngMethod* m, uint64_t) {
    begin_method(
        m, RngFamilyValues{Init::name, Init::description, uint64_t{kArrayBytes}, 32, 0x28AF, 0xFFFFFFFFu, 0xFFFFFFFFu});
    using Forms = Uniform32<Mt32Family, 32>;
    m->state_size = &state_size;
    m->dump_words32 = &dump_words32;
    m->dump_words64 = &dump_words64;
    m->seed_from_bytes = &mt_seed_from_bytes;
    m->seed_u32 = &seed_u32;
    m->seed_u64 = &seed_u64;
    m->seed_double = &seed_double;
    m->set_key_u32 = &mt32_set_key_u32;
    m->set_key_u64 = &mt32_set_key_u64;
    m->set_key_double = &set_key_double;
    m->set_substream_u32 = &mt32_set_substream_u32;
    m->set_substream_u64 = &mt32_set_substream_u64;
    m->next_u32 = &next_u32;
    m->next_u64 = &next_u64;
    // The words are never 0: the redraw and closed-open forms are the plain scaling.
    m->next_uniform = &next_uniform;
    m->next_native_double = &next_native_double;
    m->next_scaled_double = &next_uniform;
    m->u32_open_redraw = &next_uniform;
    m->u32_open_offset = &Forms::open_offset;
    m->u32_open_closed = &Forms::open_closed;
    m->u32_closed_open = &next_uniform;
    m->u32_closed = &Forms::closed;
  }
};

}  // namespace

void mt32_init_1998(Mt32State* s, uint32_t seed) {
  s->mt[0] = seed;
  for (int32_t i = 1; i < N; ++i) s->mt[i] = 69069u * s->mt[i - 1];
  s->position = N;
}

void mt32_init_2002(Mt32State* s, uint32_t seed) {
  s->mt[0] = seed;
  for (int32_t i = 1; i < N; ++i) {
    s->mt[i] = 1812433253u * (s->mt[i - 1] ^ (s->mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  s->position = N;
}

void mt32_init_hybrid(Mt32State* s, uint32_t seed) {
  if ((seed & 0x1FFFu) != 0) {
    mt32_init_1998(s, seed);
  } else {
    mt32_init_2002(s, seed);
  }
}

uint32_t mt32_next_word(Mt32State* s) {
  // A zero word is skipped. A word array that gives nothing but zeros (an
  // all-zero array from a byte key of zeros) could never yield a word; after
  // two blocks of zeros the array is started afresh from an automatic seed.
  for (int32_t skipped = 0;; ++skipped) {
    if (s->position >= N) refill(s);
    const uint32_t y = temper(s->mt[s->position++]);
    if (y != 0) return y;
    if (skipped >= 2 * N) {
      mt32_init_2002(s, automatic_seed32());
      skipped = 0;
    }
  }
}

bool mt32_fill_uniform(RngNextDoubleFn next, void* state, double* out, int64_t count) {
  if (next != &Mt32Family<InitHybrid>::next_uniform && next != &Mt32Family<Init1998>::next_uniform &&
      next != &Mt32Family<Init2002>::next_uniform)
    return false;
  auto* s = static_cast<Mt32State*>(state);
  for (int64_t i = 0; i < count;) {
    if (s->position >= N) refill(s);
    const int32_t from = s->position;
    const int32_t take = static_cast<int32_t>(std::min<int64_t>(N - from, count - i));
    int32_t k = 0;
    for (; k < take; ++k) {
      const uint32_t y = temper(s->mt[from + k]);
      if (y == 0) break;
      out[i + k] = static_cast<double>(y) * kTwoM32;
    }
    s->position = from + k;
    i += k;
    // A zero word: the word-at-a-time draw skips it (and starts afresh after
    // a run of them).
    if (k < take) out[i++] = static_cast<double>(mt32_next_word(s)) * kTwoM32;
  }
  return true;
}

int32_t mt_seed_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
  // The 2496-byte word array as 312 64-bit words; the position untouched.
  return seed_words64_from_bytes(state, kArrayBytes / 8, bytes, length, flags);
}

int32_t mt32_set_key_u32(void* state, uint32_t key) {
  if (key == 0) return 0;
  mix_words(static_cast<Mt32State*>(state), kKeyTag, key);
  return 2;
}

int32_t mt32_set_key_u64(void* state, uint64_t key) {
  if (key == 0) return 0;
  const auto low = static_cast<uint32_t>(key);
  if (low != 0) mix_words(static_cast<Mt32State*>(state), kKeyTag, low);
  return 1;
}

int32_t mt32_set_substream_u32(void* state, uint32_t value) {
  if (value != 0) mix_words(static_cast<Mt32State*>(state), kSubstreamTag, value);
  return 2;
}

int32_t mt32_set_substream_u64(void* state, uint64_t value) {
  const auto low = static_cast<uint32_t>(value);
  if (low != 0) mix_words(static_cast<Mt32State*>(state), kSubstreamTag, low);
  return 1;
}

void init_mt1998_method(RngMethod* method, uint64_t flags) { Mt32Family<Init1998>::fill(method, flags); }
void init_mt2002_method(RngMethod* method, uint64_t flags) { Mt32Family<Init2002>::fill(method, flags); }
void init_mthybrid_method(RngMethod* method, uint64_t flags) { Mt32Family<InitHybrid>::fill(method, flags); }

}  // namespace kovdorv
