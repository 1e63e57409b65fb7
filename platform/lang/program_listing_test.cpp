// The program listings: the statements as compiled, and the cross reference
// of the variables by line.
#include <gtest/gtest.h>

#include <string>

#include "platform/lang/program.h"

namespace kov::lang {
namespace {

// Two statements on line 2, one statement over lines 3 and 4.
const char* kProgram =
    "t = a*x;\n"
    "u = t*t; v = u + t;\n"
    "model y = b*v\n"
    "   + a;\n";

TEST(ProgramListing, StatementsCarryTheirNumberAndLine) {
  auto p = Program::parse(kProgram);
  const std::string list = p->list_program();
  for (const char* row : {"    1  line 1     t = a*x;\n", "    2  line 2     u = t*t;\n",
                          "    3  line 2     v = u + t;\n", "    4  line 3     MODEL y = b*v"})
    EXPECT_NE(list.find(row), std::string::npos) << row << "\n" << list;
}

TEST(ProgramListing, CrossReferenceNamesEachLineOnce) {
  auto p = Program::parse(kProgram);
  const std::string xref = p->list_cross_reference();
  // Variable, type, lines assigned, lines used.
  for (const char* row : {"\n  Variable  Type  Assigned  Used\n", "\n  t         num   1         2\n",
                          "\n  u         num   2         2\n", "\n  a         num   -         1 3\n",
                          "\n  MODEL.y   num   3         -\n", "\n  y         num   -         3\n"})
    EXPECT_NE(xref.find(row), std::string::npos) << row << "\n" << xref;
}

}  // namespace
}  // namespace kov::lang
