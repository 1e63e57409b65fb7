// Generalised inverse of a packed symmetric matrix with carried rows: scaled
// pivoted sweeping (the normal path) or a singular value decomposition with a
// relative threshold.
#include <algorithm>
#include <cmath>
#include <vector>

#include "module/numeric/decompose.h"
#include "module/numeric/sweep.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

constexpr double kBound = 1.3407807929942596e154;
constexpr double kTiny = 1.491668147e-154;
constexpr double kMag = 5.643803094122288e102;
constexpr double kLogDblMax = 709.782712893384;

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

// x / s with the magnitude bounded when s < 1.
inline double guarded_divide(double x, double s) {
  if (s < 1.0 && std::fabs(x) >= s * kBound) return std::signbit(x) ? -kBound : kBound;
  return x / s;
}

int invert_by_svd(double* a, int count, int order, InverseWork* w) {
  if (order > w->capacity) {
    w->rank = 0;
    return 1;
  }
  for (idx_t k = 0; k < packed_size(order); ++k)
    if (std::fabs(a[k]) > kMag) {
      w->rank = 0;
      return 1;
    }
  // The SVD switch may be turned on after the workspace was made without SVD
  // room; make the room then instead of writing through a null pointer.
  const idx_t square = static_cast<idx_t>(count) * count;
  if (w->svd_work == nullptr || static_cast<idx_t>(w->svd_store.size()) < 2 * square) {
    w->svd_store.assign(static_cast<std::size_t>(2 * static_cast<idx_t>(w->capacity) * w->capacity), 0.0);
    w->svd_work = w->svd_store.data();
  }
  double* u = w->svd_work;
  double* v = w->svd_work + square;
  double* sigma = w->work;            // count singular values
  double* scratch = w->work + count;  // count doubles
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < count; ++j) u[i * count + j] = at(a, i, j);
  char* letters = w->pivot_letters;
  if (count > 0 && compute_svd(count, count, u, v, sigma, scratch) != 0) {
    w->rank = 0;
  } else {
    const double threshold = std::max(count * 1.110223024625157e-14 * (count > 0 ? sigma[0] : 0.0), kTiny);
    // The letters stay per parameter: every parameter takes part in the
    // Moore-Penrose inverse, so all are marked swept; the rank counts the
    // singular values above the threshold. (Singular values are not
    // parameters: marking the small ones would drop the wrong step entries.)
    int zeros = 0;
    for (int i = 0; i < count; ++i) {
      letters[i] = '1';
      if (sigma[i] > threshold) {
        sigma[i] = 1.0 / sigma[i];
      } else {
        sigma[i] = 0.0;
        ++zeros;
      }
    }
    w->rank = count - zeros;
    for (int k = 0; k < count; ++k)
      for (int l = 0; l <= k; ++l) {
        double sum = 0;
        for (int m = 0; m < count; ++m) sum += u[k * count + m] * sigma[m] * v[l * count + m];
        at(a, k, l) = sum;
      }
  }
  // Carried rows: B_r = A+ b_r, then the carried block loses b_i . B_j.
  const int carried = order - count;
  if (carried > 0) {
    std::vector<double> b(static_cast<std::size_t>(carried) * count);
    for (int r = 0; r < carried; ++r)
      for (int j = 0; j < count; ++j) b[r * count + j] = at(a, count + r, j);
    for (int r = 0; r < carried; ++r)
      for (int m = 0; m < count; ++m) {
        double sum = 0;
        for (int j = 0; j < count; ++j) sum += at(a, m, j) * b[r * count + j];
        at(a, count + r, m) = sum;
      }
    for (int i = 0; i < carried; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int m = 0; m < count; ++m) sum += b[i * count + m] * at(a, count + j, m);
        at(a, count + i, count + j) -= sum;
      }
  }
  if (w->determinant_switch) w->determinant = missing_value();
  return 0;
}

}  // namespace

