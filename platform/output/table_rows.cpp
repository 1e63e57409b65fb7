/*
 * Appends, removes and reads table rows, each cell going to the column of its position. An append
 * first calls widen, which settles the row's width and makes the columns still lacking, then gives
 * every column one cell, an empty one past the row's end, and raises count_ last. So each column
 * holds count_ cells and can be indexed by row. As cells arrive, a column moves from run to
 * doubles to cells, or from integers to cells, and adding never takes it back. While rows agree in
 * width widths_ stays empty, and only then are whole columns handed out as pointers.
 */
#include "platform/output/table_rows.h"

#include "platform/core/large_pages.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kov {

namespace {

// Compares bits, not values: 0.0 and -0.0 differ, while a NaN equals itself, so a column of one
// repeated NaN can stay a run.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr size_t kLargeBlock = size_t{4} << 20;

}  // namespace

// The byte count alone tells the two kinds of block apart, so release_column must get the count
// allocated here. 524287 doubles (4194296 bytes) come from the heap, 524288 (4194304 bytes) from
// map_huge_pages.
void* allocate_column(size_t bytes) { return bytes < kLargeBlock ? ::operator new(bytes) : map_huge_pages(bytes); }

void release_column(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kLargeBlock) ::operator delete(p);
  else unmap_huge_pages(p, bytes);
}

size_t TableRows::Column::size() const {
  switch (kind) {
    case kEmpty: return 0;
    case kRun: return run_count;
    case kDoubles: return doubles->size();
    case kIntegers: return integers.size();
    case kCells: return cells.size();
  }
  return 0;
}

void TableRows::Column::to_doubles(size_t reserve) {
  if (kind != kRun) return;
  // At least one place more than the run, for the cell that ended it.
  doubles->reserve(std::max(reserve, run_count + 1));
  for (size_t r = 0; r < run_count; ++r) doubles->push_back(run_value(r));
  kind = kDoubles;
}

void TableRows::Column::to_cells() {
  if (kind == kCells) return;
  // A run is written out as doubles first, so the copy below has just two sources.
  to_doubles(0);
  std::vector<Cell> all;
  all.reserve(std::max(doubles->capacity(), integers.capacity()));
  if (kind == kDoubles)
    for (double v : *doubles) all.emplace_back(v);
  else
    for (int64_t v : integers) all.emplace_back(v);
  cells = std::move(all);
  doubles->clear();
  doubles->shrink_to_fit();
  integers = {};
  kind = kCells;
}

// Takes the cells that the inline add does not store itself. An empty column picks its form here,
// and a cell that does not fit the present form converts the column before it is stored.
void TableRows::Column::add_other(const Cell& c, size_t reserve) {
  const double* d = std::get_if<double>(&c);
  if (kind == kEmpty) {
    // The first cell decides the form.
    if (d != nullptr) {
      kind = kRun;
      run_first = *d;
      run_step = 0;
      run_count = 1;
      return;
    }
    if (std::holds_alternative<int64_t>(c)) {
      kind = kIntegers;
      integers.reserve(reserve);
    } else {
      kind = kCells;
      cells.reserve(reserve);
    }
  }
  if (kind == kRun && d != nullptr) {
    // The step is chosen while the run has one cell. After 5, a 6 sets it to 1, and 7 then matches
    // run_value(2) = 5 + 2; a 9 instead would write out 5, 6 and append 9. At 1e300 adding 1
    // changes no bits, so an equal second cell keeps step 0.
    if (run_count == 1 && !same_bits(*d, run_first) && same_bits(*d, run_first + 1.0)) run_step = 1;
    if (same_bits(*d, run_value(run_count))) {
      ++run_count;
      return;
    }
    to_doubles(reserve);
  }
  if (kind == kDoubles && d != nullptr) {
    doubles->push_back(*d);
  } else if (kind == kIntegers && std::holds_alternative<int64_t>(c)) {
    integers.push_back(std::get<int64_t>(c));
  } else {
    to_cells();
    cells.push_back(c);
  }
}

// The form stays as it is even when the cell that forced it goes; only a run that loses its last
// cell becomes empty, and the next double then sets its start and step afresh.
void TableRows::Column::pop_back() {
  switch (kind) {
    case kEmpty: break;
    case kRun:
      if (--run_count == 0) kind = kEmpty;
      break;
    case kDoubles: doubles->pop_back(); break;
    case kIntegers: integers.pop_back(); break;
    case kCells: cells.pop_back(); break;
  }
}

TableRows::TableRows(std::initializer_list<std::vector<Cell>> rows) {
  for (const auto& r : rows) push_back(r);
}

TableRows& TableRows::operator=(std::initializer_list<std::vector<Cell>> rows) {
  *this = TableRows(rows);
  return *this;
}

size_t TableRows::bytes() const {
  size_t n = columns_.capacity() * sizeof(Column) + widths_.capacity() * sizeof(size_t);
  for (const Column& c : columns_) {
    n += c.doubles->capacity() * sizeof(double) + c.integers.capacity() * sizeof(int64_t) +
         c.cells.capacity() * sizeof(Cell);
    for (const Cell& cell : c.cells)
      if (const auto* text = std::get_if<std::string>(&cell);
          text != nullptr && text->capacity() > std::string().capacity())
        n += text->capacity() + 1;
  }
  return n;
}

TableRows::TableRows(const TableRows& other)
    : columns_(other.columns_),
      count_(other.count_),
      width_(other.width_),
      widths_(other.widths_),
      reserved_(other.reserved_) {
  // Copying the columns copied only the pointers; without this, a double added to one table would
  // appear in the other's column.
  for (Column& c : columns_) c.doubles = std::make_shared<std::vector<double, ColumnAllocator<double>>>(*c.doubles);
}

