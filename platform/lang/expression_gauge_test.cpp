// The limits of expressions as a text is read: a statement past them is
// refused where the compiler names it, and the rest of the text is not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/lang/lexer.h"
#include "platform/lang/program.h"

namespace kov::lang {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `n` operands joined by `op`.
std::string chain(const std::string& operand, const std::string& op, int n) {
  return repeat(operand + op, n - 1) + operand;
}

// The 1-based column of the n-th `needle` of a one-line text.
int column_of(const std::string& text, const std::string& needle, int n) {
  std::size_t at = std::string::npos;
  for (int k = 0; k < n; ++k) at = text.find(needle, at == std::string::npos ? 0 : at + needle.size());
  return static_cast<int>(at) + 1;
}

const std::string kTooDeep = "the expression is more than 5000 operations deep";
const std::string kNested =
    "the expression (parentheses, function calls, operators) is nested more than 256 levels deep";

struct Refusal {
  int line = 0, column = 0;  // 0: read through
  std::string message;
};

Refusal read_through(const std::string& text) {
  try {
    tokenize(text);
  } catch (const SourceError& e) {
    return {e.line(), e.column(), e.what()};
  }
  return {};
}

// A statement past the limits is refused at the token where the compiler
// makes the node too deep or opens the level too many, and nothing after it
// is read: each text goes on with a character that is not part of the
// language, which a reader that went on would report instead.
TEST(ExpressionGauge, ReadingStopsAtTheLimitsWhereTheCompilerRefuses) {
  const int n = kMaxExpressionDepth + 1;  // operands of a flat chain one too deep
  struct Case {
    std::string what, text;
    std::string at;  // the needle where it is refused
    int nth;         // its occurrence
    std::string message;
  } cases[] = {
      {"a sum", "z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"a difference", "z = " + chain("x", "-", n + 100), "-", n, kTooDeep},
      {"a product", "z = " + chain("x", "*", n + 100), "*", n, kTooDeep},
      {"a quotient", "z = " + chain("x", "/", n + 100), "/", n, kTooDeep},
      {"a join", "z = " + chain("s", "||", n + 100), "||", n, kTooDeep},
      {"comparisons", "z = " + chain("x", " < ", n + 100), "<", n, kTooDeep},
      {"comparisons in words", "z = " + chain("x", " eq ", n + 100), "eq", n, kTooDeep},
      {"AND", "z = " + chain("x", " and ", n + 100), "and", n, kTooDeep},
      {"OR", "z = " + chain("x", " | ", n + 100), "|", n, kTooDeep},
      {"products in a sum", "z = " + chain("a*x", " + ", n + 100), "+", n - 1, kTooDeep},
      {"the end of the statement", "z = " + chain("x", "+", n) + "; ?", ";", 1, kTooDeep},
      {"a call's argument", "z = exp(" + chain("x", "+", n + 100) + ")", "+", n, kTooDeep},
      {"a call over a chain just within", "z = exp(" + chain("x", "+", n - 1) + ")*2", "*", 1, kTooDeep},
      {"MIN of many", "z = min(" + chain("x", ",", n) + ")+1", "+", 1, kTooDeep},
      {"an IN list", "z = x in (" + chain("1", ",", n + 100) + ")", ",", n - 1, kTooDeep},
      {"an IN list without commas", "z = x in (" + chain("1", " ", n + 100) + ")", " 1", n - 1, kTooDeep},
      {"MODEL", "model y = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"an IF condition", "if " + chain("x", "+", n + 100) + " then z = 1", "+", n, kTooDeep},
      {"after THEN", "if x then z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"after ELSE", "else z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"DO's TO", "do i = 1 to " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"WHEN values", "when (1, " + chain("x", "+", n + 100) + ") z = 1", "+", n, kTooDeep},
      {"WHERE", "where " + chain("x", "+", n + 100), "+", n, kTooDeep},
      // WHERE's condition is compiled by itself, so what is made at its end
      // is named right after its last token.
      {"WHERE's end", "where x < " + chain("x", "+", n - 1) + "   ;", "   ;", 1, kTooDeep},
      {"WHERE's last call", "where exp(" + chain("x", "+", n - 1) + ")  ;", "  ;", 1, kTooDeep},
      // So are each of ESTIMATE's and CONTRAST's, which end at a ',' or at
      // the '/' of their options.
      {"ESTIMATE", "estimate 'e' " + chain("a", "+", n + 100), "+", n, kTooDeep},
      {"ESTIMATE's end", "estimate 'e' " + chain("a", "+", n) + " ;", " ;", 1, kTooDeep},
      {"before ESTIMATE's options", "estimate 'e' " + chain("a", "+", n) + " / alpha=0.1;", " /", 1, kTooDeep},
      {"a division by ALPHA", "estimate 'e' " + chain("a", "*", n) + " / alpha;", "/", 1, kTooDeep},
      {"CONTRAST's second", "contrast 'c' a, " + chain("b", "-", n) + " , c / df=3;", " ,", 1, kTooDeep},
      {"an element assigned", "w{1} = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"a labelled statement", "top: z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"a second statement", "a = 1; z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      // Levels: brackets, prefix operators, the right sides of **.
      {"parentheses", "z = " + repeat("(", 300) + "x", "(", 257, kNested},
      {"signs", "z = " + repeat("-", 300) + "x", "-", 257, kNested},
      {"NOT", "z = " + repeat("not ", 300) + "x", "not", 257, kNested},
      {"a power chain", "z = " + chain("x", "**", 300), "**", 257, kNested},
      {"calls", "z = " + repeat("exp(", 300) + "x", "(", 257, kNested},
      {"signs inside parentheses", "z = " + repeat("(-", 150) + "x", "(", 129, kNested},
      {"a power over signs", "z = x**" + repeat("-", 300) + "x", "-", 256, kNested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text + " ?";
    const Refusal r = read_through(text);
    EXPECT_EQ(r.line, 1);
    EXPECT_EQ(r.column, column_of(text, c.at, c.nth) + (c.at == " 1" ? 1 : 0));
    EXPECT_EQ(r.message, c.message);
  }
}

// Within the limits, and in statements whose lists are not expressions, the
// text is read through.
TEST(ExpressionGauge, TextsWithinTheLimitsAreReadThrough) {
  const int n = kMaxExpressionDepth;
  const std::string within[] = {
      "z = " + chain("x", "+", n) + ";",
      "z = " + chain("s", "||", n) + ";",
      "z = x in (" + chain("1", ",", n - 1) + ");",
      "z = min(" + chain("x", ",", n) + ");",
      "z = " + repeat("(", 256) + "x" + repeat(")", 256) + ";",
      "z = " + repeat("-", 256) + "x;",
      "z = " + chain("x", "**", 257) + ";",
      "if x then z = " + chain("x", "+", n) + "; else z = " + chain("x", "+", n) + ";",
      // Lists of signed numbers and names that are not operations.
      "array w{9000} (" + chain("-1", " ", 9000) + ");",
      "retain " + chain("a -1", " ", 9000) + ";",
      "parms a = " + chain("-1", " ", 9000) + ";",
      "bounds " + chain("a > -1", ", ", 9000) + ";",
      "estimate 'e' " + chain("a", " - ", 4000) + ", " + chain("b", " - ", 4000) + ";",
  };
  for (const std::string& text : within) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(read_through(text).line, 0) << read_through(text).message;
  }
}

// Random expressions around the depth limit: the reader refuses exactly those
// the compiler refuses, at the same place with the same message.
std::string random_term(std::mt19937& rng, int budget) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (budget <= 0) return pick(2) ? "x" : std::to_string(pick(9) + 1);
  switch (pick(12)) {
    case 0: return "-" + random_term(rng, budget - 1);
    case 1: return "(" + random_term(rng, budget - 1) + " + " + random_term(rng, budget - 2) + ")";
    case 2: return "exp(" + random_term(rng, budget - 1) + ")";
    case 3: return "max(" + random_term(rng, budget - 1) + ", x, " + random_term(rng, budget - 2) + ")";
    case 4: return "x**" + random_term(rng, budget - 1);
    case 5: return "(x in (1, " + random_term(rng, budget - 1) + " 3))";
    case 6: return "(x not in (" + random_term(rng, budget - 1) + "))";
    case 7: return "w{x*" + random_term(rng, budget - 1) + "}";
    case 8: return "ifn(x, " + random_term(rng, budget - 1) + ", 2)";
    case 9: return "not " + random_term(rng, budget - 1);
    case 10: return "+" + random_term(rng, budget - 1);
    default: return "(" + random_term(rng, budget - 1) + " < x)";
  }
}

TEST(ExpressionGauge, AgreesWithTheCompilerOnRandomExpressions) {
  // A chain's operators; now and then one that binds tighter (and nests).
  static const char* const ops[] = {" + ", " - ", "*", "/", " < ", " and ", " | ", " >= "};
  std::mt19937 rng(20240517);
  int refused = 0, compiled = 0;
  for (int round = 0; round < 80; ++round) {
    // A chain of terms whose depth lands near the limit.
    const int terms = 4990 + static_cast<int>(rng() % 30u);
    const char* main_op = ops[rng() % 8u];
    std::string e = random_term(rng, static_cast<int>(rng() % 4u));
    for (int k = 1; k < terms; ++k) {
      const char* op = rng() % 300u == 0 ? (rng() % 2u ? "**" : "<>") : main_op;
      e += op + random_term(rng, rng() % 8u == 0 ? static_cast<int>(rng() % 5u) : 0);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round the expression of an ESTIMATE, compiled by itself.
    const bool estimate = round % 2 == 1;
    const Refusal read = read_through(estimate ? "estimate 'e' " + e + "  / df=4;" : "z = " + e + ";");
    Refusal compile;
    try {
      auto p = Program::parse("array w{3} w1-w3;\n");
      p->add_expression(e, "r", 2, estimate ? 14 : 5);
    } catch (const CompileError& err) {
      compile = {err.line() - 1, err.column(), err.what()};
    }
    if (read.line == 0 && compile.line == 1) {
      // Refused by the compiler for a reason of its own: the reader's limits
      // held.
      EXPECT_EQ(compile.message.find("operations deep"), std::string::npos) << compile.message;
      EXPECT_EQ(compile.message.find("levels deep"), std::string::npos) << compile.message;
      continue;
    }
    EXPECT_EQ(read.line, compile.line) << read.message << " | " << compile.message;
    EXPECT_EQ(read.column, compile.column);
    EXPECT_EQ(read.message, compile.message);
    (read.line != 0 ? refused : compiled) += 1;
  }
  // Both sides of the limit were tried.
  EXPECT_GT(refused, 10) << compiled;
  EXPECT_GT(compiled, 10) << refused;
}

}  // namespace
}  // namespace kov::lang
