#include "module/proc/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "module/numeric/distributions.h"
#include "module/numeric/packed.h"
#include "module/optim/optimizer.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// Guards of the accumulations: derivatives or residuals this large, and
// contributions to the objective this large, leave the observation out.
constexpr double kAccumulationBound = 1.3407807929942597e152;
constexpr double kObjectiveBound = 1.7976931348623155e304;

// A double is usable when it is finite (host missing values are NaNs).
bool usable(double v) { return std::isfinite(v); }

struct Engine {
  const FitRequest& req;
  ObservationSource& src;
  FitResults& res;
  int p = 0;
  OptimState st;
  PassSums cache;
  std::vector<std::uint8_t> cache_mask, mask_scratch;  // observations used by the cached pass
  std::vector<double> cache_at;
  std::vector<double> bound_values;
  // Per bound: the coefficients of its left and right side, -1 and 1, or
  // -(1 - e) and 1 - e for a strict comparison.
  std::vector<std::array<double, 2>> bound_coefs;
  std::vector<double> previous_params;
  // METHOD=NEWTON: the passes with derivatives also sum the second-order
  // term, and the optimiser's matrix is J'W'J - sum of w' r H.
  bool newton = false;

  Engine(const FitRequest& r, ObservationSource& s, FitResults& out)
      : req(r), src(s), res(out), newton(r.options.method == FitMethod::Newton) {}

  static Engine& self(OptimState* s) { return *static_cast<Engine*>(s->proc); }

  bool cache_current() const {
    return !cache_at.empty() && std::equal(cache_at.begin(), cache_at.end(), st.params);
  }

  void pass(bool wanted) {
    // NEWTON evaluates the derivatives at every point: an observation whose
    // derivatives are missing is then left out of every pass, not only of
    // those that sum the cross products.
    const bool derivatives = wanted || newton;
    PassSums sums;
    full_pass(src, st.params, p, derivatives, sums, derivatives ? &mask_scratch : nullptr, newton);
    st.objective = sums.objective;
    st.obs_used = sums.used;
    if (derivatives) {
      cache = std::move(sums);
      cache_mask.swap(mask_scratch);
      cache_at.assign(st.params, st.params + p);
    }
  }

  // The matrix of the Newton-type step and of the covariance: the cross
  // products J'W'J, less the second-order term for NEWTON.
  static std::vector<double> hessian_of(const PassSums& sums, bool with_second) {
    std::vector<double> h = sums.jtj;
    if (with_second && sums.second_order.size() == h.size())
      for (std::size_t k = 0; k < h.size(); ++k) h[k] -= sums.second_order[k];
    return h;
  }

  static int evaluate(OptimState* s) {
    Engine& e = self(s);
    const bool slopes = s->search_mode == 'C' && s->step_kind != 'M';
    const bool derivs = s->subiteration == 0 || s->need_derivatives != 0 || slopes;
    // A parameter that is not finite cannot be evaluated; its bounds would
    // read as satisfied, so the point is refused here.
    for (int a = 0; a < e.p; ++a)
      if (!usable(s->params[a])) return 1;
    e.pass(derivs);
    if (slopes && e.cache_current())
      for (int a = 0; a < e.p; ++a) s->grad_row[a] = e.cache.jte[a];
    if (s->obs_used == 0 || !usable(s->objective)) return 1;
    if (s->obs_used < s->old_obs_used) return 1;
    return 0;
  }

  static int hessian(OptimState* s) {
    Engine& e = self(s);
    if (!e.cache_current()) e.pass(true);
    const int p = e.p;
    s->obs_used = e.cache.used;
    const bool identity = e.req.options.method == FitMethod::Gradient;
    const std::vector<double> h = hessian_of(e.cache, e.newton);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b) {
        const std::size_t k = get_packed_index(a, b);
        s->xpx[k] = identity ? (a == b ? 1.0 : 0.0) : h[k];
      }
    for (int b = 0; b <= p; ++b) s->xpx[get_packed_index(p, b)] = 0.0;
    return 0;
  }

  static int gradient(OptimState* s) {
    Engine& e = self(s);
    if (!e.cache_current()) e.pass(true);
    const int p = e.p;
    s->obs_used = e.cache.used;
    for (int a = 0; a < p; ++a) s->grad_row[a] = e.cache.jte[a];
    s->grad_row[p] = e.cache.objective != 0.0 ? std::fabs(e.cache.objective) : s->xpx[get_packed_index(p, p)];
    for (int a = 0; a < p; ++a) s->xpx[get_packed_index(p, a)] = s->grad_row[a];
    return 0;
  }

  static int constraint_values(OptimState* s) {
    Engine& e = self(s);
    const auto& bounds = e.req.bounds;
    for (std::size_t i = 0; i < bounds.size(); ++i)
      e.bound_values[i] = bound_constraint_value(bounds[i], s->params, e.req.options.strict_bound_epsilon);
    return 0;
  }

  static int constraint_gradients(OptimState* s) {
    if (active_count(s) == 0) return 0;
    return constraint_values(s);
  }

  static int report(OptimState* s) {
    Engine& e = self(s);
    std::vector<double> row;
    row.push_back(s->iteration);
    row.insert(row.end(), s->params, s->params + e.p);
    row.push_back(s->objective);
    e.res.history.push_back(std::move(row));
    if (e.req.report) e.req.report(e.req.report_user, s->iteration, s->params, e.p, s->objective);
    return 0;
  }

  // Objective-change and parameter-change criteria (CONVERGEOBJ=, CONVERGEPARM=).
  static int converged(OptimState* s) {
    Engine& e = self(s);
    const ProcOptionsRun& o = e.req.options;
    bool obj_ok = false, parm_ok = false;
    if (s->iteration > 0) {
      double change = std::fabs(s->objective - s->old_objective) / (std::fabs(s->old_objective) + 1e-6);
      obj_ok = change < o.converge;
      double largest = 0;
      if (!e.previous_params.empty())
        for (int a = 0; a < e.p; ++a)
          largest = std::max(largest, std::fabs(s->params[a] - e.previous_params[a]) /
                                          (std::fabs(e.previous_params[a]) + 1e-6));
      else
        largest = 1e300;
      parm_ok = largest < o.converge_parm;
    }
    e.previous_params.assign(s->params, s->params + e.p);
    switch (o.criterion) {
      case 'S': return obj_ok;
      case 'P': return parm_ok;
      case 'B': return obj_ok && parm_ok;
      default: return 0;
    }
  }
};

}  // namespace

