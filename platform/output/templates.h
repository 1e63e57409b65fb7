// The template registry: how each named output object is laid out.
//
// A template names display formats, hidden columns and spanning headers of a
// table, or the cell format of a matrix. Objects whose template is not
// registered get the generic layout: every column shown with the format it
// was sent with. Template names match without regard to case, by the whole
// path ("mekt.dorv.ANOVA") or its last part ("ANOVA").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output/document.h"
#include "platform/output/number_format.h"

namespace kov {

struct ColumnSpec {
  std::string name;                    // column name (case-insensitive)
  std::optional<NumberFormat> format;  // display format that replaces the sent one
  bool hidden = false;
};

struct SpanSpec {
  std::string first, last;  // first and last column spanned (case-insensitive)
  std::string dynamic;      // dynamic variable holding the span text
  // Used when the dynamic is absent; "{conf}" becomes 100(1 - alpha) taken
  // from the table's Alpha column in its first row.
  std::string fallback;
};

struct TemplateSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<SpanSpec> spans;
  std::optional<NumberFormat> matrix_format;  // width 0: the object's field width
  const ColumnSpec* column(std::string_view name) const;
};

// The registered template for a path, or null for the generic layout.
const TemplateSpec* find_template(std::string_view path);

// A table laid out for display.
struct ColumnLayout {
  size_t index = 0;  // into Table::columns
  std::string header;
  NumberFormat format;
  bool numeric = true;
  bool hidden = false;
};
struct SpanLayout {
  size_t first = 0, last = 0;  // visible column positions, inclusive
  std::string text;
};
struct TableLayout {
  std::vector<ColumnLayout> columns;  // every column, hidden ones flagged
  std::vector<size_t> visible;        // positions into columns of the shown ones
  std::vector<SpanLayout> spans;      // over visible positions
};

TableLayout layout_table(const Table& table);
// The format a column is shown with under the generic layout.
NumberFormat default_column_format(const Column& c);
// The format of a matrix object's cells.
NumberFormat matrix_format(const Matrix& m);
// A cell as display text (not padded).
std::string cell_text(const Cell& cell, const NumberFormat& fmt);
// A fact's value as display text.
std::string fact_text(const Fact& f);

}  // namespace kov
