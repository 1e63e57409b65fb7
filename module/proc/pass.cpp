// The pass over the observations (pass.h): the batch and one-at-a-time
// roads, both judging observations by accept_observation().
#include "module/proc/pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "module/host/code_paths.h"
#include "module/numeric/packed.h"
#include "module/proc/offset_measure.h"

namespace kovdorv {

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
  const ObservationKind k = next_fresh(derivatives, v);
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

void ObservationRows::size_for(std::int32_t parameters, bool second, std::int32_t cell_values) {
  p = parameters;
  b = second ? static_cast<std::int32_t>(packed_size(p)) : 0;
  cell_count = cell_values;
  auto fit = [](std::vector<double>& v, std::int32_t width) {
    const std::size_t all = static_cast<std::size_t>(std::max(width, 1)) * kCapacity;
    if (v.size() < all) v.assign(all, 0.0);
  };
  fit(gradient, p);
  fit(hessian, b);
  fit(cells, cell_count);
}

void ObservationRows::take(std::int32_t j, ObservationKind k, const ObservationValues& v) {
  kind[j] = k;
  ran[j] = k == ObservationKind::Used || v.ran;
  if (!ran[j]) {
    const double m = missing_value();
    dependent[j] = predicted[j] = weight[j] = resid[j] = m;
    return;
  }
  dependent[j] = v.dependent;
  predicted[j] = v.predicted;
  weight[j] = v.weight;
  resid[j] = v.resid;
  has_resid |= v.has_resid;
}

std::int32_t ObservationSource::next_rows(bool hessian, const std::vector<const HostSymbol*>& cells,
                                          ObservationRows& rows) {
  rows.size_for(rows.p, hessian, static_cast<std::int32_t>(cells.size()));
  rows.count = 0;
  rows.has_resid = false;
  ObservationValues v;
  const std::int32_t limit = rows.current_cells ? 1 : ObservationRows::kCapacity;
  while (rows.count < limit) {
    const std::int32_t j = rows.count;
    v.gradient = rows.gradient.data() + static_cast<std::size_t>(j) * rows.p;
    v.hessian = hessian ? rows.hessian.data() + static_cast<std::size_t>(j) * rows.b : nullptr;
    v.ran = false;
    const ObservationKind k = next(true, v);
    if (k == ObservationKind::End) break;
    rows.take(j, k, v);
    double* to = rows.cells.data() + static_cast<std::size_t>(j) * cells.size();
    for (const HostSymbol* s : cells) *to++ = *s->value;
    ++rows.count;
  }
  return rows.count;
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
  alignas(64) double root[kCap];  // square roots of the weights (for the factor's rows)
  alignas(64) static constexpr double kZeros[kCap] = {};
};

// (GCC 12 takes the lanes built from the gradient for uninitialized.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The acceptance rule over a batch, whatever each observation's kind: per
// observation its verdict, residual and weighted loss. A value is finite
// when v - v is 0 (NaN for an infinity or a missing value).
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
    const ObservationCheck o{y[j], f[j], w[j], wp[j], lv[j], rv[j], t, largest};
    const ObservationVerdict v =
        kSpecial ? accept_observation(o, has_loss, has_resid) : accept_observation(o, false, false);
    ready[j] = v.ready;
    ok[j] = v.used;
    resid[j] = v.resid;
    loss[j] = v.loss;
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

// Checks, then sums: the one body of a batch, compiled for the default
// target and for AVX2.
template <int P>
[[gnu::always_inline]] inline void batch_body(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b,
                                              const ObservationBatch::View& c, const double* wj, int n,
                                              std::uint8_t* used_bits) {
  if (b.has_loss || b.has_resid) check_batch_body<P, true>(c, wj, b.has_loss, b.has_resid, n, k);
  else check_batch_body<P, false>(c, wj, false, false, n, k);
  sum_batch_body<P>(s, k, b.kind, c, wj, b.has_loss, n, used_bits);
}

template <int P>
void batch_default(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b, const ObservationBatch::View& c,
                   const double* wj, int n, std::uint8_t* used_bits) {
  batch_body<P>(s, k, b, c, wj, n, used_bits);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same operations on wider registers (no fused multiply-adds: AVX2
// alone has none, so the bits are those of the default form).
template <int P>
__attribute__((target("avx2"))) void batch_avx2(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b,
                                                const ObservationBatch::View& c, const double* wj, int n,
                                                std::uint8_t* used_bits) {
  batch_body<P>(s, k, b, c, wj, n, used_bits);
}
#endif

// The square roots of n values, correctly rounded on either build (the
// processor's square root instruction, as std::sqrt, without its errno
// path, four or two at a time).
#if defined(__x86_64__) && defined(__GNUC__)
void square_roots_default(const double* v, int n, double* out) {
  int j = 0;
  for (; j + 2 <= n; j += 2) _mm_storeu_pd(out + j, _mm_sqrt_pd(_mm_loadu_pd(v + j)));
  for (; j < n; ++j) out[j] = _mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(v[j])));
}
__attribute__((target("avx2"))) void square_roots_avx2(const double* v, int n, double* out) {
  int j = 0;
  for (; j + 4 <= n; j += 4) _mm256_storeu_pd(out + j, _mm256_sqrt_pd(_mm256_loadu_pd(v + j)));
  for (; j < n; ++j) out[j] = _mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(v[j])));
}
#else
void square_roots_default(const double* v, int n, double* out) {
  for (int j = 0; j < n; ++j) out[j] = std::sqrt(v[j]);
}
#endif
#if defined(__x86_64__) && defined(__GNUC__)
KOV_CHOSEN_BUILD(void, square_roots, (const double* v, int n, double* out), (v, n, out), square_roots_default,
                 square_roots_avx2)
