#include "module/rng/lcg_normal.h"

#include <cmath>

namespace kovdorv {

double draw_lcg_uniform(std::uint32_t* word) {
  *word = lcg_next_word(*word);
  return static_cast<double>(*word) / 2147483647.0;
}

double draw_normal_box_muller(std::uint32_t* word) {
  const double u1 = draw_lcg_uniform(word);
  const double u2 = draw_lcg_uniform(word);
  if (u1 == 0.0) return 0.0;  // the log of 0: a word that stays 0 perturbs nothing
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}

}  // namespace kovdorv
