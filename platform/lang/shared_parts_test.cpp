// Derivatives of deep chains of functions, f(f(...f(a*x + b))), whose
// expressions share their parts: values against the chain rule worked out
// level by level in long double, and code and listings that grow with the
// depth, not its square or cube.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/core/large_stack.h"
#include "platform/lang/program.h"

namespace kov::lang {
namespace {

using Real = long double;

struct Chain {
  const char* name;  // as written in a program
  std::function<Real(Real)> f, d1, d2;
};

const Chain kChains[] = {
    {"logistic", [](Real v) { return 1 / (1 + std::exp(-v)); },
     [](Real v) {
       const Real f = 1 / (1 + std::exp(-v));
       return f * (1 - f);
     },
     [](Real v) {
       const Real f = 1 / (1 + std::exp(-v));
       return f * (1 - f) * (1 - 2 * f);
     }},
    {"sin", [](Real v) { return std::sin(v); }, [](Real v) { return std::cos(v); },
     [](Real v) { return -std::sin(v); }},
    {"atan", [](Real v) { return std::atan(v); }, [](Real v) { return 1 / (1 + v * v); },
     [](Real v) { return -2 * v / ((1 + v * v) * (1 + v * v)); }},
};

std::string chain_program(const char* f, int depth) {
  std::string text = "MODEL.y = ";
  for (int i = 0; i < depth; ++i) text += std::string(f) + "(";
  text += "a*x + b";
  for (int i = 0; i < depth; ++i) text += ")";
  return text + ";\n";
}

struct Derived {
  double value = 0, da = 0, db = 0, daa = 0, dba = 0, dbb = 0;
  std::size_t listing = 0;  // bytes of the code and block listings
};

Derived run_chain(const Chain& c, int depth, double a, double b, double x) {
  Derived out;
  run_on_large_stack([&] {
    auto p = Program::parse(chain_program(c.name, depth), "chain.kov");
    HostSymbol* pa = p->add_parameter("a", {a});
    HostSymbol* pb = p->add_parameter("b", {b});
    CodeBlock first{}, second{};
    p->derive(&first, {p->find("MODEL.y")}, {pa, pb}, 101);
    p->derive(&second, {first.derivatives.items[0], first.derivatives.items[1]}, {pa, pb}, 201);
    p->finalize();
    p->reset(1);
    p->reset(0);
    *p->find("x")->value = x;
    const ExecResult r = p->execute(true);
    EXPECT_EQ(r.status, 0) << r.first.message;
    out.value = *p->find("MODEL.y")->value;
    out.da = *first.derivatives.items[0]->value;
    out.db = *first.derivatives.items[1]->value;
    for (int e = 0; e < second.entry_count; ++e) {
      const auto& en = second.entries[e];
      double* slot = en.row == 0 ? &out.daa : (en.column == 0 ? &out.dba : &out.dbb);
      *slot = *en.symbol->value;
    }
    out.listing = p->list_code().size() + p->list_block(&first).size() + p->list_block(&second).size();
  });
  return out;
}

TEST(SharedParts, DeepChainsMatchTheChainRule) {
  const int depth = kMaxExpressionNesting - 2;
  const double a = 0.7, b = -0.3, x = 1.25;
  for (const Chain& c : kChains) {
    SCOPED_TRACE(c.name);
    // v = u, then v = f(v) depth times; g and H its gradient and Hessian in (a, b).
    Real v = Real(a) * x + b, ga = x, gb = 1, haa = 0, hba = 0, hbb = 0;
    for (int i = 0; i < depth; ++i) {
      const Real f1 = c.d1(v), f2 = c.d2(v);
      haa = f2 * ga * ga + f1 * haa;
      hba = f2 * gb * ga + f1 * hba;
      hbb = f2 * gb * gb + f1 * hbb;
      ga *= f1;
      gb *= f1;
      v = c.f(v);
    }
    const Derived got = run_chain(c, depth, a, b, x);
    const struct {
      const char* what;
      double got;
      Real want;
    } checks[] = {{"value", got.value, v},  {"d/da", got.da, ga},      {"d/db", got.db, gb},
                  {"d2/da2", got.daa, haa}, {"d2/dbda", got.dba, hba}, {"d2/db2", got.dbb, hbb}};
    for (const auto& k : checks) {
      ASSERT_NE(k.want, 0) << k.what;
      EXPECT_NEAR(k.got / static_cast<double>(k.want), 1.0, 1e-11) << k.what << ": " << k.got << " vs " << k.want;
    }
  }
}

TEST(SharedParts, ListingsGrowWithTheDepth) {
  // Twice as deep: about twice the text (it was 8 times, with every shared
  // part written out at each use).
  for (const Chain& c : kChains) {
    SCOPED_TRACE(c.name);
    const std::size_t half = run_chain(c, 127, 0.7, -0.3, 1.25).listing;
    const std::size_t full = run_chain(c, 254, 0.7, -0.3, 1.25).listing;
    EXPECT_LT(static_cast<double>(full), 2.5 * static_cast<double>(half)) << half << " -> " << full;
  }
}

// A temporary's value is checked in the statements that read it, not where
// it is computed: its instructions carry no check, whether its statement
// stands at the top level or in a DO group (the derivative generator holds
// the two kinds of statements apart until its pruning).
TEST(SharedParts, TemporariesAreCheckedWhereTheyAreRead) {
  run_on_large_stack([] {
    std::string code[2];
    for (const bool grouped : {false, true}) {
      const std::string model = chain_program("logistic", 6);
      auto p = Program::parse(grouped ? "do;\n" + model + "end;\n" : model, "chain.kov");
      HostSymbol* pa = p->add_parameter("a", {0.7});
      HostSymbol* pb = p->add_parameter("b", {-0.3});
      CodeBlock first{}, second{};
      p->derive(&first, {p->find("MODEL.y")}, {pa, pb}, 101);
      p->derive(&second, {first.derivatives.items[0], first.derivatives.items[1]}, {pa, pb}, 201);
      p->finalize();
      ASSERT_NE(p->list_code().find("@t"), std::string::npos) << p->list_code();
      code[grouped ? 1 : 0] = p->list_bytecode(true);
    }
    EXPECT_EQ(code[0], code[1]);
  });
}

}  // namespace
}  // namespace kov::lang
