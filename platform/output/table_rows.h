// The rows of a table, kept column by column. A column whose cells are all
// doubles keeps them as doubles, or as a run while they repeat one value or
// count up by one from the first (a constant weight, a column of missing
// values, observation numbers); one whose cells are all integers keeps them as
// integers; any other keeps cells. A column changes to the general form when
// a cell of another kind arrives. The data objects of graphs (a row per
// observation, every cell a double) so take at most eight bytes a cell. Rows
// read back as the cells they were added with, bit for bit, through light
// views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kov {

// Memory of large columns: blocks of at least 4 MB are whole 2 MB pages of
// their own where the system offers them, so that filling a column of a
// million rows faults in a few pages, not two thousand (each fault costs
// microseconds on a virtual machine); smaller blocks come from the heap.
void* allocate_column(size_t bytes);
void release_column(void* p, size_t bytes);
template <class T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() = default;
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_column(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { release_column(p, n * sizeof(T)); }
  bool operator==(const ColumnAllocator&) const { return true; }
  bool operator!=(const ColumnAllocator&) const { return false; }
};

// One table cell: empty (the special missing value of a row that leaves the
// cell empty is kept as a double), a double, an integer or a text.
using Cell = std::variant<std::monostate, double, int64_t, std::string>;

class TableRows {
 public:
  // Row r of the table, read cell by cell.
  class Row {
   public:
    Row(const TableRows& rows, size_t row) : rows_(&rows), row_(row) {}
    Cell operator[](size_t column) const { return rows_->cell(row_, column); }
    // The cells the row was added with.
    size_t size() const { return rows_->width(row_); }

   private:
    const TableRows* rows_;
    size_t row_;
  };
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    const_iterator(const TableRows& rows, size_t row) : rows_(&rows), row_(row) {}
    Row operator*() const { return Row(*rows_, row_); }
    const_iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return row_ == o.row_; }
    bool operator!=(const const_iterator& o) const { return row_ != o.row_; }

   private:
    const TableRows* rows_;
    size_t row_;
  };

  TableRows() = default;
  TableRows(std::initializer_list<std::vector<Cell>> rows);
  TableRows& operator=(std::initializer_list<std::vector<Cell>> rows);
  // A copy has columns of its own.
  TableRows(const TableRows& other);
  TableRows& operator=(const TableRows& other);
  TableRows(TableRows&&) = default;
  TableRows& operator=(TableRows&&) = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The memory the rows take (their columns' storage and texts), about.
  size_t bytes() const;
  Row operator[](size_t row) const { return Row(*this, row); }
  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, count_); }

  void push_back(const std::vector<Cell>& row);
  // The same as push_back of a row of n cells holding these doubles.
  void push_back_doubles(const double* row, size_t n);
  // The same, cell k's double read from where cells[k] points.
  void push_back_bound_doubles(const void* const* cells, size_t n);
  void pop_back();
  // No rows; the columns keep their room for the rows to come (storage a
  // view still holds is left to it).
  void clear();
  // Room for `rows` rows in every column that stores its cells.
  void reserve(size_t rows);
  // Of a table without rows: `columns` columns of doubles, each with room for
  // `rows` rows (std::bad_alloc when that cannot be had; nothing changed).
  void reserve_doubles(size_t columns, size_t rows);

  // Cell (row, column); empty past the cells the row was added with.
  Cell cell(size_t row, size_t column) const;
  size_t width(size_t row) const { return widths_.empty() ? width_ : widths_[row]; }
  // A column of doubles in every row: its values; null for any other
  // column. The values stay where they are until a row is added or taken
  // back; doubles_owner keeps them alive.
  const double* doubles(size_t column) const;
  std::shared_ptr<const void> doubles_owner(size_t column) const;
  // The same for a column of doubles or a run in every row, a run's values
  // laid out for the caller (without reading them cell by cell); `owner`
  // keeps them alive.
  const double* number_values(size_t column, std::shared_ptr<const void>* owner) const;

 private:
  struct Column {
    enum Kind : std::uint8_t { kEmpty, kRun, kDoubles, kIntegers, kCells };
    Kind kind = kEmpty;
    // kRun: run_count doubles, cell r being run_first + r * run_step with a
    // step of 0 or 1, each the bits the cell was added with.
    double run_first = 0, run_step = 0;
    size_t run_count = 0;
    // Shared with the views of it (doubles_owner), which keep it alive.
    std::shared_ptr<std::vector<double, ColumnAllocator<double>>> doubles =
        std::make_shared<std::vector<double, ColumnAllocator<double>>>();
    std::vector<int64_t, ColumnAllocator<int64_t>> integers;
    std::vector<Cell> cells;
    size_t size() const;
    double run_value(size_t r) const { return run_step == 0 ? run_first : run_first + static_cast<double>(r); }
    // The next cell; `reserve`: the rows to make room for when the column
    // takes a form that stores every cell.
    void add(const Cell& c, size_t reserve) {
      const double* d = std::get_if<double>(&c);
      if (kind == kDoubles && d != nullptr) doubles->push_back(*d);
      else add_other(c, reserve);
    }
    void add(double d, size_t reserve) {
      if (kind == kDoubles) doubles->push_back(d);
      else add_other(Cell(d), reserve);
    }
    void add_other(const Cell& c, size_t reserve);
    void to_doubles(size_t reserve);
    void to_cells();
    void pop_back();
    void clear();
  };
  // The widths and columns before a row of w cells is added.
  void widen(size_t w);
  // A row of n doubles, cell k's being read(k).
  template <class Read>
  void push_numbers(size_t n, Read read);
  std::vector<Column> columns_;
  size_t count_ = 0;
  size_t width_ = 0;            // cells of every row while they agree
  std::vector<size_t> widths_;  // per row, once rows differ
  size_t reserved_ = 0;
};

}  // namespace kov
