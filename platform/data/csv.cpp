// Reading data sets from CSV text and files (the rules are in csv.h); the
// writer is in csv_write.cpp.
#include "platform/data/csv.h"

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/byte_order_mark.h"
#include "platform/core/large_pages.h"

namespace kov {

DataError::DataError(std::string file_name, std::uint32_t line_no, std::uint32_t column_no, const std::string& message)
    : std::runtime_error(file_name + ", line " + std::to_string(line_no) + ", column " + std::to_string(column_no) +
                         ": " + message),
      file(std::move(file_name)),
      line(line_no),
      column(column_no) {}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One cell of a row: its text lies in the file or, when quotes had to be
// undoubled, in the arena.
struct Cell {
  std::size_t begin;
  std::uint32_t length;
  std::uint32_t column;  // 1-based character column of the cell in its line
  bool in_arena;
  bool quoted;
};

class Tokenizer {
 public:
  Tokenizer(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  std::string_view view(const Cell& c, const std::string& arena) const {
    const char* base = c.in_arena ? arena.data() : text_.data();
    return {base + c.begin, c.length};
  }

  // Parse the row that starts at pos; pos and line move past its end. Line
  // ends are LF or CRLF (a CR at the very end of the text too).
  void row(std::size_t& pos, std::uint32_t& line, std::size_t& line_start, std::vector<Cell>& cells,
           std::string& arena) const {
    cells.clear();
    if (unquoted_row(pos, line, line_start, cells)) return;
    const std::size_t n = text_.size();
    const char* t = text_.data();
    for (;;) {
      Cell cell{};
      cell.column = static_cast<std::uint32_t>(pos - line_start + 1);
      if (pos < n && t[pos] == '"') quoted_cell(pos, line, line_start, cell, arena);
      else unquoted_cell(pos, line, line_start, cell);
      cells.push_back(cell);
      if (pos >= n) return;
      char c = t[pos];
      if (c == ',') {
        ++pos;
        continue;
      }
      // line end: LF, CRLF, or CR at the end of the text
      ++pos;
      if (c == '\r' && pos < n && t[pos] == '\n') ++pos;
      ++line;
      line_start = pos;
      return;
    }
  }

 private:
  // Most lines have no quotes: split them at commas. False, with nothing
  // read, for a line with a quote.
  bool unquoted_row(std::size_t& pos, std::uint32_t& line, std::size_t& line_start, std::vector<Cell>& cells) const {
    const std::size_t n = text_.size();
    const char* t = text_.data();
    const void* lf = std::memchr(t + pos, '\n', n - pos);
    const std::size_t e = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t) : n;
    std::size_t ce = e;
    if (ce > pos && t[ce - 1] == '\r') --ce;
    if (std::memchr(t + pos, '"', ce - pos) != nullptr) return false;
    std::size_t p = pos;
    for (;;) {
      const void* comma = std::memchr(t + p, ',', ce - p);
      const std::size_t fe = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - t) : ce;
      cells.push_back(
          Cell{p, static_cast<std::uint32_t>(fe - p), static_cast<std::uint32_t>(p - line_start + 1), false, false});
      if (!comma) break;
      p = fe + 1;
    }
    pos = lf ? e + 1 : n;
    if (lf) {
      ++line;
      line_start = pos;
    }
    return true;
  }

