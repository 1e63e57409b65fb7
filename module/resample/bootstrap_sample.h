// The dependent values of one bootstrap sample, served to the refit engine
// block by block. The driver fills the residuals, fitted values and
// leverages of the used observations once per BY group and the uniforms of
// every sample of a batch before it submits the batch; the callback only
// reads them, so the engine may call it on several threads at once.
//
// Residual resampling, observation i of sample t: j = trunc(U[i] n) (the
// uniform U[i] of the sample's block), and
//   RAW     f[i] + r[j]
//   ADJSSE  f[i] + r[j] sqrt(n / (n - p))
//   TAN     f[i] + r[j] sqrt(1 / (1 - h[j])),  h the tangent leverages
//   JAC     f[i] + r[j] sqrt(1 / |1 - h[j]|),  h the Jacobian leverages
// (missing when h[j] is missing or |h[j]| >= 1). The wild bootstrap keeps
// observation i's own residual and tangent leverage and multiplies by the
// two-point variable of mean 0 and variance 1 drawn with its second uniform
// U[n + i]: f[i] + v r[i] sqrt(1 / (1 - h[i])), v = (1 - sqrt 5)/2 when
// U[n + i] < (5 + sqrt 5)/10, else (1 + sqrt 5)/2. Each sample owns d n
// uniforms (d = 1 residual, 2 wild).
#pragma once

#include <cstdint>

#include "module/abi/refit_engine.h"

namespace kovdorv {

inline constexpr std::int32_t kResampleResidual = 1;
inline constexpr std::int32_t kResampleWild = 2;

inline constexpr std::int32_t kScaleSseAdjusted = 1;  // ADJSSE
inline constexpr std::int32_t kScaleJacobian = 2;     // JAC
inline constexpr std::int32_t kScaleRaw = 3;          // RAW
inline constexpr std::int32_t kScaleTangent = 4;      // TAN

// The two-point distribution of the wild bootstrap.
inline constexpr double kWildLow = -0.6180339887498949;   // (1 - sqrt 5) / 2
inline constexpr double kWildHigh = 1.618033988749895;    // (1 + sqrt 5) / 2
inline constexpr double kWildSplit = 0.7236067977499789;  // (5 + sqrt 5) / 10 = P(v = kWildLow)

// What the callback reads; the task's context points at it.
struct BootstrapSampleData {
  std::int32_t n = 0;  // used observations
  std::int32_t p = 0;  // parameters
  std::int32_t kind = kResampleResidual;
  std::int32_t scaling = kScaleSseAdjusted;
  const double* residuals = nullptr;
  const double* fitted = nullptr;
  const double* tangent_leverages = nullptr;   // wild kind and TAN
  const double* jacobian_leverages = nullptr;  // JAC
  const double* uniforms = nullptr;            // the batch: sample t at t * d * n
  // Without `uniforms`, the uniforms come from `draw`: it writes `count`
  // uniforms of sample `task` from position `from` (0 .. d n - 1) of its
  // block into `out`. It is called for one task on one thread at a time, with
  // ascending positions within a pass over the observations, so a source may
  // keep a cursor per task and draw each sample's numbers again when asked.
  void (*draw)(void* source, std::int32_t task, std::int64_t from, double* out, std::int32_t count) = nullptr;
  void* source = nullptr;
  // The engine's records when the fit read observations it did not use:
  // every record runs the program, and one not used takes the dependent
  // value the fit's program saw there (it stays outside the sums). The
  // records, the record of each used observation (ascending, n of them) and
  // the values of the records not used, in record order. Null
  // `used_records`: the records are the used observations.
  std::int32_t records = 0;
  const std::int32_t* used_records = nullptr;
  const double* unused_values = nullptr;
  // Carried variables of the program: their values at the first observation
  // (later observations echo the engine's own values).
  std::int32_t carried_count = 0;
  const double* carried_initial = nullptr;
};

// A uniform a sample can use: a number in (0, 1).
inline bool is_sample_uniform(double u) { return u > 0 && u < 1; }

// Uniforms per observation of one sample.
inline std::int32_t uniforms_per_observation(std::int32_t kind) { return kind == kResampleWild ? 2 : 1; }

// The engine's data callback (REFIT data callback of a bootstrap task):
// writes, for the request's records, the sample's dependent value (a record
// not used: its own value) and after it the carried values. 0 when
// written; 1 when the request cannot be served (carried variables asked for
// more than one observation at a time, an own value that is not a plain
// number, records outside the data, or ADJSSE with n <= p).
std::int32_t make_bootstrap_sample(RefitDataRequest* request);

// The dependent value of served observation i from the sample's uniforms U.
double bootstrap_value(const BootstrapSampleData& data, const double* U, std::int32_t i);

}  // namespace kovdorv