void ObservationBatch::size_for(std::int32_t parameters) {
  p = parameters;
  const std::size_t one = static_cast<std::size_t>(std::max(p, 1));
  if (scratch.size() < one) scratch.assign(one, 0.0);
  const std::size_t all = static_cast<std::size_t>(p) * kCapacity;
  if (gradient.size() < all) gradient.assign(all, 0.0);
}

void ObservationBatch::append(ObservationKind k, const ObservationValues& v, bool derivatives) {
  const std::int32_t j = count++;
  kind[j] = k;
  if (k != ObservationKind::Used) return;
  dependent[j] = v.dependent;
  predicted[j] = v.predicted;
  weight[j] = v.weight;
  loss[j] = v.loss;
  resid[j] = v.resid;
  wgtjpj[j] = v.has_wgtjpj ? v.wgtjpj : v.weight;
  has_loss |= v.has_loss;
  has_resid |= v.has_resid;
  has_wgtjpj |= v.has_wgtjpj;
  if (derivatives)
    for (std::int32_t a = 0; a < p; ++a) gradient[static_cast<std::size_t>(a) * kCapacity + j] = v.gradient[a];
}

bool ObservationSource::append_next(bool derivatives, ObservationValues& v, ObservationBatch& batch) {
  v.weight = 1;
  v.has_loss = v.has_resid = v.has_wgtjpj = false;
  const ObservationKind k = next(derivatives, v);
  if (k == ObservationKind::End) return false;
  batch.append(k, v, derivatives);
  return true;
}

std::int32_t ObservationSource::next_batch(bool derivatives, ObservationBatch& b) {
  b.size_for(b.p);
  ObservationValues v;
  v.gradient = b.scratch.data();
  b.count = 0;
  b.has_loss = b.has_resid = b.has_wgtjpj = false;
  while (b.count < ObservationBatch::kCapacity)
    if (!append_next(derivatives, v, b)) break;
  return b.count;
}

