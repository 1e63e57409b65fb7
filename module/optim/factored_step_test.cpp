// Steps solved from the triangular factor of [J, r]: the least-squares and
// damped solutions of small systems whose answers are known in closed form,
// the columns left out, and the digits kept where the cross products lose
// them. The factors are made by LAPACK's QR (dgeqrf), independent of ours.
#include "module/optim/factored_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "module/optim/jacobian_factor.h"
#include "module/optim/optim_harness.h"

extern "C" void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
                        const int* lwork, int* info);
extern "C" void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                       const int* ldb, int* info);

namespace kovdorv {
namespace {

// The row-major upper factor T of the rows [J_i, r_i] (J given by rows).
std::vector<double> factor_of(const std::vector<std::vector<double>>& j, const std::vector<double>& r) {
  const int m = static_cast<int>(j.size()), n = static_cast<int>(j[0].size()) + 1;
  std::vector<double> a(static_cast<std::size_t>(m) * n);  // column major
  for (int i = 0; i < m; ++i) {
    for (int c = 0; c + 1 < n; ++c) a[static_cast<std::size_t>(c) * m + i] = j[i][c];
    a[static_cast<std::size_t>(n - 1) * m + i] = r[i];
  }
  std::vector<double> tau(n), work(64 * n);
  int lwork = static_cast<int>(work.size()), info = 0;
  dgeqrf_(&m, &n, a.data(), &m, tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n && i < m; ++i)
    for (int c = i; c < n; ++c) t[static_cast<std::size_t>(i) * n + c] = a[static_cast<std::size_t>(c) * m + i];
  return t;
}

struct Case {
  const char* what;
  std::vector<std::vector<double>> j;
  std::vector<double> r;
  const char* allowed;  // null: every column
  double lambda;
  std::vector<double> step;
  std::string kept;
  double offset;  // undamped cases only
};

TEST(FactoredStep, SolvesTheLeastSquaresProblemOfItsFactor) {
  const std::vector<std::vector<double>> j3 = {{1, 0}, {0, 1}, {1, 1}};
  const std::vector<double> r3 = {1, 2, 4};
  // J'J = [[2, 1], [1, 2]], J'r = (5, 6), ||r||^2 = 21, residual sum 1/3.
  const Case cases[] = {
      {"full rank", j3, r3, nullptr, 0, {4.0 / 3, 7.0 / 3}, "11", std::sqrt(62.0 / 63)},
      // (J'J + 0.5 diag(J'J)) d = J'r: [[3, 1], [1, 3]] d = (5, 6).
      {"damped", j3, r3, nullptr, 0.5, {9.0 / 8, 13.0 / 8}, "11", 0},
      // The first column excluded: the fit on (0, 1, 1) alone.
      {"column excluded", j3, r3, "01", 0, {0, 3}, "01", std::sqrt(18.0 / 21)},
      // The second column is twice the first: left out, the step along the first.
      {"collinear column", {{1, 2}, {2, 4}, {3, 6}}, {1, 1, 1}, nullptr, 0, {3.0 / 7, 0}, "10", std::sqrt(6.0 / 7)},
      // A residual in the span of the columns: the step removes all of it.
      {"residual explained", j3, {1, 2, 3}, nullptr, 0, {1, 2}, "11", 1},
      // A residual orthogonal to the columns: a stationary point.
      {"stationary point", j3, {1, 1, -1}, nullptr, 0, {0, 0}, "11", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> t = factor_of(c.j, c.r);
    const std::vector<double> diagonal = {2, 2};
    std::vector<double> step(2, -1);
    std::string kept(2, '?');
    const FactoredStep f = solve_factored_step(t.data(), 2, c.allowed, 1.110223024625157e-12, c.lambda, diagonal.data(),
                                               step.data(), kept.data());
    for (int a = 0; a < 2; ++a) EXPECT_NEAR(step[a], c.step[a], 1e-14);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(f.rank, static_cast<int>(std::count(c.kept.begin(), c.kept.end(), '1')));
    EXPECT_NEAR(f.offset, c.offset, 1e-15);
  }
}

TEST(FactoredStep, KeepsTheDigitsTheCrossProductsLose) {
  // A polynomial of degree 5 through x = 10..30 with integer coefficients:
  // the values are exact, the least-squares solution is the coefficients,
  // and the Jacobian's condition number is near 1e8, its square beyond the
  // double's precision.
  const std::vector<double> b = {3, -2, 1, -1, 2, 1};
  const int p = static_cast<int>(b.size());
  std::vector<std::vector<double>> j;
  std::vector<double> y;
  for (int x = 10; x <= 30; ++x) {
    std::vector<double> row;
    double v = 0, power = 1;
    for (int a = 0; a < p; ++a, power *= x) {
      row.push_back(power);
      v += b[a] * power;
    }
    j.push_back(row);
    y.push_back(v);
  }
  const std::vector<double> t = factor_of(j, y);
  std::vector<double> step(p);
  std::string kept(p, '?');
  const FactoredStep f =
      solve_factored_step(t.data(), p, nullptr, 1.110223024625157e-12, 0, nullptr, step.data(), kept.data());
  EXPECT_EQ(f.rank, p);
  double worst_factored = 0;
  for (int a = 0; a < p; ++a) worst_factored = std::max(worst_factored, std::fabs(step[a] - b[a]) / std::fabs(b[a]));

  // The same solved from the normal equations J'J d = J'y (Cholesky).
  std::vector<double> jtj(static_cast<std::size_t>(p) * p, 0.0), jty(p, 0.0);
  for (std::size_t i = 0; i < j.size(); ++i)
    for (int a = 0; a < p; ++a) {
      jty[a] += j[i][a] * y[i];
      for (int c = 0; c < p; ++c) jtj[static_cast<std::size_t>(a) * p + c] += j[i][a] * j[i][c];
    }
  int info = 0, one = 1;
  dposv_("L", &p, &one, jtj.data(), &p, jty.data(), &p, &info);
  double worst_normal = info == 0 ? 0 : 1;
  for (int a = 0; a < p && info == 0; ++a)
    worst_normal = std::max(worst_normal, std::fabs(jty[a] - b[a]) / std::fabs(b[a]));
  std::printf("relative error of the coefficients: factored %.2e, normal equations %.2e\n", worst_factored,
              worst_normal);
  EXPECT_LT(worst_factored, 1e-6);
  EXPECT_GT(worst_normal, 100 * worst_factored);
}

// The inverse of a Newton matrix J'J - S through the factor of J, against the
// inverse in closed form: J'J = [[2, 1], [1, 2]], S of every sign, a column
// left out, and an S that leaves J'J - S indefinite (no factor: -1). The
// factor W is upper with W W' the inverse, and where every column is kept
// the Newton triangle T_N has T_N'T_N = J'J - S.
TEST(NewtonFactorInverse, InvertsTheNewtonMatrixThroughTheFactor) {
  struct Row {
    const char* what;
    std::vector<double> s;  // packed: s00, s10, s11
    const char* allowed;
    std::int32_t kept;
    std::vector<double> inverse;  // full, row major
  };
  const Row rows[] = {
      {"no second-order term", {0, 0, 0}, nullptr, 2, {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3}},
      // J'J - S = [[1.5, 0.75], [0.75, 1]], determinant 0.9375.
      {"second-order term", {0.5, 0.25, 1}, nullptr, 2, {1 / 0.9375, -0.75 / 0.9375, -0.75 / 0.9375, 1.5 / 0.9375}},
      // J'J - S = [[3, 1.5], [1.5, 2.5]], determinant 5.25.
      {"negative term", {-1, -0.5, -0.5}, nullptr, 2, {2.5 / 5.25, -1.5 / 5.25, -1.5 / 5.25, 3 / 5.25}},
      // The second column alone: 1 / (2 - 1).
      {"column excluded", {0.5, 0.25, 1}, "01", 1, {0, 0, 0, 1}},
      // J'J - S = [[-1, 1], [1, 2]]: not positive definite.
      {"indefinite", {3, 0, 0}, nullptr, -1, {}},
  };
  const std::vector<double> t = factor_of({{1, 0}, {0, 1}, {1, 1}}, {1, 2, 4});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<double> inverse(4, -7), factor(4, -7), triangle(9, -7);
    std::string kept(2, '?');
    ASSERT_EQ(newton_factor_inverse(t.data(), 2, 1.110223024625157e-12, row.s.data(), row.allowed, inverse.data(),
                                    kept.data(), factor.data(), triangle.data()),
              row.kept);
    if (row.kept < 0) continue;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(inverse[i * 2 + j], row.inverse[i * 2 + j], 1e-14) << i << j;
        EXPECT_NEAR(factor[i * 2] * factor[j * 2] + factor[i * 2 + 1] * factor[j * 2 + 1], row.inverse[i * 2 + j],
                    1e-14)
            << "W W' " << i << j;
      }
    EXPECT_EQ(factor[2], 0.0) << "W upper";
    if (row.kept < 2) continue;
    const double newton[3] = {2 - row.s[0], 1 - row.s[1], 2 - row.s[2]};  // packed J'J - S
    EXPECT_NEAR(triangle[0] * triangle[0], newton[0], 1e-14);
    EXPECT_NEAR(triangle[0] * triangle[1], newton[1], 1e-14);
    EXPECT_NEAR(triangle[1] * triangle[1] + triangle[4] * triangle[4], newton[2], 1e-14);
    for (int k : {2, 3, 5, 6, 7, 8}) EXPECT_EQ(triangle[k], 0.0) << k;
  }
}

// NEWTON's step on the columns its matrix allows, against the Newton steps
// of the sub-problems in closed form: J'J = [[2, 1, 1], [1, 2, 1], [1, 1, 2]],
// J'r = (5, 6, 7), S = diag(0, 0, s22). The columns the sweep kept come
// first, then each candidate along which J'J - S stays positive definite;
// nothing to add, or swept columns without a factor, give no step.
TEST(FactoredStep, PartialNewtonStepTakesTheColumnsItsMatrixAllows) {
  struct Row {
    const char* what;
    double s22;
    const char* swept;
    const char* candidates;
    bool found;
    std::string taken;
    std::vector<double> step;
  };
  const Row rows[] = {
      // J'J - S = [[2, 1, 1], [1, 2, 1], [1, 1, -3]]: indefinite with the
      // third column; on the first two [[2, 1], [1, 2]], step (4/3, 7/3).
      {"indefinite along the last", 5, "100", "111", true, "110", {4.0 / 3, 7.0 / 3, 0}},
      // Determinant 1, inverse [[1, 0, -1], [0, 1, -1], [-1, -1, 3]].
      {"positive definite on all", 1, "110", "111", true, "111", {-2, -1, 10}},
      // The only candidate makes [[2, 1], [1, -3]]: nothing to add.
      {"nothing to add", 5, "100", "101", false, "", {}},
      // The swept column alone has curvature -3.
      {"swept columns without a factor", 5, "001", "111", false, "", {}},
  };
  const std::vector<double> t = factor_of({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, {1, 2, 3, 4});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<double> second = {0, 0, 0, 0, 0, row.s22};  // packed order 3
    std::vector<double> triangle;
    std::vector<char> taken;
    ASSERT_EQ(partial_newton_step_triangle(t.data(), 3, 1.110223024625157e-12, second.data(), row.swept, row.candidates,
                                           triangle, taken),
              row.found);
    if (!row.found) continue;
    EXPECT_EQ(std::string(taken.begin(), taken.end()), row.taken);
    std::vector<double> step(3, -1);
    std::string kept(3, '?');
    solve_factored_step(triangle.data(), 3, nullptr, 1.110223024625157e-12, 0, nullptr, step.data(), kept.data(),
                        taken.data());
    EXPECT_EQ(kept, row.taken);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(step[a], row.step[a], 1e-13) << a;
  }
}

// Which columns are left out: the pivoted sweep's choice (the largest share
// of a column's squared length that the columns taken leave, taken first,
// while above the tolerance; near ties to the lower index), whatever order
// the columns come in. The polynomial of degree 7 in x = 10, 10.5, ..., 25:
// swept in 60-digit arithmetic, the sweep takes x^0, x^7, x^2, x^4, x^1,
// x^6, x^3 and leaves x^5 out (its share 3.6e-13 below 1.11e-12), where
// taking the columns in their order kept all eight (x^7 after the others
// keeps 4.9e-11). Two columns whose shares differ by less than the sweep's
// margin (1.05e-8) go to the lower index, by more to the larger share; the
// column not taken is then left out (its share after the other is 5e-15).
// The step, the inverse and the rank agree on the columns.
TEST(FactoredStep, LeavesOutTheColumnsThePivotedSweepLeavesOut) {
  std::vector<std::vector<double>> poly;
  std::vector<double> poly_r;
  for (int i = 0; i <= 30; ++i) {
    const double x = 10 + 0.5 * i;
    std::vector<double> row;
    for (int a = 0, power = 0; a < 8; ++a, ++power) row.push_back(std::pow(x, power));
    poly.push_back(row);
    poly_r.push_back(std::cos(x));
  }
  // Columns e1, e1 + e2 (share 1/2 after the first) and e1 + b e2 + 1e-7 e3
  // with a share of 1/2 + d after the first.
  auto tie = [](double d) {
    const double share = 0.5 + d;
    const double b = std::sqrt(share / (1 - share));
    return std::vector<std::vector<double>>{{1, 1, 1}, {0, 1, b}, {0, 0, 1e-7}, {0, 0, 0}};
  };
  struct Pivoted {
    const char* what;
    std::vector<std::vector<double>> j;
    std::vector<double> r;
    double tolerance;
    std::string kept;
  };
  const Pivoted cases[] = {
      {"polynomial of degree 7", poly, poly_r, 1.110223024625157e-12, "11111011"},
      {"polynomial, tolerance 1e-14", poly, poly_r, 1e-14, "11111111"},
      {"shares within the margin", tie(5e-9), {1, 2, 3, 4}, 1.110223024625157e-12, "110"},
      {"shares beyond the margin", tie(2e-8), {1, 2, 3, 4}, 1.110223024625157e-12, "101"},
  };
  for (const Pivoted& c : cases) {
    SCOPED_TRACE(c.what);
    const int p = static_cast<int>(c.j[0].size());
    const std::vector<double> t = factor_of(c.j, c.r);
    std::vector<double> step(p), inverse(static_cast<std::size_t>(p) * p);
    std::string kept(p, '?'), inverse_kept(p, '?');
    const FactoredStep f = solve_factored_step(t.data(), p, nullptr, c.tolerance, 0, nullptr, step.data(), kept.data());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(f.rank, static_cast<int>(std::count(c.kept.begin(), c.kept.end(), '1')));
    EXPECT_EQ(factor_inverse(t.data(), p, c.tolerance, nullptr, inverse.data(), inverse_kept.data()), f.rank);
    EXPECT_EQ(inverse_kept, c.kept);
    for (int a = 0; a < p; ++a) {
      if (c.kept[a] == '0') {
        EXPECT_EQ(step[a], 0.0) << a;
      }
    }
  }
}

// Starts an iteration at the harness's point with its first inequality
// active, as the optimiser has it once that bound binds.
void begin_on_first_bound(OptimState& s) {
  s.active_list[0] = s.inequality_list[0];
  s.inequality_list[0]->status_letter = '1';
  s.active_set->active_inequalities = 1;
  s.active_set->active_letters[0] = '1';
  s.need_derivatives = 1;
  ASSERT_EQ(evaluate_objective(&s), 0);
  ASSERT_EQ(reinitialize_iteration(&s), 0);
}

// With a bound active the step comes from the factor too, in the free
// directions: a polynomial of degree 5 through x = 20..40 with b4 = b5
// (exact values), the bound b4 <= b5 held, one step from 0 must land on the
// coefficients, also from a start off the bound by less than the feasibility
// tolerance (1e-10), which the step's correction puts back on it (held where
// it lies, the bound would hold b5 - b4 at 5e-11). From the factor the coefficients keep about 1e-6; from
// the cross products of the free directions they lose ten thousand times
// more. The relative offset is 1: the residual at the corrected start lies
// in the columns of the free directions.
TEST(FactoredStep, ConstrainedStepKeepsTheDigitsTheCrossProductsLose) {
  static std::vector<std::vector<double>> j;
  static std::vector<double> y;
  const std::vector<double> b = {3, -2, 1, -1, 1, 1};
  const int p = static_cast<int>(b.size());
  j.clear();
  y.clear();
  for (int x = 20; x <= 40; ++x) {
    std::vector<double> row;
    double v = 0, power = 1;
    for (int a = 0; a < p; ++a, power *= x) {
      row.push_back(power);
      v += b[a] * power;
    }
    j.push_back(row);
    y.push_back(v);
  }
  const int n = static_cast<int>(y.size());
  testing::LsqProblem poly{"poly5", p, n, {}, {}, {}};
  poly.residuals = [p, n](const double* x, double* e) {
    for (int i = 0; i < n; ++i) {
      e[i] = -y[i];
      for (int a = 0; a < p; ++a) e[i] += j[i][a] * x[a];
    }
  };
  poly.jacobian = [p, n](const double*, double* jac) {
    for (int i = 0; i < n; ++i)
      for (int a = 0; a < p; ++a) jac[i * p + a] = j[i][a];
  };
  // The factor of [J, y - f] at the state's point.
  const auto factor = [](OptimState* s) {
    const int m = s->param_count;
    std::vector<double> r(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      r[i] = y[i];
      for (int a = 0; a < m; ++a) r[i] -= j[i][a] * s->params[a];
    }
    const std::vector<double> t = factor_of(j, r);
    std::copy(t.begin(), t.end(), s->jacobian_triangle.begin());
    return 1;
  };
  struct Start {
    const char* what;
    std::vector<double> x;
    bool with_factor;
  };
  const std::vector<double> on(p, 0.0);
  const std::vector<double> off = {0, 0, 0, 0, 0, 5e-11};
  const Start starts[] = {{"on the bound", on, true}, {"off the bound", off, true}, {"cross products", on, false}};
  double worst[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(starts[k].what);
    poly.start = starts[k].x;
    testing::OptimHarness h(poly);
    h.add_constraint({{4, 5}, {-1.0, 1.0}, 0.0, true, "b4 <= b5"});
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    OptimState& s = h.s();
    if (starts[k].with_factor) s.callbacks.jacobian_factor = factor;
    ASSERT_NO_FATAL_FAILURE(begin_on_first_bound(s));
    for (int a = 0; a < p; ++a) {
      const double landed = s.base_params[a] - s.active_set->step_vector[a];
      worst[k] = std::max(worst[k], std::fabs(landed - b[a]) / std::fabs(b[a]));
    }
    const double b4 = s.base_params[4] - s.active_set->step_vector[4];
    const double b5 = s.base_params[5] - s.active_set->step_vector[5];
    if (starts[k].with_factor) {
      EXPECT_NEAR(b5 - b4, 0.0, 1e-15);
      EXPECT_NEAR(s.rel_offset, 1.0, 1e-12);
      EXPECT_EQ(s.xpx_rank, p - 1);
    }
  }
  std::printf("relative error of the coefficients: factored %.2e and %.2e, cross products %.2e\n", worst[0], worst[1],
              worst[2]);
  EXPECT_LT(worst[0], 1e-5);
  EXPECT_LT(worst[1], 1e-5);
  EXPECT_GT(worst[2], 100 * std::max(worst[0], worst[1]));
}

// The constrained step's two other forms from the projected factor, each
// against its own problem solved apart (LAPACK's Cholesky of the normal
// equations of a small, well-conditioned quadratic in an explicit basis of
// the free directions). With b2 <= b3 held and the point on the bound or
// within its tolerance inside it (a tolerance of 1e-3 here), the step is d0 + E v (E ties b2 to b3, d0
// puts the point on the bound) with v minimising
//   damped (a Marquardt solve): |J d - r|^2 + lambda |D d|^2, D^2 = diag J'J,
//   NEWTON: |J d - r|^2 - d'S d,
// so (E'ME) v = E'(J'r - M d0), M = J'J + lambda D^2 or J'J - S. A damping
// row or a correction left out of the block, or the correction's shift of
// the Newton gradient (-Z'Ss) dropped, moves the step by far more than the
// tolerance.
TEST(FactoredStep, ConstrainedDampedAndNewtonStepsSolveTheirOwnProblems) {
  static std::vector<std::vector<double>> j;
  static std::vector<double> y;
  static std::vector<double> second;  // S, packed order 3
  j.clear();
  y.clear();
  for (int t = 0; t < 6; ++t) {
    j.push_back({1.0, 0.5 * t, 0.1 * t * t});
    y.push_back(1.0 + 0.3 * t - 0.2 * t * t + (t % 2 == 0 ? 0.05 : -0.05));
  }
  const int p = 3, n = static_cast<int>(y.size());
  testing::LsqProblem line{"quadratic", p, n, {}, {}, {}};
  line.residuals = [n](const double* x, double* e) {
    for (int i = 0; i < n; ++i) e[i] = j[i][0] * x[0] + j[i][1] * x[1] + j[i][2] * x[2] - y[i];
  };
  line.jacobian = [n](const double*, double* jac) {
    for (int i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) jac[i * 3 + a] = j[i][a];
  };
  // The factor of [J, y - f], with S for the NEWTON cases.
  const auto factor = [](OptimState* s) {
    std::vector<double> r(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
      r[i] = y[i] - (j[i][0] * s->params[0] + j[i][1] * s->params[1] + j[i][2] * s->params[2]);
    const std::vector<double> t = factor_of(j, r);
    std::copy(t.begin(), t.end(), s->jacobian_triangle.begin());
    s->second_order = second;
    return 1;
  };
  const std::vector<double> s_full = {0.4, 0.1, -0.2, 0.1, -0.3, 0.25, -0.2, 0.25, 0.15};  // row major
  struct StepCase {
    const char* what;
    double lambda;  // > 0: a Marquardt solve
    bool newton;
    double off;  // b3 - b2 at the start
  };
  const StepCase cases[] = {
      {"damped, on the bound", 0.5, false, 0},
      {"damped, within the tolerance inside the bound", 0.5, false, 2e-4},
      {"NEWTON, on the bound", 0, true, 0},
      {"NEWTON, within the tolerance inside the bound", 0, true, 2e-4},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    second.clear();
    if (c.newton)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b <= a; ++b) second.push_back(s_full[a * p + b]);
    line.start = {0.8, 0.5, 0.5 + c.off};
    testing::OptimHarness h(line);
    h.add_constraint({{1, 2}, {-1.0, 1.0}, 0.0, true, "b2 <= b3"});
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    OptimState& s = h.s();
    // A feasibility tolerance wide enough that the correction's part of the
    // step shows beside the rounding.
    s.constraint_tol = 1e-3;
    s.callbacks.jacobian_factor = factor;
    ASSERT_NO_FATAL_FAILURE(begin_on_first_bound(s));
    ASSERT_EQ(s.factor_ready, 1);
    const std::vector<double> base(s.base_params, s.base_params + p);
    std::vector<double> landed(p);
    if (c.lambda > 0) {
      s.active_set->lambda = c.lambda;
      s.subiteration = 0;
      ASSERT_EQ(solve_marquardt_system(&s), 0);
      std::copy(s.params, s.params + p, landed.begin());
    } else {
      for (int a = 0; a < p; ++a) landed[a] = base[a] - s.active_set->step_vector[a];
    }

    // The same problem solved apart.
    std::vector<double> m(p * p, 0.0), jr(p, 0.0);
    for (int i = 0; i < n; ++i) {
      const double r = y[i] - (j[i][0] * base[0] + j[i][1] * base[1] + j[i][2] * base[2]);
      for (int a = 0; a < p; ++a) {
        jr[a] += j[i][a] * r;
        for (int b = 0; b < p; ++b) m[a * p + b] += j[i][a] * j[i][b];
      }
    }
    for (int a = 0; a < p; ++a) m[a * p + a] *= 1 + c.lambda;
    if (c.newton)
      for (int a = 0; a < p * p; ++a) m[a] -= s_full[a];
    const std::vector<double> d0 = {0, 0, -(base[2] - base[1])};
    const double e[3][2] = {{1, 0}, {0, 1}, {0, 1}};
    std::vector<double> rhs(p);
    for (int a = 0; a < p; ++a) {
      rhs[a] = jr[a];
      for (int b = 0; b < p; ++b) rhs[a] -= m[a * p + b] * d0[b];
    }
    std::vector<double> reduced(4, 0.0), v(2, 0.0);
    for (int u = 0; u < 2; ++u) {
      for (int a = 0; a < p; ++a) v[u] += e[a][u] * rhs[a];
      for (int w = 0; w < 2; ++w)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) reduced[u * 2 + w] += e[a][u] * m[a * p + b] * e[b][w];
    }
    int info = 0, two = 2, one = 1;
    dposv_("L", &two, &one, reduced.data(), &two, v.data(), &two, &info);
    ASSERT_EQ(info, 0);
    for (int a = 0; a < p; ++a) {
      const double want = base[a] + d0[a] + e[a][0] * v[0] + e[a][1] * v[1];
      EXPECT_NEAR(landed[a], want, 1e-12 * (1 + std::fabs(want))) << a;
    }
    EXPECT_NEAR(landed[2] - landed[1], 0.0, 1e-15);
  }
}

