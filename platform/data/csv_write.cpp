// Writing data sets as CSV text: numbers in their shortest round-trip form,
// missing and other non-finite values as ".", character values without
// trailing blanks and quoted where needed.
#include "platform/data/csv.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace kov {

void append_number(std::string& out, double value) {
  if (!is_finite_value(value)) {
    out.push_back('.');
    return;
  }
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(ptr - buf));
}

std::string format_csv(const Table& table) {
  std::string out, buffer;
  format_csv(table, true, buffer, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A text cell written at `p`, quoted when it holds a separator, a quote or
// a line end, starts or ends with a blank, or is a lone "."; returns its end.
char* put_text(char* p, std::string_view s) {
  bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos || s == "." ||
               (!s.empty() && (is_blank(s.front()) || is_blank(s.back())));
  if (!quote) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  *p++ = '"';
  for (char c : s) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}
}  // namespace

std::string csv_header(const Table& table) {
  std::string names;
  for (std::size_t j = 0; j < table.vars.size(); ++j) {
    if (j) names.push_back(',');
    names.append(table.vars[j].name);
  }
  names.push_back('\n');
  return names;
}

// The longest text of a row: a number takes at most 24 characters, a text
// cell of length n at most 2n + 2 (quoted, its quotes doubled), each with its
// separator; and the quotes of a lone empty value.
std::size_t csv_row_room(const Table& table) {
  std::size_t room = 4;
  for (const Variable& v : table.vars)
    room += v.type == VarType::numeric ? 26 : 2 * static_cast<std::size_t>(v.length) + 3;
  return room;
}

char* format_csv_rows(const Table& table, std::size_t first, std::size_t count, char* p) {
  const std::size_t nvars = table.vars.size();
  for (std::size_t r = first; r < first + count; ++r) {
    char* const row_start = p;
    const std::byte* record = table.record(r);
    for (std::size_t j = 0; j < nvars; ++j) {
      if (j) *p++ = ',';
      const Variable& v = table.vars[j];
      // A missing numeric value is an empty field, which other tools (R's
      // read.csv, pandas) read as missing too; the reader also takes ".".
      if (v.type == VarType::numeric) {
        double x;
        std::memcpy(&x, record + v.offset, sizeof x);
        if (is_finite_value(x)) p = std::to_chars(p, p + 26, x).ptr;
      } else {
        p = put_text(p, table.text(r, static_cast<int>(j)));
      }
    }
    // A blank line is no observation: a lone empty value is written quoted.
    if (nvars == 1 && p == row_start) {
      *p++ = '"';
      *p++ = '"';
    }
    *p++ = '\n';
  }
  return p;
}

bool format_csv(const Table& table, bool header, std::string& out, const CsvSink& sink, std::size_t piece) {
  if (header && !sink(csv_header(table))) return false;
  const std::size_t row_room = csv_row_room(table);
  piece = std::max<std::size_t>(piece, 1);
  out.resize(piece + row_room);
  char* const base = out.data();
  std::size_t used = 0;
  for (std::size_t r = 0; r < table.nobs; ++r) {
    used = static_cast<std::size_t>(format_csv_rows(table, r, 1, base + used) - base);
    if (used >= piece) {
      if (!sink(std::string_view(base, used))) return false;
      used = 0;
    }
  }
  return used == 0 || sink(std::string_view(base, used));
}

}  // namespace kov
