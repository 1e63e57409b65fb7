// The prime-modulus multiplicative congruential generator
// x <- 397204094 x mod (2^31 - 1) over a caller's 32-bit word, and the
// Box-Muller normal drawn from two of its steps. Neither function keeps any
// state of its own: the caller's word is the whole state.
#pragma once

#include <cstdint>

namespace kovdorv {

inline constexpr std::uint32_t kLcgModulus = 2147483647u;  // 2^31 - 1
inline constexpr std::uint64_t kLcgMultiplier = 397204094u;

// One step of the generator: 397204094 x mod (2^31 - 1), exact for every
// 32-bit word (the product stays below 2^61; folding the bits above 31 back
// in is the reduction).
inline std::uint32_t lcg_next_word(std::uint32_t x) {
  const std::uint64_t product = static_cast<std::uint64_t>(x) * kLcgMultiplier;
  std::uint64_t s = (product & 0x7FFFFFFFu) + (product >> 31);
  if (s >= kLcgModulus) s -= kLcgModulus;
  return static_cast<std::uint32_t>(s);
}

// One step: stores the new word and returns it divided by 2147483647.
// A zero word stays zero.
double draw_lcg_uniform(std::uint32_t* word);

// A standard normal deviate, cos(2 pi u2) sqrt(-2 ln u1), from two steps.
// The word should lie in 1 .. 2^31 - 2. A word that has become 0 (or a
// multiple of 2^31 - 1) gives 0 for ever rather than an infinite value.
double draw_normal_box_muller(std::uint32_t* word);

}  // namespace kovdorv
