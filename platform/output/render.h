// Back-ends of the output document: the text listing, the HTML report and
// the machine-readable JSON of every table, fact list and matrix.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output/document.h"

namespace kov {

struct TextOptions {
  int line_size = 100;
  int page_size = 60;
  char rule_char = '-';
  bool form_feed = false;  // a form feed at each new page instead of a blank line
};

// Display lines of one item, as the text listing prints them.
std::vector<std::string> text_lines(const Item& item, const TextOptions& opt);

// The text listing: follows the document while it grows and writes every
// complete item (and the rows of a streaming table) as soon as it can.
class TextListingSink : public DocumentSink {
 public:
  using LineWriter = std::function<void(const std::string& line)>;
  TextListingSink(LineWriter write_line, TextOptions opt) : out_(std::move(write_line)), opt_(opt) {}
  void item(const Document& doc, const Item& item) override;
  bool table_rows(const Document& doc, const Table& table, size_t from, size_t to, bool first) override;
  // A streaming table wider than the line is printed whole when complete,
  // or in blocks of at least this many rows once it has more.
  static constexpr size_t kWideBlockRows = 10000;
  void block_lines(const Document& doc, const TextBlock& block, size_t from, size_t to) override;
  void finish(const Document& doc) override;

 private:
  void write(const std::vector<std::string>& lines);
  LineWriter out_;
  TextOptions opt_;
  bool anything_ = false;
  // Column widths of the streaming table being written.
  std::vector<int> stream_widths_;
  int stream_indent_ = 0;
  bool stream_wait_ = false;    // wider than the line: printed in panels
  bool stream_blocks_ = false;  // blocks of it printed
  // Lines of the head text block already written.
  size_t block_written_ = 0;
};

// `text` as valid UTF-8: each byte sequence that is not UTF-8 (a stray or
// missing continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF) becomes U+FFFD, one for each maximal invalid part, as the
// JSON writer replaces them. Text from the user's files (data set headers,
// BY values, titles, folder names) may be in any encoding.
std::string valid_utf8(std::string_view text);

// Text with &, <, > and " as entities (HTML and SVG), made valid UTF-8 (see
// valid_utf8); the characters XML 1.0 forbids, the control characters other
// than tab, line feed and carriage return and U+FFFE and U+FFFF, become
// U+FFFD too.
std::string markup_escape(std::string_view text);

// A report as the pieces it is written in order: text the documents keep
// (which must outlive the report) and text made for it, held here. A report
// of many groups is never copied into one string.
class ReportText {
 public:
  ReportText() = default;
  ReportText(ReportText&&) = default;  // a deque's elements stay where they are when it moves
  ReportText& operator=(ReportText&&) = default;
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;
  void add(std::string text);
  void add_view(std::string_view text) { pieces_.push_back(text); }
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::string joined() const;

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::string> made_;  // a deque: what it holds never moves
};

// The HTML report of a run: each step's output, then how it ended (its
// return code, errors and warnings) when its status is known.
ReportText html_report(const std::vector<const Document*>& steps, const std::string& title);
// The JSON results of a run: an array of the steps' documents.
ReportText json_report(const std::vector<const Document*>& steps);

// The HTML report: one self-contained file.
void write_html(const Document& doc, std::ostream& out, const std::string& title);
// The report of a run: each step's output, then how it ended (its return code,
// errors and warnings) when its status is known.
void write_html(const std::vector<const Document*>& steps, std::ostream& out, const std::string& title);
// The HTML of one item of a step's output.
void write_item_html(std::ostream& out, const Item& item);
// Every item as JSON (tables, fact lists and matrices with their values),
// and how the step ended when its status is known.
std::string document_json(const Document& doc);
// The JSON of one item as it stands among the step's "items" (indented).
std::string item_json_text(const Item& item);

}  // namespace kov
