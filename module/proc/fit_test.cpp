// The pass over batches of observations, and restricting a cross-product
// matrix to the directions the active constraints leave free: the projector
// written from the constraint's gradient (P = I - g g'/g'g) as an
// independent form, and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "module/numeric/packed.h"
#include "module/proc/fit.h"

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
    return ObservationKind::Used;
  }
  static constexpr int kCount = 1000;

 private:
  int p_;
  bool loss_, resid_, wgtjpj_;
  int i_ = 0;
};

// The pass over batches checks and sums each observation as the pass one at
// a time does: the same observations used and the same sums, bit for bit,
// for every number of parameters (the batch sums are specialised up to 8)
// and with or without derivatives and the program's special values.
TEST(FullPass, BatchesUseAndSumExactlyAsOneAtATime) {
  const double params[12] = {};
  const struct {
    bool loss, resid, wgtjpj;
  } specials[] = {{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true},
                  {true, true, true}};
  for (int p : {1, 2, 3, 4, 5, 7, 8, 9})
    for (bool derivatives : {true, false})
      for (const auto& sp : specials)
        for (int chunk : {256, 37}) {
          SCOPED_TRACE(::testing::Message() << "p " << p << " derivatives " << derivatives << " loss " << sp.loss
                                            << " resid " << sp.resid << " wgtjpj " << sp.wgtjpj << " chunk " << chunk);
          RoughSource single(p, 0, sp.loss, sp.resid, sp.wgtjpj), batches(p, chunk, sp.loss, sp.resid, sp.wgtjpj);
          PassSums a, b;
          std::vector<std::uint8_t> mask_a, mask_b;
          full_pass(single, params, p, derivatives, a, &mask_a);
          full_pass(batches, params, p, derivatives, b, &mask_b);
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

// The soundness of the inverse: a matrix with a negative eigenvalue is not
// positive semi-definite (status 1), a singular one that is (eigenvalues 2
// and 0) is sound, a negative variance or a rank below p is status 2.
TEST(CovarianceStatus, ByTheEigenvaluesOfTheInverse) {
  struct Case {
    std::vector<double> inverse;
    std::int32_t rank;
    std::int32_t status;
    bool not_psd;
  } cases[] = {
      {{2, 0.5, 0.5, 1}, 2, 0, false},
      {{1, 1, 1, 1}, 2, 0, false},      // eigenvalues 2 and 0
      {{1, 2, 2, 1}, 2, 1, true},       // eigenvalues 3 and -1
      {{-1, 0, 0, 1}, 2, 2, true},      // a negative variance
      {{1, 0, 0, 0}, 1, 2, false},      // a parameter left out
  };
  for (const Case& c : cases) {
    FitRequest req;
    FitResults r;
    r.estimates = {1, 1};
    r.inverse = c.inverse;
    r.pivot = {'1', c.rank == 2 ? '1' : '0'};
    r.rank = c.rank;
    r.obs_used = 10;
    r.sse = 1;
    r.sum_wy2 = 20;
    r.sum_wy = 10;
    r.sum_weight = 10;
    compute_inference(req, r);
    EXPECT_EQ(r.covariance_status, c.status) << c.inverse[1];
    EXPECT_EQ(r.covariance_not_psd, c.not_psd) << c.inverse[1];
  }
}

// A symmetric positive definite 3 x 3 matrix, packed by rows.
std::vector<double> sample() { return {4.0, 1.0, 3.0, 0.5, -0.25, 2.0}; }

double full(const std::vector<double>& v, int i, int j) { return v[get_packed_index(std::max(i, j), std::min(i, j))]; }

TEST(RestrictToFreeDirections, NoConstraintOrNoFreeDirectionLeavesTheMatrix) {
  const double z0[3] = {1, 0, 0}, z1[3] = {0, 1, 0}, z2[3] = {0, 0, 1};
  const double* all[3] = {z0, z1, z2};
  for (int k : {0, 3}) {
    std::vector<double> v = sample();
    restrict_to_free_directions(v.data(), 3, all, k);
    EXPECT_EQ(v, sample()) << k;
  }
}

// One free direction z: the result is (z'Vz) z z'.
TEST(RestrictToFreeDirections, OneFreeDirection) {
  const double s = 1 / std::sqrt(3.0);
  const double z[3] = {s, -s, s};
  const double* basis[1] = {z};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 1);
  const std::vector<double> V = sample();
  double q = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) q += z[i] * full(V, i, j) * z[j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(full(v, i, j), q * z[i] * z[j], 1e-14) << i << j;
}

// A bound on parameter 1 alone: its row and column become 0, the rest is V's.
TEST(RestrictToFreeDirections, BoundOnOneParameterZeroesItsRowAndColumn) {
  const double z0[3] = {1, 0, 0}, z2[3] = {0, 0, 1};
  const double* basis[2] = {z0, z2};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 2);
  const std::vector<double> V = sample();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(full(v, i, j), (i == 1 || j == 1) ? 0.0 : full(V, i, j), 1e-15) << i << j;
}

// A constraint between parameters 0 and 1 (gradient g = (1, -1, 0)): with an
// orthonormal basis of its null space the result is P V P.
TEST(RestrictToFreeDirections, ConstraintBetweenTwoParametersIsPVP) {
  const double s = 1 / std::sqrt(2.0);
  const double z0[3] = {s, s, 0}, z1[3] = {0, 0, 1};
  const double* basis[2] = {z0, z1};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 2);
  const std::vector<double> V = sample();
  const double g[3] = {1, -1, 0};
  double P[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) P[i][j] = (i == j ? 1.0 : 0.0) - g[i] * g[j] / 2.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double pvp = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pvp += P[i][a] * full(V, a, b) * P[b][j];
      EXPECT_NEAR(full(v, i, j), pvp, 1e-14) << i << j;
    }
}

}  // namespace
}  // namespace kovdorv