TableRows& TableRows::operator=(const TableRows& other) {
  // The copy is complete before this table changes, so a failed allocation leaves it as it was.
  if (this != &other) *this = TableRows(other);
  return *this;
}

void TableRows::Column::clear() {
  // A count above one means a view still holds the values, so the column leaves them to it and
  // starts a new vector.
  if (doubles.use_count() > 1) doubles = std::make_shared<std::vector<double, ColumnAllocator<double>>>();
  else doubles->clear();
  integers.clear();
  cells.clear();
  kind = kEmpty;
  run_first = run_step = 0;
  run_count = 0;
}

void TableRows::clear() {
  for (Column& c : columns_) c.clear();
  count_ = 0;
  width_ = 0;
  widths_.clear();
}

// Runs and empty columns are passed over; they get reserved_ through add when they start to store
// cells.
void TableRows::reserve(size_t rows) {
  reserved_ = rows;
  for (Column& c : columns_) {
    if (c.kind == Column::kDoubles) c.doubles->reserve(rows);
    else if (c.kind == Column::kIntegers) c.integers.reserve(rows);
    else if (c.kind == Column::kCells) c.cells.reserve(rows);
  }
}

void TableRows::reserve_doubles(size_t columns, size_t rows) {
  if (count_ != 0) return;
  std::vector<Column> made(columns);
  for (Column& c : made) {
    // Starting as doubles skips the run form, so the first cells go straight into the room
    // reserved here.
    c.kind = Column::kDoubles;
    c.doubles->reserve(rows);
  }
  columns_ = std::move(made);
  reserved_ = rows;
}

void TableRows::push_back(const std::vector<Cell>& row) {
  widen(row.size());
  for (size_t k = 0; k < row.size(); ++k) columns_[k].add(row[k], reserved_);
  for (size_t k = row.size(); k < columns_.size(); ++k) columns_[k].add(Cell{}, reserved_);
  ++count_;
}

template <class Read>
void TableRows::push_numbers(size_t n, Read read) {
  // Rows as wide as the columns (every row of a data object): nothing to widen.
  if (count_ == 0 || !widths_.empty() || n != width_ || n != columns_.size()) widen(n);
  for (size_t k = 0; k < n; ++k) columns_[k].add(read(k), reserved_);
  for (size_t k = n; k < columns_.size(); ++k) columns_[k].add(Cell{}, reserved_);
  ++count_;
}

void TableRows::push_back_doubles(const double* row, size_t n) {
  push_numbers(n, [row](size_t k) { return row[k]; });
}

void TableRows::push_back_bound_doubles(const void* const* cells, size_t n) {
  push_numbers(n, [cells](size_t k) {
    double v;
    std::memcpy(&v, cells[k], sizeof v);
    return v;
  });
}

// Must run before count_ is raised, since it takes count_ as the number of earlier rows. widths_
// is either empty or has one entry per row.
void TableRows::widen(size_t w) {
  if (count_ == 0 && widths_.empty()) {
    width_ = w;
  } else if (widths_.empty() && w != width_) {
    // Two rows of 3 cells followed by one of 2 give {3, 3}, then {3, 3, 2} below.
    widths_.assign(count_, width_);
  }
  if (!widths_.empty()) widths_.push_back(w);
  while (columns_.size() < w) {
    // A column that starts after the first row: the rows before lack it.
    Column c;
    for (size_t r = 0; r < count_; ++r) c.add(Cell{}, reserved_);
    columns_.push_back(std::move(c));
  }
}

void TableRows::pop_back() {
  if (count_ == 0) return;
  for (Column& c : columns_) c.pop_back();
  if (!widths_.empty()) widths_.pop_back();
  --count_;
}

Cell TableRows::cell(size_t row, size_t column) const {
  // The row is tested first because width may index widths_ with it. Padding cells lie past the
  // width and read as empty too.
  if (row >= count_ || column >= width(row)) return Cell{};
  const Column& c = columns_[column];
  switch (c.kind) {
    case Column::kRun: return c.run_value(row);
    case Column::kDoubles: return (*c.doubles)[row];
    case Column::kIntegers: return c.integers[row];
    case Column::kCells: return c.cells[row];
    case Column::kEmpty: break;
  }
  return Cell{};
}

const double* TableRows::doubles(size_t column) const {
  // Once widths_ is in use this gives null even for a column holding nothing but doubles.
  if (count_ == 0 || !widths_.empty() || column >= width_ || columns_[column].kind != Column::kDoubles) return nullptr;
  return columns_[column].doubles->data();
}

std::shared_ptr<const void> TableRows::doubles_owner(size_t column) const {
  if (doubles(column) == nullptr) return nullptr;
  return columns_[column].doubles;
}

// On null, owner is left untouched. A run is laid out anew at each call and the table keeps no
// hold on it, so the pointer lasts only as long as owner does.
const double* TableRows::number_values(size_t column, std::shared_ptr<const void>* owner) const {
  if (const double* d = doubles(column)) {
    *owner = columns_[column].doubles;
    return d;
  }
  if (count_ == 0 || !widths_.empty() || column >= width_ || columns_[column].kind != Column::kRun) return nullptr;
  // Laid out in column memory (a million observation numbers in a few
  // large pages, not two thousand small ones), each value written once.
  const Column& c = columns_[column];
  auto v = std::make_shared<std::vector<double, ColumnAllocator<double>>>();
  // Reserving the full count avoids regrowth; a run of 1000000 takes 8000000 bytes, enough for
  // map_huge_pages.
  v->reserve(c.run_count);
  for (size_t r = 0; r < c.run_count; ++r) v->push_back(c.run_value(r));
  *owner = v;
  return v->data();
}

}  // namespace kov
