/*
 * Turns integer, double and byte-string seeds into the raw bytes of generator state, and double
 * stream keys into plain integers. The two single-word byte seeders share one helper, while runs
 * of 64-bit words go through seed_words64_from_bytes, which by default stretches a short key with
 * fmix64. Integer and double seeds that are zero, missing or negative are replaced by a value from
 * make_seed64 or make_seed32. The functions that write state take an untyped pointer, copy bytes
 * through it and return a small result code.
 */
#include "module/rng/word_seeding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/rng/rng_seed.h"

namespace kovdorv {
namespace {

int32_t seed_word_from_bytes(unsigned char* word, int32_t width, const uint8_t* bytes, int32_t length, uint64_t flags) {
  // Returning before any write leaves the state as it was, and keeps the modulo below from
  // dividing by zero.
  if (length <= 0 || bytes == nullptr) return 0;
  if (length >= width) {
    std::memcpy(word, bytes, static_cast<size_t>(width));
    return 2;
  }
  // Tested before flag 1, so a key with both flags set is repeated. Three bytes a b c over 8
  // become a b c a b c a b.
  if (flags & 0x2) {
    for (int32_t i = 0; i < width; ++i) word[i] = bytes[i % length];
    return 3;
  }
  std::memcpy(word, bytes, static_cast<size_t>(length));
  // The bytes from length onward keep what the state held before the call, so the resulting word
  // depends on its earlier contents.
  if (flags & 0x1) return 1;
  std::memset(word + length, 0, static_cast<size_t>(width - length));
  return 4;
}

void store64(void* state, uint64_t value) { std::memcpy(state, &value, 8); }
void store32(void* state, uint32_t value) { std::memcpy(state, &value, 4); }

}  // namespace

int32_t seed_word32_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
  return seed_word_from_bytes(static_cast<unsigned char*>(state), 4, bytes, length, flags);
}

int32_t seed_word64_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
  return seed_word_from_bytes(static_cast<unsigned char*>(state), 8, bytes, length, flags);
}

int32_t seed_word64_from_u32(void* state, uint32_t seed) {
  store64(state, seed != 0 ? uint64_t{seed} : make_seed64());
  return 1;
}

int32_t seed_word64_from_u64(void* state, uint64_t seed) {
  store64(state, seed != 0 ? seed : make_seed64());
  return 2;
}

int32_t seed_word64_from_double(void* state, double seed) {
  // Turning a missing seed into 0 sends it down the automatic branch below.
  if (is_rng_missing(seed)) seed = 0.0;
  if (seed <= 0.0) {
    store64(state, truncate_to_u64(static_cast<double>(make_seed64())));
  } else {
    store64(state, truncate_to_u64(convert_seed(seed, ~uint64_t{0})));
  }
  return 1;
}

int32_t seed_word32_from_u32(void* state, uint32_t seed) {
  store32(state, seed != 0 ? seed : static_cast<uint32_t>(make_seed32()));
  return 2;
}

int32_t seed_word32_from_u64(void* state, uint64_t seed) {
  // The fold lets both halves of the seed count: 0x0000000100000002 is stored as 1 ^ 2 = 3.
  store32(state, seed != 0 ? static_cast<uint32_t>(seed ^ (seed >> 32)) : static_cast<uint32_t>(make_seed32()));
  return 1;
}

int32_t seed_word32_from_double(void* state, double seed) {
  if (is_rng_missing(seed)) seed = 0.0;
  if (seed <= 0.0) {
    store32(state, static_cast<uint32_t>(make_seed32()));
  } else {
    store32(state, static_cast<uint32_t>(truncate_to_u64(convert_seed(seed, 0xFFFFFFFFu))));
  }
  return 1;
}

int32_t seed_words64_from_bytes(void* state, int32_t words, const uint8_t* bytes, int32_t length, uint64_t flags) {
  auto* run = static_cast<unsigned char*>(state);
  const int32_t width = 8 * words;
  if (length <= 0 || bytes == nullptr) return 0;
  if (length >= width) {
    std::memcpy(run, bytes, static_cast<size_t>(width));
    return 2;
  }
  if (flags & 0x2) {
    for (int32_t at = 0; at < width; at += length) {
      // The last copy is cut to fit: a 6-byte key over 16 bytes is copied at 0, 6 and 12 with
      // sizes 6, 6 and 4.
      std::memcpy(run + at, bytes, static_cast<size_t>(std::min(length, width - at)));
    }
    return 3;
  }
  std::memcpy(run, bytes, static_cast<size_t>(length));
  if (flags & 0x1) return 1;
  // The loop below reads word 0 whole, so a key under 8 bytes must be padded first or stale state
  // would enter fmix64.
  if (length < 8) std::memset(run + length, 0, static_cast<size_t>(8 - length));
  // A 20-byte key keeps 2 words; in a longer run, bytes 16 to 19 are then overwritten by the mix
  // of word 0.
  const int32_t kept = std::max(1, length / 8);
  // Ascending: with few key words a source word may be one written earlier here.
  for (int32_t j = 0; kept + j < words; ++j) {
    uint64_t w;
    std::memcpy(&w, run + 8 * j, 8);
    w = fmix64(w);
    std::memcpy(run + 8 * (kept + j), &w, 8);
  }
  return 4;
}

int32_t seed_word128_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
  return seed_words64_from_bytes(state, 2, bytes, length, flags);
}

uint64_t seed_value64_from_double(double seed) {
  // The negated comparison also holds for NaN, which seed <= 0.0 would let through.
  if (is_rng_missing(seed) || !(seed > 0.0)) return make_seed64();
  return truncate_to_u64(convert_seed(seed, ~uint64_t{0}));
}

uint32_t seed_value32_from_double(double seed) {
  if (is_rng_missing(seed) || !(seed > 0.0)) return static_cast<uint32_t>(make_seed32());
  return static_cast<uint32_t>(truncate_to_u64(convert_seed(seed, 0xFFFFFFFFu)));
}

uint64_t key_value64_from_double(double key) {
  // fmod keeps the sign of the key and yields NaN for an infinite one, so the single NaN test
  // below covers both cases.
  const double r = std::fmod(key, 18446744073709551616.0);
  if (std::isnan(r)) return 0;
  if (r >= 0.0) return truncate_to_u64(r);
  // Such a remainder does not fit in int64_t, so it must not reach the signed conversion below.
  if (r < -9223372036854775808.0) return uint64_t{1} << 63;
  return static_cast<uint64_t>(truncate_to_i64(r));
}

uint32_t key_value32_from_double(double key) {
  const double r = std::fmod(key, 4294967296.0);
  if (std::isnan(r)) return 0;
  // The remainder is within 2^32 of zero and fits in int64_t, so no range branch is needed. For
  // -1.5 it truncates to -1 and wraps to 0xFFFFFFFF.
  return static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_i64(r)));
}

}  // namespace kovdorv
