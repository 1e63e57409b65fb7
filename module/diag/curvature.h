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
// The room works on what a pass over the BY group's data provides: for each
// used observation the p first derivatives g of the model, the packed p x p
// second derivatives H and the weight w. A weighted fit is measured on its
// weighted residuals: g and H are read as sqrt(w) g and sqrt(w) H, so that
// the measures, like s, do not depend on the scale of the weights. It never holds the observations;
// each direction the maximisation tries costs one pass (its value, gradient
// and Hessian share it), the RMS measures and the bias share one further
// pass, and nothing else reads the data.
//
// The seam, in the order of a BY group:
//   1. the fit's matrices: CurvatureFit, from the diagnostics storage or from
//      form_curvature_matrices (one pass);
//   2. the request: curvature_request;
//   3. compute_curvature_measures(fit, request, pass, solver, results);
//   4. at the end of the step: solver.release().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_records.h"
#include "module/abi/nlp_solver_ext.h"

namespace kovdorv {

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

// What the measures need of the fit. Packed matrices are lower triangles by
// rows, p(p+1)/2 doubles; the pointers are read only during the call.
struct CurvatureFit {
  int32_t p = 0;                         // parameters
  int64_t n = 0;                         // observations used
  double alpha = 0.05;                   // ALPHA=
  double sigma2 = 0.0;                   // error variance: SIGSQ=, or SSE over the error df; missing when there is none
  const double* estimates = nullptr;     // p
  const char* pivot_status = nullptr;    // p letters of the final cross products; '1' swept
  const double* jtj = nullptr;           // M = sum w g g'
  const double* jtj_inverse = nullptr;   // L, a generalised inverse of M
  const double* wjtj_inverse = nullptr;  // A, a generalised inverse of sum w g g' (the same as L)
  const double* effect_faces = nullptr;  // p rows of p(p+1)/2: row k = sum w g_k H
  const double* start_direction = nullptr;  // p: where the maximisations start (any length but 0)
};

// The matrices of CurvatureFit formed by one pass, for a caller that does not
// keep them: M (which is sum w g g'), the faces, the generalised inverses by the pivoted
// sweep (a pivot whose diagonal falls below 1e-12 of its original value is
// left unswept, its row and column of the inverse zero), the pivot letters,
// and the start direction (the last row of the inverse of the Cholesky
// factor of M).
struct CurvatureMatrices {
  int32_t p = 0;
  int64_t n = 0;
  std::vector<double> jtj, wjtj, jtj_inverse, wjtj_inverse, effect_faces, start_direction;
  std::string pivot_status;
  // Points the fit's matrix fields at these.
  void attach(CurvatureFit& fit) const;
};
CurvatureMatrices form_curvature_matrices(DerivativePass& pass, int32_t p);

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
  // What the run did, for the step's accounting and the tests.
  int32_t passes = 0;                      // passes over the data
  int32_t solver_status[2] = {0, 0};       // parameter effects, intrinsic (0 when not run)
  int32_t solver_evaluations[2] = {0, 0};  // callback calls of each maximisation
  int32_t solver_failures = 0;             // maximisations that got message 305/157 or 305/158
};

// The measures of one BY group; every value not computed is the missing
// value. Returns 0 when the measures ran, 1 when a check stopped them with a
// log line ("Incorrect or missing standard radius") or note 305/850
// ("Singular first derivative matrix."); the critical value is set in both
// cases. A
// maximisation whose solver fails gets message 305/157 (parameter effects)
// or 305/158 (intrinsic). Without a usable solver extension the maxima stay
// missing and the RMS measures and the bias are still computed.
int32_t compute_curvature_measures(const CurvatureFit& fit, const CurvatureRequest& request, DerivativePass& pass,
                                   CurvatureSolver& solver, CurvatureResults& results);

// ---- the objective over directions (exposed for tests) -----------------------------

// The function the maximisation minimises over directions h:
//   'P' (parameter effects): f(h) = -rho^2 N / c^2,
//   'I' (intrinsic):         f(h) = -rho^2 (e - N) / c^2,
// with, for the accelerations a_i = h'H_i h, v = sum a_i g_i, N = v'Lv (the
// squared length of the acceleration's tangential part), e = sum a_i^2 and
// c = h'Mh. f does not change when h is scaled; the maximum relative
// curvature is sqrt(-min f). Value, exact gradient and exact packed Hessian
// come from one pass per new h.
class DirectionObjective {
 public:
  DirectionObjective(const CurvatureFit& fit, double radius, char kind, DerivativePass& pass);
  // f at h; the gradient (p doubles) and the packed Hessian (p(p+1)/2) too
  // when the pointers are not null. A pass is made only when h differs from
  // the h of the last pass in some component (a NaN always differs).
  double evaluate(const double* h, double* gradient, double* hessian);
  int32_t passes() const { return passes_; }

 private:
  void accumulate(const double* h);

  const CurvatureFit& fit_;
  double rho2_;
  char kind_;
  DerivativePass& pass_;
  int32_t p_;
  int32_t passes_ = 0;
  bool have_last_ = false;
  std::vector<double> last_;
  // The sums of the last pass: c = h'Mh, e = sum a^2, s = sum a u, U = sum u u',
  // X = sum a H, v = sum a g, W = sum u g' (p x p by rows), with u = H h.
  double c_ = 0.0, e_ = 0.0;
  std::vector<double> s_, U_, X_, v_, W_;
};

}  // namespace kovdorv
