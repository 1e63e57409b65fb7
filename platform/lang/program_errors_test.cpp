// Malformed programs: each gives a compile error with its message, place and
// the source line with a caret; the procedure maps it to return code 3000.
#include <gtest/gtest.h>

#include "platform/lang/program.h"

namespace kov::lang {
namespace {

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
      EXPECT_EQ(e.formatted().rfind("model.kov:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ", 0), 0u)
          << e.formatted();
    }
  }
  EXPECT_EQ(CompileError::kReturnCode, 3000);
}

TEST(ProgramErrors, FormattedWithSourceLineAndCaret) {
  try {
    Program::parse("a = 1;\n  b = log(a *);\n", "fit.kov");
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_EQ(e.formatted(), "fit.kov:2:14: expected an expression but found ')'\n    b = log(a *);\n               ^\n");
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

}  // namespace
}  // namespace kov::lang
