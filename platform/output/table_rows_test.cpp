// Rows kept column by column read back as the cells they were added with,
// whatever the mix of kinds in a column and the widths of the rows.
#include "platform/output/table_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kov {
namespace {

using Rows = std::vector<std::vector<Cell>>;

// The same cell, a double bit for bit (NaN payloads and the sign of 0).
bool same_cell(const Cell& a, const Cell& b) {
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  if (x == nullptr || y == nullptr) return a == b;
  return std::memcmp(x, y, sizeof(double)) == 0;
}

void expect_rows(const TableRows& t, const Rows& want) {
  ASSERT_EQ(t.size(), want.size());
  size_t r = 0;
  for (const TableRows::Row row : t) {
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_EQ(row.size(), want[r].size());
    for (size_t c = 0; c < row.size(); ++c) EXPECT_TRUE(same_cell(row[c], want[r][c])) << "column " << c;
    EXPECT_EQ(t.cell(r, row.size()), Cell{});  // past the row's cells
    ++r;
  }
}

TEST(TableRows, ReadBackAsAdded) {
  const double nan = std::nan("");
  const struct {
    const char* name;
    Rows rows;
  } cases[] = {
      {"numbers", {{1.0, 2.0}, {3.0, -0.0}, {1e300, 4.0}}},
      {"a constant, then another value", {{1.0}, {1.0}, {1.0}, {2.0}, {1.0}}},
      {"counting, then a break", {{1.0}, {2.0}, {3.0}, {5.0}, {6.0}}},
      {"counting from a fraction", {{0.5}, {1.5}, {2.5}, {2.5}}},
      {"zeros of either sign", {{0.0}, {-0.0}, {0.0}, {1.0}}},
      {"missing values, then a number", {{nan}, {nan}, {1.0}, {nan}}},
      {"too large to count", {{1e16}, {1e16 + 1.0}, {1e16 + 2.0}}},
      {"integers then a double", {{int64_t{1}, 2.0}, {int64_t{2}, 3.0}, {2.5, 4.0}}},
      {"a double then a text", {{1.0, std::string("a")}, {std::string("b"), std::string("c")}}},
      {"empty cells", {{Cell{}, 1.0}, {2.0, Cell{}}}},
      {"rows of different widths", {{1.0, 2.0, 3.0}, {4.0}, {}, {5.0, 6.0}, {7.0, 8.0, 9.0, 10.0}}},
      {"a first row without cells", {{}, {1.0, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRows t;
    t.reserve(2);
    for (const auto& r : c.rows) t.push_back(r);
    expect_rows(t, c.rows);
    // Rows of doubles only, added as doubles, read back the same.
    bool doubles = true;
    for (const auto& r : c.rows)
      for (const Cell& x : r) doubles = doubles && std::holds_alternative<double>(x);
    if (!doubles) continue;
    TableRows d;
    d.reserve(2);
    for (const auto& r : c.rows) {
      std::vector<double> v;
      for (const Cell& x : r) v.push_back(std::get<double>(x));
      d.push_back_doubles(v.data(), v.size());
    }
    expect_rows(d, c.rows);
  }
  // Doubles after cells of other kinds, and cells after doubles.
  TableRows mixed = {{int64_t{1}, std::string("a")}};
  const double row[] = {2.5, 3.0};
  mixed.push_back_doubles(row, 2);
  mixed.push_back({std::string("b")});
  expect_rows(mixed, {{int64_t{1}, std::string("a")}, {2.5, 3.0}, {std::string("b")}});
  // Rows taken back read as before; a column emptied takes a new form.
  TableRows t = {{1.0, 2.0}, {2.0, 2.0}, {3.0, 2.5}};
  t.pop_back();
  t.pop_back();
  expect_rows(t, {{1.0, 2.0}});
  t.pop_back();
  t.push_back({std::string("a"), 4.0});
  expect_rows(t, {{std::string("a"), 4.0}});
}

TEST(TableRows, DoublesOnlyForColumnsOfDoublesInEveryRow) {
  TableRows t = {{1.0, int64_t{2}, 3.0, 7.0}, {4.0, int64_t{5}, std::string("x"), 7.0}};
  EXPECT_EQ(t.doubles(3), nullptr);  // a run: no doubles stored
  ASSERT_NE(t.doubles(0), nullptr);
  EXPECT_EQ(t.doubles(0)[1], 4.0);
  EXPECT_EQ(t.doubles(1), nullptr);  // integers
  EXPECT_EQ(t.doubles(2), nullptr);  // became cells
  EXPECT_EQ(t.doubles(4), nullptr);  // no such column
  t.push_back({6.0});
  EXPECT_EQ(t.doubles(0), nullptr);  // the rows no longer agree on their width
  EXPECT_EQ(TableRows().doubles(0), nullptr);
}

// A run's values laid out for a reader: the cells bit for bit, the rows
// as they are when asked (a row added, or taken back, shows).
TEST(TableRows, RunsReadAsValues) {
  TableRows t = {{1.0, 7.0, 0.5, 2.0}, {2.0, 7.0, 1.5, int64_t{3}}, {3.0, 7.0, 2.5, 4.0}};
  std::shared_ptr<const void> owner;
  EXPECT_EQ(t.number_values(3, &owner), nullptr);  // cells of other kinds
  EXPECT_EQ(t.number_values(4, &owner), nullptr);  // no such column
  for (const size_t c : {0, 1, 2}) {
    SCOPED_TRACE(c);
    const double* v = t.number_values(c, &owner);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(owner, nullptr);
    for (size_t r = 0; r < t.size(); ++r) EXPECT_TRUE(same_cell(v[r], t.cell(r, c))) << "row " << r;
  }
  const double* before = t.number_values(0, &owner);
  t.push_back({4.0, 7.0, 3.5, 5.0});
  std::shared_ptr<const void> after_owner;
  const double* after = t.number_values(0, &after_owner);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after[3], 4.0);
  EXPECT_EQ(before[2], 3.0);  // what the earlier reader holds stays
  t.pop_back();
  t.pop_back();
  EXPECT_EQ(t.number_values(0, &owner)[1], 2.0);
  EXPECT_EQ(t.number_values(1, &owner)[1], 7.0);
}

// Tables of a million rows made one after another, their columns in large
// blocks of the rows reserved, read back as added.
TEST(TableRows, LargeColumnsReadBackAsAdded) {
  for (const size_t rows : {size_t{1000000}, size_t{600000}, size_t{1200000}}) {
    SCOPED_TRACE(rows);
    TableRows t;
    t.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
      const double row[2] = {0.5 * static_cast<double>(r), -0.25 * static_cast<double>(rows - r)};
      t.push_back_doubles(row, 2);
    }
    ASSERT_NE(t.doubles(0), nullptr);
    ASSERT_NE(t.doubles(1), nullptr);
    size_t wrong = 0;
    for (size_t r = 0; r < rows; ++r)
      wrong +=
          t.doubles(0)[r] != 0.5 * static_cast<double>(r) || t.doubles(1)[r] != -0.25 * static_cast<double>(rows - r);
    EXPECT_EQ(wrong, 0u);
  }
}

// Threads that draw graphs and fill tables at once take and give back
// large blocks; no block goes to two of them.
TEST(TableRows, LargeBlocksTakenAndGivenBackOnSeveralThreads) {
  constexpr size_t kBytes = size_t{5} << 20;
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<std::thread> pool;
    std::vector<int> wrong(static_cast<size_t>(threads), 0);
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([t, &wrong] {
        for (int round = 0; round < 8; ++round) {
          auto* block = static_cast<unsigned char*>(allocate_column(kBytes));
          std::memset(block, t + 1, kBytes);
          std::this_thread::yield();
          for (size_t i = 0; i < kBytes; i += 4096) wrong[static_cast<size_t>(t)] += block[i] != t + 1;
          release_column(block, kBytes);
        }
      });
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace kov
