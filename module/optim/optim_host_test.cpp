// One host for the whole optimiser test program: the numerical library's
// fake host, which serves the serial sweep (and records internal errors).
#include <gtest/gtest.h>

#include <memory>

#include "module/numeric/numeric_test_support.h"

namespace kovdorv::testing {
namespace {

class OptimHostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { host_ = std::make_unique<NumericHost>(); }
  void TearDown() override { host_.reset(); }

 private:
  std::unique_ptr<NumericHost> host_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new OptimHostEnvironment);

}  // namespace
}  // namespace kovdorv::testing
