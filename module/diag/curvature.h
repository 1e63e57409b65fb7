// Curvature (nonlinearity) measures of a fit and the bias of its estimates.
//
// After a fit the measures say how far the model departs from linearity
// near the estimates (Bates and Watts): the maximum relative intrinsic and
// parameter-effects curvatures (the largest curvature over all directions in
// parameter space), their root-mean-square (RMS) values over the directions,
// all scaled by the standard radius rho = sqrt(p s^2), and the critical
// curvature 1/sqrt(F(1 - alpha; p, n - p)) they are judged against. On
// request the bias of each estimate (Box) and the bias as a percentage of
// the estimate come with them.
//
// The room works on the orthogonal factor of the weighted first and second
// derivatives at the estimates (derivative_factor.h), order d = p +
// p(p+1)/2: its leading block R (R'R = sum w g g', g and H read as sqrt(w) g
// and sqrt(w) H, so that the measures, like s, do not depend on the scale of
// the weights), the tangential part of the second derivatives beside it and
// their normal part below. The acceleration of every direction follows from
// these, so the maximisations, the RMS measures and the bias need no pass over
// the data of their own, and no difference of sums (the normal part of an
// acceleration as its length less its tangential part) that a heavy
// observation's rounding would swamp.
//
// The seam, in the order of a BY group:
//   1. the factor: from the diagnostics storage (DerivativeDiag) or from
//      form_derivative_factor (one pass);
//   2. the request: curvature_request;
//   3. compute_curvature_measures(fit, request, solver, results);
//   4. at the end of the step: solver.release().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_records.h"
#include "module/abi/nlp_solver_ext.h"

