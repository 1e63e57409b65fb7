// The pass over batches of observations: batches of any size and the road
// one observation at a time use and sum exactly the same observations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "module/numeric/packed.h"
#include "module/proc/offset_measure.h"
#include "module/proc/pass.h"

namespace kovdorv {
namespace {

// A source that, when `chunk` is set, hands its observations over in batches
// of that many (a block source that has fewer at hand than the capacity),
// else one by one through next().
class ChunkedSource : public ObservationSource {
 public:
  explicit ChunkedSource(int chunk) : chunk_(chunk) {}
  std::int32_t next_batch(bool derivatives, ObservationBatch& b) override {
    if (chunk_ == 0) return ObservationSource::next_batch(derivatives, b);
    ObservationValues v;
    v.gradient = b.scratch.data();
    b.count = 0;
    while (b.count < chunk_)
      if (!append_next(derivatives, v, b)) break;
    return b.count;
  }
  bool delivers_batches() const override { return chunk_ != 0; }

 private:
  int chunk_;
};

// y = 1 + 2x at x = 0..599 with a line's derivatives (1, x); every 7th
// observation skipped, every 11th with a zero weight.
class LineSource : public ChunkedSource {
 public:
  explicit LineSource(int chunk) : ChunkedSource(chunk) {}
  void rewind(const double*) override { i_ = 0; }
  ObservationKind next(bool derivatives, ObservationValues& v) override {
    if (i_ >= kCount) return ObservationKind::End;
    const int i = i_++;
    if (i % 7 == 3) return ObservationKind::Skipped;
    v.dependent = 1 + 2 * i + 0.01 * (i % 5);
    v.predicted = 1 + 2 * i;
    v.weight = i % 11 == 4 ? 0.0 : 1.0 + 0.001 * i;
    if (derivatives) {
      v.gradient[0] = 1;
      v.gradient[1] = i;
    }
    return ObservationKind::Used;
  }
  static constexpr int kCount = 600;

 private:
  int i_ = 0;
};

TEST(FullPass, BatchesOfAnySizeGiveTheSameSums) {
  const double params[2] = {1, 2};
  LineSource single(0), small(3);
  PassSums a, b;
  std::vector<std::uint8_t> mask_a, mask_b;
  EXPECT_EQ(full_pass(single, params, 2, true, a, &mask_a), full_pass(small, params, 2, true, b, &mask_b));
  EXPECT_EQ(a.read, LineSource::kCount);
  EXPECT_EQ(b.read, LineSource::kCount);
  EXPECT_EQ(a.sse, b.sse);
  EXPECT_EQ(a.jtj, b.jtj);
  EXPECT_EQ(a.jte, b.jte);
  EXPECT_EQ(mask_a, mask_b);
  ASSERT_EQ(mask_a.size(), 75u);
  // Observation 3 is skipped, observation 4 has a zero weight.
  EXPECT_EQ(mask_a[0], 0xE7);
}

// Observations with every kind of value the pass must leave out: missing and
// infinite values, zero and negative weights, derivatives and residuals too
// large to square, a loss beyond the objective's bound, skipped ones; with
// or without the program's _LOSS_, _RESID_ and _WGTJPJ_.
class RoughSource : public ChunkedSource {
 public:
  RoughSource(int p, int chunk, bool loss, bool resid, bool wgtjpj)
      : ChunkedSource(chunk), p_(p), loss_(loss), resid_(resid), wgtjpj_(wgtjpj) {}
  void rewind(const double*) override { i_ = 0; }
  ObservationKind next(bool derivatives, ObservationValues& v) override {
    if (i_ >= kCount) return ObservationKind::End;
    const int i = i_++;
    if (i % 41 == 8) return ObservationKind::Skipped;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double x = 0.37 * i - 40;
    v.predicted = i % 13 == 1 ? nan : std::sin(x) * (1 + i % 9);
    v.dependent = i % 17 == 2 ? inf : i % 37 == 7 ? 1e160 : v.predicted + 0.1 * std::cos(3 * x);
    v.weight = i % 19 == 3 ? -0.5 : i % 23 == 4 ? 0.0 : 0.5 + (i % 5);
    v.has_loss = loss_;
    v.has_resid = resid_;
    v.has_wgtjpj = wgtjpj_;
    v.loss = i % 43 == 9 ? nan : i % 47 == 10 ? 1e305 : 0.25 * std::fabs(std::sin(x));
    v.resid = i % 43 == 9 ? inf : 0.1 * std::cos(5 * x);
    v.wgtjpj = i % 43 == 9 ? 0.0 : 1.5 + std::sin(x);
    if (derivatives)
      for (int a = 0; a < p_; ++a) {
        v.gradient[a] = std::cos(x * (a + 1)) * (a + 1);
        if (i % 29 == 5 && a == i % p_) v.gradient[a] = nan;
        if (i % 31 == 6 && a == 0) v.gradient[a] = 1e200;
      }
    if (v.hessian != nullptr)
      for (idx_t k = 0; k < packed_size(p_); ++k) v.hessian[k] = std::sin(x + static_cast<double>(k));
    return ObservationKind::Used;
  }
  static constexpr int kCount = 1000;

