// The optimiser's own output through the host's output system: iteration
// groups, the IterInfo table, vectors and the SingularRows block are all
// accepted (no failed status), and messages reach the log.
#include <gtest/gtest.h>

#include <string>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"
#include "module/optim/optim_test_host.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {
namespace {

TEST(OptimOutput, DetailedRunIsAcceptedByTheOutputSystem) {
  kov::testing::ScopedHost& host = optim_test_host();
  kov::testing::ModuleSide side;
  ASSERT_NE(side.manager, nullptr);
  for (int trace = 0; trace < 2; ++trace) {
    OptimHarness h(rosenbrock(), 'M', 'H');
    h.s().print_level = 2;
    h.s().trace = static_cast<std::uint8_t>(trace);
    h.s().print_details = 1;
    h.s().print_xpx = 1;
    h.s().print_inverse = 1;
    h.s().output_manager = side.manager;
    h.s().history_template = "mekt.dorv.IterHistory";
    h.add_upper_bound(0, 0.5);
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    h.s().callbacks.report = &write_iteration_history;
    EXPECT_EQ(run_optimizer(&h.s()), 0);
    EXPECT_EQ(h.s().history_table, nullptr);
    EXPECT_EQ(h.s().iter_group, nullptr);
  }
  EXPECT_EQ(host.rc(), 0) << host.log_text();
  const std::string listing = kov::output_system(host.host()).listing_text();
  EXPECT_NE(listing.find("x1"), std::string::npos);
}

TEST(OptimOutput, SingularRowsAndCaption) {
  kov::testing::ScopedHost& host = optim_test_host();
  kov::testing::ModuleSide side;
  // x1 and x2 enter only as their sum: one of them is left out of the step.
  LsqProblem p{"Sum", 2, 3, {0, 0}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = x[0] + x[1] - 1, e[1] = x[0] + x[1] - 2, e[2] = x[0] + x[1] - 4;
  };
  p.jacobian = [](const double*, double* j) { std::fill(j, j + 6, 1.0); };
  OptimHarness h(p, 'S', 'H');
  h.s().print_level = 2;
  h.s().output_manager = side.manager;
  ASSERT_EQ(h.setup(), 0);
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.s().xpx_rank, 1);
  EXPECT_NEAR(h.params()[0] + h.params()[1], 7.0 / 3.0, 1e-12);
  EXPECT_EQ(host.rc(), 0) << host.log_text();
  char caption[61];
  EXPECT_STREQ(format_iteration_caption(12, "A", caption, sizeof caption), "A, iteration 12");
  EXPECT_STREQ(format_iteration_caption(missing_value(), "A", caption, sizeof caption), "A, iteration (none)");
  // A label longer than the buffer is cut, never written past it.
  std::string long_label(100, 'a');
  format_iteration_caption(3, long_label.c_str(), caption, sizeof caption);
  EXPECT_EQ(std::string(caption).size(), 60u);
}

TEST(OptimOutput, PackedMatrixListing) {
  kov::testing::ScopedHost& host = optim_test_host();
  const std::size_t before = kov::output_system(host.host()).listing_text().size();
  const double a[6] = {1.5, 2, 3.25, -4, 5, 6};
  const char* names[3] = {"alpha", "beta", "gamma"};
  print_packed_matrix(a, 3, names, 7, 99, "I", "A title", "");
  const std::string listing = kov::output_system(host.host()).listing_text().substr(before);
  EXPECT_NE(listing.find("A title"), std::string::npos) << listing;
  EXPECT_NE(listing.find("gamma"), std::string::npos);
  EXPECT_NE(listing.find("3.25"), std::string::npos);
  EXPECT_NE(listing.find("-4"), std::string::npos);
  EXPECT_EQ(host.rc(), 0) << host.log_text();
}

}  // namespace
}  // namespace kovdorv::testing
