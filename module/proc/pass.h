// The pass over the observations: one acceptance rule for an observation,
// the sums every consumer of a pass reads (objective, SSE, weighted sums,
// counts, cross products and their Newton term) and the used-observation
// bits. The fit's optimiser, the grid search, and the code that follows a
// fit (observation diagnostics, curvature, refits) all go through here.
//
// Contract:
// - A pass starts with ObservationSource::rewind(params) and reads every
//   observation of the source once, in order. An observation enters the
//   sums when the source calls it Used and accept_observation() accepts its
//   values; it then enters every sum of the pass (never some of them).
// - Two roads lead to the same bits: batches of up to 256 (next_batch():
//   filled by a source that evaluates blocks, else gathered from next()) and
//   one observation at a time (next(): with second derivatives, and past 8
//   parameters from a source that fills no batches itself). Both add to
//   every sum in observation order with the same operations.
// - The used-observation bits of a pass name exactly the observations in its
//   sums: a later pass at the same parameters over the same source (the
//   diagnostics after a fit) uses those observations and no others.
// - Sources: ModelSource (module/proc/model_source.h) reads the input data
//   set and runs the compiled model program; tests and benchmarks give
//   vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/observation_rule.h"
#include "module/abi/program_records.h"

namespace kovdorv {

// ---- the acceptance rule -------------------------------------------------------
// accept_observation() and its bounds: module/abi/observation_rule.h (the
// host's refit engine judges its records by the same rule).

// ---- sources -------------------------------------------------------------------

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
  // Set by next() when the model program ran for the observation: its values
  // above are then filled also when the observation is Skipped (a missing
  // dependent value, a weight of 0), so that passes after the fit can report
  // on it. A source that cannot tell leaves it false for skipped ones.
  bool ran = false;
};

enum class ObservationKind { End, Used, Skipped };

// The acceptance rule's inputs from an observation as a source gives it,
// with its first p derivatives (none for p = 0).
inline ObservationCheck observation_check(const ObservationValues& v, int p) {
  return observation_check(v.dependent, v.predicted, v.weight, v.has_wgtjpj ? v.wgtjpj : v.weight,
                           v.has_loss ? &v.loss : nullptr, v.has_resid ? &v.resid : nullptr, p,
                           [&](int a) { return v.gradient[a]; });
}

// Up to kCapacity observations at once, in the order read. Entry j holds the
// values of ObservationValues for observation j of the batch; the flags hold
// for the whole batch (the program's special variables are bound once per
// step). Derivatives: column k (parameter k) starts at gradient[k * kCapacity].
struct ObservationBatch {
  static constexpr std::int32_t kCapacity = kBlockSize;
  std::int32_t count = 0;
  std::int32_t p = 0;               // set by the caller before the first call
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

// Up to kCapacity observations for the passes after a fit, as next() gives
// them one by one, with their derivatives by rows: observation j's first
// derivatives at gradient[j * p], its second derivatives (packed) at
// hessian[j * b], and after its run the values of the cells the pass asked
// for at cells[j * cell_count]. `ran`: the model program ran for it (its
// values are then filled also when it is Skipped); the values of an
// observation whose program did not run are missing.
struct ObservationRows {
  static constexpr std::int32_t kCapacity = kBlockSize;
  // Set by the pass: one observation per call, and every cell of the
  // program (not only the values here) holds that observation's values
  // until the next call, for passes that read other cells of it (a
  // ModelSource then runs the program one observation at a time).
  bool current_cells = false;
  std::int32_t count = 0;
  std::int32_t p = 0, b = 0, cell_count = 0;  // b is 0 without second derivatives
  ObservationKind kind[kCapacity];
  bool ran[kCapacity];
  double dependent[kCapacity], predicted[kCapacity], weight[kCapacity], resid[kCapacity];
  bool has_resid = false;
  std::vector<double> gradient, hessian, cells;

