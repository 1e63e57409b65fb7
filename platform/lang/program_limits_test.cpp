// The limits of expressions as a step is read: the compiler's own reading
// goes through each statement whose text it compiles before the step holds
// the statement's tokens, so a statement past the limits is refused where
// its compilation refuses it, and the rest of the text is not read.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/lang/program.h"
#include "platform/lang/statement.h"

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
  std::size_t errors = 0;
};

// The step's errors: the first, and how many.
Refusal read_step(const std::string& text) {
  const kovdorv::ParsedStep step = parse_step(text, "t.kov");
  Refusal r;
  r.errors = step.errors.size();
  if (!step.errors.empty())
    r = {step.errors[0].place.line, step.errors[0].place.column, step.errors[0].message, step.errors.size()};
  return r;
}

// Each statement past the limits is refused at the token where its
// compilation makes the node too deep or opens the level too many, as the
// step's only error: each text goes on with a character that is not part of
// the language, which a reading that went on would report instead.
TEST(ProgramLimits, AStepIsRefusedWhereTheCompilerRefusesAndReadNoFurther) {
  const int n = kMaxExpressionDepth + 1;  // operands of a flat chain one too deep
  const std::string head = "dorv data=d; ";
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
      {"the end of the statement", "z = " + chain("x", "+", n) + "; ?", ";", 2, kTooDeep},
      {"a call's argument", "z = exp(" + chain("x", "+", n + 100) + ")", "+", n, kTooDeep},
      {"a call over a chain just within", "z = exp(" + chain("x", "+", n - 1) + ")*2", "*", 1, kTooDeep},
      {"MIN of many", "z = min(" + chain("x", ",", n) + ")+1", "+", 1, kTooDeep},
      {"an IN list", "z = x in (" + chain("1", ",", n + 100) + ")", ",", n - 1, kTooDeep},
      {"an IN list without commas", "z = x in (" + chain("1", " ", n + 100) + ")", " 1", n - 1, kTooDeep},
      {"MODEL", "model y = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"DER.", "der.a = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"an IF condition", "if " + chain("x", "+", n + 100) + " then z = 1", "+", n, kTooDeep},
      {"after THEN", "if x then z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"after ELSE", "else z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"DO's TO", "do i = 1 to " + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"DO WHILE", "do while (" + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"SELECT", "select (" + chain("x", "+", n + 100), "+", n, kTooDeep},
      {"WHEN values", "when (1, " + chain("x", "+", n + 100) + ") z = 1", "+", n, kTooDeep},
      {"after OTHERWISE", "otherwise z = " + chain("x", "+", n + 100), "+", n, kTooDeep},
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
      {"elements", "z = " + repeat("w{", 300) + "x", "{", 257, kNested},
      {"signs inside parentheses", "z = " + repeat("(-", 150) + "x", "(", 129, kNested},
      {"a power over signs", "z = x**" + repeat("-", 300) + "x", "-", 256, kNested},
      {"IF inside IF", repeat("if x then ", 300) + "z = 1", "if", 258,
       "statements (IF, DO, SELECT) are nested more than 256 levels deep"},
      // Brackets in any statement, counted as they are read: also where no
      // expression is.
      {"brackets in PARMS", "parms a = " + repeat("(", 300), "(", 257, kNested},
      {"brackets of three kinds", "x = 1; y = " + repeat("(", 128) + repeat("[", 128) + "{" + repeat("(", 9000), "{", 1,
       kNested},
      {"brackets closed between", "z = " + repeat("(a)", 300) + repeat("(", 257), "(", 300 + 257, kNested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = head + c.text + " ?";
    const Refusal r = read_step(text);
    EXPECT_EQ(r.errors, 1u) << r.message;
    EXPECT_EQ(r.line, 1);
    EXPECT_EQ(r.column, column_of(text, c.at, c.nth) + (c.at == " 1" ? 1 : 0));
    EXPECT_EQ(r.message, c.message);
  }
}

// Within the limits, and in statements whose lists are not expressions, the
// step is read through.
TEST(ProgramLimits, StepsWithinTheLimitsAreReadThrough) {
  const int n = kMaxExpressionDepth;
  const std::string within[] = {
      "z = " + chain("x", "+", n) + ";",
      "z = " + chain("s", "||", n) + ";",
      "z = x in (" + chain("1", ",", n - 1) + ");",
      "z = min(" + chain("x", ",", n) + ");",
      "z = " + repeat("(", 256) + "x" + repeat(")", 256) + ";",
      "z = " + repeat("-", 256) + "x;",
      "z = " + chain("x", "**", 257) + ";",
      repeat("if x then ", 256) + "z = 1;",
      "if x then z = " + chain("x", "+", n) + "; else z = " + chain("x", "+", n) + ";",
      "where " + chain("x", "+", n) + ";",
      // Lists of signed numbers and names that are not operations.
      "array w{9000} (" + chain("-1", " ", 9000) + ");",
      "retain " + chain("a -1", " ", 9000) + ";",
      "parms a = " + chain("-1", " ", 9000) + ";",
      "bounds " + chain("a > -1", ", ", 9000) + ";",
      "estimate 'e' " + chain("a", " - ", 4000) + ", " + chain("b", " - ", 4000) + ";",
      "contrast 'c' " + chain("a", " - ", n) + ", " + chain("b", " - ", n) + " / df=2;",
      // Brackets left open by one statement count no further than its ';'.
      repeat("x = " + repeat("(", 200) + ";\n", 3),
  };
  for (const std::string& text : within) {
    SCOPED_TRACE(text.substr(0, 40));
    const Refusal r = read_step("proc dorv data=d;\n" + text + "\nrun;\n");
    if (text.rfind("x = (", 0) == 0) {
      // Syntax errors of their own, not the limits'.
      EXPECT_EQ(r.message.find("levels deep"), std::string::npos) << r.message;
      continue;
    }
    EXPECT_EQ(r.line, 0) << r.message;
  }
}

// Random expressions around the depth limit: the step is refused exactly
// where the compilation refuses, with the same message.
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

TEST(ProgramLimits, TheStepAndTheCompilationRefuseAlike) {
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
    // Every other round the expression of an ESTIMATE, compiled by itself;
    // else an assignment, compiled as a statement of the program.
    const bool estimate = round % 2 == 1;
    const Refusal read =
        read_step("dorv data=d;\n" + (estimate ? "estimate 'e' " + e + "  / df=4;" : "z = " + e + ";") + "\nrun;\n");
    Refusal compile;
    try {
      auto p = Program::parse("array w{3} w1-w3;\n");
      if (estimate) p->add_expression(e, "r", 2, 14);
      else p->append_statements("z = " + e + ";", 2);
    } catch (const CompileError& err) {
      compile = {err.line(), err.column(), err.what()};
    }
    if (read.line == 0 && compile.line == 2) {
      // Refused by the compilation for a reason of its own: the limits held.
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
