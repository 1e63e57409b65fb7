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
  const char* const kCross = "Cross-Product Matrix";
  const char* const kInverse = "Inverse of the Cross-Product Matrix";
  const char* const kEverything[] = {kGradients, kFactored, kMultipliers, "Parameter Change",
                                     kIterInfo,  kCross,    kInverse,     "Residual"};
  const std::vector<const char*> everything(std::begin(kEverything), std::end(kEverything));
  const struct {
    const char* options;
    const char* body;
    std::vector<const char*> shown, hidden;
    int rc = 0;
  } cases[] = {
      {"", kBounded, {"Iteration History"}, everything},
      {"flow", kBounded, {kGradients, kFactored, kMultipliers, "Parameter Change"}, {kIterInfo, kCross}},
      {"flow", kFree, {"Parameter Change"}, {kGradients, kMultipliers, kIterInfo}},
      {"print", kBounded, {kGradients, "Parameter Change", "Residual", kCross, kInverse}, {kIterInfo}},
      {"trace", kBounded, {kGradients, "Residual", kIterInfo, kCross}, {}},
      {"trace noprint", kBounded, {}, everything},
      // The working prints are iteration output: NOITPRINT hides them all,
      // and the warning names the option it overrides.
      {"flow noitprint", kBounded, {}, everything, 4},
      {"trace noitprint", kBounded, {}, everything, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const StepRunResult r = run(std::string("proc dorv data=d ") + c.options + ";\n" + c.body);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    for (const char* t : c.shown) EXPECT_TRUE(has(r.listing, t)) << t << "\n" << r.listing;
    for (const char* t : c.hidden) EXPECT_FALSE(has(r.listing, t)) << t << "\n" << r.listing;
    if (c.rc == 4) {
      EXPECT_TRUE(has(r.log, "with NOITPRINT has no effect")) << r.log;
    }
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
  // Each matrix under its title: the cross products, then their inverse.
  const std::size_t cross = r.listing.find("Cross-Product Matrix");
  const std::size_t values = r.listing.find(aa_text);
  const std::size_t inverse = r.listing.find("Inverse of the Cross-Product Matrix");
  ASSERT_NE(cross, std::string::npos) << r.listing;
  EXPECT_LT(cross, values);
  EXPECT_LT(values, inverse);
}

}  // namespace
