// The iteration limits of a fit, MAXITER= and MAXSUBIT=: their defaults, in
// one place for the statement, the run's options, the optimiser's state and
// the refit engine.
//
// A limit means what it says, 0 included: 0 iterations evaluate the start
// and stop there; 0 subiterations try no point beyond a step's first (no
// step halving, no Marquardt retry). The Marquardt method raises lambda by
// retries, so the procedure replaces a MAXSUBIT=0 given with it by the
// default, with a note (marquardt_subiterations).
#pragma once

#include <cstdint>

namespace kovdorv {

inline constexpr std::int32_t kDefaultMaxIter = 100;    // iterations of a fit
inline constexpr std::int32_t kDefaultMaxSubiter = 30;  // step halvings or Marquardt retries per iteration

// The subiteration limit the Marquardt method runs with for a given MAXSUBIT=.
constexpr std::int32_t marquardt_subiterations(std::int32_t given) { return given == 0 ? kDefaultMaxSubiter : given; }

}  // namespace kovdorv