namespace {

// The sums of a pass over batches, for P parameters with derivatives (P > 0)
// or none (P = 0). Each batch goes in two steps: the checks of every
// observation at once (nothing carried from one observation to the next, so
// the loop runs on vector registers), then the sums over the used ones in
// order. Every sum is still added to in observation order with the
// operations of the one-at-a-time form (take() in pass_sums), so both give
// the same bits; the cross products are held in vector lanes (lane c of row
// a is J'J(a, c)), which keeps them in registers.
using Lanes = double __attribute__((vector_size(32)));

template <int P>
struct BatchSums {
  static constexpr int kL = P > 0 ? (P + 3) / 4 : 1;  // vectors per row
  Lanes row[P > 0 ? P : 1][kL] = {};
  Lanes jte[kL] = {}, jt1[kL] = {};
  double objective = 0, sse = 0, sum_weight = 0, sum_wy = 0, sum_wy2 = 0, sum_wprime = 0;
  std::int32_t used = 0;
  bool loss_defined = false;
};

// One batch's checks: per observation 1 when its values pass take()'s checks
// (`ready`: those before the residual's and the objective's bounds), its
// residual and its weighted loss.
struct BatchChecks {
  static constexpr int kCap = ObservationBatch::kCapacity;
  alignas(64) std::int64_t ok[kCap];
  alignas(64) std::int64_t ready[kCap];
  alignas(64) double resid[kCap];
  alignas(64) double loss[kCap];
  alignas(64) static constexpr double kZeros[kCap] = {};
};

// (GCC 12 takes the lanes built from the gradient for uninitialized.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// take()'s checks, whatever the observation's kind. A value is finite when
// v - v is 0 (NaN for an infinity or a missing value); a weight passes when
// it is positive (take() refuses zero and negative ones).
// kSpecial: the batch has _LOSS_ or _RESID_ values (the plain form, without
// them, is the one that runs on vector registers).
template <int P, bool kSpecial>
[[gnu::always_inline]] inline void check_batch_body(const ObservationBatch::View& c, const double* wj, bool has_loss,
                                                    bool has_resid, int n, BatchChecks& out) {
  const double* __restrict y = c.dependent;
  const double* __restrict f = c.predicted;
  const double* __restrict w = c.weight;
  const double* __restrict wp = wj;
  const double* __restrict lv = has_loss ? c.loss : BatchChecks::kZeros;
  const double* __restrict rv = has_resid ? c.resid : BatchChecks::kZeros;
  const double* __restrict g[P > 0 ? P : 1];
  for (int a = 0; a < P; ++a) g[a] = c.gradient[a];
  std::int64_t* __restrict ok = out.ok;
  std::int64_t* __restrict ready = out.ready;
  double* __restrict resid = out.resid;
  double* __restrict loss = out.loss;
  for (int j = 0; j < n; ++j) {
    double t = (y[j] - y[j]) + (f[j] - f[j]) + (w[j] - w[j]) + (wp[j] - wp[j]) + (lv[j] - lv[j]) + (rv[j] - rv[j]);
    double largest = 0;
    for (int a = 0; a < P; ++a) {
      t += g[a][j] - g[a][j];
      largest = std::max(largest, std::fabs(g[a][j]));
    }
    const double aw = std::fabs(w[j]);
    const bool pre = (t == 0) & (w[j] > 0) & (wp[j] > 0) & (largest * aw < kAccumulationBound);
    double r, l;
    if constexpr (kSpecial) {
      r = has_resid ? rv[j] : y[j] - f[j];
      l = (has_loss ? lv[j] : r * r) * w[j];
    } else {
      r = y[j] - f[j];
      l = r * r * w[j];
    }
    ready[j] = pre;
    ok[j] = pre & (has_loss | (std::fabs(r) < kAccumulationBound)) & (std::fabs(l) < kObjectiveBound);
    resid[j] = r;
    loss[j] = l;
  }
}

template <int P>
[[gnu::always_inline]] inline void sum_batch_body(BatchSums<P>& s, const BatchChecks& k, const ObservationKind* kind,
                                                  const ObservationBatch::View& c, const double* wj, bool has_loss,
                                                  int n, std::uint8_t* used_bits) {
  constexpr int L = BatchSums<P>::kL;
  const double* __restrict y = c.dependent;
  const double* __restrict w = c.weight;
  const double* __restrict wp = wj;
  const double* __restrict g[P > 0 ? P : 1];
  for (int a = 0; a < P; ++a) g[a] = c.gradient[a];
  BatchSums<P> acc = s;
  for (int j = 0; j < n; ++j) {
    const bool counted = kind[j] == ObservationKind::Used;
    if (has_loss) acc.loss_defined |= counted & (k.ready[j] != 0);
    const bool u = counted & (k.ok[j] != 0);
    used_bits[j] = u;
    if (!u) continue;
    ++acc.used;
    const double r = k.resid[j];
    acc.objective += k.loss[j];
    acc.sse += w[j] * r * r;
    acc.sum_weight += w[j];
    acc.sum_wy += w[j] * y[j];
    acc.sum_wy2 += w[j] * y[j] * y[j];
    acc.sum_wprime += wp[j];
    if constexpr (P > 0) {
      auto at = [&](int a) { return a < P ? g[a][j] : 0.0; };
      Lanes gl[L] = {};
      for (int l = 0; l < L; ++l) gl[l] = Lanes{at(4 * l), at(4 * l + 1), at(4 * l + 2), at(4 * l + 3)};
      const double wr = w[j] * r;
      for (int l = 0; l < L; ++l) {
        acc.jte[l] -= wr * gl[l];
        acc.jt1[l] += wp[j] * gl[l];
      }
      for (int a = 0; a < P; ++a) {
        const double wa = wp[j] * gl[a / 4][a % 4];
        for (int l = 0; l <= a / 4; ++l) acc.row[a][l] += wa * gl[l];
      }
    }
  }
  s = acc;
}
#pragma GCC diagnostic pop

template <int P>
void batch_default(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b, const ObservationBatch::View& c,
                   const double* wj, int n, std::uint8_t* used_bits) {
  if (b.has_loss || b.has_resid)
    check_batch_body<P, true>(c, wj, b.has_loss, b.has_resid, n, k);
  else
    check_batch_body<P, false>(c, wj, false, false, n, k);
  sum_batch_body<P>(s, k, b.kind, c, wj, b.has_loss, n, used_bits);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same operations on wider registers (no fused multiply-adds: AVX2
// alone has none, so the bits are those of the default form).
template <int P>
__attribute__((target("avx2"))) void batch_avx2(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b,
                                                const ObservationBatch::View& c, const double* wj, int n,
                                                std::uint8_t* used_bits) {
  if (b.has_loss || b.has_resid)
    check_batch_body<P, true>(c, wj, b.has_loss, b.has_resid, n, k);
  else
    check_batch_body<P, false>(c, wj, false, false, n, k);
  sum_batch_body<P>(s, k, b.kind, c, wj, b.has_loss, n, used_bits);
}
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// One batch into the sums; used_bits[j] 1 when observation j is used.
template <int P>
void sum_batch(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b, const ObservationBatch::View& c,
               const double* wj, int n, std::uint8_t* used_bits) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) return batch_avx2<P>(s, k, b, c, wj, n, used_bits);
#endif
  batch_default<P>(s, k, b, c, wj, n, used_bits);
}

// The pass's sums for P parameters when P > 0 (the cross products then live
// in fixed-size locals the compiler can keep in registers and unroll over),
// or for any number when P is 0. Both forms do the same operations in the
// same order, so they give the same bits.
template <int P>
std::int32_t pass_sums(ObservationSource& source, const double* params, const std::int32_t p_any, bool derivatives,
                       PassSums& sums, std::vector<std::uint8_t>* mask, bool second_derivatives) {
  constexpr bool fixed = P > 0;
  const int p = fixed ? P : p_any;
  // Second derivatives come one observation at a time (the batches carry
  // none); the passes without them keep the batch road.
  const bool second = derivatives && second_derivatives;
  sums = PassSums{};
  if (mask != nullptr) mask->clear();
  if (derivatives) {
    sums.jtj.assign(packed_size(p), 0.0);
    sums.jte.assign(p, 0.0);
    sums.jt1.assign(p, 0.0);
  }
  std::vector<double> hessian_row;
  if (second) {
    sums.second_order.assign(packed_size(p), 0.0);
    hessian_row.assign(packed_size(p), 0.0);
  }
  const double* const hrow = hessian_row.data();
  double* const second_sum = sums.second_order.data();
  const std::size_t hsize = hessian_row.size();
  std::vector<double> grad_store(fixed ? 0 : static_cast<std::size_t>(std::max(p, 1)));
  constexpr std::size_t kFixed = fixed ? static_cast<std::size_t>(P) : 1;
  std::array<double, kFixed> grad_fixed{}, jte_fixed{}, jt1_fixed{};
  std::array<double, kFixed*(kFixed + 1) / 2> jtj_fixed{};
  // The sums live in locals (registers) and the matrices behind local
  // pointers: stores through the matrices cannot then force the sums to be
  // reloaded at every observation.
  double* const grad = fixed ? grad_fixed.data() : grad_store.data();
  double* const jte = !derivatives ? nullptr : fixed ? jte_fixed.data() : sums.jte.data();
  double* const jt1 = !derivatives ? nullptr : fixed ? jt1_fixed.data() : sums.jt1.data();
  double* const jtj = !derivatives ? nullptr : fixed ? jtj_fixed.data() : sums.jtj.data();
  double objective = 0, sse = 0, sum_weight = 0, sum_wy = 0, sum_wy2 = 0, sum_wprime = 0;
  std::int32_t read = 0, used = 0;
  bool loss_defined = false;

  // One observation's checks and sums; `g` holds its derivatives at the
  // given stride. True when the observation is used.
  auto take = [&](double y, double f, double w, bool has_loss, double loss_value, bool has_resid, double resid,
                  double wj, const double* const* g, std::size_t j) {
    if (!usable(f) || !usable(y) || !usable(w) || w == 0) return false;
    if ((has_loss && !usable(loss_value)) || (has_resid && !usable(resid)) || !usable(wj)) return false;
    if (derivatives) {
      double largest = 0;
      bool ok = true;
      for (int a = 0; a < p; ++a) {
        const double d = g[a][j];
        grad[a] = d;
        ok = ok && usable(d);
        largest = std::max(largest, std::fabs(d));
      }
      // Derivatives this large would overflow the cross products.
      if (!ok || !(largest * std::fabs(w) < kAccumulationBound)) return false;
      // A missing second derivative leaves the observation out of the
      // Newton sums, and so out of every sum.
      if (second)
        for (std::size_t k = 0; k < hsize; ++k)
          if (!usable(hrow[k])) return false;
    }
    // Only positive weights are used, for the cross products and for the
    // objective alike: a negative contribution could make the objective
    // unbounded below, and the used set must be one set for every sum.
    if (wj <= 0 || w < 0) return false;
    const double r = has_resid ? resid : y - f;
    double loss;
    if (has_loss) {
      loss = loss_value;
      loss_defined = true;
    } else {
      // A residual this large cannot be squared safely: the observation is
      // left out of every sum, not only of the objective.
      if (!(std::fabs(r) < kAccumulationBound)) return false;
      loss = r * r;
    }
    loss *= w;
    if (!(std::fabs(loss) < kObjectiveBound)) return false;
    ++used;
    objective += loss;
    sse += w * r * r;
    sum_weight += w;
    sum_wy += w * y;
    sum_wy2 += w * y * y;
    sum_wprime += wj;
    if (derivatives) {
      // The gradient row holds -J'Wr (half the objective's gradient for a
      // sum of squares); the cross products take the weights W'.
      const double wr = w * r;
      double* row = jtj;
      for (int a = 0; a < p; row += ++a) {
        const double wa = wj * grad[a];
        jte[a] -= wr * grad[a];
        jt1[a] += wa;
        for (int c = 0; c <= a; ++c) row[c] += wa * grad[c];
      }
      // The Newton term: sum of w' * r * H.
      if (second) {
        const double rw = r * wj;
        for (std::size_t k = 0; k < hsize; ++k) second_sum[k] += rw * hrow[k];
      }
    }
    return true;
  };

  source.rewind(params);
  if (!source.delivers_batches() || second) {
    std::vector<double> values(static_cast<std::size_t>(std::max(p, 1)));
    ObservationValues v;
    v.gradient = values.data();
    if (second) v.hessian = hessian_row.data();
    std::vector<const double*> columns(values.size());
    for (std::size_t a = 0; a < values.size(); ++a) columns[a] = values.data() + a;
    for (;;) {
      v.weight = 1;
      v.has_loss = v.has_resid = v.has_wgtjpj = false;
      const ObservationKind k = source.next(derivatives, v);
      if (k == ObservationKind::End) break;
      ++read;
      if (mask != nullptr && (read - 1) % 8 == 0) mask->push_back(0);
      if (k != ObservationKind::Used) continue;
      if (take(v.dependent, v.predicted, v.weight, v.has_loss, v.loss, v.has_resid, v.resid,
               v.has_wgtjpj ? v.wgtjpj : v.weight, columns.data(), 0) &&
          mask != nullptr)
        mask->back() |= static_cast<std::uint8_t>(0x80u >> ((read - 1) % 8));
    }
  } else {
    constexpr int kCap = ObservationBatch::kCapacity;
    auto batch = std::make_unique<ObservationBatch>();
    ObservationBatch& b = *batch;
    b.p = p;
    b.gradient.assign(static_cast<std::size_t>(p) * kCap, 0.0);
    b.scratch.assign(static_cast<std::size_t>(std::max(p, 1)), 0.0);
    std::uint8_t used_bits[kCap];
    std::vector<const double*> own_columns(static_cast<std::size_t>(std::max(p, 1)));
    const ObservationBatch::View own{b.dependent, b.predicted, b.weight, b.wgtjpj, b.loss, b.resid, own_columns.data()};
    // Fixed P with derivatives, or no derivatives: the two-step form.
    const bool two_step = fixed || !derivatives;
    BatchSums<P> batch_sums;
    auto checks = std::make_unique<BatchChecks>();
    for (;;) {
      b.view = nullptr;
      const int n = source.next_batch(derivatives, b);
      if (n <= 0) break;
      for (int a = 0; a < p; ++a)
        own_columns[static_cast<std::size_t>(a)] = b.gradient.data() + static_cast<std::size_t>(a) * kCap;
      const ObservationBatch::View& c = b.view != nullptr ? *b.view : own;
      const double* const wj = b.has_wgtjpj ? c.wgtjpj : c.weight;
      if (two_step) {
        read += n;
        sum_batch<P>(batch_sums, *checks, b, c, wj, n, used_bits);
      } else {
        for (int j = 0; j < n; ++j) {
          ++read;
          used_bits[j] = b.kind[j] == ObservationKind::Used &&
                         take(c.dependent[j], c.predicted[j], c.weight[j], b.has_loss, c.loss[j], b.has_resid,
                              c.resid[j], wj[j], c.gradient, static_cast<std::size_t>(j));
        }
      }
      if (mask != nullptr) {
        // Observation i of the pass is bit 0x80 >> (i % 8) of byte i / 8.
        const std::int32_t first = read - n;
        mask->resize(static_cast<std::size_t>((read + 7) / 8), 0);
        for (int j = 0; j < n; ++j)
          if (used_bits[j])
            (*mask)[static_cast<std::size_t>((first + j) / 8)] |=
                static_cast<std::uint8_t>(0x80u >> ((first + j) % 8));
      }
    }
    if (two_step) {
      objective = batch_sums.objective;
      sse = batch_sums.sse;
      sum_weight = batch_sums.sum_weight;
      sum_wy = batch_sums.sum_wy;
      sum_wy2 = batch_sums.sum_wy2;
      sum_wprime = batch_sums.sum_wprime;
      used = batch_sums.used;
      loss_defined = batch_sums.loss_defined;
      if constexpr (fixed) {
        double* row = jtj;
        for (int a = 0; a < P; row += ++a) {
          jte[a] = batch_sums.jte[a / 4][a % 4];
          jt1[a] = batch_sums.jt1[a / 4][a % 4];
          for (int c = 0; c <= a; ++c) row[c] = batch_sums.row[a][c / 4][c % 4];
        }
      }
    }
  }
  if (fixed && derivatives) {
    std::copy(jte_fixed.begin(), jte_fixed.end(), sums.jte.begin());
    std::copy(jt1_fixed.begin(), jt1_fixed.end(), sums.jt1.begin());
    std::copy(jtj_fixed.begin(), jtj_fixed.end(), sums.jtj.begin());
  }
  sums.objective = objective;
  sums.sse = sse;
  sums.sum_weight = sum_weight;
  sums.sum_wy = sum_wy;
  sums.sum_wy2 = sum_wy2;
  sums.sum_wprime = sum_wprime;
  sums.read = read;
  sums.used = used;
  sums.loss_defined = loss_defined;
  return sums.used;
}

}  // namespace

