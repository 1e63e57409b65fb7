#include "platform/runtime/global_statements.h"

#include <gtest/gtest.h>

#include "platform/core/host.h"

namespace {

using namespace kov;

TEST(GlobalStatements, TitlesFootnotesAndOptions) {
  Host host;
  std::string error;
  ASSERT_TRUE(global_statements(host, "title 'First';\n title2 \"Second\"; footnote 'Foot';\noptions stimer debug=syn;",
                                1, "p.kov", true, &error))
      << error;
  EXPECT_EQ(host.titles().titles, (std::map<int, std::string>{{1, "First"}, {2, "Second"}}));
  EXPECT_EQ(host.titles().footnotes, (std::map<int, std::string>{{1, "Foot"}}));
  EXPECT_TRUE(host.options().on("STIMER"));
  EXPECT_EQ(*host.options().value("DEBUG"), "syn");
  // A new first line clears the lines after it; an empty TITLE clears them all.
  ASSERT_TRUE(global_statements(host, "title 'New';", 1, "p.kov", true, &error));
  EXPECT_EQ(host.titles().titles, (std::map<int, std::string>{{1, "New"}}));
  ASSERT_TRUE(global_statements(host, "title;", 1, "p.kov", true, &error));
  EXPECT_TRUE(host.titles().titles.empty());
  // Checking alone changes nothing.
  ASSERT_TRUE(global_statements(host, "title 'Checked only';", 1, "p.kov", false, &error));
  // The titles were empty before this call, so a line stored by the check would show here.
  EXPECT_TRUE(host.titles().titles.empty());
}

TEST(GlobalStatements, OtherStatementsAreErrorsWithTheirLine) {
  // A long statement is shown by its start, and told from one without ';'.
  std::string sum = "x = 1";
  // The message stops taking tokens once it holds 40 characters: the 5 of 'x = 1' and 35 more,
  // which are 17 times '+1' and a last '+'.
  for (int k = 0; k < 100000; ++k) sum += "+1";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {sum + ";", "p.kov:10: error: statement outside a DORV step: 'x = 1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+'"},
      {sum, "p.kov:10: error: the statement 'x' has no ';'"},
      {"title 'ok';\ndata x; set y;", "p.kov:11: error: statement outside a DORV step: 'data x;'"},
      {"title ok;", "p.kov:10: error: a title statement takes a quoted text"},
      {"title11 'x';", "p.kov:10: error: statement outside a DORV step: 'title11 'x';'"},
      {"options 3;", "p.kov:10: error: OPTIONS expects option names, got '3'"},
      {"title 'x'", "p.kov:10: error: the statement 'title' has no ';'"},
  };
  // A token on the second line of a text is reported at 10 + 2 - 1 = 11, as in the 'data x;' case.
  for (const auto& c : cases) {
    Host host;
    std::string error;
    EXPECT_FALSE(global_statements(host, c.text, 10, "p.kov", true, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
