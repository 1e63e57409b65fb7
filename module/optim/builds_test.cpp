// The optimiser's entries built twice (the iteration driver, the Marquardt
// solve and the null-space search direction) give the same bits in both
// builds: whole runs on the least-squares problems of More, Garbow and
// Hillstrom, with and without active linear constraints, by three methods.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "module/host/code_paths.h"
#include "module/optim/factored_step.h"
#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"

namespace kovdorv::testing {
namespace {

bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

struct Case {
  LsqProblem (*make)();
  std::vector<LinearConstraint> constraints;
};

// The constraints bind at the unconstrained minima (Bard's parameters sum
// to about 3.56; Box 3-D's x2 is 10; Kowalik-Osborne's x1 + 2 x2 - x4 is
// about 0.44), so the constrained runs work in a null space.
const Case kCases[] = {
    {rosenbrock, {}},
    {meyer, {}},
    {bard, {{{0, 1, 2}, {-1, -1, -1}, -3.4, true, "sum"}}},
    {box3d, {{{1}, {-1}, -9, true, "up2"}}},
    {kowalik_osborne, {{{0, 1, 3}, {-1, -2, 1}, -0.4, true, "mix"}}},
};

struct Method {
  char step_kind;
  HessianKind hessian;
};
const Method kMethods[] = {
    {'M', HessianKind::GaussNewton}, {'S', HessianKind::GaussNewton}, {'S', HessianKind::Newton}};

// The harness keeps its own address in the state: made in place, not moved.
void configure(OptimHarness& h, const Case& c) {
  h.s().max_iter = 200;
  for (const auto& k : c.constraints) h.add_constraint(k);
}

class OptimBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!processor_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  }
};

TEST_F(OptimBuilds, WholeRunsAgreeBitForBit) {
  for (const Case& c : kCases) {
    for (const Method& m : kMethods) {
      SCOPED_TRACE(c.make().name + " " + m.step_kind + std::to_string(static_cast<int>(m.hessian)));
      OptimHarness g(c.make(), m.step_kind, 'H', m.hessian), w(c.make(), m.step_kind, 'H', m.hessian);
      configure(g, c);
      configure(w, c);
      ASSERT_EQ(g.setup(), 0);
      ASSERT_EQ(w.setup(), 0);
      g.prepare_run();
      w.prepare_run();
      const int rg = run_optimizer_generic(&g.s());
      const int rw = run_optimizer_wide(&w.s());
      EXPECT_EQ(rg, rw);
      EXPECT_EQ(g.s().status, w.s().status);
      EXPECT_EQ(g.s().iteration, w.s().iteration);
      EXPECT_GT(g.s().iteration, 1);
      EXPECT_TRUE(same_bits(g.s().params, w.s().params, c.make().p));
      EXPECT_TRUE(same_bits(&g.s().objective, &w.s().objective, 1));
      EXPECT_EQ(g.log, w.log);
      EXPECT_EQ(g.report_params, w.report_params);
      if (c.constraints.empty() || m.hessian == HessianKind::Newton) continue;
      // The search direction of the active set at the end, from the same
      // matrix in both builds.
      ASSERT_GT(g.s().active_set->active_rank, 0);
      OptimState* st[2] = {&g.s(), &w.s()};
      for (OptimState* s : st) {
        s->callbacks.hessian(s);
        s->callbacks.gradient(s);
        std::memcpy(s->active_set->saved_xpx, s->xpx, static_cast<std::size_t>(s->xpx_bytes));
      }
      EXPECT_EQ(compute_search_direction_generic(st[0]), compute_search_direction_wide(st[1]));
      const int p = c.make().p;
      EXPECT_TRUE(same_bits(st[0]->xpx, st[1]->xpx, static_cast<std::size_t>(st[0]->xpx_bytes) / sizeof(double)));
      ASSERT_EQ(st[0]->active_set->null_basis_count, st[1]->active_set->null_basis_count);
      for (int k = 0; k < st[0]->active_set->null_basis_count; ++k)
        EXPECT_TRUE(same_bits(st[0]->active_set->null_basis[k], st[1]->active_set->null_basis[k], p)) << k;
      EXPECT_TRUE(same_bits(st[0]->active_set->correction_step, st[1]->active_set->correction_step, p));
    }
  }
}

