// The PROFILE request of a step: which parameters are profiled, what is
// asked for each (profile t, confidence curve, jackknife), the grid of each
// profiled parameter in standard-error units, and the PROFDATA= data set.
// Made once from the step's PROFILE statements, before the BY groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/statement_records.h"

namespace kovdorv {

struct ProfileRequest {
  // Any PROFILE statement asks for it.
  bool want_profile_t = false, want_confidence_curve = false, want_jackknife = false;
  // Per parameter of the step (p each): the same three requests for it.
  std::vector<std::uint8_t> t_flags, curve_flags, jackknife_flags;
  // PROFDATA= of any PROFILE statement (the last one met wins).
  bool profdata_given = false;
  DataSet* profdata_set = nullptr;
  // The profiled parameters, each once, in order of first mention: their
  // index among the step's parameters and, when profile t or a confidence
  // curve is wanted, their grid (start, end, step in standard errors;
  // missing when no statement gives one).
  std::vector<std::int32_t> profiled;
  std::vector<double> lower, upper, step;
};

// A message the request leaves for the log: its number in catalogue 305
// and, for an unknown name, the name.
struct ProfileRequestNote {
  std::int32_t number = 0;
  std::string name;
};

// The default grid: -2 to 2 standard errors by 0.2.
inline constexpr double kProfileDefaultLower = -2.0, kProfileDefaultUpper = 2.0, kProfileDefaultStep = 0.2;

// Builds the request from the PROFILE statements in program order and the
// step's parameter names (compared without regard to case). A name that is
// not a parameter is noted (434) and skipped. Returns 0, or 3000 when a
// statement names a grid with a missing value (437; the request is then
// not to be used).
std::int32_t build_profile_request(const std::vector<const ProfileStatement*>& statements,
                                   const std::vector<std::string>& parameter_names, ProfileRequest& request,
                                   std::vector<ProfileRequestNote>& notes);

// The number of grid points from `lower` to `upper` by `step`: the integer
// part of (upper - lower) / step + 1.00001 (the small excess keeps a grid
// whose end falls on a point, up to rounding, from losing it); below 1 (or
// not finite) when the grid is empty.
double profile_grid_count(double lower, double upper, double step);

}  // namespace kovdorv
