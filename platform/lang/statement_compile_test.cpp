// The parsed step feeds the program compiler: parameters from PARMS, the
// programming statements in order, the ESTIMATE expressions. A realistic step
// compiles and runs end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/lang/program.h"
#include "platform/lang/statement.h"

namespace kov::lang {
namespace {

using namespace kovdorv;

// Parameters are registered from PARMS before any statement is appended, and the ESTIMATE
// expression joins before the program is finalized, reset and run.
TEST(StatementCompileTest, ParsedStepCompilesAndRuns) {
  ParsedStep s = parse_step(
      "proc dorv data=growth outest=est;\n"
      "  parms a=10 b=0.1 to 0.5 by 0.1;\n"
      "  bounds b > 0;\n"
      "  t2 = t * 1;\n"
      "  if t2 > 100 then t2 = 100;\n"
      "  model y = a * exp(-b*t2);\n"
      "  der.a = exp(-b*t2);\n"
      "  estimate 'half' log(2)/b;\n"
      "  by site;\n"
      "  output out=pred p=yhat r=res;\n"
      "run;\n",
      "growth.kov");
  ASSERT_TRUE(s.ok()) << syntax_error_report(s);
  Program prog;
  // Names of one group share its value list: a gets 10, b gets the five values 0.1 to 0.5.
  for (const StatementNode& n : s.nodes)
    if (const auto* p = n.as<ParmsStatement>())
      for (const ParmGroup& g : p->groups)
        for (const NameRef& r : g.names) prog.add_parameter(r.name, g.values);
  try {
    for (const ProgramStatementText& st : s.program) {
      // statement_source brings the label and the place of its first character, so compile errors
      // carry file places.
      const StatementSource src = statement_source(s, st);
      prog.append_statements(src.text, src.line, src.column);
    }
  } catch (const CompileError& e) {
    FAIL() << e.formatted();
  }
  // The test stops here on a wrong count, because parameters()[1] is indexed below and must be b.
  ASSERT_EQ(prog.parameters().size(), 2u);
  HostSymbol* model = prog.find("MODEL.y");
  ASSERT_NE(model, nullptr);
  for (const StatementNode& n : s.nodes)
    if (const auto* e = n.as<EstimateStatement>()) {
      HostSymbol* r = prog.add_expression(e->expressions[0].text, "@est1", e->expressions[0].place.line,
                                          e->expressions[0].place.column);
      ASSERT_NE(r, nullptr);
    }
  prog.declare_input({"t", "y", "site"});
  prog.finalize();
  prog.reset(1);
  prog.reset(0);
  *prog.find("t")->value = 2.0;
  *prog.parameters()[1]->value = 0.5;
  ExecResult r = prog.execute(false);
  EXPECT_EQ(r.status, kExecOk);
  // With t = 2, t2 is 2 and stays below the cap of 100; a keeps 10 and b was set to 0.5, so the
  // model gives 10*exp(-0.5*2).
  EXPECT_NEAR(*model->value, 10.0 * std::exp(-1.0), 1e-13);
}

// A mistake in a programming statement is reported by the compiler at the
// file's own line and column.
TEST(StatementCompileTest, CompileErrorsKeepTheFilePlaces) {
  ParsedStep s = parse_step("proc dorv;\n  parms a=1;\n  lab: y2 = a +* 2;\n  model y = a;\nrun;\n", "e.kov", 30);
  ASSERT_TRUE(s.ok()) << syntax_error_report(s);
  Program prog;
  prog.add_parameter("a", {1.0});
  try {
    for (const ProgramStatementText& st : s.program) {
      const StatementSource src = statement_source(s, st);
      prog.append_statements(src.text, src.line, src.column);
    }
    // FAIL returns from the test rather than throwing, so the catch below does not take it for a
    // compile error.
    FAIL() << "the statement should not compile";
  } catch (const CompileError& e) {
    EXPECT_EQ(e.line(), 32);
    EXPECT_EQ(e.column(), 16);
  }
}

// Statements that belong together across semicolons (IF ... ELSE, DO ... END)
// compile together from the program source, with the file's places.
TEST(StatementCompileTest, ProgramSourceKeepsBlocksTogether) {
  ParsedStep s = parse_step(
      "proc dorv data=d;\n"
      "  parms a=1;\n"
      "  if x > 1 then y2 = 1;\n"
      "  else y2 = 2;\n"
      "  bounds a > 0;\n"
      "  z = 0;\n"
      "  do i = 1 to 3;\n"
      "    z = z + i;\n"
      "  end;\n"
      "  where x > 0;\n"
      "  l2: model y = a*y2*z;\n"
      "run;\n",
      "blocks.kov", 5);
  ASSERT_TRUE(s.ok()) << syntax_error_report(s);
  std::string src = program_source(s);
  EXPECT_EQ(src.find("parms"), std::string::npos);
  EXPECT_EQ(src.find("where"), std::string::npos);
  EXPECT_NE(program_source(s, true).find("where x > 0;"), std::string::npos);
  // The labelled statement keeps its indentation and line end, which is what keeps compiled
  // columns right.
  EXPECT_NE(src.find("\n  l2: model y = a*y2*z;\n"), std::string::npos);
  Program prog;
  prog.add_parameter("a", {2.0});
  try {
    prog.append_statements(src, 1, 1);
  } catch (const CompileError& e) {
    FAIL() << e.formatted();
  }
  prog.declare_input({"x", "y"});
  prog.finalize();
  prog.reset(1);
  prog.reset(0);
  *prog.find("x")->value = 5.0;
  ASSERT_EQ(prog.execute(false).status, kExecOk);
  // x = 5 takes the IF branch (y2 = 1), the loop sums 1+2+3 into z = 6, and a is 2.
  EXPECT_EQ(*prog.find("MODEL.y")->value, 2.0 * 1.0 * 6.0);

  // An error inside is placed at the file's line and column.
  ParsedStep bad = parse_step("proc dorv;\n  parms a=1;\n  do i = 1 to 3;\n    z = z +* i;\n  end;\nrun;", "b.kov", 40);
  // The step parser accepts '+*' inside a block; the compiler is what refuses it.
  ASSERT_TRUE(bad.ok());
  Program p2;
  p2.add_parameter("a", {1.0});
  try {
    p2.append_statements(program_source(bad), 1, 1);
    FAIL() << "should not compile";
  } catch (const CompileError& e) {
    // The fourth line of a step starting at 40 is 43, and '*' stands in column 12.
    EXPECT_EQ(e.line(), 43);
    EXPECT_EQ(e.column(), 12);
  }
}

}  // namespace
}  // namespace kov::lang