// The Marquardt solve from the first step of a run, at small, large and
// overflowing lambdas (the last refuses the system).
TEST_F(OptimBuilds, MarquardtSolvesAgreeBitForBit) {
  for (const Case& c : kCases) {
    for (double lambda : {1e-6, 0.3, 1e4, 1e24, 1e300}) {
      SCOPED_TRACE(c.make().name + " " + std::to_string(lambda));
      OptimHarness g(c.make(), 'M', 'H'), w(c.make(), 'M', 'H');
      OptimHarness* hs[2] = {&g, &w};
      for (OptimHarness* h : hs) {
        configure(*h, c);
        ASSERT_EQ(h->setup(), 0);
        h->prepare_run();
        h->s().max_iter = 0;
        run_optimizer(&h->s());  // start only: evaluate, derivatives, first sweep
        h->s().subiteration = 0;
        h->s().active_set->lambda = lambda;
      }
      EXPECT_EQ(solve_marquardt_system_generic(&g.s()), solve_marquardt_system_wide(&w.s()));
      const int p = c.make().p;
      EXPECT_TRUE(same_bits(g.s().params, w.s().params, p));
      EXPECT_TRUE(same_bits(g.s().active_set->step_vector, w.s().active_set->step_vector, p));
      EXPECT_TRUE(same_bits(&g.s().active_set->lambda, &w.s().active_set->lambda, 1));
    }
  }
}

// The reduction of a block of rows into the factor, in both builds: the
// same triangle and the same block, bit for bit, for block heights around
// the vector width, a triangle already filled, and values near overflow and
// underflow (the scaled length's branch).
TEST_F(OptimBuilds, FactorReductionsAgreeBitForBit) {
  struct Shape {
    std::int32_t n, m;
    double scale;
  };
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 1}, {4, 8, 1}, {5, 17, 1e-3}, {9, 256, 1}, {4, 7, 1e160}, {4, 7, 1e-170}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE("n " + std::to_string(sh.n) + " m " + std::to_string(sh.m));
    const std::int32_t ld = (sh.m + 3) & ~3;
    std::vector<double> t(static_cast<std::size_t>(sh.n) * sh.n, 0.0), block(static_cast<std::size_t>(ld) * sh.n);
    std::uint32_t x = 12345;
    auto next = [&x] {
      x = x * 1664525u + 1013904223u;
      return static_cast<double>(x >> 8) / 16777216.0 - 0.5;
    };
    for (std::int32_t i = 0; i < sh.n; ++i)
      for (std::int32_t j = i; j < sh.n; ++j) t[static_cast<std::size_t>(i) * sh.n + j] = next();
    for (double& v : block) v = next() * sh.scale;
    std::vector<double> tg = t, tw = t, bg = block, bw = block;
    reduce_block_generic(tg.data(), sh.n, bg.data(), ld, sh.m);
    reduce_block_wide(tw.data(), sh.n, bw.data(), ld, sh.m);
    EXPECT_TRUE(same_bits(tg.data(), tw.data(), tg.size()));
    EXPECT_TRUE(same_bits(bg.data(), bw.data(), bg.size()));
    // And it is a factor: the first diagonal of t't grew by the first
    // column's squares.
    double before = 0, after = 0, added = 0;
    for (std::int32_t i = 0; i < sh.n; ++i)
      before += t[static_cast<std::size_t>(i) * sh.n] * t[static_cast<std::size_t>(i) * sh.n];
    for (std::int32_t i = 0; i < sh.n; ++i)
      after += tg[static_cast<std::size_t>(i) * sh.n] * tg[static_cast<std::size_t>(i) * sh.n];
    for (std::int32_t r = 0; r < sh.m; ++r)
      added += block[static_cast<std::size_t>(r)] * block[static_cast<std::size_t>(r)];
    if (sh.scale == 1) {
      EXPECT_NEAR(after, before + added, 1e-12 * (before + added));
    }
  }
}

}  // namespace
}  // namespace kovdorv::testing