  // The quoted cell at pos (its opening quote); doubled quotes are undoubled
  // into the arena. pos moves past the closing quote.
  void quoted_cell(std::size_t& pos, std::uint32_t& line, std::size_t& line_start, Cell& cell,
                   std::string& arena) const {
    const std::size_t n = text_.size();
    const char* t = text_.data();
    const std::uint32_t open_line = line;
    const std::uint32_t open_column = cell.column;
    std::size_t p = pos + 1;
    std::size_t piece = p;
    bool escaped = false;
    std::size_t arena_begin = arena.size();
    for (;;) {
      const void* q = std::memchr(t + p, '"', n - p);
      if (q == nullptr)
        throw DataError(file_, open_line, open_column, "quoted value is not closed before the end of the file");
      std::size_t qpos = static_cast<std::size_t>(static_cast<const char*>(q) - t);
      for (std::size_t i = p; i < qpos; ++i)
        if (t[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      if (qpos + 1 < n && t[qpos + 1] == '"') {
        if (!escaped) {
          escaped = true;
          arena_begin = arena.size();
        }
        arena.append(t + piece, qpos + 1 - piece);  // keeps one quote
        p = qpos + 2;
        piece = p;
        continue;
      }
      if (escaped) {
        arena.append(t + piece, qpos - piece);
        cell.begin = arena_begin;
        cell.length = static_cast<std::uint32_t>(arena.size() - arena_begin);
        cell.in_arena = true;
      } else {
        cell.begin = pos + 1;
        cell.length = static_cast<std::uint32_t>(qpos - pos - 1);
      }
      cell.quoted = true;
      pos = qpos + 1;
      break;
    }
    if (pos < n && t[pos] != ',' && t[pos] != '\n' && !(t[pos] == '\r' && is_cr_line_end(pos)))
      throw DataError(file_, line, static_cast<std::uint32_t>(pos - line_start + 1),
                      "unexpected character after a closing quote");
  }

  // The unquoted cell at pos, which ends at a comma or the line's end.
  void unquoted_cell(std::size_t& pos, std::uint32_t line, std::size_t line_start, Cell& cell) const {
    const std::size_t n = text_.size();
    const char* t = text_.data();
    std::size_t p = pos;
    while (p < n) {
      char c = t[p];
      if (c == ',' || c == '\n' || (c == '\r' && is_cr_line_end(p))) break;
      if (c == '"')
        throw DataError(file_, line, static_cast<std::uint32_t>(p - line_start + 1),
                        "quote character inside an unquoted value");
      ++p;
    }
    cell.begin = pos;
    cell.length = static_cast<std::uint32_t>(p - pos);
    pos = p;
  }
  bool is_cr_line_end(std::size_t p) const { return p + 1 >= text_.size() || text_[p + 1] == '\n'; }

  std::string_view text_;
  const std::string& file_;
};

std::string upper_name(std::string_view name) {
  std::string up(name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

bool is_missing_cell(std::string_view raw, bool quoted) {
  if (raw.empty()) return true;
  if (!is_blank(raw.front()) && !is_blank(raw.back())) return !quoted && raw.size() == 1 && raw[0] == '.';
  std::string_view s = trim(raw);
  return s.empty() || (!quoted && s == ".");
}

struct Column {
  Variable var;
  bool declared_character = false;
  bool numeric = true;
  int slot = -1;            // while numeric: place among the numeric columns
  std::vector<Cell> cells;  // once character (missing = zero length)
  std::uint32_t width = 0;
  std::uint32_t long_numbers = 0;   // grows with cells too long for the short-decimal path
  std::uint32_t overflow_line = 0;  // the first number too large for a double: line, column, text
  std::uint32_t overflow_column = 0;
  std::string overflow_text;
};

// A short plain decimal ([-]digits[.digits][e[+-]digits], at most 15 digits,
// a power of ten within 22) read exactly: the digits make an integer below
// 2^53 and the power of ten is exact, so one multiplication or division
// rounds correctly. (Longer numbers are left to std::from_chars, which reads
// many digits at a time.) Returns the end of the number, or null when the text is
// not of that kind (std::from_chars then reads it).
const char* parse_short_decimal(const char* b, const char* e, double& value) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = b;
  const bool negative = p < e && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int digits = 0, fraction = 0;
  for (; p < e && *p >= '0' && *p <= '9'; ++p, ++digits) m = m * 10 + static_cast<unsigned>(*p - '0');
  if (p < e && *p == '.')
    for (++p; p < e && *p >= '0' && *p <= '9' && digits <= 15; ++p, ++digits, ++fraction)
      m = m * 10 + static_cast<unsigned>(*p - '0');
  if (digits == 0 || digits > 15) return nullptr;
  int power = -fraction;
  if (p < e && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool down = q < e && *q == '-';
    if (q < e && (*q == '-' || *q == '+')) ++q;
    int x = 0, n = 0;
    for (; q < e && *q >= '0' && *q <= '9' && n < 4; ++q, ++n) x = x * 10 + (*q - '0');
    if (n == 0 || n == 4) return nullptr;
    power += down ? -x : x;
    p = q;
  }
  if (power < -22 || power > 22) return nullptr;
  double v = static_cast<double>(m);
  v = power >= 0 ? v * kPow10[power] : v / kPow10[-power];
  value = negative ? -v : v;
  return p;
}

// What a cell's text is as a number.
enum class NumberText { number, not_number, overflow };

// The decimal number b..e (the whole text, no blanks) that std::from_chars
// found out of range: too large is an overflow; too small underflows to the
// nearest double (a subnormal, or zero with its sign), as strtod rounds it.
NumberText out_of_range_number(const char* b, const char* e, double& value) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(b, e);
  char* end = nullptr;
  const double v = ::strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) return NumberText::not_number;
  if (!is_finite_value(v)) return NumberText::overflow;
  value = v;
  return NumberText::number;
}

// Reads a cell that is not missing; blanks around it allowed.
NumberText read_number(std::string_view cell, double& value) {
  std::string_view s = cell;
  if (!s.empty() && (is_blank(s.front()) || is_blank(s.back()))) s = trim(s);
  if (s.empty()) return NumberText::not_number;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return NumberText::not_number;
  std::size_t first = (s.front() == '-') ? 1 : 0;
  if (first >= s.size()) return NumberText::not_number;
  char c = s[first];
  if (!((c >= '0' && c <= '9') || c == '.')) return NumberText::not_number;  // no inf, nan or hex
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  if (ptr != end) return NumberText::not_number;
  if (ec == std::errc::result_out_of_range) return out_of_range_number(s.data(), end, value);
  return ec == std::errc() && is_finite_value(value) ? NumberText::number : NumberText::not_number;
}

// Words that other programs write for a missing number (R, pandas, SQL
// exports): missing in a numeric column, text in a character one.
bool is_missing_word(std::string_view raw, bool quoted) {
  if (quoted) return false;
  const std::string_view s = trim(raw);
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] & ~0x20) != word[i]) return false;
    return true;
  };
  return is("NA") || is("NAN") || is("NULL");
}

}  // namespace

