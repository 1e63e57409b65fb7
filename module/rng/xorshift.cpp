// The xorshift families over several 64-bit words: XOR128 (xorshift128+ with
// the original shift triple 23, 17, 26), XOR1024 (xorshift1024*), XOR4096
// (xorshift4096*) and XORGENS (xorgens, 64-bit words, r = 64, s = 53, with a
// Weyl sequence). The first three spread a seed as word 0 = seed, word k =
// fmix64(seed + k); XORGENS warms its seed up with an xorshift of its own.
#include <cstdint>

#include "module/rng/rng_convert.h"
#include "module/rng/seeded64.h"

namespace kovdorv {
namespace {

constexpr uint64_t kXorFlags = 0x1017;
constexpr uint64_t kAll = ~uint64_t{0};

// ---- XOR128 -----------------------------------------------------------------------

struct Xor128State {
  uint64_t s0, s1;
};

struct Xor128 {
  static constexpr const char* name = "XOR128";
  static constexpr int64_t state_bytes = 16;
  // The older word s0 is scrambled into the new s1 while the old s1 moves down, so the output
  // equals the sum of both words after the step. From s0 = 1, s1 = 2: x becomes 0x800001, the new
  // s1 is 0x800043 and the result 0x800045. Two zero words step to themselves.
  static uint64_t word(void* state) {
    auto* s = static_cast<Xor128State*>(state);
    uint64_t x = s->s0;
    const uint64_t y = s->s1;
    x ^= x << 23;
    s->s0 = y;
    s->s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
    return s->s1 + y;  // the state keeps the xorshift word, not the sum
  }
  static void seed_with(void* state, uint64_t seed) {
    auto* s = static_cast<Xor128State*>(state);
    s->s0 = seed;
    s->s1 = fmix64(seed + 1);
  }
};
static_assert(sizeof(Xor128State) == 16);

// ---- XOR1024 and XOR4096 ------------------------------------------------------------

template <int Words>
struct XorStarState {
  // Used as a ring: each step overwrites the oldest word, which sits just after the newest.
  uint64_t w[Words];
  int32_t index;  // the newest word
  int32_t unused;
};

// Words must be a power of two, because the index wraps by masking with Words - 1: with 16 words,
// 15 is followed by 0.
template <int Words, int A, int B, int C, uint64_t Multiplier>
struct XorStar {
  using State = XorStarState<Words>;
  static uint64_t word(void* state) {
    auto* s = static_cast<State*>(state);
    const uint64_t s0 = s->w[s->index];
    s->index = (s->index + 1) & (Words - 1);
    // After the index moves, this slot holds the oldest word; it is read before the new word
    // replaces it.
    uint64_t s1 = s->w[s->index];
    s1 ^= s1 << A;
    s->w[s->index] = s1 ^ s0 ^ (s1 >> B) ^ (s0 >> C);
    // Only the returned value is multiplied; the ring keeps the plain xorshift word for later
    // steps.
    return s->w[s->index] * Multiplier;
  }
  static void seed_with(void* state, uint64_t seed) {
    auto* s = static_cast<State*>(state);
    s->w[0] = seed;
    for (int k = 1; k < Words; ++k) s->w[k] = fmix64(seed + static_cast<uint64_t>(k));
    s->index = 0;
  }
  // The words only; the index stays.
  static int32_t seed_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
    // Later output also depends on the index already in the state: with index 5, the next step
    // combines w[5] and w[6].
    return seed_words64_from_bytes(state, Words, bytes, length, flags);
  }
};

struct Xor1024 : XorStar<16, 31, 11, 30, 1181783497276652981ull> {
  static constexpr const char* name = "XOR1024";
  static constexpr int64_t state_bytes = 136;
};
struct Xor4096 : XorStar<64, 25, 3, 49, 8372773778140471301ull> {
  static constexpr const char* name = "XOR4096";
  static constexpr int64_t state_bytes = 520;
};
static_assert(sizeof(XorStarState<16>) == 136 && sizeof(XorStarState<64>) == 520);

// ---- XORGENS ------------------------------------------------------------------------

struct XorgensState {
  uint64_t x[64];
  // Running sum kept apart from the array; word advances it once per output, recur leaves it
  // alone.
  uint64_t weyl;
  int32_t index;
  int32_t unused;
};
static_assert(sizeof(XorgensState) == 528);

struct Xorgens {
  static constexpr const char* name = "XORGENS";
  static constexpr int64_t state_bytes = 528;
  static constexpr uint64_t kWeyl = 0x61C8864680B583EBull;