// Rows reduced into the triangle in blocks, against LAPACK's QR of all the
// rows at once and against the cross products: T'T = A'A, and for a matrix of
// full rank T is LAPACK's R up to the sign of each row (the triangular factor
// is unique but for those). Blocks of every fill, more columns than rows in a
// block, values whose squares overflow or underflow, and a column of zeros.
TEST(BlockReduction, GivesTheTriangleOfTheQrOfAllTheRows) {
  constexpr int kLd = 256;
  struct Case {
    const char* what;
    int n;
    double scale;
    std::vector<int> blocks;  // rows per block
    bool zero_column;         // column 1 all zeros
  };
  const Case cases[] = {
      {"one full block", 5, 1, {256}, false},
      {"blocks of every fill", 4, 1, {256, 1, 100, 256, 87, 3}, false},
      {"fewer rows in a block than columns", 9, 1, {3, 5, 1, 32}, false},
      {"squares beyond the largest double", 3, 1e170, {256, 256, 88}, false},
      {"squares below the smallest double", 3, 1e-170, {200, 256, 7}, false},
      {"a column of zeros", 4, 1, {256, 44}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.n;
    int m = 0;
    for (int b : c.blocks) m += b;
    // Row i: smooth columns of different shapes, weighted by 10^k, k = -3..3.
    auto value = [&](int i, int col) {
      if (c.zero_column && col == 1) return 0.0;
      const double w = std::pow(10.0, i % 7 - 3);
      return c.scale * w * (std::cos(0.37 * i * (col + 1)) + (col == 0 ? 1.5 : 0.0) + 0.002 * i * (col % 3));
    };
    std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0), block(static_cast<std::size_t>(n) * kLd);
    int row = 0;
    for (int b : c.blocks) {
      for (int j = 0; j < b; ++j, ++row)
        for (int col = 0; col < n; ++col) block[static_cast<std::size_t>(col) * kLd + j] = value(row, col);
      reduce_block_into_triangle(t.data(), n, block.data(), kLd, b);
    }
    // Below the diagonal nothing is written.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) EXPECT_EQ(t[static_cast<std::size_t>(i) * n + j], 0.0);
    // T'T against A'A, each entry relative to the lengths of its columns.
    std::vector<double> length(n, 0.0);
    for (int col = 0; col < n; ++col) {
      for (int i = 0; i < m; ++i) length[col] = std::hypot(length[col], value(i, col));
    }
    for (int a = 0; a < n; ++a)
      for (int b = 0; b <= a; ++b) {
        // Scaled by the lengths first, so that the products neither overflow nor underflow.
        double ata = 0, ttt = 0;
        if (length[a] == 0 || length[b] == 0) continue;
        for (int i = 0; i < m; ++i) ata += value(i, a) / length[a] * (value(i, b) / length[b]);
        for (int k = 0; k < n; ++k)
          ttt +=
              t[static_cast<std::size_t>(k) * n + a] / length[a] * (t[static_cast<std::size_t>(k) * n + b] / length[b]);
        EXPECT_NEAR(ttt, ata, 1e-14) << "(" << a << ", " << b << ")";
      }
    if (c.zero_column) {
      EXPECT_EQ(t[static_cast<std::size_t>(1) * n + 1], 0.0);
      continue;
    }
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(m), std::vector<double>(n - 1));
    std::vector<double> last(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) {
      for (int col = 0; col + 1 < n; ++col) rows[i][col] = value(i, col);
      last[i] = value(i, n - 1);
    }
    const std::vector<double> r = factor_of(rows, last);
    for (int i = 0; i < n; ++i) {
      const double sign =
          (t[static_cast<std::size_t>(i) * n + i] < 0) == (r[static_cast<std::size_t>(i) * n + i] < 0) ? 1 : -1;
      for (int j = i; j < n; ++j)
        EXPECT_NEAR(t[static_cast<std::size_t>(i) * n + j] / length[j],
                    sign * r[static_cast<std::size_t>(i) * n + j] / length[j], 1e-13)
            << "(" << i << ", " << j << ")";
    }
  }
}