#else
void square_roots(const double* v, int n, double* out) { square_roots_default(v, n, out); }
#endif

// One batch into the sums; used_bits[j] 1 when observation j is used.
template <int P>
void sum_batch(BatchSums<P>& s, BatchChecks& k, const ObservationBatch& b, const ObservationBatch::View& c,
               const double* wj, int n, std::uint8_t* used_bits) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The one choice of the builds (module/host/code_paths.h), for each P.
  if (use_wide_builds()) return batch_avx2<P>(s, k, b, c, wj, n, used_bits);
#endif
  batch_default<P>(s, k, b, c, wj, n, used_bits);
}

// The one-at-a-time road of a pass: every observation through `take` (the
// verdict and the sums of pass_sums); returns the observations read. Second
// derivatives, when wanted, land in `hessian_row`.
template <class Take>
std::int32_t one_at_a_time(ObservationSource& source, bool derivatives, bool second, int p, double* hessian_row,
                           JacobianFactor* factor, std::vector<std::uint8_t>* mask, Take& take) {
  std::vector<double> values(static_cast<std::size_t>(std::max(p, 1)));
  ObservationValues v;
  v.gradient = values.data();
  if (second) v.hessian = hessian_row;
  std::vector<const double*> columns(values.size());
  for (std::size_t a = 0; a < values.size(); ++a) columns[a] = values.data() + a;
  std::int32_t read = 0;
  for (;;) {
    const ObservationKind k = source.next_fresh(derivatives, v);
    if (k == ObservationKind::End) break;
    ++read;
    if (mask != nullptr && (read - 1) % 8 == 0) mask->push_back(0);
    if (k != ObservationKind::Used) continue;
    if (factor != nullptr) factor->refuse_own_terms(v.has_loss, v.has_wgtjpj);
    if (take(v.dependent, v.predicted, v.weight, v.has_loss, v.loss, v.has_resid, v.resid,
             v.has_wgtjpj ? v.wgtjpj : v.weight, columns.data(), 0) &&
        mask != nullptr)
      mark_observation_used(*mask, read - 1);
  }
  return read;
}

// A batch's used-observation bits into the mask: observation i of the pass
// is bit 0x80 >> (i % 8) of byte i / 8, the batch's first observation being
// observation `first`; the bytes this batch starts are made whole in a
// register.
void pack_used_bits(std::vector<std::uint8_t>& mask, std::int32_t first, const std::uint8_t* used_bits, int n) {
  mask.resize(static_cast<std::size_t>((first + n + 7) / 8), 0);
  int j = 0;
  for (; j < n && (first + j) % 8 != 0; ++j)
    if (used_bits[j]) mark_observation_used(mask, first + j);
  std::uint8_t* out = mask.data() + (first + j) / 8;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags are read as a little-endian word");
  // Eight flags (each 0 or 1) at a time: read as one little-endian word,
  // the product gathers flag k into bit 7 - k of its top byte.
  for (; j + 8 <= n; j += 8) {
    std::uint64_t flags;
    std::memcpy(&flags, used_bits + j, sizeof flags);
    *out++ = static_cast<std::uint8_t>((flags * 0x8040201008040201ULL) >> 56);  // a byte no earlier batch wrote
  }
  for (; j < n; ++j)
    if (used_bits[j]) mark_observation_used(mask, first + j);
}

