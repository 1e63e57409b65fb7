/*
 * Drives the matrix printer on a scoped test host and checks the text and counters that the host
 * collects. Each test sets the line size through the fixture first, since the panel layout is
 * worked out from it. The printing tests then fill a MatrixPrintRequest, call print_matrix and
 * read the listing back, whole or split into lines. Cell formatting, packed element lookup and
 * title wrapping are also called directly, without printing a matrix.
 */
#include "module/numeric/matrix_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/numeric/packed.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own host, and the
// listing, log and error count hold only what that test produced.
struct Printer : ::testing::Test {
  kov::testing::ScopedHost host;
  void configure(int line_size, int page_size = 60) {
    kov::OutputOptions o;
    o.line_size = line_size;
    o.page_size = page_size;
    kov::configure_output(host.host(), o);
  }
  // Splits the listing at newlines. An empty line stays in the result as an empty string, which
  // lets a test address rows by their distance from a known line.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(host.listing());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Printer, PanelsBalanceAndCellsWiden) {
  configure(132);
  // Every cell is 1.0, so a printed cell holds exactly one digit 1 and counting that digit counts
  // cells.
  std::vector<double> data(30, 1.0);
  MatrixPrintRequest r;
  r.rows = 1;
  r.cols = 30;
  r.data = data.data();
  r.format = 'b';
  r.decimals = nullptr;
  print_matrix(&r);
  // 132 columns for 30 cells: 13 fit, so three panels of 10, cells widened to 11 (step 13).
  EXPECT_EQ(r.total_width, 130);
  // The context exists only while printing runs; the cell printer test below reads it from inside
  // the callback.
  EXPECT_EQ(r.print_context, nullptr);
  int data_lines = 0;
  for (const auto& l : lines())
    if (l.find('1') != std::string::npos) {
      // A count of 3 also requires that no line outside the data holds a 1, since such a line
      // would be counted here too.
      ++data_lines;
      EXPECT_EQ(std::count(l.begin(), l.end(), '1'), 10) << l;
    }
  EXPECT_EQ(data_lines, 3);
}

TEST_F(Printer, ThirteenColumnsInRoomForSixPrintFiveFiveThree) {
  configure(64);  // automatic: 64/13 - 2 -> 8, step 10, room for 6
  std::vector<double> data(13);
  for (int i = 0; i < 13; ++i) data[i] = i + 1;
  MatrixPrintRequest r;
  r.rows = 1;
  r.cols = 13;
  r.data = data.data();
  // With zero decimals each value prints as one blank-separated token, so the tokens on a line
  // give the cells in its panel.
  const int32_t dec = 0;
  r.decimals = &dec;
  print_matrix(&r);
  std::vector<int> counts;
  for (const auto& l : lines()) {
    std::istringstream in(l);
    int n = 0;
    for (std::string tok; in >> tok;) ++n;
    if (n > 0) counts.push_back(n);
  }
  // Thirteen columns with room for six need three panels. Balancing gives each up to 13/3 rounded
  // up, which is 5, so the split is 5, 5, 3 and not 6, 6, 1.
  EXPECT_EQ(counts, (std::vector<int>{5, 5, 3}));
}

