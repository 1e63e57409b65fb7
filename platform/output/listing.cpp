/*
 * Builds listing lines in a fixed character buffer and hands each finished one to a sink, with its
 * kind and whether a page break comes before it. put writes characters at the current column;
 * put_field, put_repeated and printf format their text and pass it on to put. A line ends in emit,
 * reached through newline, skip_lines, new_page, flush or an embedded line end, and emit also
 * counts down the lines left on the page. The layout record is shared with callers through
 * layout(), so the column, start column and line kind may change between calls.
 */
#include "platform/output/listing.h"

#include <algorithm>
#include <cstring>

#include "platform/core/format.h"
#include "platform/output/number_format.h"

namespace kov {

namespace {
constexpr int kBufferColumns = 1024;
}

// Index 0 of buffer_ stays unused so that column n is buffer_[n]. line_buffer points into the
// vector, so buffer_ must keep its size for as long as callers use that pointer.
ListingEngine::ListingEngine(LineSink sink, int line_size, int page_size)
    : sink_(std::move(sink)), buffer_(kBufferColumns + 2, ' ') {
  layout_.line_size = line_size;
  layout_.page_size = page_size;
  layout_.page_number = 1;
  layout_.lines_left = page_size;
  layout_.start_column = 1;
  layout_.centre = 1;  // blocks are centred, as the rendered tables are
  layout_.line_kind = kovdorv::LISTING_LINE_DATA;
  layout_.line_buffer = buffer_.data();
  layout_.buffer_size = kBufferColumns;
}

void ListingEngine::set_line_size(int n) { layout_.line_size = std::clamp(n, 40, kBufferColumns); }

void ListingEngine::set_page_size(int n) {
  layout_.page_size = std::max(n, 10);
  // Lines already used on this page stay counted: with 50 left, a size of 20 lowers the count to
  // 20, while a size of 80 leaves it at 50 until the next page.
  layout_.lines_left = std::min(layout_.lines_left, layout_.page_size);
}

char* ListingEngine::cell(int column) {
  if (column < 1 || column > kBufferColumns) return nullptr;
  return &buffer_[static_cast<size_t>(column)];
}

// The larger of the two marks counts, so moving the column back to the left does not cut off text
// put further right.
int ListingEngine::used() const {
  // The caller may have written into the buffer and moved the column itself.
  return std::clamp(std::max(high_water_, layout_.current_column), 0, kBufferColumns);
}

std::string ListingEngine::current_text() const { return std::string(buffer_.data() + 1, static_cast<size_t>(used())); }

void ListingEngine::put(const char* text, int64_t length, int32_t position) {
  // current_column is the last column filled, so start column 5 stores 4 and the next character
  // lands in column 5.
  if (position > 0) layout_.current_column = position - 1;
  else if (position < 0) {
    for (int i = 0; i < -position; ++i)
      if (char* c = cell(layout_.current_column + 1 + i)) *c = ' ';
    layout_.current_column -= position;
  }
  if (text == nullptr) length = 0;
  else if (length < 0) length = static_cast<int64_t>(std::strlen(text));
  for (int64_t i = 0; i < length; ++i) {
    char ch = text[i];
    if (ch == '\n') {  // an embedded line end ends the line
      newline();
      continue;
    }
    // Past column 1024 cell() gives null: the character is dropped, but the column still advances.
    if (char* c = cell(layout_.current_column + 1)) *c = ch;
    ++layout_.current_column;
  }
  high_water_ = std::max(high_water_, std::min(layout_.current_column, kBufferColumns));
}

// The whole field is built first, so its blanks also overwrite what stood there. "name" in width 6
// gives "name" and two blanks, "toolongname" in width 4 gives "tool"; a negative width counts as
// 0.
void ListingEngine::put_field(const char* text, int64_t length, int32_t width) {
  if (text == nullptr) length = 0;
  else if (length < 0) length = static_cast<int64_t>(std::strlen(text));
  if (width < 0) width = 0;
  std::string f(static_cast<size_t>(width), ' ');
  std::memcpy(f.data(), text == nullptr ? "" : text, static_cast<size_t>(std::min<int64_t>(length, width)));
  put(f.data(), width, 0);
}

void ListingEngine::put_repeated(char c, int32_t count) {
  if (count > 0) {
    std::string s(static_cast<size_t>(count), c);
    put(s.data(), count, 0);
  }
}

void ListingEngine::clear_line() {
  std::fill(buffer_.begin(), buffer_.end(), ' ');
  high_water_ = 0;
  layout_.current_column = 0;
  layout_.line_kind = kovdorv::LISTING_LINE_DATA;
}

// Takes the text and the kind before clear_line wipes them, and calls the sink last, when the
// engine is already set for the next line. Trailing blanks and NULs are cut, inner NULs become
// blanks.
void ListingEngine::emit() {
  std::string text = current_text();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  // The indent is added here and not in put, so start_column counts as it stands when the line
  // ends: 11 gives 10 blanks. An empty line gets none.
  if (!text.empty() && layout_.start_column > 1)
    text.insert(0, static_cast<size_t>(std::min(layout_.start_column - 1, kBufferColumns)), ' ');
  ListingLine line{std::move(text), layout_.line_kind == 'h' ? 'h' : 'd', page_break_pending_};
  page_break_pending_ = false;
  clear_line();
  // The line that fills a page does not carry the break; the next one does.
  if (--layout_.lines_left <= 0) {
    page_break_pending_ = true;
    layout_.lines_left = layout_.page_size;
    ++layout_.page_number;
  }
  if (sink_) sink_(std::move(line));
}

void ListingEngine::newline() { emit(); }

// With "a" on the line, n = 2 ends it and adds one blank line; with an empty line, n = 1 does
// nothing.
void ListingEngine::skip_lines(int32_t n) {
  if (used() > 0) emit();
  for (int32_t i = 1; i < n; ++i) emit();
}

// Emits no line for the break itself, which waits for the next line. Text already on the line is
// ended first, so that it stays on the old page.
void ListingEngine::new_page() {
  if (used() > 0) emit();
  page_break_pending_ = true;
  layout_.lines_left = layout_.page_size;
  ++layout_.page_number;
}

void ListingEngine::flush() {
  if (used() > 0) emit();
}

namespace {

using Kind = kovdorv::HostArg::Kind;

// The arguments of one printf, taken in order.
struct PrintfArgs {
  const kovdorv::HostArg* args;
  int32_t count;
  int32_t next = 0;
  // On a mismatch nothing is taken and *v keeps its value.
  bool take_int(int64_t* v) {
    if (next >= count || (args[next].kind != Kind::Int && args[next].kind != Kind::Uint)) return false;
    *v = args[next++].i;
    return true;
  }
};

// A floating directive: the decimals code "best" (or "$") through the
// listing's number format, the missing values as the listing shows them,
// anything else through the host formatter. Empty `error` on success.
std::string floating_text(const Directive& d, std::string_view directive, PrintfArgs& a, std::string* error) {
  int64_t width = d.width, prec = d.prec;
  if (d.width_star && !a.take_int(&width)) return *error = "missing width", std::string();
  if ((d.prec_star || d.prec_dollar) && !a.take_int(&prec)) return *error = "missing decimals", std::string();
  if (a.next >= a.count || a.args[a.next].kind != Kind::Double) return *error = "a double is needed", std::string();
  const double x = a.args[a.next++].d;
  // Without a width the number is formatted in 12 columns and then trimmed. Width 10 and code 89
  // turn 3.14159265358979 into "3.14159265".
  if (d.prec_dollar || is_best_fit_code(static_cast<int>(prec))) {
    std::string s = format_number(x, width > 0 ? static_cast<int>(width) : 12, static_cast<int>(prec));
    return width <= 0 ? std::string(trim_blanks(s)) : s;
  }
  if (is_missing(x)) return format_missing(x, width > 0 ? static_cast<int>(width) : 1);
  // The directive still holds its stars, so the width and decimals taken above are handed over
  // again, in the same order, before the value.
  kovdorv::HostArg one[3];
  int n = 0;
  if (d.width_star) one[n++] = kovdorv::HostArg::of_int(width);
  if (d.prec_star) one[n++] = kovdorv::HostArg::of_int(prec);
  one[n++] = kovdorv::HostArg::of_double(x);
  std::string s;
  format_host(directive, one, n, &s, error);
  return s;
}

// 8-bit text, also given as a plain pointer: a star (width or precision)
// takes the text's length first.
std::string text8(const Directive& d, PrintfArgs& a, std::string* error) {
  // Without a star, or with a negative length, the text must be NUL-terminated. "%-1.*s" with 4
  // and "abcdefg" gives "abcd".
  int64_t length = -1;
  if ((d.width_star || d.prec_star) && !a.take_int(&length)) return *error = "%s needs a length", std::string();
  if (a.next >= a.count || (a.args[a.next].kind != Kind::Text && a.args[a.next].kind != Kind::Pointer))
    return *error = "%s needs a text", std::string();
  const char* t = static_cast<const char*>(a.args[a.next++].ptr);
  if (t == nullptr) t = "";
  if (length < 0) length = static_cast<int64_t>(std::strlen(t));
  if (d.prec >= 0 && !d.prec_star) length = std::min<int64_t>(length, d.prec);
  std::string s(t, static_cast<size_t>(length));
  // A starred width has already served as the length, so it does not pad as well.
  const int64_t field = d.width_star ? 0 : d.width;
  if (static_cast<int64_t>(s.size()) < field) {
    std::string pad(static_cast<size_t>(field) - s.size(), ' ');
    s = d.left ? s + pad : pad + s;
  }
  return s;
}

// Every other directive: the host formatter, with the arguments it takes.
std::string other_text(const Directive& d, std::string_view directive, PrintfArgs& a, std::string* error) {
  std::vector<ArgKind> kinds;
  d.arg_kinds(&kinds);
  const auto n = static_cast<int32_t>(kinds.size());
  // Checked before the slice is passed on, so that the formatter is not given more arguments than
  // the caller has.
  if (a.next + n > a.count) return *error = "missing argument", std::string();
  std::string s;
  format_host(directive, a.args + a.next, n, &s, error);
  a.next += n;
  return s;
}

}  // namespace

bool ListingEngine::printf(std::string_view fmt, const kovdorv::HostArg* args, int32_t count, std::string* error) {
  PrintfArgs a{args, count};
  auto fail = [&](const std::string& what) {
    if (error) *error = what + " in \"" + std::string(fmt) + "\"";
    return false;
  };
  std::string literal;
  auto put_literal = [&] {
    if (!literal.empty()) put(literal.data(), static_cast<int64_t>(literal.size()), 0);
    literal.clear();
  };
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      literal.push_back(fmt[i++]);
      continue;
    }
    const size_t start = i++;
    Directive d;
    std::string parse_error;
    if (!parse_directive(fmt, i, &d, &parse_error)) return fail(parse_error);
    if (d.cls() == ConversionClass::Percent) {
      literal.push_back('%');
      continue;
    }
    const std::string_view directive = fmt.substr(start, i - start);
    // Must come before the switch: tabs, headings and page breaks act on the line as it stands, so
    // the earlier text has to be on it.
    put_literal();
    std::string text, err;
    switch (d.cls()) {
      case ConversionClass::Heading: layout_.line_kind = kovdorv::LISTING_LINE_HEADING; continue;
      case ConversionClass::Tab: {  // %+*t advances columns; %*t goes to a column
        int64_t n = d.width;
        if (d.width_star && !a.take_int(&n)) return fail("%t needs a column count");
        if (n < 0) n = 0;
        // With a plus, n blanks are written; without it only the column moves, so text already
        // there stays and the next character lands in column n.
        if (d.plus) put(nullptr, 0, -static_cast<int32_t>(n));
        else if (n > 0) layout_.current_column = static_cast<int32_t>(n - 1);
        continue;
      }
      case ConversionClass::KeepLines: {  // %1.*n keeps the next n lines on one page
        int64_t n = d.prec, ignored = 0;
        if (d.width_star && !a.take_int(&ignored)) return fail("%n needs a width");
        if (d.prec_star && !a.take_int(&n)) return fail("%n needs a line count");
        // A block of exactly lines_left lines still fits.
        if (n > 0 && n > layout_.lines_left) new_page();
        continue;
      }
      case ConversionClass::Floating: text = floating_text(d, directive, a, &err); break;
      default:
        text = d.cls() == ConversionClass::Text && d.value_kind() == ArgKind::Text ? text8(d, a, &err)
                                                                                   : other_text(d, directive, a, &err);
    }
    if (!err.empty()) return fail(err);
    put(text.data(), static_cast<int64_t>(text.size()), 0);
  }
  put_literal();
  // Known only after everything has been put, so the line keeps its text although the result is
  // false.
  if (a.next != count) return fail("arguments left over");
  return true;
}

}  // namespace kov