  // The array recurrence at the next index (no Weyl step).
  static uint64_t recur(XorgensState* s) {
    // Slot i holds the word written 64 steps ago and slot i + 11 the one written 53 steps ago. The
    // mask wraps the second lookup too: i = 60 reads slot 7.
    const int32_t i = (s->index + 1) & 63;
    uint64_t t = s->x[i];
    t ^= t << 33;
    t ^= t >> 26;
    uint64_t u = s->x[(i + 11) & 63];
    u ^= u << 27;
    u ^= u >> 29;
    s->x[i] = t ^ u;
    s->index = i;
    return s->x[i];
  }
  static uint64_t word(void* state) {
    auto* s = static_cast<XorgensState*>(state);
    const uint64_t v = recur(s);
    // Advanced before use, so the first output after seeding takes w + 65 * kWeyl.
    s->weyl += kWeyl;
    return v + (s->weyl ^ (s->weyl >> 27));
  }
  // Each line can be undone, so different inputs stay different; zero maps to zero.
  static uint64_t warm(uint64_t v) {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
    return v;
  }
  static void seed_with(void* state, uint64_t v) {
    auto* s = static_cast<XorgensState*>(state);
    for (int i = 0; i < 64; ++i) v = warm(v);
    const uint64_t w = v;
    for (int k = 0; k < 64; ++k) {
      v = warm(v);
      // The Weyl multiples keep the array from being all zero even for seed 0, where v and w stay
      // 0 and x[0] becomes kWeyl.
      s->x[k] = v + w + static_cast<uint64_t>(k + 1) * kWeyl;
    }
    // Makes the first recur work on slot 0.
    s->index = 63;
    // Four full passes over the 64 words with the outputs dropped; the index ends at 63 again.
    for (int i = 0; i < 256; ++i) recur(s);
    // Continues the sequence where the fill stopped, since x[63] used 64 * kWeyl.
    s->weyl = w + 64 * kWeyl;
  }
};

template <class Family>
void fill_xor_family(RngMethod* m, const char* description, uint64_t byte_key, uint64_t flags,
                     RngSeedBytesFn seed_from_bytes) {
  begin_method(m, RngFamilyValues{Family::name, description, byte_key, 64, flags, kAll, 0});
  Seeded64<Family>::fill(m);
  // Assigned after Seeded64 fills the method table, so the function passed in is the one that
  // stays.
  m->seed_from_bytes = seed_from_bytes;
  decline_keys_and_substreams(m);
  Uniform64<Family>::fill(m);
}

}  // namespace

void init_xor128_method(RngMethod* m, uint64_t) {
  fill_xor_family<Xor128>(m, "64-bit XORSHIFT128+", 16, kXorFlags, &seed_word128_from_bytes);
}
void init_xor1024_method(RngMethod* m, uint64_t) {
  // The key size is 16 words of 8 bytes, less than the 136 bytes of state, since the index is not
  // keyed.
  fill_xor_family<Xor1024>(m, "64-bit XORSHIFT1024*", 128, kXorFlags, &Xor1024::seed_from_bytes);
}
void init_xor4096_method(RngMethod* m, uint64_t) {
  fill_xor_family<Xor4096>(m, "64-bit XORSHIFT4096*", 512, kXorFlags, &Xor4096::seed_from_bytes);
}
void init_xorgens_method(RngMethod* m, uint64_t) {
  // With a byte-key size of 0 and the refusing function, this family takes no byte keys; its array
  // and Weyl word are set together by seed_with.
  fill_xor_family<Xorgens>(m, "64-bit XORGENS*", 0, 0x1013, &refuse_seed_from_bytes);
}

}  // namespace kovdorv
