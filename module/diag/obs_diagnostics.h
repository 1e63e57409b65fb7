// Observation diagnostics of one BY group after its fit: residuals and their
// studentized form, the residual expectation, projected residuals, tangent and
// Jacobian leverages, the direction of largest local influence (LMAX), the
// regressor ranges, the sums of the curvature measures and Hougaard's
// skewness.
//
// The engine knows nothing of data sets or programs. The procedure makes
// passes over the group's observations at the final estimates and hands the
// engine every observation read, in read order, one at a time:
//
//   ObservationDiagnostics diag;          // one per step; reused by the groups
//   diag.begin_group(request, fit);
//   while (diag.pass() != DiagPass::Done) {
//     for each observation read: diag.observe(obs);
//     diag.end_pass();
//   }
//   then for each observation read (the OutputStatistics rows and the
//   OUTPUT= rows): diag.statistics(obs)
//
// Between two passes the engine forms its inverses and factors; it never
// reads an observation twice in one pass and keeps nothing of an observation
// but the per-observation values indexed by its position.
//
// Weighted fits: every statistic is that of the model scaled by sqrt(w) (see
// diag_storage.h); residual-type statistics are given on the scale of the
// observation.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "module/diag/derivative_factor.h"
#include "module/diag/diag_storage.h"

namespace kovdorv {

// What the fit of the group leaves for the diagnostics.
struct DiagFit {
  std::int32_t p = 0;
  // Packed order p: the fit's generalised inverse C of sum of w g g' (the
  // covariance of the estimates over s2); read by the tangent leverage and
  // by Hougaard's skewness. Must outlive the group.
  const double* inverse = nullptr;
  // p x p by rows, upper, with C = U U', when the fit took C from the
  // orthogonal factor (FitResults::inverse_factor); the tangent leverage is
  // then formed through it. May be null.
  const double* inverse_factor = nullptr;
  // p letters, '1' for a parameter in the basis of the fit.
  const char* pivot = nullptr;
  // The rank of the fit: the number of directions its inverse inverts (below
  // the count of '1' letters under G4, whose generalised inverse gives every
  // parameter a place); -1 when not known.
  std::int32_t rank = -1;
  double sse = 0;                       // the fit's sum of w r^2
  std::int32_t obs_used = 0;            // observations the fit used
  std::int64_t obs_read = 0;            // observations each pass will read
  std::int32_t active_constraints = 0;  // each adds an error degree of freedom
  bool uncorrected_df = false;          // ... unless the degrees of freedom are not corrected
  bool sigsq_given = false;             // SIGSQ= fixes the error variance
  double sigsq = 0;
  std::int32_t regressor_count = 0;
};

// The fit's letters when they are its decision which parameters the data
// determine (the count of '1' is the fit's rank), else null: under G4 every
// parameter keeps its letter whatever the rank. The factor's inverse keeps
// the columns these letters name, however small a part of a column a heavy
// weight leaves; without them it applies its own tolerance.
const char* columns_the_fit_determines(const DiagFit& fit);

// One observation read, with the values the model program left for it.
struct DiagObservation {
  std::int64_t index = 0;  // zero-based position in read order
  bool ran = false;        // the model program ran for it
  bool used = false;       // the fit used it (its bit in the used-observation mask)
  double observed = 0, predicted = 0, weight = 1;
  const double* gradient = nullptr;    // p first derivatives of the prediction
  const double* hessian = nullptr;     // p(p+1)/2 second derivatives, packed
  const double* regressors = nullptr;  // DiagFit::regressor_count values, or null when none
};

enum class DiagPass {
  Accumulate,  // factors of the derivatives, sums of the residual curvature and of Hougaard's skewness
  Influence,   // projection leverages, the projected residuals' variance (and the LMAX values, as below)
  Direction,   // the LMAX eigen-direction at each observation, when no influence pass takes it
  Done,
};

// The statistics of one observation read: one OutputStatistics row. A value
// not requested or that cannot be formed is missing.
struct ObservationStatistics {
  std::int32_t observation = 0;  // 1 for the first observation read
  double weight = 0;
  double residual = 0, studentized_residual = 0, residual_expectation = 0;
  double projected_residual = 0, studentized_projected_residual = 0;
  double tangent_leverage = 0, jacobian_leverage = 0;
  // No per-observation accelerations are defined: always missing.
  double intrinsic_acceleration = 0, parameter_effects_acceleration = 0;
  double lmax = 0;
  double predicted = 0, observed = 0;
};

// g'Cg of an observation, C the fit's inverse (through its factor when the
// fit gives one): its tangent leverage before the weight, which an OUTPUT=
// row reads too. Not formed where the observation gets no statistics (its
// program did not run) or the fit gives no inverse; missing where the
// prediction is not finite or the derivatives are not usable.
struct TangentForm {
  bool formed = false;
  double value = 0;
};

// The five diagnostics an OUTPUT= row takes (RESEXPEC, PROJRES, PROJSTUDENT,
// J, LMAX in this order): those of the statistics for an observation the fit
// used, missing for any other.
std::array<double, 5> output_diagnostics(const ObservationStatistics& s, bool used);

// The eigen-decomposition of the local-influence matrix: a status other than
// 0 or -1 (the bisection fallback, which is exact) may have lost accuracy,
// which a log note says; the values returned are used as they are. True
// when the note was written.
bool note_eigen_accuracy(std::int32_t status);

class ObservationDiagnostics {
 public:
  // Holds pointers into itself (the factor R's rows, its mirror): never
  // copied or moved.
  ObservationDiagnostics() = default;
  ObservationDiagnostics(const ObservationDiagnostics&) = delete;
  ObservationDiagnostics& operator=(const ObservationDiagnostics&) = delete;