std::int32_t full_pass(ObservationSource& source, const double* params, std::int32_t p, bool derivatives,
                       PassSums& sums, std::vector<std::uint8_t>* mask, bool second_derivatives) {
  switch (derivatives ? p : 0) {
    case 1: return pass_sums<1>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 2: return pass_sums<2>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 3: return pass_sums<3>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 4: return pass_sums<4>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 5: return pass_sums<5>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 6: return pass_sums<6>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 7: return pass_sums<7>(source, params, p, derivatives, sums, mask, second_derivatives);
    case 8: return pass_sums<8>(source, params, p, derivatives, sums, mask, second_derivatives);
    default: return pass_sums<0>(source, params, p, derivatives, sums, mask, second_derivatives);
  }
}

double bound_constraint_value(const ParamBound& b, const double* params, double eps) {
  double left, right;
  if (b.other >= 0) {
    left = params[b.param];
    right = params[b.other];
  } else if (b.upper) {
    left = params[b.param];
    right = b.value;
  } else {
    left = b.value;
    right = params[b.param];
  }
  if (!usable(left) || !usable(right)) return 0;
  return b.strict ? (right - left) * (1 - eps) - eps : right - left;
}

void restrict_to_free_directions(double* v, std::int32_t p, const double* const* z, std::int32_t k) {
  if (k <= 0 || k >= p) return;
  // W = Z'VZ (k x k), then V(m, i) = z_m' W z_i, z_i row i of Z.
  std::vector<double> vz(static_cast<std::size_t>(p) * k, 0.0);
  for (int i = 0; i < p; ++i)
    for (int c = 0; c < k; ++c) {
      double sum = 0;
      for (int j = 0; j < p; ++j) sum += v[get_packed_index(std::max(i, j), std::min(i, j))] * z[c][j];
      vz[static_cast<std::size_t>(i) * k + c] = sum;
    }
  std::vector<double> w(static_cast<std::size_t>(k) * k, 0.0);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      double sum = 0;
      for (int i = 0; i < p; ++i) sum += z[a][i] * vz[static_cast<std::size_t>(i) * k + b];
      w[static_cast<std::size_t>(a) * k + b] = sum;
    }
  std::vector<double> u(static_cast<std::size_t>(k));
  for (int i = 0; i < p; ++i) {
    for (int a = 0; a < k; ++a) {
      double sum = 0;
      for (int b = 0; b < k; ++b) sum += w[static_cast<std::size_t>(a) * k + b] * z[b][i];
      u[a] = sum;
    }
    for (int m = i; m < p; ++m) {
      double sum = 0;
      for (int a = 0; a < k; ++a) sum += z[a][m] * u[a];
      v[get_packed_index(m, i)] = sum;
    }
  }
}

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
    for (int j = 0; j < p; ++j)
      a[i * p + j] = (pivot[i] == '1' && pivot[j] == '1') ? -a[i * p + j] : 0.0;
  return rank;
}