int invert_symmetric(double* a, const char* prior_letters, int count, int order, InverseWork* w) {
  if (w->svd_switch) return invert_by_svd(a, count, order, w);
  // A refused call leaves rank 0: a stale rank from an earlier call must not
  // pass for an inversion (callers read it without the result).
  // The sweep's control comes before anything changes: without it the
  // inversion is refused with the matrix as it was.
  if (w->sweep_step != nullptr && w->run_control == nullptr)
    w->run_control = std::make_unique<RunSweepControl>(w->sweep_step);
  const bool no_control = w->run_control != nullptr && w->run_control->failed();
  if (no_control) w->run_control.reset();  // the next inversion asks again
  if (order > w->capacity || count < 0 || count > order || no_control) {
    w->rank = 0;
    return 1;
  }
  const idx_t n = order;
  char* letters = w->pivot_letters;
  double* ref = w->work + 2 * static_cast<idx_t>(w->capacity);
  double* scale = ref;

  if (w->scale_switch && w->print_switch && w->print_request != nullptr) {
    // Unit-diagonal scaling (nothing in this module switches it on), after
    // listing the matrix.
    for (idx_t i = 0; i < count; ++i) scale[i] = std::sqrt(std::max(0.0, at(a, i, i)));
    char title[128] = {0};
    const OptimHostHooks& hooks = w->hooks != nullptr ? *w->hooks : host_optim_hooks();
    if (hooks.message_text != nullptr) hooks.message_text(w->print_request->title_message, "", title, sizeof title);
    print_packed_matrix(a, count, w->print_request->row_labels, w->print_request->width, w->print_request->decimals,
                        "I", title, " ");
    for (idx_t i = 0; i < count; ++i) {
      if (scale[i] > kTiny) {
        for (idx_t j = 0; j <= i; ++j) {
          const double dd = scale[i] * scale[j];
          double& x = at(a, i, j);
          if (dd < 1.0 && std::fabs(x) >= dd * kBound) x = std::signbit(x) ? -kBound : kBound;
          else if (dd != 0.0) x /= dd;
        }
      } else {
        for (idx_t j = 0; j <= i; ++j) at(a, i, j) = 0.0;
      }
    }
  }

  double s = 0;
  for (idx_t i = 0; i < n; ++i) s += std::fabs(at(a, i, i));
  const bool divided = s != 0.0;
  if (divided)
    for (idx_t k = 0; k < packed_size(n); ++k) a[k] = guarded_divide(a[k], s);

  for (idx_t i = 0; i < n; ++i) {
    const double d = at(a, i, i);
    ref[i] = std::fabs(d) < kTiny ? 0.0 : d;
  }
  double largest = 0;
  for (idx_t k = 0; k < packed_size(n); ++k) largest = std::max(largest, std::fabs(a[k]));
  if (largest > kMag) {
    w->rank = 0;
    return 1;
  }
  if (prior_letters != nullptr)
    for (int i = 0; i < count; ++i)
      if (prior_letters[i] != '1') letters[i] = '2';

  double logdet = 0;
  if (count > 0)
    sweep_pivots(a, 0, count - 1, n, letters, ref, w->work, w->tolerance, w->determinant_switch ? &logdet : nullptr,
                 w->sweep_options,
                 w->sweep_step != nullptr && w->run_control != nullptr ? w->run_control->get() : nullptr, 0);
  int rank = 0;
  for (int i = 0; i < count; ++i) rank += letters[i] == '1';
  w->rank = rank;

  if (w->determinant_switch) {
    const double t = divided ? count * std::log(s) + logdet : 0.0;
    w->determinant = t > kLogDblMax ? 1.7976931348623157e308 : std::exp(t);
  }

  if (divided) {
    for (idx_t i = 0; i < count; ++i)
      for (idx_t j = 0; j <= i; ++j) {
        const bool si = letters[i] == '1', sj = letters[j] == '1';
        if (si && sj) at(a, i, j) = guarded_divide(at(a, i, j), s);
        else if (!si && !sj) at(a, i, j) *= s;
      }
    for (idx_t r = count; r < n; ++r) {
      for (idx_t j = 0; j < count; ++j)
        if (letters[j] != '1') at(a, r, j) *= s;
      for (idx_t j = count; j <= r; ++j) at(a, r, j) *= s;
    }
  }
  return 0;
}

}  // namespace kovdorv
