// The fit engine: least squares through the constrained optimiser by passes
// over the observations, then the covariance of the estimates and the shared
// quantities of the result tables (analysis of variance, standard errors,
// t tests, Wald limits, correlations).
//
// The observations come from an ObservationSource: the procedure's own source
// reads the input data set and runs the compiled model program; tests give
// vectors. The engine knows nothing of data sets or programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/proc/proc_block.h"

namespace kovdorv {

// Values of one observation at the current parameters.
struct ObservationValues {
  double dependent = 0;
  double predicted = 0;
  double weight = 1;
  double* gradient = nullptr;  // p derivatives of the prediction; filled when asked
  // p(p+1)/2 second derivatives of the prediction, packed lower triangle
  // ((a, b), b <= a, at a(a+1)/2 + b); filled with the derivatives when not
  // null (a source without second derivatives writes 0).
  double* hessian = nullptr;
  // Values the model program may define: its own loss (the observation's
  // contribution to the objective in place of the squared residual), its own
  // residual (in place of dependent minus prediction) and a separate weight
  // for the cross products J'WJ. Read only when the flag is set.
  double loss = 0, resid = 0, wgtjpj = 1;
  bool has_loss = false, has_resid = false, has_wgtjpj = false;
};

enum class ObservationKind { End, Used, Skipped };

// Up to kCapacity observations at once, in the order read. Entry j holds the
// values of ObservationValues for observation j of the batch; the flags hold
// for the whole batch (the program's special variables are bound once per
// step). Derivatives: column k (parameter k) starts at gradient[k * kCapacity].
struct ObservationBatch {
  static constexpr std::int32_t kCapacity = kBlockSize;
  std::int32_t count = 0;
  std::int32_t p = 0;  // set by the caller before the first call
  ObservationKind kind[kCapacity];  // Used or Skipped
  double dependent[kCapacity], predicted[kCapacity], weight[kCapacity];
  double loss[kCapacity], resid[kCapacity], wgtjpj[kCapacity];
  bool has_loss = false, has_resid = false, has_wgtjpj = false;
  std::vector<double> gradient;  // p * kCapacity
  std::vector<double> scratch;   // p: one observation's derivatives
  // A source may point at columns of its own instead of copying them into
  // the arrays above (valid until its next call; `kind` is filled either
  // way). wgtjpj is read only when has_wgtjpj; gradient holds p columns.
  struct View {
    const double *dependent, *predicted, *weight, *wgtjpj, *loss, *resid;
    const double* const* gradient;
  };
  const View* view = nullptr;

  // Arrays sized for p parameters (kept when large enough).
  void size_for(std::int32_t parameters);
  // Appends an observation taken one at a time: its kind and, when used,
  // its values (the derivatives when `derivatives`).
  void append(ObservationKind k, const ObservationValues& v, bool derivatives);
};

class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  // Starts a pass over the observations at the given parameters.
  virtual void rewind(const double* params) = 0;
  // Next observation: its values (with derivatives when `derivatives`), or
  // Skipped when a value is missing or the program failed, or End.
  virtual ObservationKind next(bool derivatives, ObservationValues& out) = 0;
  // The next observations, as many as the source has at hand (at most
  // kCapacity): their number, 0 at the end of the pass. The default takes
  // them one by one from next(); a source that evaluates observations in
  // blocks fills the batch directly. `derivatives` as for next().
  virtual std::int32_t next_batch(bool derivatives, ObservationBatch& batch);
  // True when the pass should take the observations through next_batch (a
  // source that fills batches itself); false: one by one through next().
  virtual bool delivers_batches() const { return false; }

 protected:
  // Takes the next observation through next() into `v` and appends it to the
  // batch; false at the end of the pass (nothing appended).
  bool append_next(bool derivatives, ObservationValues& v, ObservationBatch& batch);
};

// Called once per iteration (iteration number, parameters, objective).
using IterationReport = void (*)(void* user, std::int32_t iteration, const double* params, std::int32_t p,
                                 double objective);

struct FitRequest {
  ProcOptionsRun options;
  std::vector<std::string> names;  // parameter names
  std::vector<double> start;       // starting values
  std::vector<ParamBound> bounds;
  IterationReport report = nullptr;
  void* report_user = nullptr;
  // The model program defines _WEIGHT_ / _LOSS_ (labels of the objective; a
  // loss also turns off the test of an objective near 0, which a loss may
  // pass or never reach).
  bool has_weight = false;
  bool has_loss = false;
};

// Fits the model (METHOD=NEWTON: with the source's second derivatives).
// Returns 0 when the optimiser ran (converged or not; see
// results.status) and the results exist, 1 when the objective could not be
// computed at all (no usable observation).
int fit_model(const FitRequest& request, ObservationSource& source, FitResults& results);

// Recomputes the tables' shared quantities from the final pass already in
// `results` (analysis of variance, s2, standard errors, tests, correlations).
void compute_inference(const FitRequest& request, FitResults& results);

// Full pass at `params`: the objective (sum of w * loss, or of w * r^2),
// SSE = sum of w * r^2, counts, weighted sums, and with derivatives J'W'J
// (packed order p, W' the cross-product weights), -J'Wr and J'W'1; with
// second derivatives also sum of w' * r * H (packed order p), an observation
// whose second derivatives are not all finite being left out. Returns the
// number of observations used.
struct PassSums {
  double objective = 0, sse = 0, sum_weight = 0, sum_wy = 0, sum_wy2 = 0, sum_wprime = 0;
  std::int32_t read = 0, used = 0;
  bool loss_defined = false;  // some observation brought the program's loss
  std::vector<double> jtj, jte, jt1;
  std::vector<double> second_order;  // sum of w' * r * H (with second derivatives)
};
// `mask`, when given, receives one bit per observation read, set when the
// observation was used (most significant bit first: observation i is bit
// 0x80 >> (i % 8) of byte i / 8); it grows with the observations read.
std::int32_t full_pass(ObservationSource& source, const double* params, std::int32_t p, bool derivatives,
                       PassSums& sums, std::vector<std::uint8_t>* mask = nullptr, bool second_derivatives = false);

// Generalised inverse of a symmetric p x p matrix (full storage, in place) by
// sweeping on the largest remaining diagonal relative to its original value;
// pivots below `tolerance` are left out (their rows and columns set to 0).
// Returns the rank; `pivot` gets '1' or '0' per parameter.
// With `zero_residual` (a fit with a sum of squares below 1e-12), a pivot
// left out whose coefficients on every swept column are within the
// tolerance gets '2': it is not aliased with the others, and its standard
// error (0 with a zero residual) is shown; its row and column are 0.
std::int32_t sweep_inverse(std::vector<double>& a, std::int32_t p, double tolerance, std::vector<char>& pivot,
                           bool zero_residual = false);

// The value of a BOUNDS comparison left <= right at `params`: right - left,
// or (right - left)(1 - e) - e for a strict one (e the epsilon); it holds
// when the value is 0 or more. A side that is not finite gives 0.
double bound_constraint_value(const ParamBound& bound, const double* params, double epsilon);

// Restricts a packed symmetric p x p matrix V to the directions left free by
// the active constraints: V := Z (Z'VZ) Z', where the k columns of Z (each p
// values) are an orthonormal basis of the null space of the active
// constraints' gradients. Nothing changes when k is 0 or p (no constraint or
// no free direction).
void restrict_to_free_directions(double* v, std::int32_t p, const double* const* basis, std::int32_t k);

}  // namespace kovdorv
