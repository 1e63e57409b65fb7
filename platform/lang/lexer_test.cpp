/*
 * Checks the tokenizer and the error formatter against hand-counted places and values. The token
 * tests run tokenize on small texts and look tokens up by index, so a change to a source text
 * shifts the indexes after it. The error tests compare line, column and bare message, and the
 * formatter tests compare the whole echoed output, down to the blanks before the caret.
 */
#include "platform/lang/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace kov::lang {
namespace {

// Leaves out the End token, so the expected lists hold just what stands in the source.
std::vector<std::string> texts(const std::vector<Token>& ts) {
  std::vector<std::string> r;
  for (const auto& t : ts)
    if (t.kind != TokKind::End) r.push_back(t.text);
  return r;
}

TEST(Lexer, NamesNumbersStringsAndOperators) {
  auto ts = tokenize("Model.Y = a*exp(-B**2.5e-1) + DER.a.b; s = 'it''s' || \"x\"\"y\"; z = . ; w=.5 <> 3E+2;");
  std::vector<std::string> want = {"Model.Y", "=", "a",       "*", "exp", "(", "-",       "B",  "**",         "2.5e-1",
                                   ")",       "+", "DER.a.b", ";", "s",   "=", "'it''s'", "||", "\"x\"\"y\"", ";",
                                   "z",       "=", ".",       ";", "w",   "=", ".5",      "<>", "3E+2",       ";"};
  EXPECT_EQ(texts(ts), want);
  EXPECT_EQ(ts[0].kind, TokKind::Name);
  EXPECT_EQ(ts[0].upper, "MODEL.Y");
  EXPECT_TRUE(ts[4].is("EXP"));
  EXPECT_DOUBLE_EQ(ts[9].number, 0.25);
  EXPECT_EQ(ts[12].upper, "DER.A.B");
  EXPECT_EQ(ts[16].kind, TokKind::String);
  EXPECT_EQ(ts[16].value, "it's");
  EXPECT_EQ(ts[18].value, "x\"y");
  EXPECT_EQ(ts[22].kind, TokKind::Missing);
  // The missing value is a NaN and compares unequal even to itself, so its exact bit pattern is
  // compared instead.
  std::uint64_t bits;
  std::memcpy(&bits, &ts[22].number, 8);
  EXPECT_EQ(bits, 0xFFFFD10000000000ull);
  EXPECT_DOUBLE_EQ(ts[26].number, 0.5);
  EXPECT_DOUBLE_EQ(ts[28].number, 300.0);
  EXPECT_EQ(ts.back().kind, TokKind::End);
}

TEST(Lexer, PlacesCommentsAndLabels) {
  const char* src =
      "* a statement comment; x = 1; /* block\n comment */ y=2;\n"
      "  top: z = x * y;\n"
      "if x then * not a comment here;";
  auto ts = tokenize(src);
  ASSERT_EQ(ts[0].text, "x");
  // The 22 characters of the comment statement and one blank come first, which puts x in column
  // 24.
  EXPECT_EQ(ts[0].line, 1);
  EXPECT_EQ(ts[0].column, 24);
  EXPECT_EQ(ts[4].text, "y");
  EXPECT_EQ(ts[4].line, 2);
  EXPECT_EQ(ts[4].column, 13);
  EXPECT_TRUE(ts[4].space_before);
  EXPECT_EQ(ts[8].text, "top");
  EXPECT_TRUE(ts[8].label);
  EXPECT_EQ(ts[8].line, 3);
  EXPECT_EQ(ts[8].column, 3);
  EXPECT_FALSE(ts[10].label);  // z after the label
  // '*' inside a statement is multiplication.
  EXPECT_EQ(texts(ts).back(), ";");
  // Counted from the back: End, the semicolon, here, comment, a, not, and then the star.
  EXPECT_TRUE(ts[ts.size() - 7].is_op("*"));
}

TEST(Lexer, ErrorsCarryTheirPlace) {
  struct Case {
    std::string src;
    int line, col;
    std::string msg;
  } cases[] = {
      {"x = 'abc;", 1, 5, "quoted string is not closed"},
      {"x = 1;\n /* open", 2, 2, "comment is not closed"},
      {"x = 1e+;", 1, 6, "exponent of a number has no digits"},
      {"x = 12ab;", 1, 7, "a number runs into a name"},
      {"x = 1 ? 2;", 1, 7, "unexpected character '?'"},
      {"* never ends", 1, 1, "comment statement has no closing semicolon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.substr(0, 60));
    try {
      tokenize(c.src);
      // Without this a text that is accepted by mistake would pass the case silently.
      ADD_FAILURE();
    } catch (const SourceError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.col);
      EXPECT_EQ(e.what(), c.msg);
    }
  }
}

TEST(Lexer, FormatsErrorWithCaret) {
  std::string msg = format_source_error("model.kov", "a = 1;\nb = log(;\n", 2, 9, "expected an expression");
  // Ten blanks stand before the caret: two of indent and eight for the columns before column 9.
  EXPECT_EQ(msg, "model.kov:2:9: expected an expression\n  b = log(;\n          ^\n");
}

// A long line is echoed as a window of 70 characters either side of the
// caret, cut ends marked "...", and the caret still under the column.
TEST(Lexer, LongLinesAreCutToAWindowAroundTheCaret) {
  std::string line(5000, 'x');
  // A character unlike its neighbours, so a window shifted by one around column 3000 shows up.
  line[2999] = '#';  // column 3000
  struct Case {
    int column;
    std::string shown;  // the echoed line, after its two-blank indent
    std::size_t caret;  // where the caret stands in it
  } cases[] = {
      {3000, "..." + line.substr(2929, 140) + "...", 3 + 70},
      {5, line.substr(0, 74) + "...", 4},
      {4998, "..." + line.substr(4927), 3 + 70},
      // Past the end of the line: its last characters, the caret after them.
      {5001, "..." + line.substr(4930), 3 + 70},
      {5100, "..." + line.substr(4930), 3 + 70 + 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string msg = format_source_error("m.kov", "a = 1;\n" + line + "\n", 2, c.column, "bad");
    const std::string head = "m.kov:2:" + std::to_string(c.column) + ": bad\n";
    ASSERT_EQ(msg.substr(0, head.size()), head);
    EXPECT_EQ(msg.substr(head.size()), "  " + c.shown + "\n  " + std::string(c.caret, ' ') + "^\n");
  }
  // A short line is shown whole.
  const std::string short_line(160, 'y');
  // Column 150 has more than 70 characters before it, yet 160 characters are not cut.
  EXPECT_NE(format_source_error("", short_line, 1, 150, "bad").find("  " + short_line + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kov::lang