  // Starts a group: sizes and clears the storage and fixes the error
  // variance. Nothing is requested: the group is Done at once.
  void begin_group(const DiagRequest& request, const DiagFit& fit);
  DiagPass pass() const { return pass_; }
  // The next observation read in the current pass.
  void observe(const DiagObservation& obs);
  // Ends the current pass: forms what the next pass needs and moves on.
  void end_pass();
  // The statistics of an observation read (after the passes, any order).
  ObservationStatistics statistics(const DiagObservation& obs) const {
    TangentForm form;
    return statistics(obs, form);
  }
  // The same, with the observation's g'Cg.
  ObservationStatistics statistics(const DiagObservation& obs, TangentForm& form) const;

  const DiagState& state() const { return state_; }
  // The state handed over after the last use of the engine (no copy of its
  // per-observation arrays).
  DiagState release_state() { return std::move(state_); }
  std::int32_t used_count() const { return used_; }

 private:
  void accumulate(const DiagObservation& obs);
  void influence(const DiagObservation& obs);
  void direction(const DiagObservation& obs);
  void finish_accumulation();
  void finish_influence();
  void flush_influence();
  void leave_mirror();
  void finish_lmax_direction();
  void note_lmax_accuracy();
  void finish_lmax();
  bool lmax_possible() const;
  // statistics() for P parameters (P = fit_.p), or any number when P is 0.
  template <std::int32_t P>
  ObservationStatistics statistics_of_order(const DiagObservation& obs, TangentForm& form) const;

  DiagState state_;
  DiagFit fit_;
  DiagPass pass_ = DiagPass::Done;
  std::int32_t used_ = 0;
  // Work areas, sized per group.
  std::vector<double> curvature_sum_;  // sum of w r H (b)
  std::vector<double> r_;              // Givens factor R, p x p by rows
  std::vector<double> t_;              // T = R^-1 on the fit's columns, p x p by rows
  std::vector<double> t_rows_;         // T' by rows, p x p (row i is column i of T)
  std::vector<double> direction_;      // T e for the LMAX eigenvector e (p)
  std::vector<double> scratch_;        // p
  // The rows of the accumulation pass on their way into the factors: R,
  // that of sqrt(w) (g, H, r) and that of sqrt(w) (g, H).
  TriangleRowBatch r_rows_, projected_rows_, derivative_rows_;
  // A row rotated into a wider factor leaves in its leading p x p block
  // exactly what it leaves in R (the leading columns' rotations never read
  // the others). While every row of R has also gone into `mirror_`, R is
  // not formed on its own but copied from that block (leave_mirror) at the
  // end of the pass, or at the first row that goes into R alone.
  TriangleRowBatch* mirror_ = nullptr;
  bool r_mirrored_ = false;
  // The eigen-decomposition of the LMAX direction is done; its accuracy
  // note is written after the pass that follows it, if any.
  bool eigen_note_due_ = false;
  bool hougaard_factored_ = false;  // Hougaard's sums by observations, from the factor
  // Observations of the influence pass whose projection leverages are
  // formed together (flush_influence): each leverage is a chain of
  // divisions, and the chains of a batch overlap in the processor.
  static constexpr std::int32_t kInfluenceBatch = 8;
  struct PendingInfluence {
    std::int64_t index = 0;
    double weight = 0, residual = 0;
  };
  PendingInfluence pending_[kInfluenceBatch];
  std::int32_t pending_count_ = 0;
  std::vector<double> pending_rows_;  // (g, H) of each pending observation (kInfluenceBatch x d)
  std::vector<double> pending_u_;     // the solve of each (kInfluenceBatch x d)
};

// Runs every pass of a group. for_each(visit) must call visit(obs) for each
// observation read, in read order, once per call.
template <class ForEach>
void run_diagnostic_passes(ObservationDiagnostics& diag, ForEach&& for_each) {
  while (diag.pass() != DiagPass::Done) {
    for_each([&diag](const DiagObservation& obs) { diag.observe(obs); });
    diag.end_pass();
  }
}

}  // namespace kovdorv