// One observation's row into the factor, out of line: the loops of the
// sums stay small where no factor is made.
[[gnu::noinline]] void add_factor_row(JacobianFactor& factor, double w, double wj, const double* const* g,
                                      std::size_t j, double r) {
  factor.add_scaled_row(std::sqrt(factor.weights_column() ? wj : w), g, j, r);
}

// The pass's sums for P parameters when P > 0 (the cross products then live
// in fixed-size locals the compiler can keep in registers and unroll over),
// or for any number when P is 0. Both forms do the same operations in the
// same order, so they give the same bits.
template <int P>
std::int32_t pass_sums(ObservationSource& source, const double* params, const std::int32_t p_any, bool derivatives,
                       PassSums& sums, std::vector<std::uint8_t>* mask, bool second_derivatives,
                       JacobianFactor* factor) {
  constexpr bool fixed = P > 0;
  const int p = fixed ? P : p_any;
  if (!derivatives) factor = nullptr;
  if (factor != nullptr) factor->reset(p);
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

  // One observation's verdict and sums; `g` holds its derivatives at the
  // given stride. True when the observation is used.
  auto take = [&](double y, double f, double w, bool has_loss, double loss_value, bool has_resid, double resid,
                  double wj, const double* const* g, std::size_t j) {
    ObservationCheck check = observation_check(y, f, w, wj, has_loss ? &loss_value : nullptr,
                                               has_resid ? &resid : nullptr, derivatives ? p : 0, [&](int a) {
                                                 const double d = g[a][j];
                                                 grad[a] = d;
                                                 return d;
                                               });
    // A missing second derivative leaves the observation out of the Newton
    // sums, and so out of every sum.
    if (derivatives && second)
      for (std::size_t k = 0; k < hsize; ++k) check.finite += hrow[k] - hrow[k];
    const ObservationVerdict verdict = accept_observation(check, has_loss, has_resid);
    loss_defined |= has_loss & verdict.ready;
    if (!verdict.used) return false;
    const double r = verdict.resid, loss = verdict.loss;
    ++used;
    objective += loss;
    sse += w * r * r;
    sum_weight += w;
    sum_wy += w * y;
    sum_wy2 += w * y * y;
    sum_wprime += wj;
    if (factor != nullptr && !factor->refused()) add_factor_row(*factor, w, wj, g, j, r);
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
  // Fixed P with derivatives, or no derivatives: the sums go in two steps
  // over batches, also where the default next_batch gathers them one by one
  // (the sums then stay in registers over a batch, where one observation at
  // a time they go through memory around every call of next()).
  const bool two_step = fixed || !derivatives;
  if (second || (!two_step && !source.delivers_batches())) {
    read = one_at_a_time(source, derivatives, second, p, hessian_row.data(), factor, mask, take);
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
      if (factor != nullptr) factor->refuse_own_terms(b.has_loss, b.has_wgtjpj);
      if (two_step) {
        read += n;
        sum_batch<P>(batch_sums, *checks, b, c, wj, n, used_bits);
        // The rows of the factor, from the same checks and values.
        if (factor != nullptr && !factor->refused()) {
          square_roots(factor->weights_column() ? wj : c.weight, n, checks->root);
          factor->add_scaled_rows(checks->root, c.gradient, checks->resid, used_bits, n);
        }
      } else {
        for (int j = 0; j < n; ++j) {
          ++read;
          used_bits[j] = b.kind[j] == ObservationKind::Used &&
                         take(c.dependent[j], c.predicted[j], c.weight[j], b.has_loss, c.loss[j], b.has_resid,
                              c.resid[j], wj[j], c.gradient, static_cast<std::size_t>(j));
        }
      }
      if (mask != nullptr) pack_used_bits(*mask, read - n, used_bits, n);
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
                       PassSums& sums, std::vector<std::uint8_t>* mask, bool second_derivatives,
                       JacobianFactor* factor) {
  switch (derivatives ? p : 0) {
    case 1: return pass_sums<1>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 2: return pass_sums<2>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 3: return pass_sums<3>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 4: return pass_sums<4>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 5: return pass_sums<5>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 6: return pass_sums<6>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 7: return pass_sums<7>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    case 8: return pass_sums<8>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
    default: return pass_sums<0>(source, params, p, derivatives, sums, mask, second_derivatives, factor);
  }
}

}  // namespace kovdorv
