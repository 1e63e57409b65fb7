#include "module/rng/lcg_normal.h"

#include <cmath>

namespace kovdorv {

double draw_lcg_uniform(std::uint32_t* word) {
  // The product stays below 2^61; folding the bits above 31 back in is the
  // reduction modulo 2^31 - 1, exact for every 32-bit word.
  const std::uint64_t product = static_cast<std::uint64_t>(*word) * kLcgMultiplier;
  std::uint64_t s = (product & 0x7FFFFFFFu) + (product >> 31);
  if (s >= kLcgModulus) s -= kLcgModulus;
  *word = static_cast<std::uint32_t>(s);
  return static_cast<double>(s) / 2147483647.0;
}

double draw_normal_box_muller(std::uint32_t* word) {
  const double u1 = draw_lcg_uniform(word);
  const double u2 = draw_lcg_uniform(word);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}

}  // namespace kovdorv
