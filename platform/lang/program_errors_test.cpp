// Malformed programs: each gives a compile error with its message, place and
// the source line with a caret; the procedure maps it to return code 3000.
#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/core/host.h"
#include "platform/core/large_stack.h"
#include "platform/lang/program.h"

namespace kov::lang {
namespace {

// A text that outlives the program is read in place for the source lines of
// errors: its reports, of statements on its lines and of places before its
// first line, are those of a program that keeps a copy, also after the code
// is made (when neither shows a line).
TEST(ProgramErrors, LastingSourceGivesTheReportsOfACopy) {
  const std::string text = "t = x*2;\n  u = t +;\r\nv = 1;";
  struct Case {
    int first_line;
    std::string statement;  // appended at line `at`, column 1
    int at;
  } cases[] = {
      {1, "t = x*2;\n  u = t +;", 1},
      {1, "v = 1 2;", 3},
      {4, "t = x*2;\n  u = t +;", 4},
      {4, "v = 1 2;", 6},
      {4, "y = ;", 2},  // a place before the text's first line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_line) + ": " + c.statement);
    Program copy, in_place;
    copy.set_source(text, "f.kov", c.first_line);
    in_place.set_lasting_source(text, "f.kov", c.first_line);
    std::string reports[2];
    for (int k = 0; k < 2; ++k) {
      Program& p = k == 0 ? copy : in_place;
      try {
        p.append_statements(c.statement, c.at, 1);
        ADD_FAILURE() << "no error";
      } catch (const CompileError& e) {
        reports[k] = e.formatted();
      }
    }
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_NE(reports[0].find("\n  "), std::string::npos);
    for (int line : {0, 1, 2, c.first_line, c.first_line + 1, c.first_line + 2, c.first_line + 3})
      EXPECT_EQ(in_place.format_error(line, 3, "m"), copy.format_error(line, 3, "m")) << line;
  }
  Program copy, in_place;
  copy.set_source(text, "f.kov", 2);
  in_place.set_lasting_source(text, "f.kov", 2);
  for (Program* p : {&copy, &in_place}) {
    p->append_statements("t = x*2;", 2, 1);
    p->finalize();
  }
  EXPECT_EQ(in_place.format_error(3, 3, "m"), copy.format_error(3, 3, "m"));
}

TEST(ProgramErrors, TableOfMalformedPrograms) {
  struct Case {
    const char* program;
    int line, column;
    const char* message;
  } cases[] = {
      {"y = a +;", 1, 8, "expected an expression but found ';'"},
      {"y = a * (b + 1;", 1, 15, "expected ')'"},
      {"y = 1\nz = 2;", 2, 1, "expected ';' but found 'z'"},
      {"y = foo(x);", 1, 5, "unknown function foo"},
      {"y = exp(x, 2);", 1, 5, "function EXP takes 1 argument, not 2"},
      {"y = mod(x);", 1, 5, "function MOD takes 2 arguments, not 1"},
      {"if x > 1 y = 2;", 1, 10, "expected THEN after the IF condition"},
      {"do i = 1 to 3;\n y = i;\n", 1, 1, "DO or SELECT group has no END"},
      {"end;", 1, 1, "END without a matching DO or SELECT"},
      {"y = 1; else y = 2;", 1, 8, "ELSE without a matching IF"},
      {"put x;", 1, 1, "the PUT statement is not available in model programs"},
      {"infile 'data.txt';", 1, 1, "the INFILE statement is not available in model programs"},
      {"goto done;", 1, 1, "the GOTO statement is not available in model programs"},
      {"frobnicate x;", 1, 1, "unknown statement 'frobnicate': expected an assignment or a programming statement"},
      {"leave;", 1, 1, "LEAVE is outside of a DO loop"},
      {"array a{2} (1 2 3);", 1, 1, "too many initial values for array a"},
      {"array a{3}; y = a{4};", 1, 17, "subscript 4 is outside array a"},
      {"array a{3}; y = a;", 1, 17, "array a is used without a subscript"},
      {"s = 'abc' + 1;", 1, 11, "a character value is used where a number is needed"},
      {"s = 'abc'; s = 2;", 1, 12, "numeric value assigned to the character variable s"},
      {"y = 'it's';", 1, 10, "quoted string is not closed"},
      {"y = 1; /* open", 1, 8, "comment is not closed"},
      {"y = 3 ? 4;", 1, 7, "unexpected character '?'"},
      {"select (x); otherwise y = 1; end;", 1, 1, "SELECT group has no WHEN"},
      {"length x 12;", 1, 10, "numeric length must be from 3 to 8"},
      {"retain 5;", 1, 8, "an initial value must follow the variables it is for"},
      {"retain x, 5;", 1, 9, "expected a variable name or an initial value in RETAIN"},
      {"y = x;\n  z = (y > 1) y;", 2, 15, "expected ';' but found 'y'"},
      // A power written with '^', a weight as a statement: what to write.
      {"y = a*x^b;", 1, 8, "expected ';' but found '^' (the power operator is '**', as in x**2)"},
      {"y = (a^2);", 1, 7, "expected ')' (the power operator is '**', as in x**2)"},
      {"y = exp(x^2);", 1, 10, "expected ')' after the function arguments (the power operator is '**', as in x**2)"},
      {"if x^2 > 1 then y = 1;", 1, 5, "expected THEN after the IF condition (the power operator is '**', as in x**2)"},
      {"weight w;", 1, 1,
       "unknown statement 'weight': the program sets the weight of each observation, as in _weight_ = w;"},
      {"weight 1/v;", 1, 1,
       "unknown statement 'weight': the program sets the weight of each observation, as in _weight_ = w;"},
      // A name is at most as long as a data set's variable's.
      {"y = n2345678901234567890123456789012345678901234567890123456789012345 + 1;", 1, 5,
       "name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64 characters"},
      {"model n2345678901234567890123456789012345678901234567890123456789012345 = 1;", 1, 7,
       "name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      Program::parse(c.program, "model.kov");
      ADD_FAILURE() << "no error";
    } catch (const CompileError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.formatted().rfind("model.kov:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ", 0),
                0u)
          << e.formatted();
    }
  }
  EXPECT_EQ(CompileError::kReturnCode, 3000);
}

// Names as long as a data set's variables' (64 characters) are read, also
// after the MODEL. that the dependent variable's symbol is named with.
TEST(ProgramErrors, NamesAsLongAsADataSetsVariables) {
  const std::string name64 = "v" + std::string(62, 'x') + "9", dependent64 = "y" + std::string(63, 'y');
  auto p = Program::parse("t = " + name64 + " * 2;\nmodel " + dependent64 + " = a*t;\n");
  EXPECT_NE(p->find(name64), nullptr);
  EXPECT_NE(p->find("MODEL." + dependent64), nullptr);
}

TEST(ProgramErrors, FormattedWithSourceLineAndCaret) {
  try {
    Program::parse("a = 1;\n  b = log(a *);\n", "fit.kov");
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_EQ(e.formatted(),
              "fit.kov:2:14: expected an expression but found ')'\n    b = log(a *);\n               ^\n");
  }
}

TEST(ProgramErrors, StatementsAddedLaterKeepTheirLines) {
  Program p;
  p.append_statements("a = 1;", 3);
  try {
    p.append_statements("b = a +;", 7);
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_EQ(e.line(), 7);
    EXPECT_EQ(e.column(), 8);
    EXPECT_NE(e.formatted().find("\n  b = a +;\n"), std::string::npos) << e.formatted();
  }
}

// Once the code is made, no text is compiled into the program: an
// expression added then would never run, and the source lines kept for
// error places are given back at that point.
TEST(ProgramErrors, TextRefusedOnceFinalized) {
  const struct {
    const char* what;
    void (*add)(Program&);
  } cases[] = {
      {"statements", [](Program& p) { p.append_statements("c = a + 1;", 2); }},
      {"expression", [](Program& p) { p.add_expression("a*2", "@est1", 2, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.append_statements("b = a * 2;", 1);
    p.finalize();
    EXPECT_THROW(c.add(p), std::logic_error);
  }
}

}  // namespace
}  // namespace kov::lang

namespace kov::lang {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A sum of n distinct terms a*x*k: a left-deep tree n operations deep.
std::string long_sum(int n) {
  std::string out = "y = a*x";
  for (int k = 1; k < n; ++k) out += " + a*x*" + std::to_string(k);
  return out + ";\n";
}

// Compiles `text` (which assigns y), derives MODEL.y = y in a to `order`,
// runs it once and lists the code and the derivatives.
void compile_and_run(const std::string& text, int order) {
  auto p = Program::parse(text + "MODEL.y = y;\n", "deep.kov");
  HostSymbol* a = p->add_parameter("a", {0.5});
  CodeBlock first{}, second{};
  p->derive(&first, {p->find("MODEL.y")}, {a}, 101);
  if (order == 2) p->derive(&second, {first.derivatives.items[0]}, {a}, 201);
  p->finalize();
  *p->find("x")->value = 0.25;
  p->reset(1);
  p->reset(0);
  (void)p->execute(true);
  EXPECT_FALSE(p->list_code().empty());
  EXPECT_FALSE(p->list_block(&first).empty());
  if (order == 2) {
    EXPECT_FALSE(p->list_block(&second).empty());
  }
}

// Compiles `expression` by itself (as ESTIMATE, CONTRAST and WHERE are) with
// its derivatives in a, runs it once and lists the derivatives.
void compile_expression_and_run(const std::string& expression) {
  auto p = Program::parse("w = x;\n", "deep.kov");
  HostSymbol* a = p->add_parameter("a", {0.5});
  HostSymbol* e = p->add_expression(expression, "@est1", 2, 1);
  CodeBlock first{};
  p->derive(&first, {e}, {a}, 101);
  p->finalize();
  *p->find("x")->value = 0.25;
  p->reset(1);
  p->reset(0);
  (void)p->execute_expressions();
  EXPECT_FALSE(p->list_block(&first).empty());
}

// Nesting beyond the compiler's limits is a compile error at its place, not a
// stack overflow; nesting just within them compiles, gets its derivatives,
// runs and lists.
TEST(ProgramErrors, NestingLimits) {
  const int e = kMaxExpressionNesting, s = kMaxStatementNesting;
  struct Case {
    std::string what, program;
    const char* message;
  } refused[] = {
      {"9,000 parentheses", "y = " + repeat("(", 9000) + "x" + repeat(")", 9000) + ";",
       "the expression (parentheses, function calls, operators) is nested more than 256 levels deep"},
      {"7,000 IF", repeat("if x then ", 7000) + "y = 1;", "statements (IF, DO, SELECT) are nested more than 256"},
      {"7,000 DO", repeat("do;\n", 7000) + "y = 1;\n" + repeat("end;\n", 7000),
       "statements (IF, DO, SELECT) are nested"},
      {"a power chain of 100,000", "y = x" + repeat("**x", 100000) + ";", "the expression (parentheses"},
      {"1,000,000 unary minus", "y = " + repeat("-", 1000000) + "x;", "the expression (parentheses"},
      {"a sum 100,000 long", long_sum(100000), "the expression is more than 5000 operations deep"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      Program::parse(c.program, "deep.kov");
      ADD_FAILURE() << "no error";
    } catch (const CompileError& err) {
      EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
      EXPECT_EQ(err.formatted().rfind("deep.kov:", 0), 0u);
      // The source line is echoed as a window around the caret, not whole.
      EXPECT_LT(err.formatted().size(), 400u);
    }
  }
  // Each at the limits, with the derivatives to the order given.
  const struct {
    std::string text;
    int order;
  } within[] = {
      {"y = " + repeat("exp(", e) + "a*x" + repeat(")", e) + ";", 2},
      {"y = a*x" + repeat("**x", e) + ";", 2},
      {"y = " + repeat("-", e) + "a*x;", 2},
      {"y = a*x" + repeat(" + (x", e) + repeat(")", e) + ";", 2},
      {repeat("if x then ", s) + "y = a*x;", 2},
      {repeat("do;\n", s) + "y = a*x;\n" + repeat("end;\n", s), 2},
      {long_sum(1000), 2},
  };
  // Nesting within the limits fits a main thread's stack, and the large
  // stack steps run on (run_on_large_stack).
  for (const auto& w : within) {
    SCOPED_TRACE(w.text.substr(0, 60));
    compile_and_run(w.text, w.order);
    run_on_large_stack([&] { compile_and_run(w.text, w.order); });
  }
}

// The limits at their edge: a program exactly at a limit compiles, one level
// or operation more is refused at the place named.
TEST(ProgramErrors, LimitsAtTheirEdge) {
  const int e = kMaxExpressionNesting, s = kMaxStatementNesting, d = kMaxExpressionDepth;
  const std::string statements = "statements (IF, DO, SELECT) are nested more than 256 levels deep";
  const std::string nested =
      "the expression (parentheses, function calls, operators) is nested more than 256 levels deep";
  const std::string deep = "the expression is more than 5000 operations deep";
  auto else_ifs = [](int n) {
    std::string out = "if x = 0 then y = 0;\n";
    for (int k = 1; k <= n; ++k) out += "else if x = " + std::to_string(k) + " then y = 1;\n";
    return out;
  };
  const struct {
    std::string what, at_limit, past_limit;
    int line, column;  // where the one past the limit is refused
    std::string message;
  } cases[] = {
      {"IF inside IF", repeat("if x then ", s) + "y = 1;", repeat("if x then ", s + 1) + "y = 1;", 1, 10 * (s + 1) + 1,
       statements},
      {"DO inside DO", repeat("do;\n", s) + "y = 1;\n" + repeat("end;\n", s),
       repeat("do;\n", s + 1) + "y = 1;\n" + repeat("end;\n", s + 1), s + 2, 1, statements},
      {"ELSE IF", else_ifs(s - 1), else_ifs(s), s + 1, 1 + 12 + static_cast<int>(std::to_string(s).size()) + 6,
       statements},
      {"parentheses", "y = " + repeat("(", e) + "x" + repeat(")", e) + ";",
       "y = " + repeat("(", e + 1) + "x" + repeat(")", e + 1) + ";", 1, 5 + e, nested},
      {"signs", "y = " + repeat("-", e) + "x;", "y = " + repeat("-", e + 1) + "x;", 1, 5 + e, nested},
      {"a power chain", "y = x" + repeat("**x", e) + ";", "y = x" + repeat("**x", e + 1) + ";", 1, 6 + 3 * e, nested},
      {"a sum", "y = x" + repeat("+x", d - 1) + ";", "y = x" + repeat("+x", d) + ";", 1, 6 + 2 * d, deep},
      {"a sum of constants, as written", "y = 1" + repeat("+1", d - 1) + ";", "y = 1" + repeat("+1", d) + ";", 1,
       6 + 2 * d, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NO_THROW(Program::parse(c.at_limit));
    try {
      Program::parse(c.past_limit);
      ADD_FAILURE() << "no error";
    } catch (const CompileError& err) {
      EXPECT_EQ(err.what(), c.message);
      EXPECT_EQ(err.line(), c.line);
      EXPECT_EQ(err.column(), c.column);
    }
  }
}

// The deepest programs the limits allow (expressions as many operations deep
// as allowed, alone and inside IF and DO groups nested as deep as allowed; a
// product whose second derivatives are as deep as allowed), compiled, derived
// twice, run and listed, need no more than a quarter of the stack a step runs
// on: the step's stack, which counts against an address-space limit whole,
// is sized with a margin of four or more.
TEST(ProgramErrors, TheDeepestProgramsFitAQuarterOfTheStepsStack) {
  // The longest sum of distinct products a*x*k the reading takes has d - 2
  // terms.
  const int d = kMaxExpressionDepth, s = kMaxStatementNesting;
  std::string product = "y = sin(a*x)";
  for (int k = 1; k < d / 4; ++k) product += "*sin(a*x+" + std::to_string(k) + ")";
  const struct {
    const char* what;
    std::string text;
  } deepest[] = {
      {"a sum", long_sum(d - 2)},
      {"a product", "y = a*x" + repeat("*x", d - 2) + ";"},
      {"a sum in nested IF", repeat("if x then ", s) + long_sum(d - 2)},
      {"a sum in nested DO", repeat("do;\n", s) + long_sum(d - 2) + repeat("end;\n", s)},
      {"a product of functions", product + ";"},
  };
  for (const auto& c : deepest) {
    SCOPED_TRACE(c.what);
    run_on_large_stack([&] { compile_and_run(c.text, 2); }, kLargeStackBytes / 4);
  }
  // An expression compiled by itself, as deep as allowed: a sum and a
  // condition over one a term shorter.
  std::string sum = "a*x";
  for (int k = 1; k < d - 3; ++k) sum += " + a*x*" + std::to_string(k);
  for (const std::string& expression : {sum + " + a*x*" + std::to_string(d - 3), "x < " + sum}) {
    SCOPED_TRACE(expression.substr(0, 20));
    run_on_large_stack([&] { compile_expression_and_run(expression); }, kLargeStackBytes / 4);
  }
}

// Ctrl-C during a compilation ends it with a compile error at once; the
// request stays pending for the step's driver, and a compilation after it is
// cleared runs as usual.
TEST(ProgramErrors, InterruptEndsTheCompilation) {
  kov::Host::request_interrupt();
  try {
    Program::parse("a = 1;\nb = a + 1;\n");
    ADD_FAILURE() << "the compilation ran through an interrupt";
  } catch (const CompileError& e) {
    EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(kov::Host::interrupt_pending());
  kov::Host::clear_interrupt();
  EXPECT_NE(Program::parse("a = 1;\nb = a + 1;\n"), nullptr);
}

}  // namespace
}  // namespace kov::lang