// A run of up to kBlockRows random rows of p derivatives and a residual,
// with roots of weights over six decades (and now and then, with `heavy`,
// one above the heavy bound), as a pass hands them: unscaled columns, and
// the block the same rows make scaled.
struct RandomRun {
  static constexpr int kRun = JacobianFactor::kBlockRows;
  int p = 0, count = 0;
  std::vector<double> roots, resid, columns;
  std::vector<const double*> g;
  std::vector<std::uint8_t> used;

  RandomRun(int p_, std::mt19937_64& gen, bool heavy)
      : p(p_),
        roots(kRun),
        resid(kRun),
        columns(static_cast<std::size_t>(p_) * kRun),
        g(static_cast<std::size_t>(p_)),
        used(kRun, 1) {
    std::uniform_real_distribution<double> unit(-1, 1);
    count = gen() % 2 == 0 ? kRun : 1 + static_cast<int>(gen() % kRun);
    for (int a = 0; a < p; ++a) g[static_cast<std::size_t>(a)] = columns.data() + static_cast<std::ptrdiff_t>(a) * kRun;
    for (int j = 0; j < count; ++j) {
      roots[j] = std::pow(10.0, 3 * unit(gen));
      if (heavy && gen() % 97 == 0) roots[j] = JacobianFactor::kHeavyRoot * (2 + unit(gen));
      resid[j] = unit(gen);
      for (int a = 0; a < p; ++a) columns[static_cast<std::size_t>(a) * kRun + j] = unit(gen) + (a == 0 ? 2 : 0);
    }
  }
  std::vector<double> scaled_block() const {
    std::vector<double> block(static_cast<std::size_t>(p + 1) * kRun);
    for (int j = 0; j < count; ++j) {
      for (int a = 0; a < p; ++a)
        block[static_cast<std::size_t>(a) * kRun + j] = roots[j] * columns[static_cast<std::size_t>(a) * kRun + j];
      block[static_cast<std::size_t>(p) * kRun + j] = roots[j] * resid[j];
    }
    return block;
  }
};