bool parse_number(std::string_view cell, double& value) { return read_number(cell, value) == NumberText::number; }

bool reads_as_number(std::string_view cell) {
  double v;
  return is_missing_cell(cell, false) || is_missing_word(cell, false) || read_number(cell, v) == NumberText::number;
}

namespace {

// One reading of CSV text: the header names the columns; the rows' numbers
// go straight into rows of the numeric columns (the front of the final
// record, numbers first in header order), the cells of character columns are
// kept as places in the text; the table is laid out at the end.
class CsvReader {
 public:
  CsvReader(std::string_view text, const std::string& file) : text_(text), file_(file), tok_(text, file) {}

  Table read(const CsvHints& hints) {
    if (text_.empty()) throw DataError(file_, 1, 1, "the file is empty: a header line of variable names is needed");
    read_header(hints);
    reserve_rows();
    read_rows();
    check_overflow();
    return make_table();
  }

 private:
  void read_header(const CsvHints& hints);
  void name_column(std::size_t j, const Cell& cell, std::unordered_map<std::string, std::size_t>& column_of,
                   const std::unordered_map<std::string, const Variable*>& declared_of);
  void reserve_rows();
  void read_rows();
  bool read_plain_row(std::size_t r, std::size_t ce);
  void read_general_row(std::size_t this_pos, std::uint32_t this_line, std::size_t r);
  void take(std::size_t j, const Cell& cell, std::size_t r);
  void make_character(std::size_t j, std::size_t r);
  const char* direct_number(const char* b, const char* e, Column& col, std::size_t r, std::byte* row);
  void check_overflow() const;
  Table make_table();

