// The line search x = x0 - alpha d: halving, golden section, cubic
// interpolation and quadratic backtracking, and its use as an optimiser step.
#include <algorithm>
#include <cmath>

#include "module/abi/messages.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kBig = 1.3407807929943e154;  // rounded form used throughout the search
constexpr double kTinyCurvature = 1.491668147e-154;
constexpr double kArmijo = 0.25;
constexpr double kCurvature = 0.95;
constexpr double kDblMaxValue = 1.7976931348623157e308;

// A value at or below -DBL_MAX marks a point to accept at once (for example
// one that uses more observations than the base point).
inline bool accept_at_once(double f) { return f <= -kDblMaxValue; }

struct Search {
  const double* d;
  double* x;
  const double* x0;
  int n;
  LineSearchControl* c;
  double nx = 0;
  double nd = 0;

  void take_norms() {
    nx = compute_norm2(n, 1, x);
    nd = compute_norm2(n, 1, d);
  }
  void set_point(double alpha) const {
    // Element by element: stays correct when x, x0 and d overlap.
    for (int i = 0; i < n; ++i) x[i] = x0[i] - alpha * d[i];
  }
  double eval() const { return c->eval(c->user); }
  // The first point of a halving, cubic or quadratic search: the norms at
  // entry, then x0 - alpha d and its value (not a counted trial).
  double first_point(double alpha) {
    take_norms();
    set_point(alpha);
    const double v = eval();
    c->trial_objective = v;
    return v;
  }
  double slope() const { return c->gradient == nullptr ? 0.0 : -compute_dot(c->gradient, d, n); }
  bool negligible(double alpha) const { return kEps * nx > alpha * nd; }
  // A counted trial at x0 - alpha d: its value, with the count, the step
  // and the progress report.
  double counted_trial(double alpha) const {
    set_point(alpha);
    const double f = eval();
    ++c->tries;
    c->trial_objective = f;
    c->step = alpha;
    if (c->progress != nullptr) c->progress(c->user, c);
    return f;
  }
  // Adapts the initial step of the next halving search; returns 1.
  int adapt(double alpha) const {
    c->prev_step = c->step;
    const double f0 = c->base_objective, f = c->trial_objective;
    if (f0 != 0.0 && f != 0.0 && std::fabs(f) < kBig && f0 < kBig)
      c->step = std::fabs(alpha / (alpha + (1.0 - alpha) * f / (5.0 * f0)));
    return 1;
  }

  // With no tries allowed the first trial is taken whatever its value
  // (every full step).
  int halving() {
    double alpha = c->step;
    double f = first_point(alpha);
    c->tries = 0;
    if (c->max_tries == 0) return 1;
    const double f0 = c->base_objective;
    // A NaN value never counts as a decrease.
    while (!(f < f0)) {
      if (c->tries >= c->max_tries) break;
      alpha *= 0.5;
      f = counted_trial(alpha);
      c->prev_step = alpha;
      if (negligible(alpha)) return 0;
    }
    if (c->tries >= c->max_tries && !(f < f0)) return 0;
    return adapt(alpha);
  }

  // Minimiser in (0, 1) of the cubic through phi(0) = 0, phi(1) = dv with
  // derivatives s0 and s1 on the unit interval; NaN when none.
  static double cubic_minimiser(double s0, double dv, double s1) {
    const double c2 = 3.0 * dv - 2.0 * s0 - s1;
    const double c3 = s0 + s1 - 2.0 * dv;
    const double b = 2.0 * c2, a = 3.0 * c3;
    if (!(std::fabs(b) <= kBig)) return std::nan("");
    if (a == 0.0) return b > 0.0 ? -s0 / b : std::nan("");
    const double disc = b * b - 4.0 * a * s0;
    if (!(disc >= 0.0)) return std::nan("");
    const double root = std::sqrt(disc);
    // The root with positive second derivative (b + 2 a t = root > 0),
    // written without cancellation.
    if (b >= 0.0) {
      const double den = b + root;
      return den > 0.0 ? -2.0 * s0 / den : std::nan("");
    }
    return (-b + root) / (2.0 * a);
  }

  int cubic() {
    double alpha = 1.0;
    c->step = 1.0;
    const double f0 = c->base_objective;
    const double g0 = slope();
    double v = first_point(alpha);
    if (accept_at_once(v)) return adapt(alpha);
    if (v > kBig) return fallback();
    double t = f0 + kArmijo * g0;
    c->tries = 0;
    double g1 = slope();
    for (;;) {
      v = c->trial_objective;
      if (t >= v && g1 >= kCurvature * g0) break;
      if (c->tries >= c->max_tries || (c->tries > 2 && v < f0)) break;
      if (v > kBig) return fallback();
      // Hermite interpolation on [0, alpha], slopes scaled to the interval.
      const double scale = c->slope_factor * alpha;
      const double u = cubic_minimiser(scale * g0, v - f0, scale * g1);
      // Not below a tenth of the last step (the floor of the quadratic
      // mode): a far-off trial value would otherwise shrink it a
      // hundredfold per trial.
      if (u > 0.0 && u < 1.0) alpha = std::max(u, 0.1) * c->step;
      else alpha = 0.5 * alpha;
      v = counted_trial(alpha);
      if (accept_at_once(v)) return adapt(alpha);
      g1 = slope();
      t = f0 + kArmijo * alpha * g0;
      if (negligible(alpha)) return fallback();
    }
    // Only a decrease is accepted.
    if (c->trial_objective < f0) return adapt(alpha);
    return fallback();
  }

  // Halving from `step` after another search found no acceptable point.
  // With no tries allowed the halving takes its first point, the last one
  // tried, whatever its value: MAXSUBIT=0 asks for the full step.
  int fallback() {
    c->tries = 0;
    return halving();
  }

