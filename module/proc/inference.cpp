// The inference of a fit (inference.h): the unscaled covariance from the
// information matrix, the analysis of variance, the standard errors, tests
// and limits of the estimates and of the active bounds' multipliers, the
// soundness of the covariance and the correlations.
#include "module/proc/inference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "module/numeric/distributions.h"
#include "module/numeric/packed.h"
#include "module/optim/optimizer.h"
#include "module/proc/covariance_rules.h"
#include "module/proc/fit.h"

namespace kovdorv {
namespace {

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }
bool usable(double v) { return std::isfinite(v); }

// The analysis of variance: sums of squares, degrees of freedom, mean
// squares and the F test (corrected when the weights' column lies in the
// span of the Jacobian). The Error SS is 0 for an exact fit and the Model SS
// 0 within SINGULAR= of the total, both relative to the total sum w y^2:
// the table does not depend on the units of the data or of the weights.
void analysis_of_variance(const ProcOptionsRun& o, FitResults& r) {
  const int n = r.obs_used;
  const double uss = r.sum_wy2, sse = r.sse;
  r.ss[1] = std::fabs(sse) < exact_fit_floor(r.exact_fit_total()) ? 0.0 : sse;
  r.ss[2] = uss;
  r.ss[0] = uss - r.ss[1];
  if (std::fabs(r.ss[0]) < o.tolerance * uss) r.ss[0] = 0;
  r.ss[3] = usable(r.corrected_total) ? r.corrected_total
            : r.sum_weight != 0       ? uss - (r.sum_wy / r.sum_weight) * r.sum_wy
                                      : 0.0;
  const int c = o.uncorrected_df ? 0 : r.active_count;
  r.df[0] = r.rank - c;
  r.df[1] = n - r.df[0];
  r.df[2] = n;
  r.df[3] = n - 1;
  r.ms[0] = r.df[0] > 0 ? r.ss[0] / r.df[0] : nan_value();
  r.ms[1] = r.df[1] > 0 ? r.ss[1] / r.df[1] : nan_value();
  r.corrected = r.intercept_in_span;
  r.f_value = nan_value();
  r.f_p = nan_value();
  if (usable(r.ss[3]) && usable(r.ms[1]) && usable(r.ms[0])) {
    if (r.ms[1] == 0) {
      if (r.corrected) --r.df[0];
    } else if (r.corrected) {
      const int d = r.df[3] - r.df[1];
      if (d == 0) {
        r.ms[0] = nan_value();
        --r.df[0];
        r.ss[0] = r.ss[3] - sse;
      } else {
        const double msc = (r.ss[3] - sse) / d;
        r.f_value = msc / r.ms[1];
        --r.df[0];
        r.ss[0] = r.df[0] * msc;
        r.ms[0] = msc;
        r.f_p = (r.f_value < 0 || r.df[0] == 0) ? nan_value() : compute_f_pvalue(r.f_value, d, r.df[1]);
      }
    } else {
      r.f_value = r.ms[0] / r.ms[1];
      r.f_p = (r.f_value < 0 || r.df[0] == 0) ? nan_value() : compute_f_pvalue(r.f_value, r.df[0], r.df[1]);
    }
  }
  r.df_model = r.df[0];
  r.df_error = r.df[1];
}

// s2, then per parameter its standard error, t test and limits.
void parameter_tests(const ProcOptionsRun& o, FitResults& r) {
  const int p = static_cast<int>(r.estimates.size());
  const double sse = r.sse;
  // SIGSQ= is taken as given, 0 and negative values included: 0 gives
  // standard errors of 0, a negative value negative variances, which leave
  // the standard errors missing and make the covariance unsound.
  if (o.sigsq_given) r.s2 = o.sigsq;
  else r.s2 = r.df[1] > 0 ? sse / r.df[1] : nan_value();
  r.std_errors.assign(p, nan_value());
  r.t_values.assign(p, nan_value());
  r.p_values.assign(p, nan_value());
  r.lower.assign(p, nan_value());
  r.upper.assign(p, nan_value());
  // Without error degrees of freedom there is no t quantile and no limits.
  // A known SIGSQ= still gives the standard errors; their tests then refer
  // the t statistic to the normal distribution (infinite degrees of
  // freedom), never a p-value of 0.
  const bool normal = r.df[1] <= 0 && o.sigsq_given;
  double tq = 0;
  r.t_quantile = (r.df[1] > 0 && compute_t_quantile(1 - 0.5 * o.alpha, r.df[1], &tq) == 0) ? tq : nan_value();
  for (int j = 0; j < p; ++j) {
    const double a = r.inverse[j * p + j];
    // A variance that overflows is not representable: missing, never a
    // clamped finite value.
    const long double v = static_cast<long double>(r.s2) * a;
    if (usable(r.s2) && v >= 0 && std::isfinite(static_cast<double>(v)) && r.pivot[j] != '0')
      r.std_errors[j] = std::sqrt(static_cast<double>(v));
    const double se = r.std_errors[j];
    // A standard error of 0 (or next to it) gives no test.
    if (usable(se) && se > kOptimTiny) {
      const double t = r.estimates[j] / se;
      r.t_values[j] = t;
      if (normal) {
        r.p_values[j] = 2 * compute_normal_cdf(-std::fabs(t));
      } else if (r.df[1] > 0) {
        double pv = compute_t_pvalue(t * t, r.df[1]);
        r.p_values[j] = pv < 0 ? nan_value() : pv;
      }
    }
    if (usable(se) && usable(r.t_quantile)) {
      r.lower[j] = r.estimates[j] - r.t_quantile * se;
      r.upper[j] = r.estimates[j] + r.t_quantile * se;
    }
  }
}

// The active constraints' multipliers: standard errors from the bordered
// inverse, limits at 95% from the beta distribution of t^2 / e.
void multiplier_tests(FitResults& r) {
  const std::size_t nb = r.multipliers.size();
  r.multiplier_se.assign(nb, nan_value());
  r.multiplier_t.assign(nb, nan_value());
  r.multiplier_p.assign(nb, nan_value());
  r.multiplier_lower.assign(nb, nan_value());
  r.multiplier_upper.assign(nb, nan_value());
  if (!r.active_bounds.empty()) {
    const int e = r.df[1];
    double q = nan_value(), b = 0;
    if (e > 1 && compute_beta_quantile(0.95, 0.5, 0.5 * (e - 1), &b) == 0) q = std::sqrt(e * b);
    for (std::int32_t i : r.active_bounds) {
      const double var = i < static_cast<std::int32_t>(r.multiplier_var.size()) ? r.multiplier_var[i] : nan_value();
      const long double v = static_cast<long double>(r.s2) * var;
      if (usable(r.s2) && usable(var) && v >= 0 && std::isfinite(static_cast<double>(v)))
        r.multiplier_se[i] = std::sqrt(static_cast<double>(v));
      const double se = r.multiplier_se[i], est = r.multipliers[i];
      if (usable(se) && usable(q) && usable(est)) {
        r.multiplier_lower[i] = est - se * q;
        r.multiplier_upper[i] = est + se * q;
      }
      if (usable(se) && se > kOptimTiny && usable(est)) {
        r.multiplier_t[i] = est / se;
        const double pv = e > 0 ? compute_beta_upper_tail(r.multiplier_t[i], e) : nan_value();
        r.multiplier_p[i] = usable(pv) && pv >= 0 ? pv : nan_value();
      }
    }
  }
}

// Soundness of the inverse A: singular or a negative variance (2), else
// whether A is positive semi-definite, by a Cholesky factorisation that
// takes pivots within tolerance * |A(l, l)| of 0 as 0. (The library's
// factorisations refuse a semi-definite matrix; this one must go on past
// the zero pivots of an aliased parameter.)
void covariance_soundness(double tol, FitResults& r) {
  const int p = static_cast<int>(r.estimates.size());
  r.covariance_status = r.rank < p ? 2 : 0;
  if (r.covariance_status == 0 && usable(r.s2))
    for (int k = 0; k < p; ++k)
      if (usable(r.inverse[k * p + k]) && r.s2 * r.inverse[k * p + k] < 0) {
        r.covariance_status = 2;
        break;
      }
  r.covariance_not_psd = false;
  {
    std::vector<double> l(static_cast<std::size_t>(p) * p, 0.0);
    for (int i = 0; i < p && !r.covariance_not_psd; ++i) {
      const double d = r.inverse[i * p + i];
      const double limit = d == 0 ? tol : tol * std::fabs(d);
      for (int m = 0; m <= i; ++m) {
        double u = r.inverse[i * p + m];
        for (int j = 0; j < m; ++j) u -= l[i * p + j] * l[m * p + j];
        if (m < i) {
          l[i * p + m] = l[m * p + m] == 0 ? 0.0 : u / l[m * p + m];
        } else {
          l[i * p + i] = u < -limit ? u : (u <= limit ? 0.0 : std::sqrt(u));
          if (l[i * p + i] < -limit) r.covariance_not_psd = true;
        }
      }
    }
  }
  if (r.covariance_not_psd && r.covariance_status == 0) r.covariance_status = 1;
}

// Correlations of the estimates: A(i, k) / sqrt(A(i, i) A(k, k)). Under G4 a
// generalised inverse can give correlations beyond 1: a row that would have
// one with an earlier row gets none. Without an error variance (no error
// degrees of freedom, no SIGSQ=) there is no covariance of the estimates,
// and no correlations either: all are missing.
void correlations(FitResults& r, bool g4) {
  const int p = static_cast<int>(r.estimates.size());
  r.corr.assign(static_cast<std::size_t>(p) * p, nan_value());
  if (!std::isfinite(r.s2)) return;
  std::vector<double> scale(static_cast<std::size_t>(p), 0.0);
  for (int i = 0; i < p; ++i) {
    const double d = r.pivot[i] != '0' ? std::sqrt(std::max(0.0, r.inverse[i * p + i])) : 0.0;
    scale[i] = d > 0 ? 1 / d : 0.0;
    if (g4)
      for (int k = 0; k < i && scale[i] > 0; ++k)
        if (std::fabs(scale[i] * scale[k] * r.inverse[i * p + k]) > 1) scale[i] = 0;
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (scale[i] > 0 && scale[j] > 0) r.corr[i * p + j] = scale[i] * r.inverse[i * p + j] * scale[j];
}

}  // namespace

std::int32_t sweep_inverse(std::vector<double>& a, std::int32_t p, double tolerance, std::vector<char>& pivot,
                           bool zero_residual) {
  pivot.assign(p, '0');
  std::vector<double> diag(p);
  for (int i = 0; i < p; ++i) diag[i] = a[i * p + i];
  int rank = 0;
  for (;;) {
    int best = -1;
    double best_ratio = 0;
    for (int k = 0; k < p; ++k) {
      if (pivot[k] != '0' || diag[k] <= 0) continue;
      double ratio = a[k * p + k] / diag[k];
      if (ratio > tolerance && ratio > best_ratio) {
        best_ratio = ratio;
        best = k;
      }
    }
    if (best < 0) break;
    const int k = best;
    const double d = a[k * p + k];
    for (int i = 0; i < p; ++i) {
      if (i == k) continue;
      const double b = a[i * p + k] / d;
      if (b == 0) continue;
      for (int j = 0; j < p; ++j)
        if (j != k) a[i * p + j] -= b * a[k * p + j];
    }
    for (int j = 0; j < p; ++j)
      if (j != k) {
        a[k * p + j] /= d;
        a[j * p + k] = a[k * p + j];
      }
    a[k * p + k] = -1.0 / d;
    pivot[k] = '1';
    ++rank;
  }
  // A perfect fit: a pivot left out that no swept column explains (its
  // coefficients on them within the tolerance) is marked '2' and keeps a
  // standard error; one tied to a swept column stays aliased.
  if (zero_residual)
    for (int k = 0; k < p; ++k) {
      if (pivot[k] != '0') continue;
      pivot[k] = '2';
      for (int l = 0; l < p; ++l)
        if (pivot[l] == '1' && a[l * p + l] != 0 && std::fabs(a[k * p + l] / a[l * p + l]) > tolerance) {
          pivot[k] = '0';
          break;
        }
    }
  // A swept matrix holds -inverse on the swept block; other rows become 0.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) a[i * p + j] = (pivot[i] == '1' && pivot[j] == '1') ? -a[i * p + j] : 0.0;
  return rank;
}

void set_null_vectors(const std::vector<double>& information, FitResults& res) {
  const int p = static_cast<int>(res.estimates.size());
  res.null_vectors.clear();
  if (res.rank >= p || static_cast<int>(res.pivot.size()) < p || res.active_count > 0) return;
  std::vector<int> basis;
  for (int k = 0; k < p; ++k)
    if (res.pivot[k] == '1') basis.push_back(k);
  const auto b = static_cast<int>(basis.size());
  for (int k = 0; k < p; ++k) {
    if (res.pivot[k] != '0') continue;
    // A_SS beta = A_Sk by elimination with partial pivoting.
    std::vector<double> m(static_cast<std::size_t>(b) * (b + 1));
    for (int r = 0; r < b; ++r) {
      for (int c = 0; c < b; ++c) m[r * (b + 1) + c] = information[get_packed_index(basis[r], basis[c])];
      m[r * (b + 1) + b] = information[get_packed_index(basis[r], k)];
    }
    bool solved = true;
    for (int c = 0; c < b && solved; ++c) {
      int best = c;
      for (int r = c + 1; r < b; ++r)
        if (std::fabs(m[r * (b + 1) + c]) > std::fabs(m[best * (b + 1) + c])) best = r;
      if (m[best * (b + 1) + c] == 0) solved = false;
      for (int j = 0; j <= b && solved; ++j) std::swap(m[c * (b + 1) + j], m[best * (b + 1) + j]);
      for (int r = c + 1; r < b && solved; ++r) {
        const double f = m[r * (b + 1) + c] / m[c * (b + 1) + c];
        for (int j = c; j <= b; ++j) m[r * (b + 1) + j] -= f * m[c * (b + 1) + j];
      }
    }
    if (!solved) {
      res.null_vectors.clear();
      return;
    }
    std::vector<double> beta(static_cast<std::size_t>(b));
    for (int r = b - 1; r >= 0; --r) {
      double s = m[r * (b + 1) + b];
      for (int j = r + 1; j < b; ++j) s -= m[r * (b + 1) + j] * beta[j];
      beta[r] = s / m[r * (b + 1) + r];
    }
    std::vector<double> v(static_cast<std::size_t>(p), 0.0);
    v[k] = 1;
    for (int r = 0; r < b; ++r) v[basis[r]] = -beta[r];
    res.null_vectors.insert(res.null_vectors.end(), v.begin(), v.end());
  }
}

void set_covariance(const ProcOptionsRun& o, const std::vector<double>& information,
                    const std::vector<ParamBound>& bounds, const SolutionInverse* constrained, FitResults& res) {
  const int p = static_cast<int>(res.estimates.size());
  const int nb = static_cast<int>(bounds.size());
  res.bound_active.assign(nb, 0);
  res.multipliers.assign(nb, nan_value());
  res.multiplier_se.assign(nb, nan_value());
  res.multiplier_var.assign(nb, nan_value());
  res.inverse.assign(static_cast<std::size_t>(p) * p, 0.0);
  if (constrained == nullptr) {
    std::vector<double> a(static_cast<std::size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) a[i * p + j] = a[j * p + i] = information[get_packed_index(i, j)];
    std::vector<double> information_full = a;
    res.rank = sweep_inverse(a, p, o.tolerance, res.pivot,
                             usable(res.sse) && res.sse < exact_fit_floor(res.exact_fit_total()));
    // G4: a singular matrix gets the Moore-Penrose inverse, in which every
    // parameter takes part. Its rank (the singular values it inverts) stays
    // the rank of the fit: the degrees of freedom count the directions the
    // data determine, whichever generalised inverse gives the covariance.
    if (o.g4_inverse && res.rank < p) {
      std::vector<char> letters;
      if (const std::int32_t inverted = moore_penrose_inverse(information_full, p, letters); inverted >= 0) {
        res.pivot = std::move(letters);
        res.rank = inverted;
        a = std::move(information_full);
      }
    }
    res.inverse = std::move(a);
    return;
  }
  const SolutionInverse& c = *constrained;
  res.constrained_inverse_refused = c.refused;
  res.pivot = c.letters;
  res.rank = static_cast<std::int32_t>(std::count(res.pivot.begin(), res.pivot.end(), '1'));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (res.pivot[i] == '1' && res.pivot[j] == '1') res.inverse[i * p + j] = c.inverse[get_packed_index(i, j)];
  for (const SolutionInverse::Active& a : c.active) {
    const int b = static_cast<int>(static_cast<const ParamBound*>(a.symbol) - bounds.data());
    if (b < 0 || b >= nb) continue;
    res.active_bounds.push_back(b);
    res.bound_active[b] = 1;
    res.multipliers[b] = a.multiplier;
    if (a.in_border) res.multiplier_var[b] = a.variance;
  }
  res.active_count = static_cast<std::int32_t>(c.active.size());
}

bool weights_in_span(const std::vector<double>& bordered, std::int32_t p, double tolerance) {
  // The residual of regressing the weights' column on the Jacobian's.
  std::vector<double> g(static_cast<std::size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) g[i * p + j] = g[j * p + i] = bordered[get_packed_index(i, j)];
  std::vector<char> letters;
  sweep_inverse(g, p, tolerance, letters);
  double explained = 0;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      explained += bordered[get_packed_index(p, i)] * g[i * p + j] * bordered[get_packed_index(p, j)];
  const double total = bordered[get_packed_index(p, p)];
  return total > 0 && (total - explained) <= 1e-7 * total;
}

namespace {

// The Euclidean length of x[0..n), scaled against overflow and underflow.
double scaled_length(const double* x, std::int32_t n) {
  double big = 0;
  for (std::int32_t i = 0; i < n; ++i) big = std::max(big, std::fabs(x[i]));
  if (big == 0 || !std::isfinite(big)) return big;
  double sum = 0;
  for (std::int32_t i = 0; i < n; ++i) sum += (x[i] / big) * (x[i] / big);
  return big * std::sqrt(sum);
}

}  // namespace

double weights_residual_share(const double* triangle, std::int32_t p, const char* kept, double tolerance) {
  const std::int32_t n = p + 1;
  // The kept columns of the factor, then its last column, column by column.
  std::vector<std::vector<double>> cols;
  for (std::int32_t a = 0; a < p; ++a)
    if (kept[a] == '1') {
      std::vector<double>& c = cols.emplace_back(static_cast<std::size_t>(n));
      for (std::int32_t i = 0; i < n; ++i) c[i] = triangle[static_cast<std::size_t>(i) * n + a];
    }
  std::vector<double> b(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) b[i] = triangle[static_cast<std::size_t>(i) * n + p];
  const double total = scaled_length(b.data(), n);
  if (!(total > 0) || !std::isfinite(total)) return nan_value();
  // One Householder reflection per kept column, applied to the kept columns
  // after it and to the weights' column. A column whose part left beside
  // the columns before it is at most sqrt(tolerance) of its length (the
  // sweep's rank rule) adds nothing to the projection: that part is
  // rounding, and a reflection along it would take a share of the weights'
  // column at random.
  const double least = std::sqrt(std::max(tolerance, 0.0));
  std::int32_t row = 0;
  for (std::size_t c = 0; c < cols.size() && row < n; ++c) {
    std::vector<double>& v = cols[c];
    const double whole = scaled_length(v.data(), n);
    const double length = scaled_length(v.data() + row, n - row);
    if (!(length > least * whole) || !(length > 0)) continue;
    const double alpha = v[row] >= 0 ? -length : length;
    v[row] -= alpha;
    const double beta = -alpha * v[row];  // v'v / 2
    auto reflect = [&](std::vector<double>& y) {
      double dot = 0;
      for (std::int32_t i = row; i < n; ++i) dot += v[i] * y[i];
      const double f = dot / beta;
      for (std::int32_t i = row; i < n; ++i) y[i] -= f * v[i];
    };
    for (std::size_t d = c + 1; d < cols.size(); ++d) reflect(cols[d]);
    reflect(b);
    ++row;
  }
  const double left = row < n ? scaled_length(b.data() + row, n - row) / total : 0.0;
  return left * left;
}

void compute_inference(const ProcOptionsRun& options, FitResults& r) {
  analysis_of_variance(options, r);
  parameter_tests(options, r);
  multiplier_tests(r);
  covariance_soundness(options.tolerance, r);
  correlations(r, options.g4_inverse);
}

}  // namespace kovdorv