  std::string_view text_;
  const std::string& file_;
  Tokenizer tok_;
  std::string arena_;
  std::vector<Cell> cells_;
  std::size_t pos_ = 0, line_start_ = 0;
  std::uint32_t line_ = 1;
  std::vector<Column> cols_;
  std::size_t nvars_ = 0;
  RowNumbers row_line_;
  std::size_t data_start_ = 0;  // where the observations begin, and their first line
  std::uint32_t data_line_ = 0;
  std::size_t nnum_ = 0;      // numeric columns
  ByteBuffer grid_;           // rows of numbers, grown by doubling; rows in use: row_line_.size()
  std::size_t row_base_ = 0;  // byte offset of the current row in grid_
};

void CsvReader::read_header(const CsvHints& hints) {
  tok_.row(pos_, line_, line_start_, cells_, arena_);
  cols_.resize(cells_.size());
  std::unordered_map<std::string, std::size_t> column_of;  // upper-case name -> column
  column_of.reserve(cells_.size());
  std::unordered_map<std::string, const Variable*> declared_of;  // the last declaration of a name holds
  for (const Variable& d : hints.declared) declared_of[upper_name(d.name)] = &d;
  for (std::size_t j = 0; j < cells_.size(); ++j) name_column(j, cells_[j], column_of, declared_of);
  nvars_ = cols_.size();
}

void CsvReader::name_column(std::size_t j, const Cell& cell, std::unordered_map<std::string, std::size_t>& column_of,
                            const std::unordered_map<std::string, const Variable*>& declared_of) {
  std::string_view name = trim(tok_.view(cell, arena_));
  if (!is_valid_name(name))
    throw DataError(file_, 1, cell.column,
                    name.empty() ? std::string("variable name is empty")
                                 : "'" + std::string(name) +
                                       "' is not a valid variable name (a letter or underscore, then letters, digits "
                                       "or underscores, at most " +
                                       std::to_string(kMaxNameLength) + ")");
  std::string column_key = upper_name(name);
  const auto [seen, fresh] = column_of.emplace(column_key, j);
  if (!fresh)
    throw DataError(file_, 1, cell.column,
                    "variable name '" + std::string(name) + "' repeats '" + cols_[seen->second].var.name +
                        "' of field " + std::to_string(seen->second + 1) +
                        " (names are compared without regard to case)");
  Column& col = cols_[j];
  col.var.name = std::string(name);
  if (const auto found = declared_of.find(column_key); found != declared_of.end()) {
    const Variable& d = *found->second;
    col.var.label = d.label;
    col.var.format = d.format;
    col.var.format_width = d.format_width;
    col.var.format_decimals = d.format_decimals;
    if (d.type == VarType::character) {
      col.declared_character = true;
      col.numeric = false;
      col.width = static_cast<std::uint32_t>(std::max(d.length, 1));
    }
  }
}

// Room for the observations, judged from the first data line (blank lines
// before it skipped); more address space than needed costs nothing until it
// is touched, but it counts against a limit of the process's memory, so the
// guess never exceeds the rows the rest of the text can hold: a row of n
// values takes at least n bytes (n - 1 commas and its line end).
void CsvReader::reserve_rows() {
  data_start_ = pos_;
  data_line_ = line_;
  std::size_t guess = 16;
  std::size_t first = pos_;
  while (first < text_.size() && (text_[first] == '\n' || text_[first] == '\r')) ++first;
  if (first < text_.size()) {
    const std::size_t rest = text_.size() - first;
    const void* lf = std::memchr(text_.data() + first, '\n', rest);
    const std::size_t first_len =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data()) - first + 1 : rest;
    guess = rest / std::max<std::size_t>(first_len / 2, 1) + 16;
    guess = std::min(guess, rest / std::max<std::size_t>(nvars_, 1) + 16);
  }
  row_line_.reserve(guess);
  for (auto& c : cols_)
    if (c.numeric) c.slot = static_cast<int>(nnum_++);
  grid_.resize(guess * nnum_ * 8);
}