 private:
  int p_;
  bool loss_, resid_, wgtjpj_;
  int i_ = 0;
};

// The pass over batches checks and sums each observation as the pass one at
// a time does (the road of a pass with second derivatives, whose Newton term
// the batches do not carry): the same observations used and the same sums,
// bit for bit, for every number of parameters (the batch sums are
// specialised up to 8) and with or without derivatives and the program's
// special values. The
// factor of the weighted Jacobian made in the same pass is the same on both
// roads too, and is that of the rows [w^1/2 J_i, w^1/2 r_i] of exactly the
// observations used; a loss or cross-product weights of the program's own
// refuse it.
TEST(FullPass, BatchesUseAndSumExactlyAsOneAtATime) {
  const double params[12] = {};
  const struct {
    bool loss, resid, wgtjpj;
  } specials[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
  for (int p : {1, 2, 3, 4, 5, 7, 8, 9})
    for (bool derivatives : {true, false})
      for (const auto& sp : specials)
        for (int chunk : {256, 37}) {
          SCOPED_TRACE(::testing::Message() << "p " << p << " derivatives " << derivatives << " loss " << sp.loss
                                            << " resid " << sp.resid << " wgtjpj " << sp.wgtjpj << " chunk " << chunk);
          RoughSource single(p, 0, sp.loss, sp.resid, sp.wgtjpj), batches(p, chunk, sp.loss, sp.resid, sp.wgtjpj);
          PassSums a, b;
          std::vector<std::uint8_t> mask_a, mask_b;
          JacobianFactor factor_a, factor_b;
          full_pass(single, params, p, derivatives, a, &mask_a, true, &factor_a);
          full_pass(batches, params, p, derivatives, b, &mask_b, false, &factor_b);
          if (derivatives) {
            const bool least_squares = !sp.loss && !sp.wgtjpj;
            EXPECT_EQ(factor_a.refused(), !least_squares);
            EXPECT_EQ(factor_b.refused(), !least_squares);
            if (least_squares) {
              // The rows of the used observations, one by one.
              RoughSource again(p, 0, false, sp.resid, false);
              again.rewind(params);
              JacobianFactor expected(p);
              std::vector<double> g(static_cast<std::size_t>(p)), row(static_cast<std::size_t>(p) + 1);
              ObservationValues v;
              v.gradient = g.data();
              for (int i = 0; again.next(true, v) != ObservationKind::End; ++i) {
                if (!observation_used(mask_a, i)) continue;
                const double root = std::sqrt(v.weight);
                for (int k = 0; k < p; ++k) row[static_cast<std::size_t>(k)] = root * g[static_cast<std::size_t>(k)];
                row[static_cast<std::size_t>(p)] = root * (sp.resid ? v.resid : v.dependent - v.predicted);
                expected.add_row(row.data());
              }
              EXPECT_EQ(factor_a.rows(), a.used);
              EXPECT_EQ(factor_a.triangle(), expected.triangle());
              EXPECT_EQ(factor_b.triangle(), expected.triangle());
            }
          }
          EXPECT_EQ(a.read, RoughSource::kCount);
          EXPECT_GT(a.used, 500);
          EXPECT_LT(a.used, 900);
          EXPECT_EQ(a.used, b.used);
          EXPECT_EQ(a.read, b.read);
          EXPECT_EQ(a.loss_defined, sp.loss);
          EXPECT_EQ(a.loss_defined, b.loss_defined);
          EXPECT_EQ(a.objective, b.objective);
          EXPECT_EQ(a.sse, b.sse);
          EXPECT_EQ(a.sum_weight, b.sum_weight);
          EXPECT_EQ(a.sum_wy, b.sum_wy);
          EXPECT_EQ(a.sum_wy2, b.sum_wy2);
          EXPECT_EQ(a.sum_wprime, b.sum_wprime);
          EXPECT_EQ(a.jtj, b.jtj);
          EXPECT_EQ(a.jte, b.jte);
          EXPECT_EQ(a.jt1, b.jt1);
          EXPECT_EQ(mask_a, mask_b);
        }
}

}  // namespace
}  // namespace kovdorv