  // Arrays sized for p parameters, second derivatives when `hessian`, and
  // `cells` cells (kept when large enough).
  void size_for(std::int32_t parameters, bool hessian, std::int32_t cells);
  // Entry j from next()'s view of an observation.
  void take(std::int32_t j, ObservationKind k, const ObservationValues& v);
};

class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  // Starts a pass over the observations at the given parameters.
  virtual void rewind(const double* params) = 0;
  // Next observation: its values (with derivatives when `derivatives`), or
  // Skipped when a value is missing or the program failed, or End.
  virtual ObservationKind next(bool derivatives, ObservationValues& out) = 0;
  // next() into `v` with the values a program may leave unset put back first
  // (weight 1, no loss, residual or cross-product weight of its own).
  ObservationKind next_fresh(bool derivatives, ObservationValues& v) {
    v.weight = 1;
    v.has_loss = v.has_resid = v.has_wgtjpj = false;
    return next(derivatives, v);
  }
  // The next observations, as many as the source has at hand (at most
  // kCapacity): their number, 0 at the end of the pass. The default takes
  // them one by one from next(); a source that evaluates observations in
  // blocks fills the batch directly. `derivatives` as for next().
  virtual std::int32_t next_batch(bool derivatives, ObservationBatch& batch);
  // True when the source fills batches itself (next_batch overridden); the
  // pass then takes them even where its sums go one observation at a time.
  virtual bool delivers_batches() const { return false; }
  // The next observations with their derivatives (second derivatives when
  // `hessian`) and the values `cells` hold after each one's run, as many as
  // the source has at hand (at most kCapacity): their number, 0 at the end
  // of the pass. The default takes them one by one from next().
  virtual std::int32_t next_rows(bool hessian, const std::vector<const HostSymbol*>& cells, ObservationRows& rows);
  // True once the program has stopped the step (a STOP, or another fatal
  // error): the pass ended at that observation, and every later pass would
  // end there again.
  virtual bool stopped() const { return false; }

 protected:
  // Takes the next observation through next() into `v` and appends it to the
  // batch; false at the end of the pass (nothing appended).
  bool append_next(bool derivatives, ObservationValues& v, ObservationBatch& batch);
};

// One pass over every observation of `source` at `params` by rows (see
// ObservationRows; `current_cells` one at a time): visit(rows, j, index) for
// each observation read, in read order, index counting from 0. Returns the
// observations read.
template <class Visit>
std::int64_t visit_rows(ObservationSource& source, const double* params, std::int32_t p, bool hessian,
                        const std::vector<const HostSymbol*>& cells, bool current_cells, Visit&& visit) {
  ObservationRows rows;
  rows.p = p;
  rows.current_cells = current_cells;
  source.rewind(params);
  std::int64_t index = 0;
  while (const std::int32_t n = source.next_rows(hessian, cells, rows))
    for (std::int32_t j = 0; j < n; ++j) visit(rows, j, index++);
  return index;
}

// ---- the pass --------------------------------------------------------------------

// The sums of one pass at `params`: the objective (sum of w * loss, or of
// w * r^2), SSE = sum of w * r^2, counts, weighted sums, and with
// derivatives J'W'J (packed order p, W' the cross-product weights), -J'Wr
// and J'W'1; with second derivatives also sum of w' * r * H (packed order
// p), an observation whose second derivatives are not all finite being left
// out.
struct PassSums {
  double objective = 0, sse = 0, sum_weight = 0, sum_wy = 0, sum_wy2 = 0, sum_wprime = 0;
  std::int32_t read = 0, used = 0;
  bool loss_defined = false;  // some observation brought the program's loss
  std::vector<double> jtj, jte, jt1;
  std::vector<double> second_order;  // sum of w' * r * H (with second derivatives)
};

class JacobianFactor;  // module/optim/jacobian_factor.h

// One pass; returns the number of observations used. `mask`, when given,
// receives the used-observation bits (see observation_used); it grows with
// the observations read. `factor`, when given with derivatives, is emptied
// and receives the weighted rows [w^1/2 J_i, w^1/2 r_i] of the observations
// used, in the same loop as the sums (refused when the program defines its
// own loss or cross-product weights).
std::int32_t full_pass(ObservationSource& source, const double* params, std::int32_t p, bool derivatives,
                       PassSums& sums, std::vector<std::uint8_t>* mask = nullptr, bool second_derivatives = false,
                       JacobianFactor* factor = nullptr);

// Used-observation bits: one bit per observation read, set when it was used,
// most significant bit first (observation i is bit 0x80 >> (i % 8) of byte
// i / 8).
inline bool observation_used(const std::vector<std::uint8_t>& mask, std::int32_t i) {
  const std::size_t byte = static_cast<std::size_t>(i) / 8;
  return byte < mask.size() && (mask[byte] & (0x80u >> (i % 8))) != 0;
}
inline void mark_observation_used(std::vector<std::uint8_t>& mask, std::int32_t i) {
  mask[static_cast<std::size_t>(i) / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
}

}  // namespace kovdorv