// One cell of observation r into its column.
void CsvReader::take(std::size_t j, const Cell& cell, std::size_t r) {
  Column& col = cols_[j];
  std::string_view raw = tok_.view(cell, arena_);
  const bool missing = is_missing_cell(raw, cell.quoted);
  if (col.numeric) {
    double v = missing_value();
    const NumberText kind = missing || is_missing_word(raw, cell.quoted) ? NumberText::number : read_number(raw, v);
    if (kind == NumberText::overflow) {
      // Refused at the end unless the column turns out to be character.
      if (col.overflow_line == 0) {
        col.overflow_line = row_line_[r];
        col.overflow_column = cell.column;
        col.overflow_text = std::string(trim(raw));
      }
      v = missing_value();
    }
    if (kind != NumberText::not_number) {
      std::memcpy(grid_.data() + row_base_ + static_cast<std::size_t>(col.slot) * 8, &v, 8);
      return;
    }
    make_character(j, r);
  }
  Cell c = cell;  // raw may dangle here: re-reading can grow the arena
  if (missing) c.length = 0;
  col.width = std::max(col.width, c.length);
  col.cells.push_back(c);
}

// Column j turns out to be character at observation r: take it out of the
// rows of numbers and collect its earlier cells again.
void CsvReader::make_character(std::size_t j, std::size_t r) {
  Column& col = cols_[j];
  const std::size_t gone = static_cast<std::size_t>(col.slot);
  const std::size_t old_stride = nnum_ * 8, new_stride = (nnum_ - 1) * 8;
  for (std::size_t k = 0; k <= r; ++k) {
    std::byte* from = grid_.data() + k * old_stride;
    std::byte* to = grid_.data() + k * new_stride;
    std::memmove(to, from, gone * 8);
    std::memmove(to + gone * 8, from + (gone + 1) * 8, new_stride - gone * 8);
  }
  --nnum_;
  row_base_ = r * new_stride;
  for (auto& other : cols_)
    if (other.numeric && other.slot > col.slot) --other.slot;
  col.numeric = false;
  col.slot = -1;
  col.cells.reserve(r + 1);
  // Read the earlier observations again from the first one (this is rare, and
  // mostly happens on the first observation).
  std::vector<Cell> again;
  std::size_t p = data_start_, ls = data_start_;
  std::uint32_t ln = data_line_;
  for (std::size_t k = 0; k < r; ++k) {
    while (p < text_.size() &&
           (text_[p] == '\n' || (text_[p] == '\r' && (p + 1 >= text_.size() || text_[p + 1] == '\n')))) {
      p += text_[p] == '\r' && p + 1 < text_.size() ? 2 : 1;
      ++ln;
      ls = p;
    }
    tok_.row(p, ln, ls, again, arena_);
    Cell c = again[j];
    if (is_missing_cell(tok_.view(c, arena_), c.quoted)) c.length = 0;
    col.width = std::max(col.width, c.length);
    col.cells.push_back(c);
  }
}