// The rows a pass hands already scaled, in runs as it hands them, make the
// factor of the same rows handed before their scaling, bit for bit: whole
// runs that start a block of the factor (reduced where they lie), runs that
// start inside one, and rows heavy enough to be rotated in on their own.
TEST(JacobianFactor, ScaledRunsGiveTheFactorOfTheRowsBeforeTheirScaling) {
  std::mt19937_64 gen(20261218);
  for (int trial = 0; trial < 60; ++trial) {
    const int p = 1 + static_cast<int>(gen() % 6);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", p " + std::to_string(p));
    JacobianFactor raw(p), scaled(p);
    const int runs = 1 + static_cast<int>(gen() % 6);
    for (int run = 0; run < runs; ++run) {
      const RandomRun r(p, gen, trial % 3 == 0);
      raw.add_scaled_rows(r.roots.data(), r.g.data(), r.resid.data(), r.used.data(), r.count);
      std::vector<double> block = r.scaled_block();
      scaled.add_scaled_block(r.roots.data(), block.data(), RandomRun::kRun, r.count);
    }
    EXPECT_EQ(scaled.rows(), raw.rows());
    const std::vector<double>& want = raw.triangle();
    const std::vector<double>& got = scaled.triangle();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << k;
  }
}

// The weights' roots carried beside the residual change nothing of the
// factor (bit for bit, whichever way the rows come), and the factor they
// give of [W^1/2 J, W^1/2] is that of a factor made with the roots in place
// of the residuals: the same triangle up to the signs of its rows.
TEST(JacobianFactor, WeightsBesideLeaveTheFactorAndGiveThatOfTheWeightsColumn) {
  std::mt19937_64 gen(20261219);
  for (int trial = 0; trial < 60; ++trial) {
    const int p = 1 + static_cast<int>(gen() % 6);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", p " + std::to_string(p));
    JacobianFactor plain(p), beside(p), ones(p);
    beside.set_weights_beside(true);
    ones.set_weights_column(true);
    const int runs = 1 + static_cast<int>(gen() % 6);
    for (int run = 0; run < runs; ++run) {
      const RandomRun r(p, gen, trial % 3 == 0);
      // Runs as a pass hands them, scaled blocks as a refit hands them, and
      // rows one at a time.
      const int way = static_cast<int>(gen() % 3);
      for (JacobianFactor* f : {&plain, &beside, &ones}) {
        if (way == 0) {
          f->add_scaled_rows(r.roots.data(), r.g.data(), r.resid.data(), r.used.data(), r.count);
        } else if (way == 1) {
          std::vector<double> block = r.scaled_block();
          f->add_scaled_block(r.roots.data(), block.data(), RandomRun::kRun, r.count);
        } else {
          for (int j = 0; j < r.count; ++j)
            f->add_scaled_row(r.roots[j], r.g.data(), static_cast<std::size_t>(j), r.resid[j]);
        }
      }
    }
    EXPECT_EQ(beside.rows(), plain.rows());
    const std::vector<double>& want = plain.triangle();
    const std::vector<double>& got = beside.triangle();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << k;
    const std::vector<double> weights = beside.weights_triangle();
    const std::vector<double>& reference = ones.triangle();
    ASSERT_EQ(weights.size(), reference.size());
    const int n = p + 1;
    for (int c = 0; c < n; ++c) {
      double length = 0;
      for (int i = 0; i < n; ++i) length = std::hypot(length, reference[static_cast<std::size_t>(i) * n + c]);
      for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) * n + c;
        EXPECT_NEAR(std::fabs(weights[k]), std::fabs(reference[k]), 1e-12 * length) << "row " << i << ", column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace kovdorv
