// The two builds of every numerical routine built twice give the same bits
// on random inputs of many lengths (odd ones and ones past every unrolled
// block included), with magnitudes spread wide enough that adding the terms
// in another order would change the last bits.
#include "module/numeric/builds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "module/host/code_paths.h"
#include "module/numeric/decompose.h"
#include "module/numeric/packed_extra.h"
#include "module/numeric/sweep.h"

namespace kovdorv {
namespace {

// Runs the builds of a routine on identical random data and compares what they return and write,
// byte by byte. spread() makes the inputs, same_bits() judges the results, and the Builds fixture
// supplies the generator and skips on processors without AVX2. Data that a routine changes in
// place is copied once per build, because a shared copy would hand the second build the first
// one's result. In the staged decompositions a build keeps its own arrays from one stage to the
// next, so an early difference carries through to the final comparison. The last test needs no
// AVX2 and checks the rule that picks a build.
const idx_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 101};

// Values of random sign whose magnitudes span about twelve decades.
std::vector<double> spread(std::mt19937_64& g, idx_t n) {
  std::normal_distribution<double> z;
  std::uniform_int_distribution<int> e(-20, 20);
  // One element more than asked for, so that data() points at real storage and element 0 can be
  // read even for n = 0. A negative n counts as 0.
  std::vector<double> v(static_cast<size_t>(n > 0 ? n : 0) + 1);
  // ldexp multiplies by a power of two from 2^-20 to 2^20, both ends included. The ratio of the
  // extremes is 2^40, about 1.1e12.
  for (double& x : v) x = std::ldexp(z(g), e(g));
  return v;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same
// payload match.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// The size test comes first, since memcmp reads a.size() elements from both vectors. Spare
// elements at the end are compared too.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class Builds : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the AVX2 instructions are not reached on
  // a processor that lacks them.
  void SetUp() override {
    if (!processor_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  // GoogleTest builds a fresh fixture for each test, so the sequence restarts from this seed and a
  // test's inputs do not depend on which tests ran before. Within one test the draws share the
  // sequence: an added spread() call changes all later inputs.
  std::mt19937_64 g{20261215};
};

TEST_F(Builds, DotProductsWithFourProductsAStepHaveTheBitsOfPairs) {
  for (idx_t n : kLengths) {
    for (int trial = 0; trial < 4; ++trial) {
      const auto x = spread(g, n), y = spread(g, n);
      const double want = compute_dot(x.data(), y.data(), n);
      EXPECT_TRUE(same_bits(compute_dot_avx(x.data(), y.data(), n), want)) << n;
      EXPECT_TRUE(same_bits(compute_dot_avx2(x.data(), y.data(), n), want)) << n;
      // Packed rows: row k of an order-n matrix, over the first m columns.
      const auto a = spread(g, packed_size(n + 1));
      // The step grows with n to keep the number of rows small: n = 5 takes rows 0, 2 and 4, and n
      // = 101 takes rows 0, 21, 42, 63 and 84.
      for (idx_t k = 0; k < n; k += 1 + n / 5) {
        // The three widths end past the diagonal (n, unless k is the last row), exactly on it (k +
        // 1), and short of it (k / 2, which is an empty product for k = 0 and 1).
        for (idx_t m : {n, k + 1, k / 2}) {
          const double* row = a.data() + packed_size(k);
          EXPECT_TRUE(same_bits(compute_packed_lower_row_dot_avx(row, k, x.data(), m),
                                compute_packed_lower_row_dot_generic(row, k, x.data(), m)))
              << n << " " << k << " " << m;
        }
      }
    }
  }
}

TEST_F(Builds, ReductionsAndVectorKernelsAgreeBitForBit) {
  for (idx_t n : kLengths) {
    for (int trial = 0; trial < 4; ++trial) {
      // a holds 3n values because it serves both as a vector read with stride 3, whose last index
      // is 3(n - 1), and as up to three vectors of length n for the quadratic forms.
      const auto a = spread(g, 3 * n), b = spread(g, n), c = spread(g, n), p = spread(g, packed_size(n));
      EXPECT_TRUE(same_bits(sum_vector_wide(b.data(), n), sum_vector_generic(b.data(), n))) << n;
      EXPECT_TRUE(same_bits(compute_triple_dot_wide(a.data(), b.data(), c.data(), n),
                            compute_triple_dot_generic(a.data(), b.data(), c.data(), n)))
          << n;
      for (idx_t inc : {1, 3}) {
        EXPECT_TRUE(
            same_bits(find_max_abs_strided_wide(a.data(), inc, n), find_max_abs_strided_generic(a.data(), inc, n)))
            << n << " " << inc;
        EXPECT_TRUE(same_bits(compute_norm2_wide(n, inc, a.data()), compute_norm2_generic(n, inc, a.data())))
            << n << " " << inc;
        EXPECT_TRUE(same_bits(compute_packed_quadratic_form_wide(a.data(), p.data(), n, inc),
                              compute_packed_quadratic_form_generic(a.data(), p.data(), n, inc)))
            << n << " " << inc;
      }
      std::vector<double> s1(b.size()), s2(b.size());
      // c[0] exists for n = 0 as well, thanks to the extra element from spread(). The last element
      // of s1 and s2 lies past n and starts at zero, so a stray write there by one build would
      // show as well.
      scale_vector_wide(s1.data(), b.data(), n, c[0]);
      scale_vector_generic(s2.data(), b.data(), n, c[0]);
      EXPECT_TRUE(same_bits(s1, s2)) << n;
      // Row pairs are taken with k <= i. For n = 101, i runs over 0, 26, 52 and 78, and for i = 26
      // k runs over 0, 9 and 18.
      for (idx_t i = 0; i < n; i += 1 + n / 4) {
        for (idx_t k = 0; k <= i; k += 1 + i / 3) {
          EXPECT_TRUE(
              same_bits(compute_packed_rows_dot_wide(p.data() + packed_size(i), i, p.data() + packed_size(k), k, n),
                        compute_packed_rows_dot_generic(p.data() + packed_size(i), i, p.data() + packed_size(k), k, n)))
              << n << " " << i << " " << k;
        }
      }
      for (idx_t count : {1, 2, 3}) {
        for (int accumulate : {0, 1}) {
          // The outputs start at 0.5 instead of zero, so that a difference in how the builds treat
          // the old contents shows up for either value of accumulate. The work arrays are separate
          // and are not compared.
          std::vector<double> o1(packed_size(count), 0.5), o2 = o1, w1(n + 1), w2(n + 1);
          compute_quadratic_forms_wide(p.data(), n, a.data(), count, o1.data(), w1.data(), accumulate);
          compute_quadratic_forms_generic(p.data(), n, a.data(), count, o2.data(), w2.data(), accumulate);
          EXPECT_TRUE(same_bits(o1, o2)) << n << " " << count << " " << accumulate;
        }
      }
    }
  }
}

// Every branch of the rotation: no change, the exchange of rows, the two
// rotation forms, and the rescaling of either weight.
TEST_F(Builds, FastGivensRotationsAgreeOnEveryBranch) {
  // With the five sizes, four scales and two settings of g_zero, the four values for each weight
  // make 5 * 4 * 4 * 4 * 2 = 640 cases.
  const double weights[] = {1e-9, 1e-3, 1, 40};
  const double scales[] = {0, 1, 1e18, 1e30};
  for (idx_t ncols : {1, 2, 5, 9, 16}) {
    for (double d1w : weights) {
      for (double d2w : weights) {
        for (double scale : scales) {
          for (double g_zero : {0.0, 1.0}) {
            // count goes 2, 3, 2, 2, 1 as ncols goes 1, 2, 5, 9, 16, and k goes 0, 0, 1, 3, 5. z1
            // is stepped by stride and so needs count * stride values, while z2 needs count.
            const idx_t k = ncols / 3, count = ncols % 4 + 1, stride = 2;
            const auto x0 = spread(g, ncols), y0 = spread(g, ncols), z10 = spread(g, count * stride),
                       z20 = spread(g, count);
            // Index 0 belongs to the wide build and index 1 to the generic one. The routine takes
            // pointers to both weights and all four vectors and may change them, hence the pairs.
            std::vector<double> x[2] = {x0, x0}, y[2] = {y0, y0}, z1[2] = {z10, z10}, z2[2] = {z20, z20};
            double d1[2], d2[2];
            for (int b = 0; b < 2; ++b) {
              // A factor of 0 clears the element at column k, and a factor of 1 leaves it as
              // drawn.
              x[b][k] *= g_zero;
              d1[b] = d1w;
              d2[b] = d2w;
            }
            apply_fast_givens_wide(k, ncols, &d1[0], &d2[0], x[0].data(), y[0].data(), scale, count, stride,
                                   z1[0].data(), z2[0].data());
            apply_fast_givens_generic(k, ncols, &d1[1], &d2[1], x[1].data(), y[1].data(), scale, count, stride,
                                      z1[1].data(), z2[1].data());
            EXPECT_TRUE(same_bits(d1[0], d1[1]) && same_bits(d2[0], d2[1])) << ncols << " " << d1w << " " << d2w;
            EXPECT_TRUE(same_bits(x[0], x[1]) && same_bits(y[0], y[1])) << ncols << " " << d1w << " " << d2w;
            EXPECT_TRUE(same_bits(z1[0], z1[1]) && same_bits(z2[0], z2[1])) << ncols << " " << d1w << " " << d2w;
          }
        }
      }
    }
  }
}

// The sweep's band update, through the pool's worker and through the
// one-argument pair, on bands around and away from the pivot.
TEST_F(Builds, SweepBandUpdatesAgree) {
  for (idx_t n : {1, 2, 5, 9, 17, 40}) {
    const auto a0 = spread(g, packed_size(n)), copy = spread(g, n), scaled = spread(g, n);
    for (idx_t k = 0; k < n; k += 1 + n / 4) {
      // Varying first puts the pivot on either side of the band's start. For n = 40 the second
      // band starts at row 13, so pivots 0 and 11 lie above it and pivots 22 and 33 inside it.
      for (idx_t first : {idx_t{0}, n / 3}) {
        std::vector<double> a[4] = {a0, a0, a0, a0};
        // The four items differ only in the matrix they update. They share scaled and copy, with
        // the const cast away to fit the item's fields, so the comparison depends on the updates
        // leaving those two arrays unchanged.
        SweepWorkItem items[4];
        for (int b = 0; b < 4; ++b)
          items[b] = {
              first, n, n, k, a[b].data(), const_cast<double*>(scaled.data()), const_cast<double*>(copy.data())};
        // The return value is the number of rows in the band: 40 - 13 = 27 for the band that
        // starts at 13.
        const int rows[4] = {run_sweep_item_generic(nullptr, &items[0]), run_sweep_item_avx(nullptr, &items[1]),
                             update_sweep_band_generic(&items[2]), update_sweep_band_avx(&items[3])};
        for (int b = 1; b < 4; ++b) {
          EXPECT_EQ(rows[b], n - first);
          EXPECT_TRUE(same_bits(a[b], a[0])) << n << " " << k << " " << first << " build " << b;
        }
        if (n > 1) {
          EXPECT_FALSE(same_bits(a[0], a0)) << n << " " << k;  // the update did something
        }
      }
    }
  }
}

// The further packed routines that come as an SSE and an AVX routine.
TEST_F(Builds, AvxAndSseRoutinesAgree) {
  for (int32_t n : {1, 2, 3, 5, 8, 9, 17}) {
    for (int32_t m : {1, 4, 7}) {
      const auto A = spread(g, packed_size(n)), B = spread(g, packed_size(n)), L = spread(g, packed_size(n));
      const auto x = spread(g, 3 * n), y = spread(g, 3 * n), full = spread(g, n * n), X = spread(g, m * n);
      const auto Xc = spread(g, n * m), Am = spread(g, packed_size(m));
      SCOPED_TRACE(::testing::Message() << "n " << n << " m " << m);
      EXPECT_TRUE(same_bits(compute_packed_trace_product_avx(A.data(), B.data(), n),
                            compute_packed_trace_product(A.data(), B.data(), n)));
      for (int32_t inc : {1, 2, 3}) {
        EXPECT_TRUE(same_bits(compute_full_quadratic_form_avx(x.data(), full.data(), n, inc),
                              compute_full_quadratic_form(x.data(), full.data(), n, inc)));
        EXPECT_TRUE(same_bits(compute_common_strided_dot_avx(x.data(), y.data(), n, inc),
                              compute_common_strided_dot(x.data(), y.data(), n, inc)));
        // The strides always add up to 4, giving the pairs (1, 3), (2, 2) and (3, 1). All stay
        // within the 3n values of x and y.
        EXPECT_TRUE(same_bits(compute_two_strided_dot_avx(x.data(), y.data(), n, inc, 4 - inc),
                              compute_two_strided_dot(x.data(), y.data(), n, inc, 4 - inc)));
      }
      EXPECT_TRUE(same_bits(compute_packed_trace_quadratic_avx(Xc.data(), Am.data(), m, n),
                            compute_packed_trace_quadratic(Xc.data(), Am.data(), m, n)));
      EXPECT_TRUE(same_bits(compute_packed_bilinear_form_avx(x.data(), y.data(), A.data(), n),
                            compute_packed_bilinear_form(x.data(), y.data(), A.data(), n)));
      std::vector<uint32_t> profile(n);
      // The remainder lies between 0 and i, so profile[i] is between 1 and i + 1 and never exceeds
      // the length of packed row i. The values are uneven on purpose of the formula: 1, 2, 3, 2,
      // 4, 6, 1, 2 for the first eight rows.
      for (int32_t i = 0; i < n; ++i) profile[i] = static_cast<uint32_t>(1 + (i * 7) % (i + 1));
      std::vector<double> v[2] = {A, A}, w(static_cast<size_t>(n) * n);
      // The second call receives w as the first one left it, so equal results also require that
      // the routine does not depend on the workspace's contents on entry.
      transform_packed_congruence_avx(L.data(), v[0].data(), n, w.data());
      transform_packed_congruence(L.data(), v[1].data(), n, w.data());
      EXPECT_TRUE(same_bits(v[0], v[1]));
      v[0] = v[1] = A;
      transform_packed_congruence_profile_avx(L.data(), v[0].data(), n, w.data(), profile.data());
      transform_packed_congruence_profile(L.data(), v[1].data(), n, w.data(), profile.data());
      EXPECT_TRUE(same_bits(v[0], v[1]));
      for (int32_t scale : {0, 3}) {
        std::vector<double> S[2] = {spread(g, packed_size(m)), {}};
        // Copied, not drawn again: a second spread() call would give the two builds different
        // starting sums.
        S[1] = S[0];
        compute_row_quadratic_forms_avx(X.data(), A.data(), S[0].data(), m, n, scale);
        compute_row_quadratic_forms(X.data(), A.data(), S[1].data(), m, n, scale);
        EXPECT_TRUE(same_bits(S[0], S[1])) << scale;
      }
      // The cross products are added to what C already holds, so both copies start from the same
      // random matrix B.
      std::vector<double> C[2] = {B, B};
      accumulate_column_cross_products_avx(X.data(), m, n, C[0].data());
      accumulate_column_cross_products(X.data(), m, n, C[1].data());
      EXPECT_TRUE(same_bits(C[0], C[1]));
    }
  }
}

// The eigen-decomposition's steps in the order eigen_decompose takes them,
// each stage in the build asked for. The generic run must give
// eigen_decompose's own answer, so the comparison covers what it runs.
struct EigenRun {
  // The input matrix as the stages leave it, the eigenvalues, the k eigenvectors of length n, and
  // the 9n doubles of workspace.
  std::vector<double> a, w, z, work;
  int32_t rc = 0;
};
// Taking a by value leaves the caller's matrix intact, so the same input can go through both
// builds and then through eigen_decompose.
EigenRun eigen_by_stages(std::vector<double> a, int32_t n, int32_t k, bool wide) {
  EigenRun r{std::move(a), std::vector<double>(n), std::vector<double>(static_cast<size_t>(n) * k),
             std::vector<double>(9 * static_cast<size_t>(n))};
  // The workspace is split into three parts: the tridiagonal form in the first 3n doubles, integer
  // tags in the next n, and 5n doubles of scratch from 4n on. Later stages read the first part
  // again, so nothing in between may overwrite it.
  double* work = r.work.data();
  (wide ? tridiagonalize_packed_wide : tridiagonalize_packed_generic)(n, r.a.data(), work);
  auto* tags = reinterpret_cast<int32_t*>(work + 3 * n);
  if (solve_tridiagonal_ql(n, work, r.w.data(), tags, work + 4 * n) != 0) {
    r.rc = -100;  // not reached by these matrices
    return r;
  }
  r.rc = (wide ? inverse_iterate_eigenvectors_wide : inverse_iterate_eigenvectors_generic)(n, k, work, r.w.data(), tags,
                                                                                           r.z.data(), work + 4 * n);
  // This step and the QL solver above run the same routine for either value of wide. It needs r.a
  // as the tridiagonalization left it, and turns the vectors of the tridiagonal matrix into those
  // of the original one.
  apply_tridiagonal_reflectors(n, k, r.a.data(), r.z.data());
  // A single vector cannot form a cluster, so k = 1 skips this step. A nonzero result replaces the
  // code from inverse iteration with 97.
  if (k > 1 && (wide ? find_eigenvalue_clusters_wide : find_eigenvalue_clusters_generic)(n, k, work, r.w.data(),
                                                                                         r.z.data(), work + 4 * n) != 0)
    r.rc = 97;
  (wide ? fix_eigenvector_signs_wide : fix_eigenvector_signs_generic)(n, k, r.z.data());
  return r;
}

// Random matrices, and I + v v' (the eigenvalue 1 n-1 times over, so the
// cluster basis is made canonical), in both builds.
TEST_F(Builds, EigenDecompositionStagesAgree) {
  for (int32_t n : {1, 2, 3, 6, 9, 17}) {
    for (int kind = 0; kind < 2; ++kind) {
      auto a = spread(g, packed_size(n));
      // Drops the spare element, leaving exactly the packed lower triangle.
      a.pop_back();
      if (kind == 1) {
        const auto v = spread(g, n);
        // The factor 1e-6 only rescales v: the one eigenvalue that differs from 1 is 1 + 1e-6
        // |v|^2. For n = 6 the eigenvalue 1 therefore occurs five times.
        for (int32_t i = 0; i < n; ++i)
          for (int32_t j = 0; j <= i; ++j) a[packed_size(i) + j] = (i == j) + v[i] * v[j] * 1e-6;
      }
      // All the vectors first, then just one, which leaves out the cluster step.
      for (int32_t k : {n, 1}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " kind " << kind << " k " << k);
        const EigenRun gen = eigen_by_stages(a, n, k, false), wide = eigen_by_stages(a, n, k, true);
        EXPECT_EQ(gen.rc, wide.rc);
        EXPECT_TRUE(same_bits(gen.a, wide.a));
        EXPECT_TRUE(same_bits(gen.w, wide.w));
        EXPECT_TRUE(same_bits(gen.z, wide.z));
        // Workspace and scratch start at zero in both runs, so they must match as well, not just
        // the results.
        EXPECT_TRUE(same_bits(gen.work, wide.work));
        // eigen_decompose gets fresh arrays, because the stages worked in place on their own
        // copies. Its return code must also equal the one put together in eigen_by_stages.
        std::vector<double> a2 = a, w(n), z(static_cast<size_t>(n) * k), work(9 * static_cast<size_t>(n));
        EXPECT_EQ(eigen_decompose(n, a2.data(), w.data(), k, z.data(), work.data()), gen.rc);
        EXPECT_TRUE(same_bits(w, gen.w) && same_bits(z, gen.z));
      }
    }
  }
}

// The cluster basis on its own: a cluster of c random vectors, with and
// without a pivot order to keep.
TEST_F(Builds, ClusterBasesAgree) {
  for (int32_t n : {3, 5, 12}) {
    for (int32_t c : {2, 3}) {
      // Room for one vector more than the cluster has members. It belongs to no cluster but is
      // compared with the rest, so a build that alone wrote to it would be caught.
      const auto z0 = spread(g, static_cast<idx_t>(n) * (c + 1));
      std::vector<int32_t> members(c);
      for (int32_t i = 0; i < c; ++i) members[i] = i;
      std::vector<double> z[2] = {z0, z0}, norms[2], reference[2], vector[2];
      std::vector<int32_t> pivots[2];
      int32_t rc[2];
      for (int b = 0; b < 2; ++b) {
        norms[b].assign(n + c, 0);
        reference[b].assign(n + c, 0);
        vector[b].assign(n + c, 0);
        pivots[b].assign(n + c, 0);
        // From here on index 1 is the wide build and index 0 the generic one, the reverse of the
        // rotation test.
        rc[b] = (b ? canonicalize_cluster_basis_wide : canonicalize_cluster_basis_generic)(
            c, n, members.data(), pivots[b].data(), 1e-8, z[b].data(), norms[b].data(), reference[b].data(),
            vector[b].data());
      }
      EXPECT_EQ(rc[0], rc[1]) << n << " " << c;
      EXPECT_EQ(pivots[0], pivots[1]) << n << " " << c;
      EXPECT_TRUE(same_bits(z[0], z[1]) && same_bits(norms[0], norms[1]) && same_bits(vector[0], vector[1]))
          << n << " " << c;
    }
  }
}

// Householder QR with and without pivots, full rank and with a zero and a
// repeated column; the singular value decomposition's three stages.
TEST_F(Builds, QrAndSvdStagesAgree) {
  for (int32_t m : {1, 3, 8, 13}) {
    for (int32_t n : {1, 2, 3, 5}) {
      if (n > m) continue;
      for (int shape = 0; shape < 3; ++shape) {
        auto x0 = spread(g, static_cast<idx_t>(m) * n);
        // Rows are stored one after another, so column j of row i is x0[i * n + j]. Shape 1 clears
        // column 1 and shape 2 makes column 2 an exact copy of column 0. With one or two columns
        // the matrix stays random for all three shapes.
        for (int32_t i = 0; i < m && n > 2; ++i) {
          if (shape == 1) x0[i * n + 1] = 0;
          if (shape == 2) x0[i * n + 2] = x0[i * n];
        }
        const auto y0 = spread(g, static_cast<idx_t>(m) * 2);
        for (bool pivoting : {false, true}) {
          std::vector<double> x[2] = {x0, x0}, y[2] = {y0, y0}, diag[2], aux[2];
          std::vector<int32_t> piv[2];
          int32_t rc[2];
          for (int b = 0; b < 2; ++b) {
            diag[b].assign(n, 0);
            aux[b].assign(n, 0);
            piv[b].assign(n, 0);
            // A null pivot pointer asks for the factorization without column exchanges. The
            // leading dimensions are the row lengths: n for x and 2 for the two right-hand columns
            // in y.
            rc[b] = (b ? compute_householder_qr_wide : compute_householder_qr_generic)(
                m, n, 2, n, 2, pivoting ? piv[b].data() : nullptr, 1e-15, x[b].data(), y[b].data(), diag[b].data(),
                aux[b].data());
          }
          SCOPED_TRACE(::testing::Message() << m << "x" << n << " shape " << shape << " pivots " << pivoting);
          EXPECT_EQ(rc[0], rc[1]);
          EXPECT_EQ(piv[0], piv[1]);
          EXPECT_TRUE(same_bits(x[0], x[1]) && same_bits(y[0], y[1]));
          EXPECT_TRUE(same_bits(diag[0], diag[1]) && same_bits(aux[0], aux[1]));
        }
        std::vector<double> A[2] = {x0, x0}, V[2], W[2], e[2];
        int32_t rc[2];
        double norm[2];
        for (int b = 0; b < 2; ++b) {
          V[b].assign(static_cast<size_t>(n) * n, 0);
          W[b].assign(n, 0);
          e[b].assign(n, 0);
          // The three stages must run in this order on the same arrays: the norm returned here is
          // an input of the next stage, which also takes over V, W and e.
          norm[b] = (b ? bidiagonalize_wide : bidiagonalize_generic)(m, n, A[b].data(), V[b].data(), W[b].data(),
                                                                     e[b].data());
          rc[b] = (b ? diagonalize_bidiagonal_wide : diagonalize_bidiagonal_generic)(m, n, A[b].data(), V[b].data(),
                                                                                     W[b].data(), e[b].data(), norm[b]);
          // Normalizing is done only after the diagonalization reports success. After a failure
          // the arrays are compared as that stage left them.
          if (rc[b] == 0)
            (b ? normalize_eigenvectors_wide : normalize_eigenvectors_generic)(m, n, A[b].data(), V[b].data(),
                                                                               W[b].data());
        }
        EXPECT_EQ(rc[0], rc[1]) << m << " " << n;
        EXPECT_TRUE(same_bits(norm[0], norm[1]));
        EXPECT_TRUE(same_bits(A[0], A[1]) && same_bits(V[0], V[1]) && same_bits(W[0], W[1]) && same_bits(e[0], e[1]))
            << m << " " << n << " " << shape;
      }
    }
  }
}

// The host's word 0 (`kov --cpu-features 0`) takes every kernel to its
// generic build, the row kernel's AVX path included; a word with the AVX bit
// cannot take a processor without AVX to it.
TEST(BuildChoice, HostWordZeroMeansGenericBuilds) {
  // 0x20 is the AVX bit of the host word. The last case sets all the other bits and still expects
  // the generic build, so no other bit may stand in for it.
  const struct {
    bool processor;
    uint32_t word;
    bool wide;
  } cases[] = {{true, 0x20, true}, {true, 0, false}, {false, 0x20, false}, {true, ~0x20u, false}};
  for (const auto& c : cases) EXPECT_EQ(wide_build_allowed(c.processor, c.word), c.wide) << c.processor << c.word;
  EXPECT_STREQ(wide_builds_name(), use_wide_builds() ? "avx2" : "generic");
  // The check goes one way only: a processor that has AVX may still be kept off this path by the
  // host word, so nothing is asserted for it.
  if (!processor_has_avx()) {
    EXPECT_FALSE(use_avx_row_path());
  }
  if (!processor_has_avx2()) {
    EXPECT_FALSE(use_wide_builds());
  }
}

}  // namespace
}  // namespace kovdorv