void compute_inference(const FitRequest& request, FitResults& r) {
  const ProcOptionsRun& o = request.options;
  const int p = static_cast<int>(r.estimates.size());
  const int n = r.obs_used;
  const double tol = o.tolerance;
  const double uss = r.sum_wy2, sse = r.sse;
  r.ss[1] = (uss < tol && std::fabs(sse) < tol) ? 0.0 : sse;
  r.ss[2] = uss;
  r.ss[0] = uss - r.ss[1];
  if (std::fabs(r.ss[0]) < tol) r.ss[0] = 0;
  r.ss[3] = std::fabs(r.sum_weight) > 1e-20 ? uss - (r.sum_wy / r.sum_weight) * r.sum_wy : 0.0;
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
  // s2 and the standard errors.
  if (o.sigsq_given)
    r.s2 = o.sigsq;
  else
    r.s2 = r.df[1] > 0 ? sse / r.df[1] : nan_value();
  r.std_errors.assign(p, nan_value());
  r.t_values.assign(p, nan_value());
  r.p_values.assign(p, nan_value());
  r.lower.assign(p, nan_value());
  r.upper.assign(p, nan_value());
  // Without error degrees of freedom the t distribution does not exist: with
  // a known SIGSQ= the tests and limits use the normal distribution (infinite
  // degrees of freedom), otherwise they are missing.
  const bool normal = r.df[1] <= 0 && o.sigsq_given;
  double tq = 0;
  if (normal)
    r.t_quantile = compute_normal_quantile(1 - 0.5 * o.alpha);
  else
    r.t_quantile = (r.df[1] > 0 && compute_t_quantile(1 - 0.5 * o.alpha, r.df[1], &tq) == 0) ? tq : nan_value();
  for (int j = 0; j < p; ++j) {
    const double a = r.inverse[j * p + j];
    // A variance that overflows is not representable: missing, never a
    // clamped finite value.
    const long double v = static_cast<long double>(r.s2) * a;
    if (usable(r.s2) && v >= 0 && std::isfinite(static_cast<double>(v)) && r.pivot[j] != '0')
      r.std_errors[j] = std::sqrt(static_cast<double>(v));
    const double se = r.std_errors[j];
    if (usable(se) && se > 0) {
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
  // The active constraints' multipliers: standard errors from the bordered
  // inverse, limits at 95% from the beta distribution of t^2 / e.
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
  // Soundness of the inverse A: singular or a negative variance (2), else
  // whether A is positive semi-definite, by a Cholesky factorisation that
  // takes pivots within tolerance * |A(l, l)| of 0 as 0.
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
  r.corr.assign(static_cast<std::size_t>(p) * p, nan_value());
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      const double d = r.inverse[i * p + i] * r.inverse[j * p + j];
      if (r.pivot[i] != '0' && r.pivot[j] != '0' && d > 0) r.corr[i * p + j] = r.inverse[i * p + j] / std::sqrt(d);
    }
}

int fit_model(const FitRequest& request, ObservationSource& source, FitResults& res) {
  Engine e(request, source, res);
  const ProcOptionsRun& o = request.options;
  const int p = static_cast<int>(request.start.size());
  e.p = p;
  res = FitResults{};
  OptimState& st = e.st;
  st.step_kind = o.method == FitMethod::Marquardt ? kStepMarquardt : kStepLineSearch;
  std::vector<std::string> names = request.names;
  names.resize(p);
  names.push_back("Residual");
  std::vector<std::string> proj;
  for (int i = 0; i <= p; ++i) proj.push_back("Proj" + std::to_string(i));
  std::vector<const char*> name_ptrs, proj_ptrs;
  for (auto& n : names) name_ptrs.push_back(n.c_str());
  for (auto& n : proj) proj_ptrs.push_back(n.c_str());
  st.param_names = name_ptrs.data();
  st.proj_names = proj_ptrs.data();
  st.residual_name = name_ptrs.back();
  st.param_count = p;
  st.proc = &e;
  st.converge = o.converge;
  st.singular_tol = o.tolerance;
  // A loss of the program's own may be negative or never come near 0: the
  // test of an objective below the tolerance is then off.
  st.objective_floor = request.has_loss ? -o.tolerance : o.tolerance;
  st.search_mode = o.halving ? static_cast<char>(o.smethod) : 'N';
  st.max_iter = o.maxiter;
  st.max_subiter = o.maxsubit;
  st.line_search.max_tries = o.maxsubit;
  st.eigen_inverse = o.g4_inverse ? 1 : 0;
  st.print_level = 1;
  std::memcpy(st.caption_label, "        ", 9);

  const int nb = static_cast<int>(request.bounds.size());
  if (alloc_constraint_tables(0, nb, &st) != 0) return 1;
  e.bound_values.assign(nb, 0.0);
  e.bound_coefs.assign(nb, {-1.0, 1.0});
  for (int i = 0; i < nb; ++i) {
    const ParamBound& b = request.bounds[i];
    if (b.strict) e.bound_coefs[i] = {-(1 - o.strict_bound_epsilon), 1 - o.strict_bound_epsilon};
    std::int32_t params[2];
    const double* coefs[2];
    int terms = 0;
    const bool param_left = b.other >= 0 || b.upper;
    if (param_left) {
      params[terms] = b.param;
      coefs[terms++] = &e.bound_coefs[i][0];
    }
    if (b.other >= 0 || !b.upper) {
      params[terms] = b.other >= 0 ? b.other : b.param;
      coefs[terms++] = &e.bound_coefs[i][1];
    }
    if (add_constraint(params, coefs, terms, &e.bound_values[i], 1, nullptr, nullptr, nullptr, 0,
                       b.name.empty() ? b.text.c_str() : b.name.c_str(), &request.bounds[i], &st) != 0)
      return 1;
  }
  if (init_optimizer(&st) != 0) return 1;
  std::copy(request.start.begin(), request.start.end(), st.params);

  OptimCallbacks& cb = st.callbacks;
  cb.evaluate = &Engine::evaluate;
  cb.gradient = &Engine::gradient;
  cb.hessian = &Engine::hessian;
  if (nb > 0) {
    cb.constraint_values = &Engine::constraint_values;
    cb.constraint_gradients = &Engine::constraint_gradients;
  }
  cb.report = &Engine::report;
  if (o.criterion != 'R') cb.converged = &Engine::converged;
  ActiveSetWork* as = st.active_set;
  as->lambda = 0;
  as->penalty_weight = 1.110223024625157e-16;
  as->step_failed = 0;
  st.iteration = 0;
  st.old_obs_used = 0;
  st.line_search.tries = 0;
  st.line_search.step = 1.0;
  st.line_search.prev_step = 1.0;
  st.inverse_work->svd_switch = st.eigen_inverse != 0;

  bool interrupted = false;
  try {
    run_optimizer(&st);
  } catch (const StepInterrupt&) {
    // The optimiser's recovery point: an interrupt ends the run as one that
    // did not converge, at the last iterate it reported; the rest of the
    // fit (final pass, covariance) goes on from there.
    interrupted = true;
    st.status = OPTIM_NO_USABLE_STEP;
    if (!res.history.empty()) std::copy_n(res.history.back().begin() + 1, p, st.params);
    else std::copy(request.start.begin(), request.start.end(), st.params);
  }
  res.status = st.status;
  res.converged = !interrupted && st.status == OPTIM_CONVERGED;
  res.interrupted = interrupted;
  res.iterations = interrupted && !res.history.empty() ? static_cast<std::int32_t>(res.history.back()[0]) : st.iteration;
  res.subiterations = st.total_subiterations;
  res.measure_r = st.rel_offset;
  res.measure_ppc = st.ppc;
  res.ppc_parameter = st.ppc_index;
  // RPC: the largest relative change of a parameter in the last iteration.
  res.measure_rpc = nan_value();
  if (res.history.size() >= 2) {
    const auto& now = res.history.back();
    const auto& before = res.history[res.history.size() - 2];
    double largest = 0;
    for (int a = 0; a < p; ++a) {
      const double change = std::fabs(now[a + 1] - before[a + 1]) / (std::fabs(before[a + 1]) + 1e-6);
      if (change >= largest) {
        largest = change;
        res.rpc_parameter = a;
      }
    }
    res.measure_rpc = largest;
  }
  res.objective_change = st.rel_objective_change;
  res.estimates.assign(st.params, st.params + p);
  res.singular_steps = st.active_set->singular != 0 || st.xpx_rank < p;

  // Final pass at the estimates: the sums of the tables and J'W'J.
  // The optimiser's last pass with derivatives is usually at the estimates:
  // then it is this pass (the same function at the same point), kept.
  PassSums sums;
  if (e.cache_current()) {
    sums = std::move(e.cache);
    res.used_mask = std::move(e.cache_mask);
    e.cache_at.clear();
  } else {
    full_pass(source, res.estimates.data(), p, true, sums, &res.used_mask, e.newton);
  }
  // The matrix inverted for the covariance: J'W'J, or for NEWTON the
  // Hessian J'W'J - sum of w' r H (observed information).
  const std::vector<double> information = Engine::hessian_of(sums, e.newton);
  res.sse = sums.sse;
  res.objective = sums.objective;
  res.loss_objective = request.has_loss || sums.loss_defined;
  res.obs_read = sums.read;
  res.obs_used = sums.used;
  res.sum_weight = sums.sum_weight;
  res.sum_wy = sums.sum_wy;
  res.sum_wy2 = sums.sum_wy2;
  if (sums.used == 0) return 1;

  res.bound_active.assign(nb, 0);
  res.multipliers.assign(nb, nan_value());
  res.multiplier_se.assign(nb, nan_value());
  res.multiplier_var.assign(nb, nan_value());
  res.inverse.assign(static_cast<std::size_t>(p) * p, 0.0);
  // The cross products bordered by J'W'1 and the sum of W': the matrix that
  // decides whether the model holds a constant.
  const std::size_t bordered = packed_size(p + 1);
  std::vector<double> basis(bordered, 0.0);
  std::copy(sums.jtj.begin(), sums.jtj.end(), basis.begin());
  for (int a = 0; a < p; ++a) basis[get_packed_index(p, a)] = sums.jt1[a];
  basis[get_packed_index(p, p)] = sums.sum_wprime;

  const int m = nb > 0 ? active_count(&st) : 0;
  if (m > 0) {
    // The optimiser's matrices at the estimates, then its factorisation of
    // the active constraints: their null-space basis, multipliers and the
    // cross products bordered by their gradients, inverted.
    std::fill(st.xpx, st.xpx + st.xpx_bytes / 8, 0.0);
    std::copy(information.begin(), information.end(), st.xpx);
    for (int a = 0; a < p; ++a) {
      st.grad_row[a] = sums.jte[a];
      st.xpx[get_packed_index(p, a)] = sums.jte[a];
    }
    st.grad_row[p] = std::fabs(sums.objective);
    st.xpx[get_packed_index(p, p)] = sums.objective;
    st.corner = sums.objective;
    evaluate_constraints(&st);
    factor_active_constraints(&st);
    std::copy(st.xpx, st.xpx + st.xpx_bytes / 8, as->saved_xpx);
    compute_search_direction(&st);
    const int k = as->null_basis_count;
    if (as->active_rank > 0 && as->active_rank < p && k > 0) {
      restrict_to_free_directions(basis.data(), p, as->null_basis, k);
      project_to_null_space(&st, &basis[get_packed_index(p, 0)], p);
    }
    // Slots of independent constraints border the inverse, in slot order.
    std::vector<int> border(static_cast<std::size_t>(m), -1);
    for (int j = 0, r = 0; j < m; ++j)
      if (as->active_letters[j] == '1') border[j] = r++;
    const int refused = invert_with_constraints(&st);
    res.constrained_inverse_refused = refused != 0;
    res.pivot.assign(p, '0');
    res.rank = 0;
    for (int i = 0; i < p; ++i) {
      res.pivot[i] = refused ? '0' : as->inverse_letters[i];
      if (res.pivot[i] == '1') ++res.rank;
    }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        if (res.pivot[i] == '1' && res.pivot[j] == '1')
          res.inverse[i * p + j] = st.xpx[get_packed_index(std::max(i, j), std::min(i, j))];
    for (int j = 0; j < m; ++j) {
      const OptimConstraint* c = st.active_list[j];
      const int b = static_cast<int>(static_cast<const ParamBound*>(c->symbol) - request.bounds.data());
      if (b < 0 || b >= nb) continue;
      res.active_bounds.push_back(b);
      res.bound_active[b] = 1;
      res.multipliers[b] = as->multipliers[j];
      if (!refused && border[j] >= 0 && as->active_letters[j] != '0')
        res.multiplier_var[b] = -st.xpx[get_packed_index(p + border[j], p + border[j])];
    }
    res.active_count = m;
  } else {
    std::vector<double> a(static_cast<std::size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) a[i * p + j] = a[j * p + i] = information[get_packed_index(i, j)];
    res.rank = sweep_inverse(a, p, o.tolerance, res.pivot, usable(res.sse) && res.sse < 1e-12);
    res.inverse = std::move(a);
  }

  // Whether the column of the weights lies in the span of the Jacobian's
  // columns (in the free directions): the residual of regressing it on them.
  {
    std::vector<double> g(static_cast<std::size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) g[i * p + j] = g[j * p + i] = basis[get_packed_index(i, j)];
    std::vector<char> letters;
    sweep_inverse(g, p, o.tolerance, letters);
    double explained = 0;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        explained += basis[get_packed_index(p, i)] * g[i * p + j] * basis[get_packed_index(p, j)];
    const double total = basis[get_packed_index(p, p)];
    res.intercept_in_span = total > 0 && (total - explained) <= 1e-7 * total;
  }
  compute_inference(request, res);
  return 0;
}

}  // namespace kovdorv
