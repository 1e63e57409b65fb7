// The variate table of a stream and the helpers its distributions share.
//
// Adding a distribution (see docs/random-numbers.md): write its single-value
// operation in a file of its own, e.g.
//   double draw_normal(RngStream* s);
// with the refusals its parameters call for (the missing value, no uniform
// drawn), declare it in variates.h, and point its two entries in
// install_variate_table (rng_variates.cpp) at it:
//   d.draw_normal = &draw_normal;
//   f.fill_normal = &fill_with<&draw_normal>;
#pragma once

#include <cstdint>

#include "module/rng/rng_stream.h"

namespace kovdorv {

// Stores the forty operations into the stream's table.
void install_variate_table(RngStream* stream);

// A new uniform: one call of the stream's uniform source.
inline double new_uniform(RngStream* s) { return s->uniform_source(s->state); }

// The fill contract for a single-value operation: nothing drawn and 1 for a
// null array or a count below 1; else element i gets what the i-th single
// call would give (checks, caches and uniforms as for single calls), and 0.
template <auto Draw, class... A>
int32_t fill_with(RngStream* s, A... args) {
  if (s->fill_array == nullptr || s->fill_count < 1) return 1;
  double* out = s->fill_array;
  for (int64_t i = 0, n = s->fill_count; i < n; ++i) out[i] = Draw(s, args...);
  return 0;
}

}  // namespace kovdorv
