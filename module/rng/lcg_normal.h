// The prime-modulus multiplicative congruential generator
// x <- 397204094 x mod (2^31 - 1) over a caller's 32-bit word, and the
// Box-Muller normal drawn from two of its steps. Neither function keeps any
// state of its own: the caller's word is the whole state.
#pragma once

#include <cstdint>

namespace kovdorv {

inline constexpr std::uint32_t kLcgModulus = 2147483647u;  // 2^31 - 1
inline constexpr std::uint64_t kLcgMultiplier = 397204094u;

// One step: stores the new word and returns it divided by 2147483647.
// A zero word stays zero.
double draw_lcg_uniform(std::uint32_t* word);

// A standard normal deviate, cos(2 pi u2) sqrt(-2 ln u1), from two steps.
// The word should lie in 1 .. 2^31 - 2; a first uniform of 0 (a zero word)
// gives an infinite value.
double draw_normal_box_muller(std::uint32_t* word);

}  // namespace kovdorv
