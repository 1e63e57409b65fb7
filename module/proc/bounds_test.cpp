// BOUNDS chains to simple bounds: the order of the comparisons, strict ones,
// reversed operators, statements listed last first, and the faults.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "module/abi/host_test_double.h"
#include "module/proc/bounds.h"
#include "module/proc/grid.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

ParsedOperand name(const std::string& n) { return ParsedOperand{false, n, 0.0, {}}; }
ParsedOperand number(double v, const std::string& text) { return ParsedOperand{true, text, v, {}}; }

// A step with parameters a and b and the given BOUNDS statements.
struct BoundsStep {
  std::deque<StatementNode> nodes;
  HostSymbol a, b;
  StepRun run;
  explicit BoundsStep(const std::vector<BoundsStatement>& statements) {
    a.param_index = 0;
    b.param_index = 1;
    run.parameters = {StepParameter{"a", &a, {1}, nullptr, false, false},
                      StepParameter{"b", &b, {1}, nullptr, false, false}};
    for (const BoundsStatement& s : statements) {
      nodes.emplace_back();
      nodes.back().kind = StatementKind::Bounds;
      nodes.back().options = s;
    }
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    run.statements = nodes.empty() ? nullptr : &nodes.front();
  }
};

BoundsStatement chain(std::vector<ParsedOperand> ops, std::vector<std::pair<int32_t, int32_t>> groups) {
  BoundChain c;
  c.operands = std::move(ops);
  for (auto [start, op] : groups) c.groups.push_back(BoundGroup{start, op, {}});
  BoundsStatement s;
  s.chains.push_back(c);
  return s;
}

std::vector<std::string> texts(const StepRun& run) {
  std::vector<std::string> t;
  for (const ParamBound& b : run.bounds) t.push_back(b.text);
  return t;
}

TEST(BoundsTest, ChainGivesOneBoundPerPairInOrder) {
  testing::FakeHost host;
  BoundsStep s({chain({number(0, "0"), name("a"), name("b"), number(10, "10")}, {{1, BOUND_LE}, {3, BOUND_LE}})});
  ASSERT_EQ(setup_bounds(s.run), 0);
  EXPECT_EQ(texts(s.run), (std::vector<std::string>{"0 <= a", "0 <= b", "a <= 10", "b <= 10"}));
  ASSERT_EQ(s.run.bounds.size(), 4u);
  EXPECT_FALSE(s.run.bounds[0].upper);
  EXPECT_EQ(s.run.bounds[1].param, 1);
  EXPECT_TRUE(s.run.bounds[2].upper);
  EXPECT_EQ(s.run.bounds[3].value, 10.0);
}

TEST(BoundsTest, ReversedAndStrictComparisonsAndStatementOrder) {
  testing::FakeHost host;
  BoundsStep s(
      {chain({name("a"), number(0, "0")}, {{1, BOUND_GT}}), chain({name("b"), number(5, "5")}, {{1, BOUND_LE}})});
  ASSERT_EQ(setup_bounds(s.run), 0);
  // The second statement's bounds come first.
  EXPECT_EQ(texts(s.run), (std::vector<std::string>{"b <= 5", "0 < a"}));
  EXPECT_TRUE(s.run.bounds[1].strict);
  EXPECT_FALSE(s.run.bounds[1].upper);
}

// A comparison of two parameters relates them (a >= b is b <= a); a chain
// mixes both kinds; the constraints are named in list order.
TEST(BoundsTest, TwoParametersAreRelated) {
  testing::FakeHost host;
  BoundsStep s({chain({name("a"), name("b")}, {{1, BOUND_GE}}),
                chain({number(0, "0"), name("a"), name("b")}, {{1, BOUND_LE}, {2, BOUND_LT}})});
  ASSERT_EQ(setup_bounds(s.run), 0);
  EXPECT_EQ(texts(s.run), (std::vector<std::string>{"0 <= a", "a < b", "b <= a"}));
  const ParamBound& strict = s.run.bounds[1];
  EXPECT_EQ(strict.param, 0);
  EXPECT_EQ(strict.other, 1);
  EXPECT_TRUE(strict.strict);
  const ParamBound& reversed = s.run.bounds[2];
  EXPECT_EQ(reversed.param, 1);
  EXPECT_EQ(reversed.other, 0);
  EXPECT_FALSE(reversed.strict);
  EXPECT_EQ(s.run.bounds[0].other, -1);
  EXPECT_EQ(s.run.bounds[0].name, "Bound0");
  EXPECT_EQ(reversed.name, "Bound2");
}

// Grid points are tested against a comparison of two parameters as the
// optimiser tests it: b <= a holds when a - b >= 0; b < a asks for a margin.
TEST(BoundsTest, GridPointsAgainstTwoParameters) {
  ParamBound le;
  le.param = 1;
  le.other = 0;
  ParamBound lt = le;
  lt.strict = true;
  EXPECT_TRUE(bounds_hold({le}, {2, 2}, 1e-8));
  EXPECT_TRUE(bounds_hold({le}, {-1, -3}, 1e-8));
  EXPECT_FALSE(bounds_hold({le}, {1, 1.5}, 1e-8));
  EXPECT_FALSE(bounds_hold({lt}, {2, 2}, 1e-8));
  EXPECT_TRUE(bounds_hold({lt}, {2, 1.9}, 1e-8));
  EXPECT_FALSE(bounds_hold({le}, {std::numeric_limits<double>::quiet_NaN(), 1}, 1e-8));
}

TEST(BoundsTest, FaultsStopTheSetUp) {
  testing::FakeHost host;
  std::vector<int32_t> messages;
  host.on<KOV_SVC_host_msg_put>([&](int32_t, int32_t number, const HostArg*, int32_t) {
    messages.push_back(number);
    return 0;
  });
  const BoundsStatement faults[] = {
      chain({name("a"), name("x")}, {{1, BOUND_LE}}),            // x is not a parameter
      chain({number(2, "2"), number(1, "1")}, {{1, BOUND_LE}}),  // can never hold
      chain({name("a"), name("A")}, {{1, BOUND_GT}}),            // a > a can never hold
  };
  for (const BoundsStatement& f : faults) {
    BoundsStep s({f});
    EXPECT_EQ(setup_bounds(s.run), 1);
  }
  EXPECT_EQ(messages, (std::vector<int32_t>{111, 702, 702}));
  // Comparisons that always hold give no constraint.
  BoundsStep ok(
      {chain({number(1, "1"), number(2, "2")}, {{1, BOUND_LE}}), chain({name("b"), name("b")}, {{1, BOUND_GE}})});
  EXPECT_EQ(setup_bounds(ok.run), 0);
  EXPECT_TRUE(ok.run.bounds.empty());
}

}  // namespace
}  // namespace kovdorv