// The common numeric cell at b (the line's values end at e): missing, or a
// plain number without blanks around it, which ends where the number does.
// Returns the end of the cell, or null to send the cell the general way.
// `row` is where observation r's numbers go.
inline const char* CsvReader::direct_number(const char* b, const char* e, Column& col, std::size_t r, std::byte* row) {
  double v;
  const char* end;
  if (b == e || *b == ',') {
    v = missing_value();
    end = b;
  } else if (*b == '.' && (b + 1 == e || b[1] == ',')) {
    v = missing_value();
    end = b + 1;
  } else {
    const char c = b[0];
    const char d = b + 1 < e ? b[1] : '\0';
    const bool starts = (c >= '0' && c <= '9') || (c == '.' && d >= '0' && d <= '9') ||
                        (c == '-' && ((d >= '0' && d <= '9') || d == '.'));
    if (!starts) return nullptr;
    // A column of mostly long numbers skips the short path, trying it again
    // now and then.
    const char* ptr = nullptr;
    if (col.long_numbers < 16 || r % 64 == 0) {
      ptr = parse_short_decimal(b, e, v);
      if (ptr != nullptr) col.long_numbers = col.long_numbers > 8 ? col.long_numbers - 8 : 0;
      else if (col.long_numbers < 64) ++col.long_numbers;
    }
    if (ptr == nullptr) {
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec != std::errc()) return nullptr;
      ptr = p;
    }
    if ((ptr != e && *ptr != ',') || !is_finite_value(v)) return nullptr;
    end = ptr;
  }
  std::memcpy(row + static_cast<std::size_t>(col.slot) * 8, &v, 8);
  return end;
}

// Most rows have no quotes and the right number of values: their cells come
// straight from the text. Row r starts at pos_ and its values end at ce;
// false when it has a wrong number of values (the general path names the place).
inline bool CsvReader::read_plain_row(std::size_t r, std::size_t ce) {
  // Locals, not members, in the loop: the stores of numbers could otherwise
  // alias them and make every cell load them again.
  const char* const t0 = text_.data();
  const char* const line_end = t0 + ce;
  const std::size_t start = pos_, nvars = nvars_;
  Column* const cols = cols_.data();
  std::byte* row = grid_.data() + row_base_;
  std::size_t p = start, j = 0;
  for (;; ++j) {
    if (j >= nvars) break;
    // A plain number ends its cell itself: no search for the comma.
    const char* stop = cols[j].numeric ? direct_number(t0 + p, line_end, cols[j], r, row) : nullptr;
    std::size_t fe;
    if (stop != nullptr) {
      fe = static_cast<std::size_t>(stop - t0);
    } else {
      const void* comma = std::memchr(t0 + p, ',', ce - p);
      fe = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - t0) : ce;
      take(j, Cell{p, static_cast<std::uint32_t>(fe - p), static_cast<std::uint32_t>(p - start + 1), false, false}, r);
      row = grid_.data() + row_base_;  // a column turning character moves the rows
    }
    if (fe >= ce) break;
    p = fe + 1;
  }
  return j + 1 == nvars;
}

// A row with quotes or a wrong number of values, through the tokenizer.
void CsvReader::read_general_row(std::size_t this_pos, std::uint32_t this_line, std::size_t r) {
  pos_ = this_pos;
  tok_.row(pos_, line_, line_start_, cells_, arena_);
  if (cells_.size() != nvars_) {
    std::uint32_t col = cells_.size() > nvars_
                            ? cells_[nvars_].column
                            : static_cast<std::uint32_t>(cells_.back().column + cells_.back().length);
    throw DataError(file_, this_line, col,
                    "the row has " + std::to_string(cells_.size()) + " values where the header names " +
                        std::to_string(nvars_) + " variables");
  }
  for (std::size_t j = 0; j < nvars_; ++j) take(j, cells_[j], r);
}