namespace kovdorv {

struct LeadingInverse;

// ---- what a pass over the data provides ------------------------------------------

class DerivativePass {
 public:
  struct Sink {
    // One used observation: g (p doubles), H (p(p+1)/2 doubles, the lower
    // triangle by rows) and its weight (1 without _WEIGHT_).
    virtual void add(const double* g, const double* H, double weight) = 0;
    virtual ~Sink() = default;
  };
  virtual ~DerivativePass() = default;
  // Reads the BY group from its first observation and hands every used
  // observation to the sink, in read order. An observation whose model
  // program fails during the pass is left out.
  virtual void run(Sink& sink) = 0;
};

// ---- the fit ---------------------------------------------------------------------

// What the measures need of the fit; the pointers are read only during the call.
struct CurvatureFit {
  int32_t p = 0;        // parameters
  int64_t n = 0;        // observations used
  double alpha = 0.05;  // ALPHA=
  double sigma2 = 0.0;  // error variance: SIGSQ=, or SSE over the error df; missing when there is none
  // Why sigma2 may be missing, for the note that says so: the error degrees
  // of freedom and the residual sum of squares.
  double error_df = 0.0, sse = 0.0;
  // The residual sum of squares below which the fit counts as exact
  // (exact_fit_floor of its total sum w y^2, module/abi/weighted_total.h).
  // An error variance whose sum over the error degrees of freedom (the
  // observations used when there are none) lies below it is at the rounding
  // level of the dependent values: no radius is formed from it. 0: only an
  // error variance of 0 or less is refused.
  double exact_sse = 0.0;
  const double* estimates = nullptr;   // p
  const char* pivot_status = nullptr;  // p letters of the final cross products; '1' swept
  // The factor of the rows sqrt(w) (g, H) of the used observations
  // (derivative_factor.h), order p + p(p+1)/2, by rows.
  const double* derivative_factor = nullptr;
};

// The factor formed by one pass, for a caller that does not keep it, with
// pivot letters of its own ('1' for a column of R with a part independent of
// the columns before it, beyond 1e-12 of its length squared).
struct DerivativeFactorOfPass {
  int32_t p = 0;
  int64_t n = 0;
  std::vector<double> triangle;
  std::string pivot_status;
  // Points the fit's factor and letters at these.
  void attach(CurvatureFit& fit) const;
};
DerivativeFactorOfPass form_derivative_factor(DerivativePass& pass, int32_t p);

// ---- the request -----------------------------------------------------------------

struct CurvatureRequest {
  bool want_max_parameter_effects = false;
  bool want_max_intrinsic = false;
  bool want_rms_parameter_effects = false;
  bool want_rms_intrinsic = false;
  bool want_bias = false;
  bool any() const {
    return want_max_parameter_effects || want_max_intrinsic || want_rms_parameter_effects || want_rms_intrinsic ||
           want_bias;
  }
};

// The curvature statistics a graph's STATS= list chooses.
struct CurvatureChoices {
  bool max_intrinsic = false;          // MAXINCURV
  bool max_parameter_effects = false;  // MAXPECURV
  bool rms_intrinsic = false;          // RMSINCURV
  bool rms_parameter_effects = false;  // RMSPECURV
};

// The four curvature flags are the union of the DIAGNOSTICS and FIT graphs'
// choices (either may be null), all four with DORVMEASURES; the bias flag
// is BIAS.
CurvatureRequest curvature_request(bool dorvmeasures, bool bias, const CurvatureChoices* diagnostics,
                                   const CurvatureChoices* fit);

// ---- the solver ------------------------------------------------------------------

// The solver extension and the one solver made from it, kept for the step
// (later BY groups reset and reuse it).
struct CurvatureSolver {
  SolverExtension* extension = nullptr;  // loaded by the step; not owned
  NlpSolver* solver = nullptr;
  // Frees the solver (the extension stays with the step).
  void release();
};

// ---- the results -----------------------------------------------------------------

struct CurvatureResults {
  double radius;  // rho = sqrt(p s^2)
  double max_intrinsic;
  double max_parameter_effects;
  double rms_intrinsic;
  double rms_parameter_effects;
  double critical_value;             // 1 / sqrt(F(1 - alpha; p, n - p))
  std::vector<double> bias;          // p
  std::vector<double> percent_bias;  // p: 100 bias / estimate
  std::vector<double> direction;     // p: the maximising direction of the last maximisation
  // What the run did, for the tests.
  int32_t solver_status[2] = {0, 0};       // parameter effects, intrinsic (0 when not run)
  int32_t solver_evaluations[2] = {0, 0};  // callback calls of each maximisation
  int32_t solver_failures = 0;             // maximisations that got message 305/157 or 305/158
};

// The measures of one BY group; every value not computed is the missing
// value. Returns 0 when the measures ran, 1 when a check stopped them with a
// log line ("Incorrect or missing standard radius", followed by note 305/872,
// 873 or 874 that says why: no error degrees of freedom, a residual sum of
// squares of 0, or too small an error variance) or note 305/850 ("Singular
// first derivative matrix."); the critical value is set in both cases. A
// maximisation whose solver fails gets message 305/157 (parameter effects)
// or 305/158 (intrinsic). Without a usable solver extension the maxima stay
// missing and the RMS measures and the bias are still computed.
int32_t compute_curvature_measures(const CurvatureFit& fit, const CurvatureRequest& request, CurvatureSolver& solver,
                                   CurvatureResults& results);

// ---- the objective over directions (exposed for tests) -----------------------------

// The function the maximisation minimises over directions, in the
// coordinates u = R h in which the velocity of a direction is a unit vector
// times |u| (R the leading block of the factor, T = R^-1):
//   f(u) = -rho^2 N / |u|^4,  N = sum over the components C of (u'C u)^2,
// the components C = T'X T of the tangential ('P', parameter effects) or
// normal ('I', intrinsic) rows X of the factor (acceleration_component): N
// is the squared length of that part of the acceleration of the direction
// h = T u, |u|^2 that of its velocity. f does not change when u is scaled;
// the maximum relative curvature is sqrt(-min f). In these coordinates the
// function is as well scaled as the curvature itself, however unequal the
// columns of the Jacobian (one heavy observation makes them differ by the
// root of its weight, and a search over h would stop far from the maximum).
// Value, exact gradient and exact packed Hessian from the factor alone.
class DirectionObjective {
 public:
  // The fit's factor must have full rank (its columns kept).
  DirectionObjective(const CurvatureFit& fit, double radius, char kind);
  // The same with the inverse of the fit's leading block already taken
  // from the fit's factor and letters, as the measures have it.
  DirectionObjective(const CurvatureFit& fit, const LeadingInverse& inv, double radius, char kind);
  // f at u; the gradient (p doubles) and the packed Hessian (p(p+1)/2) too
  // when the pointers are not null.
  double evaluate(const double* u, double* gradient, double* hessian) const;

 private:
  int32_t p_;
  double rho2_;
  std::vector<double> components_;  // the components C, p x p each
};

}  // namespace kovdorv
