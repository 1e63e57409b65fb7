// A statistics object that cannot be made for want of memory leaves its
// error in the log: the procedure ends its statistics on the null object
// without a message of its own.
#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>

#include "module/abi/bootstrap_stats.h"
#include "platform/bootstat/bootstat.h"
#include "platform/runtime/test_host.h"
#include "tests/support/failing_allocation.h"

namespace kov {
namespace {

TEST(BootstrapStatsMemory, AnObjectThatCannotBeMadeIsNamed) {
  testing::ScopedHost host;
  kovdorv::HostExtension* ext = make_bootstrap_stats_extension();
  auto* stats = static_cast<kovdorv::BootstrapStatsExtension*>(ext);
  const kovdorv::ResultTable table{};
  kovdorv::BootstrapStatsDescription d;
  d.table = &table;

  testing::FixedLog lines;
  std::ostream out(&lines);
  host->log().set_log_stream(&out);
  kovdorv::BootstrapStats* made = nullptr;
  {
    testing::NoMemory none;
    made = stats->create_stats(stats, &d, 0);
  }
  host->log().set_log_stream(nullptr);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(lines.text(), "ERROR: The bootstrap statistics had no memory for their object.\n");

  // With memory, the object is made and nothing is said.
  made = stats->create_stats(stats, &d, 0);
  ASSERT_NE(made, nullptr);
  made->release(&made);
  EXPECT_EQ(made, nullptr);
  ext->release(ext);
}

}  // namespace
}  // namespace kov