TEST_F(Printer, PValueCells) {
  configure(100);
  // The checks build strings from exactly the cell width, so they do not depend on a terminator
  // after the cell.
  char buf[8] = {};
  // With four decimals the smallest value that can be shown is 0.0001. The input 0.00001 lies
  // below it and prints as a bound.
  EXPECT_EQ(format_pvalue_cell(0.00001, 6, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "<.0001");
  EXPECT_EQ(format_pvalue_cell(0.5, 6, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "0.5000");
  EXPECT_EQ(format_pvalue_cell(-0.2, 6, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "<.0001");  // negative is taken as 0
  // A missing value is a period at the right edge of the cell: five blanks and the period for
  // width 6.
  EXPECT_EQ(format_pvalue_cell(missing_value(), 6, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "     .");
  // Two characters cannot hold a value with four decimals, so the cell is filled with asterisks
  // and the result is 1 instead of 0.
  EXPECT_EQ(format_pvalue_cell(0.5, 2, 4, buf), 1);
  EXPECT_EQ(std::string(buf, 2), "**");
}

TEST_F(Printer, ShapesLabelsTitleGroupsAndRule) {
  configure(80);
  // Read as a packed lower triangle the rows are {1}, {2, 3} and {4, 5, 6}. Shape u finds (0,1) at
  // its mirror (1,0), which is 2, and s finds (0,2) at (2,0), which is 4. Shape d reads the array
  // as a bare diagonal, so (2,2) is the third element, 3.
  const std::vector<double> packed = {1, 2, 3, 4, 5, 6};
  MatrixPrintRequest r;
  r.rows = 3;
  r.cols = 3;
  r.data = packed.data();
  r.shape = 'u';
  EXPECT_EQ(zpmval(&r, 1, 0), 0);
  EXPECT_EQ(zpmval(&r, 0, 1), 2);
  r.shape = 's';
  EXPECT_EQ(zpmval(&r, 0, 2), 4);
  r.shape = 'l';
  EXPECT_EQ(zpmval(&r, 0, 2), 0);
  r.shape = 'd';
  EXPECT_EQ(zpmval(&r, 2, 2), 3);
  // An unknown shape yields 0 and adds one internal error line to the log, without stopping the
  // caller.
  r.shape = 'b';
  EXPECT_EQ(zpmval(&r, 0, 0), 0);
  EXPECT_EQ(host.internal_errors(), 1);
  EXPECT_NE(host.log_text().find("zpmval: invalid shape=b"), std::string::npos);

  // Twelve rows in groups of five with labels, a heading, a rule and a title.
  std::vector<double> col(12);
  std::string labels;
  for (int i = 0; i < 12; ++i) {
    col[i] = i * 0.5;
    std::string l = "Row" + std::to_string(i);
    // The labels lie end to end in one string with no separators, so each must fill its eight
    // characters. Row11 then starts at offset 88.
    l.resize(8, ' ');
    labels += l;
  }
  const char clabel[] = "Value   ";
  MatrixPrintRequest m;
  m.rows = 12;
  m.cols = 1;
  m.data = col.data();
  m.row_labels = labels.c_str();
  m.col_labels = clabel;
  m.row_label_heading = "Name";
  m.header_rule = 1;
  m.row_group = 5;
  m.title = "Values of a column";
  const int32_t dec = 2;
  m.decimals = &dec;
  print_matrix(&m);
  const std::vector<std::string> ls = lines();
  size_t title = 0, rule = 0;
  for (size_t i = 0; i < ls.size(); ++i) {
    if (ls[i].find("Values of a column") != std::string::npos) title = i;
    if (ls[i].find("-----") != std::string::npos) rule = i;
  }
  // This must stop the test when no rule was found: rule would still be 0, and the index rule - 1
  // below would wrap around.
  ASSERT_GT(rule, title);
  EXPECT_NE(ls[rule - 1].find("Name"), std::string::npos);
  EXPECT_NE(ls[rule - 1].find("Value"), std::string::npos);
  // Rows 0-4, a blank line, rows 5-9, a blank line, rows 10-11.
  EXPECT_NE(ls[rule + 1].find("Row0"), std::string::npos);
  EXPECT_NE(ls[rule + 1].find("0.00"), std::string::npos);
  // Counting from the rule, rows 0 to 4 take offsets 1 to 5, the blank is 6, rows 5 to 9 take 7 to
  // 11, the next blank is 12, and row 11 lands on 14. A line of blanks counts as empty too.
  EXPECT_TRUE(ls[rule + 6].find_first_not_of(' ') == std::string::npos);
  EXPECT_NE(ls[rule + 7].find("Row5"), std::string::npos);
  EXPECT_TRUE(ls[rule + 12].find_first_not_of(' ') == std::string::npos);
  EXPECT_NE(ls[rule + 14].find("Row11"), std::string::npos);
  EXPECT_NE(ls[rule + 14].find("5.50"), std::string::npos);
}

TEST_F(Printer, TitleKeepsTenLinesAndEmptyRequestsPrintNothing) {
  configure(80);
  std::string t;
  for (int i = 0; i < 12; ++i) t += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(wrap_title_text(0x20000, t.c_str()), 11);
  EXPECT_EQ(wrap_title_text(0x20000, nullptr), 0);
  MatrixPrintRequest r;
  // Zero rows make the request empty even with four columns, so the call succeeds with no data set
  // and leaves the listing untouched.
  r.rows = 0;
  r.cols = 4;
  EXPECT_EQ(print_matrix(&r), 0);
  EXPECT_EQ(r.print_context, nullptr);
  EXPECT_TRUE(host.listing().empty());
}

// Labels longer than the line must not write past it.
TEST_F(Printer, LongLabelsStayInsideTheLine) {
  configure(40);
  const std::string label(300, 'x');
  const std::vector<double> v = {1.25, 2.5};
  MatrixPrintRequest r;
  r.rows = 1;
  r.cols = 2;
  r.data = v.data();
  r.row_labels = label.c_str();
  r.row_label_width = 300;
  const int32_t dec = 2;
  r.decimals = &dec;
  print_matrix(&r);
  // The length check alone would also pass on an empty listing, so the test asks as well that the
  // first value still gets printed beside the cut label.
  bool found = false;
  for (const auto& l : lines()) {
    EXPECT_LE(l.size(), 40u) << l;
    if (l.find("1.25") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(Printer, ColumnDecimalsSmallValuesTrailersAndCellPrinter) {
  configure(100);
  // Column-major 2 x 2: column 0 small numbers, column 1 large ones.
  const std::vector<double> v = {0.0123, 0.000001, 12345.5, 99.25};
  MatrixPrintRequest r;
  r.rows = 2;
  r.cols = 2;
  r.data = v.data();
  r.shape = 'c';
  r.format = 'c';
  r.tiny_exponent = 1;
  // Trailers are packed like labels, here two fields of seven characters, one for each row.
  const char trailers[] = "first  second ";
  r.row_trailers = trailers;
  r.row_trailer_width = 7;
  print_matrix(&r);
  const std::string out = host.listing();
  EXPECT_NE(out.find("E-"), std::string::npos) << out;  // 1e-6 in exponent form
  EXPECT_NE(out.find("12345.5"), std::string::npos) << out;
  EXPECT_NE(out.find("first"), std::string::npos);
  EXPECT_NE(out.find("second"), std::string::npos);
  EXPECT_EQ(host->second_pool()->pool.live_blocks(), 0u);  // the per-column arrays are given back

  // Static storage lets the lambda below update the counter without capturing anything.
  static int calls = 0;
  MatrixPrintRequest c;
  c.rows = 2;
  c.cols = 3;
  c.data = v.data();
  c.cell_printer = [](MatrixPrintRequest* q, int32_t row, int32_t col, int32_t width) {
    ++calls;
    EXPECT_EQ(q->print_context->row, row);
    EXPECT_EQ(q->print_context->column, col);
    // Fills the cell to exactly the given width, with width - 1 blanks and then the star, because
    // the callback writes the cell text itself.
    const std::string cell = std::string(static_cast<size_t>(width - 1), ' ') + "*";
    host_list_put(0, cell.c_str(), width, 0);
  };
  print_matrix(&c);
  // One call for each cell, 2 rows by 3 columns.
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace kovdorv
