// Set-up of the optimiser state: defaults, sizes, constraint lists.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

TEST(OptimSetup, DefaultsOnlyWhereZeroAndSizesWithoutConstraints) {
  OptimState s;
  s.param_count = 3;
  s.max_iter = 7;
  s.max_subiter = 0;  // a limit of 0 means none: not a default to fill
  s.multiplier_tol = std::nan("");
  ASSERT_EQ(alloc_constraint_tables(0, 0, &s), 0);
  ASSERT_NE(s.active_set, nullptr);
  ASSERT_EQ(init_optimizer(&s), 0);
  EXPECT_EQ(s.max_iter, 7);
  EXPECT_EQ(s.max_subiter, 0);
  EXPECT_EQ(s.constraint_tol, 1e-10);
  EXPECT_TRUE(std::isnan(s.multiplier_tol));
  EXPECT_EQ(s.print_width, 7);
  EXPECT_EQ(s.print_decimals, 99);
  EXPECT_STREQ(s.caption_label, "        ");
  EXPECT_EQ(s.xpx_bytes, 10 * 8);  // order p + 1 = 4
  EXPECT_EQ(s.param_index, nullptr);
  EXPECT_EQ(s.active_list, nullptr);
  EXPECT_EQ(s.inverse_work->capacity, 4);  // m + c with m = max(p, c) + 1
  EXPECT_EQ(s.line_search.step, 1.0);
  EXPECT_EQ(s.line_search.gradient, s.grad_row);
  // A second set-up of a smaller problem keeps the larger work arrays.
  double* work_a = s.work_a;
  s.param_count = 2;
  ASSERT_EQ(init_optimizer(&s), 0);
  EXPECT_EQ(s.work_a, work_a);
}

TEST(OptimSetup, ConstraintListsCapacityAndSecondDerivativeEntries) {
  OptimState s;
  s.param_count = 3;
  ASSERT_EQ(alloc_constraint_tables(1, 2, &s), 0);
  double one = 1, two = 2, value[4] = {};
  const double* coefs[2] = {&one, &two};
  const std::int32_t params[2] = {0, 2};
  EXPECT_EQ(add_constraint(params, coefs, 2, &value[0], 1, nullptr, nullptr, nullptr, 0, "a", nullptr, &s), 0);
  EXPECT_EQ(add_constraint(params, coefs, 2, &value[1], 1, nullptr, nullptr, nullptr, 0, "b", nullptr, &s), 0);
  // A third inequality does not fit.
  EXPECT_EQ(add_constraint(params, coefs, 2, &value[2], 1, nullptr, nullptr, nullptr, 0, "c", nullptr, &s), 1);
  // Entries naming a parameter outside the problem are refused.
  const std::int32_t bad_rows[1] = {3}, cols[1] = {0};
  const double* entry[1] = {&one};
  EXPECT_EQ(add_constraint(params, coefs, 2, &value[3], 0, bad_rows, cols, entry, 1, "e", nullptr, &s), 1);
  // Column-compressed entries: each column's entries in reverse order of
  // arrival.
  const std::int32_t rows[3] = {0, 1, 2}, columns[3] = {1, 0, 1};
  const double* entries[3] = {&one, &two, &one};
  EXPECT_EQ(add_constraint(params, coefs, 2, &value[3], 0, rows, columns, entries, 3, "e", nullptr, &s), 0);
  const ConstraintHessian* h = s.active_list[0]->hessian_block.get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->column_start, (std::vector<std::int32_t>{0, 1, 3, 3}));
  EXPECT_EQ(h->entry_rows, (std::vector<std::int32_t>{1, 2, 0}));
  EXPECT_EQ(s.active_set->hessian_constraints, 1);
  EXPECT_EQ(s.active_set->equality_count, 1);
  EXPECT_EQ(s.active_set->inequality_entries, 2);
  // The coefficients are read through their pointers.
  EXPECT_EQ(s.inequality_list[0]->term_coefs[1], &two);
  ASSERT_EQ(init_optimizer(&s), 0);
  EXPECT_EQ(s.param_index[2], 2);
  EXPECT_EQ(s.xpx_bytes, 28 * 8);  // order p + c + 1 = 7
}

}  // namespace
}  // namespace kovdorv
