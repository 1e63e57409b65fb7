#include "platform/lang/step.h"

#include <gtest/gtest.h>

#include "platform/lang/statement.h"

namespace kov::lang {
namespace {

TEST(SplitProgramTest, StepsEndAtRunOrAtTheNextStep) {
  const char* text =
      "options ls=80;\n"
      "proc dorv data=a;\n"
      "  model y = b*x;  /* run; inside a comment */\n"
      "  s = 'run;';\n"
      "run;\n"
      "  dorv data=b; model y = c;\n"
      "proc dorv data=c; dorv = 2; quit;\n"
      "proc print; run;\n";
  ProgramSplit r = split_program(text, "p.kov");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pieces.size(), 5u);
  EXPECT_FALSE(r.pieces[0].is_step);
  EXPECT_EQ(r.pieces[0].text, "options ls=80;");
  const ProgramPiece& a = r.pieces[1];
  EXPECT_TRUE(a.is_step);
  EXPECT_EQ(a.step_number, 1);
  EXPECT_EQ(a.first_line, 2);
  EXPECT_EQ(a.last_line, 5);
  EXPECT_TRUE(a.ended_by_run);
  EXPECT_EQ(a.text.substr(0, 17), "proc dorv data=a;");
  EXPECT_EQ(a.text.substr(a.text.size() - 4), "run;");
  const ProgramPiece& b = r.pieces[2];
  EXPECT_EQ(b.step_number, 2);
  EXPECT_FALSE(b.ended_by_run);
  EXPECT_EQ(b.text, "  dorv data=b; model y = c;");  // columns kept
  EXPECT_EQ(r.pieces[3].step_number, 3);
  EXPECT_TRUE(r.pieces[3].ended_by_run);  // "dorv = 2;" is an assignment, not a new step
  EXPECT_FALSE(r.pieces[4].is_step);
  EXPECT_EQ(r.pieces[4].first_line, 8);

  // Each step parses with the file's places.
  kovdorv::ParsedStep s = parse_step(b.text, "p.kov", b.first_line);
  ASSERT_TRUE(s.ok()) << syntax_error_report(s);
  EXPECT_EQ(s.nodes[1].place.line, 6);
  EXPECT_EQ(s.nodes[1].place.column, 16);
}

// RUN ends a step only as a statement of its own: "by Run;" names a
// variable. A step that never reaches its run; names its last statement
// that ends in RUN after a word, most likely one whose ';' was forgotten
// before "run;"; RUN after an operator is a variable, and a step without
// such a statement has no place.
TEST(SplitProgramTest, RunEndsAStepOnlyAsAStatement) {
  struct Case {
    const char* text;
    int line, column;  // of the unended statement, 0 when none
    bool by_run;
    size_t pieces;
  } cases[] = {
      {"proc dorv data=d;\n  parms a=1;\n  model y = a*x\nrun;\n", 3, 3, false, 1},
      {"proc dorv data=d;\n  parms a=1;\n    lab: t = exp(a)\n  quit;\nx = 1;\n", 3, 10, false, 1},
      {"proc dorv data=d; parms a=1 run;\n", 1, 19, false, 1},
      {"proc dorv data=d\nrun;\n", 1, 1, false, 1},
      {"proc dorv data=d;\n  y = f(x)\n  run;\n", 2, 3, false, 1},
      {"proc dorv data=d;\n  x = run;\n", 0, 0, false, 1},
      {"proc dorv data=d;\n  model y = a*x;\nrun;\n", 0, 0, true, 1},
      {"proc dorv data=d;\n  model y = a*x;\n  by Run;\nrun;\nx = 1;\n", 0, 0, true, 2},
      {"proc dorv data=d;\n  model y = a*x;\n  id Quit;\n  by g Run;\nrun;\n", 0, 0, true, 1},
      {"proc dorv data=d;\n  by Run;\n  model y = a*x\nrun;\nproc dorv data=e;\nrun;\n", 3, 3, false, 2},
      {"proc dorv data=d;\n  model y = a*x;\n  lab: run;\n", 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramSplit r = split_program(c.text, "p.kov");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.pieces.size(), c.pieces);
    const ProgramPiece& p = r.pieces[0];
    EXPECT_TRUE(p.is_step);
    EXPECT_EQ(p.ended_by_run, c.by_run);
    EXPECT_EQ(p.unended_line, c.line);
    EXPECT_EQ(p.unended_column, c.column);
  }
}

// A text that cannot be read stops the split at its place, with no pieces;
// the limits of expressions are the step's (its statements are read by the
// compiler's reading), so 16 MB of '(' are split like any other text.
TEST(SplitProgramTest, UnreadableTextIsReportedWithItsPlace) {
  ProgramSplit r = split_program("proc dorv;\n  x = 'abc;\nrun;\n", "p.kov");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.error.rfind("p.kov:2:7: error: quoted string is not closed", 0), 0u) << r.error;
  r = split_program("proc dorv;\n  y = " + std::string(1 << 20, '(') + "x;\nrun;\n", "p.kov");
  EXPECT_TRUE(r.ok) << r.error.substr(0, 300);
  EXPECT_EQ(r.pieces.size(), 1u);
}

}  // namespace
}  // namespace kov::lang