  // The slope is the one the gradient gives (no factor), and the trial
  // backtracks to the quadratic's minimiser when it lies inside (0, 1). A
  // point that passes on the last permitted trial does not count.
  int quadratic() {
    double alpha = 1.0;
    c->step = 1.0;
    const double f0 = c->base_objective;
    const double g0 = slope();
    double v = first_point(alpha);
    c->tries = 0;
    double g1 = slope();
    double t = f0 + kArmijo * g0;
    for (;;) {
      if (t >= v && g1 >= -kDblMaxValue) {
        if (c->tries >= c->max_tries) return 0;
        return adapt(alpha);
      }
      if (c->tries >= c->max_tries) return 0;
      const double curv = (v - f0 - g0 * alpha) / (alpha * alpha);
      if (std::fabs(g0) > kBig || std::fabs(curv) < kTinyCurvature) {
        alpha *= 0.5;
      } else {
        const double s = -g0 / (2.0 * curv);
        if (s <= 0.0 || s >= 1.0) alpha *= 0.5;
        else alpha = std::max(0.1 * alpha, s);
      }
      v = counted_trial(alpha);
      if (negligible(alpha)) return 0;
      t = f0 + kArmijo * alpha * g0;
      g1 = slope();
    }
  }

  // Golden section on the bracket [0, 3]. The far end is evaluated first and
  // its value is not compared; the search ends with x at the last point it
  // evaluated, accepted when the upper interior point lies below the start
  // or tries remain. A point to take at once (the least value) ends it there.
  // The step lengths and the trial value of the control are left alone.
  int golden() {
    double lo = 0.0, hi = 3.0;
    double a = 1.1458980337503157, b = 1.8541019662496843;
    const double f0 = c->base_objective;
    take_norms();
    set_point(hi);
    if (accept_at_once(eval())) return 1;
    set_point(b);
    double fb = eval();
    if (accept_at_once(fb)) return 1;
    set_point(a);
    double fa = eval();
    if (accept_at_once(fa)) return 1;
    c->tries = 0;
    while (c->tries < c->max_tries) {
      const double a_old = a, b_old = b;
      double fnew;
      if (fb < fa) {
        lo = a_old;
        a = b_old;
        fa = fb;
        b = a_old + (hi - b_old);
        set_point(b);
        fb = fnew = eval();
      } else {
        hi = b_old;
        b = a_old;
        fb = fa;
        a = lo + (b_old - a_old);
        set_point(a);
        fa = fnew = eval();
      }
      ++c->tries;
      if (c->progress != nullptr) c->progress(c->user, c);
      if (accept_at_once(fnew)) return 1;
      if (kEps * nx > nd * b) return 0;
      if (!((hi - lo) / (hi + kEps) > 0.001)) break;
    }
    if (f0 > fb) return 1;
    return c->tries < c->max_tries ? 1 : 0;
  }
};

}  // namespace

int run_line_search(const double* d, double* x, const double* x0, int n, LineSearchControl* control) {
  Search search{d, x, x0, n, control};
  switch (control->mode) {
    case 'G': return search.golden();
    case 'C': return search.cubic();
    case 'Q': return search.quadratic();
    default: return search.halving();
  }
}

double evaluate_line_search_point(void* user) {
  auto* s = static_cast<OptimState*>(user);
  ActiveSetWork* as = s->active_set;
  s->subiteration = s->line_search.tries;
  s->in_trial = 1;
  const int r = evaluate_objective(s);
  s->in_trial = 0;
  if (as->violation_found != 0) as->constraint_hit = 1;
  if (r != 0) return kDblMaxValue;
  if (s->obs_used > s->old_obs_used) return -kDblMaxValue;
  if (s->obs_used < s->old_obs_used) return kDblMaxValue;
  if (std::fabs(s->objective) < s->objective_floor) return -kDblMaxValue;
  if (as->previous_violation_norm > as->violation_norm && s->subiteration > 2 && s->old_objective > 0.9 * s->objective)
    return -kDblMaxValue;
  if (s->objective >= s->old_objective && accept_within_rounding(s)) return -kDblMaxValue;
  return s->objective;
}

void print_line_search_progress(void* user, LineSearchControl* control) {
  auto* s = static_cast<OptimState*>(user);
  s->subiteration = control->tries;
  if (s->callbacks.report != nullptr) s->callbacks.report(s);
}

int take_line_search_step(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  if (as->sweep_letters != nullptr)
    for (int i = 0; i < p; ++i) as->sweep_letters[i] = '1';
  as->constraint_hit = 0;
  LineSearchControl& ls = s->line_search;
  // Accepting every step: only a point that cannot be evaluated (the
  // largest value) is no decrease, and the step is halved from it.
  ls.base_objective = s->accept_every_step != 0 ? kDblMaxValue : s->objective;
  ls.eval = &evaluate_line_search_point;
  ls.progress = (s->print_level > 1 || s->trace != 0) ? &print_line_search_progress : nullptr;
  ls.user = s;
  ls.gradient = s->grad_row;
  ls.max_tries = s->max_subiter;
  ls.mode = s->accept_every_step != 0 ? 'H' : s->search_mode;
  // The gradient row holds half the objective's gradient (the cubic
  // interpolation scales its slopes by this).
  ls.slope_factor = 2.0;
  const int accepted = run_line_search(as->step_vector, s->params, s->base_params, p, &ls);
  if (accepted != 0) {
    as->step_failed = 0;
    s->subiteration = ls.tries;
    return 0;
  }
  as->step_failed = 1;
  if (s->notes != 0) optim_message(s, optim_msg::kNoAcceptableStep, s->max_subiter);
  return 1;
}

}  // namespace kovdorv
