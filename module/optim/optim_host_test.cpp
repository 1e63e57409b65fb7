// One host for the whole optimiser test program: the full platform (it
// serves the serial sweep, messages, the log and the output objects).
#include <gtest/gtest.h>

#include <memory>

#include "module/optim/optim_test_host.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {
namespace {

std::unique_ptr<kov::testing::ScopedHost>& host_slot() {
  static std::unique_ptr<kov::testing::ScopedHost> host;
  return host;
}

class OptimHostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { host_slot() = std::make_unique<kov::testing::ScopedHost>(); }
  void TearDown() override { host_slot().reset(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new OptimHostEnvironment);

}  // namespace

kov::testing::ScopedHost& optim_test_host() { return *host_slot(); }

}  // namespace kovdorv::testing