void CsvReader::read_rows() {
  const char* const t0 = text_.data();
  const std::size_t n = text_.size();
  std::size_t next_quote = 0;  // the first quote at or after the current row (n: none)
  bool quote_known = false;
  while (pos_ < n) {
    char c0 = text_[pos_];
    const bool crlf = c0 == '\r' && (pos_ + 1 >= n || text_[pos_ + 1] == '\n');
    if (c0 == '\n' || crlf) {  // blank line
      pos_ += crlf && pos_ + 1 < n ? 2 : 1;
      ++line_;
      line_start_ = pos_;
      continue;
    }
    const std::size_t this_pos = pos_;
    const std::uint32_t this_line = line_;
    const std::size_t r = row_line_.size();
    row_line_.push_back(this_line);
    row_base_ = r * nnum_ * 8;
    if (row_base_ + nnum_ * 8 > grid_.size()) grid_.resize(std::max(2 * grid_.size(), row_base_ + nnum_ * 8));

    const void* lf = std::memchr(t0 + pos_, '\n', n - pos_);
    const std::size_t e = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t0) : n;
    std::size_t ce = e;
    if (ce > pos_ && t0[ce - 1] == '\r') --ce;
    if (!quote_known || next_quote < pos_) {
      quote_known = true;
      const void* q = std::memchr(t0 + pos_, '"', n - pos_);
      next_quote = q ? static_cast<std::size_t>(static_cast<const char*>(q) - t0) : n;
    }
    if (next_quote >= ce && read_plain_row(r, ce)) {
      pos_ = lf ? e + 1 : n;
      ++line_;
      line_start_ = pos_;
      continue;
    }
    read_general_row(this_pos, this_line, r);
  }
}

void CsvReader::check_overflow() const {
  for (const Column& col : cols_)
    if (col.numeric && col.overflow_line != 0)
      throw DataError(file_, col.overflow_line, col.overflow_column,
                      "the value " + col.overflow_text + " of variable " + col.var.name +
                          " is too large for a number (the largest is about 1.8e308)");
}

Table CsvReader::make_table() {
  Table t;
  t.path = file_;
  t.nobs = row_line_.size();
  t.lines = std::move(row_line_);
  t.vars.reserve(nvars_);
  for (auto& col : cols_) {
    col.var.type = col.numeric ? VarType::numeric : VarType::character;
    col.var.length = col.numeric ? 8 : static_cast<std::int32_t>(std::max<std::uint32_t>(col.width, 1));
    t.vars.push_back(col.var);
  }
  t.layout();
  const std::size_t rl = static_cast<std::size_t>(t.record_length);
  if (nnum_ * 8 == rl) {
    grid_.resize(t.nobs * rl);
    t.data = std::move(grid_);
    return t;
  }
  try {
    t.data.resize(t.nobs * rl);
  } catch (const std::bad_alloc&) {
    // Each observation takes the room of the longest value of every
    // character variable: one very long cell makes every record long.
    const Variable* widest = &t.vars.front();
    for (const Variable& v : t.vars)
      if (v.length > widest->length) widest = &v;
    throw DataMemoryError(file_ + ": the data set does not fit in memory: " + std::to_string(t.nobs) +
                          " observations of " + std::to_string(rl) + " bytes (variable " + widest->name +
                          " has a value of " + std::to_string(widest->length) + " characters)");
  }
  for (std::size_t r = 0; r < t.nobs; ++r) std::memcpy(t.data.data() + r * rl, grid_.data() + r * nnum_ * 8, nnum_ * 8);
  for (std::size_t j = 0; j < nvars_; ++j) {
    const Variable& v = t.vars[j];
    if (v.type != VarType::character) continue;
    std::byte* dst = t.data.data() + v.offset;
    const std::size_t len = static_cast<std::size_t>(v.length);
    for (std::size_t r = 0; r < t.nobs; ++r, dst += rl) {
      const Cell& c = cols_[j].cells[r];
      std::string_view sv = tok_.view(c, arena_);
      std::memcpy(dst, sv.data(), sv.size());
      std::memset(dst + sv.size(), ' ', len - sv.size());
    }
  }
  return t;
}

// Whether the text has a line end of a lone CR (one not followed by LF), as
// files of old Mac programs have.
bool has_lone_cr(std::string_view text) {
  const char* t = text.data();
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n;) {
    const void* cr = std::memchr(t + p, '\r', n - p);
    if (cr == nullptr) return false;
    p = static_cast<std::size_t>(static_cast<const char*>(cr) - t) + 1;
    if (p < n && t[p] != '\n') return true;
  }
  return false;
}

