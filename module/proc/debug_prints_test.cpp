// FLOW, PRINT and TRACE: the optimiser's working prints in the listing, each
// option adding to the one before it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;

// y = a*exp(b*x); the data want b near 0.3.
const char kData[] = "x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n";
const char kFree[] = " parms a=1 b=0.5;\n model y = a*exp(b*x);\nrun;\n";
// The bound b < 0.2 becomes active.
const char kBounded[] = " parms a=1 b=0.1;\n bounds b < 0.2;\n model y = a*exp(b*x);\nrun;\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listing line that holds every part, in order.
bool has_line(const std::string& text, std::initializer_list<std::string> parts) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::size_t at = 0;
    bool all = true;
    for (const std::string& p : parts) {
      at = line.find(p, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += p.size();
    }
    if (all) return true;
    start = end + 1;
  }
  return false;
}

class DebugPrints : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    write("d.csv", kData);
  }
  StepRunResult step(const std::string& options, const char* body) {
    StepRunResult r = run("proc dorv data=d " + options + ";\n" + body);
    EXPECT_EQ(r.rc, 0) << r.log;
    return r;
  }
};

// Which prints each option brings, on the free and the bounded model.
TEST_F(DebugPrints, EachOptionAddsItsPrints) {
  const char* const kGradients = "Gradients of the Active Constraints";
  const char* const kFactored = "Factored Gradients of the Active Constraints";
  const char* const kMultipliers = "First-Order Lagrange Multipliers";
  const char* const kIterInfo = "Iteration Information";
  const struct {
    const char* options;
    const char* body;
    std::vector<const char*> shown, hidden;
  } cases[] = {
      {"", kBounded, {"Iteration History"}, {kGradients, kFactored, kMultipliers, "Parameter Change", kIterInfo}},
      {"flow", kBounded, {kGradients, kFactored, kMultipliers, "Parameter Change"}, {kIterInfo}},
      {"flow", kFree, {"Parameter Change"}, {kGradients, kMultipliers, kIterInfo}},
      {"print", kBounded, {kGradients, "Parameter Change", "Residual"}, {kIterInfo}},
      {"trace", kBounded, {kGradients, "Residual", kIterInfo}, {}},
      {"trace noprint", kBounded, {}, {kGradients, "Residual", kIterInfo, "Parameter Change"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const StepRunResult r = step(c.options, c.body);
    for (const char* t : c.shown) EXPECT_TRUE(has(r.listing, t)) << t << "\n" << r.listing;
    for (const char* t : c.hidden) EXPECT_FALSE(has(r.listing, t)) << t << "\n" << r.listing;
  }
}

// The active constraints' gradients: one row per constraint, labelled with
// its name, one column per parameter. The strict bound b < 0.2 is kept as
// (1 - e) b <= 0.2 (1 - e) - e with e = 1e-8 (EPSILON=): its gradient in
// the optimiser's sign is (0, -(1 - e)).
TEST_F(DebugPrints, ConstraintMatrixRowsAndColumnsAreLabelled) {
  const StepRunResult r = step("flow", kBounded);
  EXPECT_TRUE(has_line(r.listing, {"Constraint", "a", "b"})) << r.listing;
  EXPECT_TRUE(has_line(r.listing, {"Bound0", "0.00000000", "-0.99999999"})) << r.listing;
  // The factored row: the reflection puts the one nonzero entry first.
  EXPECT_TRUE(has_line(r.listing, {"Bound0", "-0.99999999", "0.00000000"})) << r.listing;
  // EPSILON=0.01 changes the coefficient to -(1 - 0.01).
  const StepRunResult wide = step("flow epsilon=0.01", kBounded);
  EXPECT_TRUE(has_line(wide.listing, {"Bound0", "0.00000000", "-0.99000000"})) << wide.listing;
}

// PRINT lists the cross products J'J with the gradient row before each
// step. At the start (a = 1, b = 0.5) the (a, a) entry is the sum of
// exp(2 b x) = exp(x) over x = 0..4, and the (a, b) entry the sum of
// x exp(x).
TEST_F(DebugPrints, PrintListsTheCrossProductsAtTheStart) {
  const StepRunResult r = step("print", kFree);
  double aa = 0, ab = 0;
  for (int x = 0; x <= 4; ++x) aa += std::exp(x), ab += x * std::exp(x);
  char aa_text[32], ab_text[32];
  std::snprintf(aa_text, sizeof aa_text, "%.3f", aa);  // 85.791
  std::snprintf(ab_text, sizeof ab_text, "%.3f", ab);  // 296.146
  EXPECT_TRUE(has_line(r.listing, {"a", aa_text, ab_text})) << aa_text << " " << ab_text << "\n" << r.listing;
}

}  // namespace
