// Block execution against one-observation-at-a-time execution: the values
// of every symbol and the run results must be the same, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lang/program.h"

namespace kov::lang {
namespace {

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Every symbol's value in the main instance, in symbol order.
std::vector<std::uint64_t> snapshot(const Program& p) {
  std::vector<std::uint64_t> v;
  for (const HostSymbol* s = p.first_symbol(); s != nullptr; s = s->next)
    if (s->type == 'n' && s->value != nullptr) v.push_back(bits(*s->value));
  return v;
}

struct Outcome {
  ExecResult result;
  std::vector<std::uint64_t> cells;
};

// Runs the observations `xs` (values of x) one at a time, then as one block,
// and compares the cells and results observation by observation.
void expect_block_matches_scalar(Program& p, const std::vector<double>& xs, bool derivatives) {
  HostSymbol* x = p.find("x");
  ASSERT_NE(x, nullptr);
  p.reset(1);
  std::vector<Outcome> scalar;
  for (double v : xs) {
    p.reset(0);
    *x->value = v;
    Outcome o;
    o.result = p.execute(derivatives);
    o.cells = snapshot(p);
    scalar.push_back(o);
  }
  Instance& inst = p.main_instance();
  p.reset(1);
  const int n = static_cast<int>(xs.size());
  for (int j = 0; j < n; ++j) {
    p.reset(0);
    *x->value = xs[static_cast<std::size_t>(j)];
    inst.block_stage(j);
  }
  inst.block_run(n, derivatives);
  for (int j = 0; j < n; ++j) {
    SCOPED_TRACE("observation " + std::to_string(j));
    ExecResult r = inst.block_fetch(j);
    const Outcome& o = scalar[static_cast<std::size_t>(j)];
    EXPECT_EQ(r.status, o.result.status);
    EXPECT_EQ(r.errors, o.result.errors);
    EXPECT_EQ(r.missing_generated, o.result.missing_generated);
    EXPECT_EQ(r.first.line, o.result.first.line);
    EXPECT_EQ(r.first.column, o.result.first.column);
    EXPECT_EQ(r.first.message == nullptr, o.result.first.message == nullptr);
    if (r.first.message && o.result.first.message) {
      EXPECT_STREQ(r.first.message, o.result.first.message);
    }
    EXPECT_EQ(snapshot(p), o.cells);
  }
}

TEST(ProgramBlock, FetchedSlotsMatchOneAtATime) {
  auto p = Program::parse("y = a*exp(-b*x) + c;\nz = log(x);\n");
  p->add_parameter("a", {2.5});
  p->add_parameter("b", {0.7});
  p->add_parameter("c", {0.3});
  p->finalize();
  std::vector<double> xs;
  for (int i = 0; i < 40; ++i) xs.push_back(i % 7 == 3 ? -1.0 : 0.25 * i);
  expect_block_matches_scalar(*p, xs, false);
}

}  // namespace
}  // namespace kov::lang