// Turns each lone CR outside quoted values into LF, so that the reader, which
// splits lines at LF (a CR before it dropped), reads CR, LF and CRLF line ends
// alike. A CR inside quotes is part of the value and stays.
void lone_cr_to_lf(char* t, std::size_t n) {
  bool quoted = false;
  for (std::size_t p = 0; p < n; ++p) {
    if (t[p] == '"') quoted = !quoted;
    else if (t[p] == '\r' && !quoted && (p + 1 >= n || t[p + 1] != '\n')) t[p] = '\n';
  }
}

}  // namespace

Table parse_csv(std::string_view text, const std::string& file, const CsvHints& hints) {
  text = skip_byte_order_mark(text);
  if (has_lone_cr(text)) {
    std::string copy(text);
    lone_cr_to_lf(copy.data(), copy.size());
    return CsvReader(copy, file).read(hints);
  }
  return CsvReader(text, file).read(hints);
}

namespace {

// The text of a data file, read into a block of whole 2 MB pages
// (large_pages.h): on this kind of machine faulting in a fresh buffer 4 KB
// at a time costs several times the read itself. Grows by doubling; the
// bytes past those read are never looked at.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity) { grow(capacity); }
  ~TextBuffer() { release(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  void grow(std::size_t wanted) {
    const std::size_t size = whole_huge_pages(std::max<std::size_t>(wanted, 1));
    void* m = map_huge_pages(size);
    if (data_ != nullptr) std::memcpy(m, data_, capacity_);
    release();
    data_ = static_cast<char*>(m);
    capacity_ = size;
  }

 private:
  void release() {
    if (data_ != nullptr) unmap_huge_pages(data_, capacity_);
    data_ = nullptr;
  }
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace

namespace {
std::size_t g_memory_limit_for_tests = 0;
}  // namespace

void set_csv_memory_limit_for_tests(std::size_t bytes) { g_memory_limit_for_tests = bytes; }

namespace {

Table read_csv_text(const std::string& file, const CsvHints& hints, std::size_t& size);

}  // namespace

Table read_csv_file(const std::filesystem::path& path, const CsvHints& hints) {
  const std::string file = path.string();
  std::size_t size = 0;
  try {
    return read_csv_text(file, hints, size);
  } catch (const std::bad_alloc&) {
    throw DataMemoryError("memory is not available to read " + file + " (" + std::to_string(size) +
                          " bytes of text, and its observations)");
  }
}

namespace {

// Reads and parses the file; `size` learns its size as soon as it is known.
Table read_csv_text(const std::string& file, const CsvHints& hints, std::size_t& size) {
  // Read into memory of our own rather than mapped: a file that another
  // process cuts short or rewrites while we parse it is then an error that
  // names it (or the data as they were read), not a fault (SIGBUS) on a page
  // that no longer exists, nor a text that changes between the parser's passes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw DataError("cannot open data file " + file + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  if (expected > 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  size = expected;
  // The text and, at least, as many bytes again for its observations.
  if (g_memory_limit_for_tests != 0 && 2 * expected > g_memory_limit_for_tests) throw std::bad_alloc();
  // One byte beyond the size: a file that grew is seen without a second read.
  TextBuffer text(expected > 0 ? expected + 1 : std::size_t{1} << 16);
  std::size_t got = 0;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (;;) {
    if (got == text.capacity()) text.grow(2 * text.capacity());
    const ssize_t n = ::read(fd, text.data() + got, std::min(kChunk, text.capacity() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw DataError("cannot read data file " + file + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (expected > 0 && got < expected)
    throw DataError("data file " + file + " changed while it was read: it holds " + std::to_string(got) +
                    " bytes where it held " + std::to_string(expected) + " when it was opened");
  // Lone CR line ends become LF in place (no second copy of the text).
  if (has_lone_cr(std::string_view(text.data(), got))) lone_cr_to_lf(text.data(), got);
  size = got;
  return parse_csv(std::string_view(text.data(), got), file, hints);
}

}  // namespace

}  // namespace kov
