// The optimiser driven through the callback harness on problems with known
// answers.
#include <gtest/gtest.h>

#include <cmath>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"

namespace kovdorv::testing {
namespace {

TEST(OptimizerSmoke, RosenbrockGaussHalving) {
  OptimHarness h(rosenbrock(), 'S', 'H');
  ASSERT_EQ(h.setup(), 0);
  const int r = h.run();
  EXPECT_EQ(r, 0) << "status " << h.s().status;
  for (auto& l : h.log) printf("%s ", l.c_str());
  printf("\niter %d R %g obj %g rank %d corner %g\n", h.s().iteration, h.s().rel_offset, h.s().objective, h.s().xpx_rank, h.s().corner);
  EXPECT_NEAR(h.params()[0], 1.0, 1e-8);
  EXPECT_NEAR(h.params()[1], 1.0, 1e-8);
}

}  // namespace
}  // namespace kovdorv::testing
