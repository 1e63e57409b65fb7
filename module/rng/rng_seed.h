// Seeds: the MurmurHash3 mixing, the automatic seed makers, the processor's
// random-number instruction, the reduction of a requested double seed into a
// family's seed range, and the conversions of doubles to integers that every
// seeding shares (defined for every double, NaN and infinities included).
#pragma once

#include <bit>
#include <cstdint>

namespace kovdorv {

// ---- MurmurHash3 finalisers ---------------------------------------------------
constexpr uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

constexpr uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// MurmurHash3 x86_32 of `length` bytes (0 bytes for a negative length).
uint32_t hash_murmur3_32(const void* data, int32_t length, uint32_t seed);
// MurmurHash3 x64_128 over `count` 64-bit words, both halves started at the
// 64-bit seed; an odd count is padded with fmix64(seed). The XOR of the halves.
uint64_t hash_murmur3_128_folded(const uint64_t* words, int32_t count, uint64_t seed);

// ---- doubles ------------------------------------------------------------------
// The host's missing values (and other NaNs whose top 16 bits are all ones).
inline bool is_rng_missing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu; }
inline double rng_missing_value() { return std::bit_cast<double>(uint64_t{0xFFFFD10000000000ull}); }

// Truncation toward zero to an unsigned 64-bit integer: NaN and values not
// above -1 give 0, values of 2^64 or more (and +infinity) give 2^64 - 1.
uint64_t truncate_to_u64(double x);
// Truncation toward zero to a signed 64-bit integer: NaN gives 0, values
// outside the range give its nearest end.
int64_t truncate_to_i64(double x);

// Reduces a requested seed into 1 .. largest (see docs/random-numbers.md):
// missing or not above 0 gives 0; a whole x up to `largest` is kept; any other
// value folds its binary mantissa into 1 .. d - 2 (d = min(largest, 2^53)),
// reporting RNG_MSG_SEED_OUT_OF_RANGE when the result leaves 1 .. d.
double convert_seed(double x, uint64_t largest);

// ---- the processor's random-number instruction -------------------------------
// 1 when the host reports the instruction, else 0. Asked afresh at every call.
int32_t has_hardware_rng();
// Reads the instruction at most RDRAND_TRIES times for one value. The first
// read only gives the word to compare with; a read that fails, gives all
// ones, repeats the read before it, or that `usable` (when given) refuses is
// a failed one. False when none gave a value (the caller falls back).
inline constexpr int RDRAND_TRIES = 10;
bool read_rdrand_u32(uint32_t* value);
bool read_rdrand_u64(uint64_t* value, bool (*usable)(uint64_t) = nullptr);

// ---- automatic seeds ------------------------------------------------------------
// qzbug.RNGSEED when its integer part is not 0; else the instruction (r >> 11
// when r > 2048, so the seed stays below 2^53); else the host clock mixed
// with the system and process values by fmix64.
uint64_t make_seed64();
// qzbug.RNGSEED's low 32 bits when not 0; else the instruction's word, or a
// clock seed, brought into 1 .. 2^31 - 2 by reduce_seed31.
int32_t make_seed32();
// A 32-bit word brought into 1 .. 2^31 - 2: its low 31 bits, with 0 and
// 2^31 - 1 (all ones) taken as 1.
constexpr uint32_t reduce_seed31(uint32_t a) {
  a &= 0x7FFFFFFFu;
  return a == 0 || a == 0x7FFFFFFFu ? 1u : a;
}

// ASCII to UTF-16 through the host's transcoder; the number of units
// written (0 on failure, which is reported).
int32_t copy_name_to_wide(const char* text, char16_t* buffer, int32_t count);

namespace testing {
// Replaces the readers of the instruction (null restores the hardware ones).
// A reader returns false when the processor reports a failed read.
using Rdrand32Step = bool (*)(uint32_t* value);
using Rdrand64Step = bool (*)(uint64_t* value);
void set_rdrand_steps(Rdrand32Step step32, Rdrand64Step step64);
}  // namespace testing

}  // namespace kovdorv
