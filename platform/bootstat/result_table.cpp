/*
 * Keeps a table of double columns in memory and fills it from a record store, behind function
 * pointers that a library object hands out. A caller makes a table with create_table, adds its
 * columns, and then calls load_rows, which turns records into one array per column. Columns can be
 * marked as excluded without losing their values. The table owns the arrays that values points
 * into, and finish frees both.
 */
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/bootstat/bootstat.h"

namespace kov {
namespace {

struct Column {
  std::u16string name;
  bool excluded = false;
  std::vector<double> values;
};

struct Table : kovdorv::ResultTable {
  std::u16string name;
  std::vector<Column> columns;
  // Set at the end of a successful load_rows, so a failed first load still reports no rows.
  std::int64_t rows = 0;
};

Table* as_table(kovdorv::ResultTable* t) { return static_cast<Table*>(t); }
const Table* as_table(const kovdorv::ResultTable* t) { return static_cast<const Table*>(t); }

// Returns 1 for success and 0 for a refusal, the reverse of load_rows and set_excluded. Add the
// columns before loading: load_rows sizes the arrays and the record from those present.
std::int32_t add_column(kovdorv::ResultTable* self, const kovdorv::ResultColumnDescription* d, std::int64_t) {
  if (self == nullptr || d == nullptr || d->name == nullptr || d->type != kovdorv::kResultColumnDouble || d->size != 8)
    return 0;
  try {
    as_table(self)->columns.push_back(Column{d->name, false, {}});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

std::int32_t load_rows(kovdorv::ResultTable* self, kovdorv::RecordStoreService* service, kovdorv::RecordStore* store) {
  Table* t = as_table(self);
  if (t == nullptr || service == nullptr || store == nullptr) return 1;
  std::uint64_t count = 0;
  if (store->query(store, kovdorv::kRecordStoreCount, &count, 0) != 0) return 1;
  const std::size_t k = t->columns.size();
  try {
    // One record holds a double per column, in the order the columns were added. With three
    // columns, record[2] of record r becomes row r of the third column.
    std::vector<double> record(k);
    for (Column& c : t->columns) c.values.assign(count, 0.0);
    for (std::uint64_t r = 0; r < count; ++r) {
      if (service->read(service, 0, store, r, record.data()) != 0) return 1;
      for (std::size_t j = 0; j < k; ++j) t->columns[j].values[r] = record[j];
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  t->rows = static_cast<std::int64_t>(count);
  return 0;
}

std::int32_t set_excluded(kovdorv::ResultTable* self, std::int32_t column, std::int32_t excluded) {
  Table* t = as_table(self);
  if (t == nullptr || column < 0 || static_cast<std::size_t>(column) >= t->columns.size()) return 1;
  t->columns[static_cast<std::size_t>(column)].excluded = excluded != 0;
  return 0;
}

std::int32_t column_count(const kovdorv::ResultTable* self) {
  return self == nullptr ? 0 : static_cast<std::int32_t>(as_table(self)->columns.size());
}
std::int64_t row_count(const kovdorv::ResultTable* self) { return self == nullptr ? 0 : as_table(self)->rows; }
// A column number out of range counts as excluded, so a caller that skips excluded columns skips
// it too.
bool excluded(const kovdorv::ResultTable* self, std::int32_t column) {
  const Table* t = as_table(self);
  return t == nullptr || column < 0 || static_cast<std::size_t>(column) >= t->columns.size() ||
         t->columns[static_cast<std::size_t>(column)].excluded;
}
// The pointer is to the table's own array: it must not be used after finish or across another
// load_rows.
const double* values(const kovdorv::ResultTable* self, std::int32_t column) {
  const Table* t = as_table(self);
  if (t == nullptr || column < 0 || static_cast<std::size_t>(column) >= t->columns.size()) return nullptr;
  return t->columns[static_cast<std::size_t>(column)].values.data();
}

struct Library : kovdorv::TableLibrary {};

kovdorv::ResultTable* create_table(kovdorv::TableLibrary*, const kovdorv::ResultTableDescription* d, std::int64_t) {
  if (d == nullptr) return nullptr;
  auto* t = new (std::nothrow) Table();
  if (t == nullptr) return nullptr;
  // The table's name is taken by its length and needs no terminator.
  if (d->name != nullptr) t->name.assign(d->name, d->name_length);
  t->add_column = &add_column;
  t->load_rows = &load_rows;
  t->set_excluded = &set_excluded;
  t->column_count = &column_count;
  t->row_count = &row_count;
  t->excluded = &excluded;
  t->values = &values;
  return t;
}

// Frees the table together with its columns and sets the caller's pointer to null; a pointer that
// is already null does no harm.
void finish(kovdorv::TableLibrary*, std::int64_t, std::int64_t, kovdorv::ResultTable** table) {
  if (table == nullptr) return;
  delete as_table(*table);
  *table = nullptr;
}

void release_library(kovdorv::TableLibrary* self) { delete static_cast<Library*>(self); }

kovdorv::TableLibrary* create_library(kovdorv::TableExtension*, const kovdorv::TableLibraryDescription*, std::int64_t) {
  auto* lib = new (std::nothrow) Library();
  if (lib == nullptr) return nullptr;
  lib->create_table = &create_table;
  lib->finish = &finish;
  lib->release = &release_library;
  return lib;
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::TableExtension*>(self); }

}  // namespace

kovdorv::HostExtension* make_table_extension() {
  auto* ext = new kovdorv::TableExtension();
  ext->release = &release_extension;
  ext->name = u"qzelm";
  ext->create_library = &create_library;
  return ext;
}

}  // namespace kov
