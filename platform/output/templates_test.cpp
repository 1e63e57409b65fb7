#include "platform/output/templates.h"

#include <gtest/gtest.h>

namespace kov {
namespace {

Column numeric(const char* name, int width = -1, int decimals = kNoDecimals, const char* format = "") {
  Column c;
  c.name = name;
  c.value_type = 5;
  c.width = width;
  c.decimals = decimals;
  c.format_name = format;
  return c;
}

TEST(OutputTemplates, NamesMatchWithoutRegardToCase) {
  for (const char* path : {"mekt.dorv.ConvergenceStatus", "Mekt.dorv.ConvergenceStatus", "MEKT.DORV.CONVERGENCESTATUS",
                           "ConvergenceStatus"}) {
    const TemplateSpec* s = find_template(path);
    ASSERT_NE(s, nullptr) << path;
    EXPECT_EQ(s->name, "ConvergenceStatus");
  }
  EXPECT_EQ(find_template("Mekt.DORV.AdditionalEstimates"), find_template("mekt.dorv.additionalestimates"));
  EXPECT_EQ(find_template("mekt.dorv.NoSuchTable"), nullptr);
  EXPECT_EQ(find_template(""), nullptr);
}

TEST(OutputTemplates, RegisteredLayoutHidesSpansAndReformats) {
  Table t;
  t.template_path = "Mekt.DORV.AdditionalEstimates";
  Column label;
  label.name = "Label";
  label.value_type = 6;
  label.char_width = 12;
  t.columns = {
      label,           numeric("Estimate"), numeric("DF"), numeric("Probt"), numeric("Alpha"), numeric("Lower"),
      numeric("Upper")};
  t.rows.push_back({std::string("e1"), 1.5, 20.0, 1e-7, 0.1, 1.0, 2.0});
  TableLayout lay = layout_table(t);
  ASSERT_EQ(lay.visible.size(), 6u);  // Alpha hidden
  EXPECT_TRUE(lay.columns[4].hidden);
  EXPECT_EQ(cell_text(t.rows[0][3], lay.columns[3].format), "<.0001");
  EXPECT_EQ(cell_text(t.rows[0][2], lay.columns[2].format), "20");
  ASSERT_EQ(lay.spans.size(), 1u);
  // Without a dynamic, the span text takes the confidence from the Alpha column.
  EXPECT_EQ(lay.spans[0].text, "Approximate 90% Confidence Limits");
  EXPECT_EQ(lay.spans[0].first, 4u);  // visible positions of Lower and Upper
  EXPECT_EQ(lay.spans[0].last, 5u);
  // Rows at two levels: the Alpha column is shown and the header names no level.
  t.rows.push_back({std::string("e2"), 2.5, 20.0, 1e-3, 0.05, 2.0, 3.0});
  lay = layout_table(t);
  EXPECT_FALSE(lay.columns[4].hidden);
  EXPECT_EQ(lay.visible.size(), 7u);
  ASSERT_EQ(lay.spans.size(), 1u);
  EXPECT_EQ(lay.spans[0].text, "Approximate Confidence Limits");
  t.rows.pop_back();
  // A dynamic sent by the procedure wins.
  t.template_path = "mekt.dorv.ParameterEstimates";
  t.columns[5].name = "LowerCL";
  t.columns[6].name = "UpperCL";
  t.dynamics = {{"ciheader", "Approx 99% Limits"}};
  lay = layout_table(t);
  ASSERT_EQ(lay.spans.size(), 1u);
  EXPECT_EQ(lay.spans[0].text, "Approx 99% Limits");
  // The procedure's own estimates table: limits named Lower and Upper, no
  // Alpha column. One span covers both; with no level sent it names none.
  t.columns = {
      label,           numeric("Estimate"), numeric("StdErr"), numeric("tValue"), numeric("Probt"), numeric("Lower"),
      numeric("Upper")};
  t.rows = {{std::string("b1"), 238.9, 2.7, 88.27, 1e-9, 233.0, 244.8}};
  t.dynamics.clear();
  lay = layout_table(t);
  ASSERT_EQ(lay.spans.size(), 1u);
  EXPECT_EQ(lay.spans[0].first, 5u);
  EXPECT_EQ(lay.spans[0].last, 6u);
  EXPECT_EQ(lay.spans[0].text, "Approximate Confidence Limits");
}

TEST(OutputTemplates, GenericLayoutUsesTheSentFormats) {
  Table t;
  t.template_path = "mekt.dorv.SomethingNew";
  Column count = numeric("N");
  count.value_type = 3;
  Column text;
  text.name = "Why";
  text.value_type = 66;
  t.columns = {numeric("A", 12, 89), numeric("B", 5, 2),    numeric("P", -1, -1, "PVALUE"), count, text,
               numeric("C"),         numeric("E", 10, -99), numeric("E2", 10, -2)};
  t.columns[5].template_column = "parameter";
  double x = 2.0 / 3;
  TableLayout lay = layout_table(t);
  ASSERT_EQ(lay.visible.size(), 8u);
  // Negative decimals codes are E-notation (all digits that fit, or that many).
  EXPECT_EQ(cell_text(1234.5, lay.columns[6].format), "1.2345E3");
  EXPECT_EQ(cell_text(1234.5, lay.columns[7].format), "1.23E3");
  EXPECT_EQ(cell_text(x, lay.columns[0].format), "0.6666666667");
  EXPECT_EQ(cell_text(x, lay.columns[1].format), "0.67");
  EXPECT_EQ(cell_text(0.03, lay.columns[2].format), "0.0300");
  EXPECT_EQ(cell_text(int64_t{12}, lay.columns[3].format), "12");
  EXPECT_FALSE(lay.columns[4].numeric);
  EXPECT_EQ(cell_text(x, lay.columns[5].format), "0.6666666667");
  EXPECT_EQ(cell_text(missing_value(), lay.columns[0].format), ".");
  EXPECT_EQ(cell_text(special_missing_value(), lay.columns[0].format), "");
  EXPECT_TRUE(lay.spans.empty());
  // The iteration table shows its counter as an integer although it is sent as w5.2.
  t.template_path = "mekt.dorv.IterHistory";
  t.columns[1].name = "Iter";
  lay = layout_table(t);
  EXPECT_EQ(cell_text(3.0, lay.columns[1].format), "3");
}

TEST(OutputTemplates, MatrixFormats) {
  Matrix m;
  m.field_width = 10;
  m.template_path = "mekt.dorv.CorrB";
  EXPECT_EQ(matrix_format(m).format(-0.94231), "   -0.9423");
  m.template_path = "qab.fenra.XPXMatrix";
  m.field_width = 12;
  EXPECT_EQ(matrix_format(m).format(1234.56789), "  1234.56789");
  m.template_path = "unregistered";
  m.field_width = 0;
  EXPECT_EQ(matrix_format(m).width, 10);
}

}  // namespace
}  // namespace kov
