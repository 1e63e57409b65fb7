// The label printers of the constraint matrices: a constraint row takes the
// name of the constraint in its active slot, a parameter column the
// parameter's name; past the end of either, and for an unnamed constraint,
// the printers still fill their field.
#include "module/optim/constraint_print.h"

#include <gtest/gtest.h>

#include <string>

#include "module/optim/optim_state.h"
#include "module/optim/optim_test_host.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {
namespace {

TEST(ConstraintPrint, RowsAndColumnsTakeTheirNames) {
  kov::testing::ScopedHost& host = optim_test_host();
  const std::size_t before = kov::output_system(host.host()).listing_text().size();

  const char* names[] = {"alpha", "b", "Residual"};
  OptimConstraint named, unnamed;
  named.name = "b <= 0.2";
  OptimConstraint* active[] = {&named, &unnamed};
  ActiveSetWork as;
  as.equality_count = 1;
  as.active_inequalities = 1;
  OptimState s;
  s.param_count = 2;
  s.param_names = names;
  s.active_set = &as;
  s.active_list = active;

  // Three rows and three columns: one past the active slots and one past
  // the parameters.
  const double values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  MatrixPrintRequest r;
  r.rows = 3;
  r.cols = 3;
  r.data = values;
  r.row_label_width = 10;
  r.cell_width = 6;
  r.row_label_printer = [](MatrixPrintRequest* q, int32_t row, int32_t width) {
    print_constraint_label(q, row, width);
  };
  r.col_label_printer = [](MatrixPrintRequest* q, int32_t column, int32_t step) {
    print_parameter_label(q, column, step);
  };
  r.user_context = &s;
  print_matrix(&r);
  const std::string text = kov::output_system(host.host()).listing_text().substr(before);

  auto line_with = [&](const std::string& start) {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      const std::size_t first = line.find_first_not_of(' ');
      if (first != std::string::npos && line.compare(first, start.size(), start) == 0) return line;
      at = end + 1;
    }
    return std::string();
  };
  // Column labels sit over the right end of their cells.
  const std::string header = line_with("alpha");
  ASSERT_FALSE(header.empty()) << text;
  const std::string first = line_with("b <= 0.2");
  ASSERT_FALSE(first.empty()) << text;
  EXPECT_EQ(header.find("alpha") + 5, first.find("1.000") + 5) << text;
  EXPECT_EQ(header.find(" b") + 2, first.find("2.000") + 5) << text;
  // The third column has no parameter: no label over it.
  EXPECT_EQ(header.find_last_not_of(' ') + 1, header.find(" b") + 2) << text;
  // The unnamed constraint in slot 2 is labelled 2; the row past the
  // active slots has an empty label.
  EXPECT_FALSE(line_with("2 ").empty()) << text;
  const std::string third = line_with("7.000");
  ASSERT_FALSE(third.empty()) << text;
  EXPECT_EQ(third.find("7.000"), first.find("1.000")) << text;
}

}  // namespace
}  // namespace kovdorv::testing
