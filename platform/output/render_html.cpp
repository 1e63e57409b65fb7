/*
 * Renders output items as one HTML page that carries its own style sheet. html_report gathers the
 * page as ordered pieces: the head, then for each step its settled HTML, the items still held and,
 * once known, how the step ended. write_item_html picks the markup by the item's type, handing
 * tables, fact lists and matrices to their own writers. Document text placed in markup here passes
 * through markup_escape, which first repairs it with valid_utf8; the style sheet, the graphs' SVG
 * and the settled pieces go in as they are. write_html sends the finished pieces to a stream in
 * order.
 */
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "platform/output/graph_scene.h"
#include "platform/output/render.h"
#include "platform/output/templates.h"

namespace kov {

namespace {

// Fits element content and double-quoted attributes only: an apostrophe is left as it is, so an
// attribute written with esc must be put in double quotes.
std::string esc(std::string_view s) { return markup_escape(s); }

// The selectors match the class names that the writers below put out, so a class renamed in one
// place must be renamed in the other. The text goes into the page's style element unescaped and
// must not contain that element's closing tag. --print-scale comes from write_table, on the table
// itself; a table without it falls back to 1.
const char* kStyle = R"css(
:root {
  --ink: #1f2328; --muted: #57606a; --rule: #d0d7de; --head: #f3f5f7;
  --accent: #1d4f91; --zebra: #fafbfc; --note: #fff8e5;
}
* { box-sizing: border-box; }
body {
  margin: 0; color: var(--ink); background: #ffffff;
  font: 14px/1.45 "Segoe UI", "Helvetica Neue", Arial, "Liberation Sans", sans-serif;
}
main { max-width: 1100px; margin: 0 auto; padding: 24px 32px 48px; }
header.report { border-bottom: 2px solid var(--accent); margin-bottom: 8px; padding-bottom: 6px; }
header.report h1 { font-size: 20px; margin: 0; color: var(--accent); font-weight: 600; }
header.report p { margin: 2px 0 0; color: var(--muted); font-size: 12px; }
section.titles { text-align: center; margin: 28px 0 10px; }
section.titles .t1 { font-size: 17px; font-weight: 600; }
section.titles .tn { font-size: 15px; color: var(--muted); }
div.byline {
  margin: 18px 0 6px; padding: 4px 10px; border-left: 4px solid var(--accent);
  background: var(--head); font-weight: 600;
}
/* A table may be wider than the column of text: it may use the whole window, and scrolls beyond it. */
html { overflow-x: hidden; }
div.wide { width: 100vw; margin-left: calc(50% - 50vw); overflow-x: auto; }
table.kov {
  border-collapse: collapse; margin: 18px auto; font-variant-numeric: tabular-nums;
  border-top: 2px solid var(--ink); border-bottom: 2px solid var(--ink);
}
table.kov caption {
  caption-side: top; font-weight: 600; font-size: 15px; padding: 0 0 6px; text-align: center; white-space: nowrap;
}
table.kov th, table.kov td { padding: 3px 10px; vertical-align: bottom; }
table.kov thead th { background: var(--head); font-weight: 600; border-bottom: 1px solid var(--rule); }
table.kov thead th.span { border-bottom: 1px solid var(--muted); text-align: center; }
table.kov tbody tr:nth-child(even) { background: var(--zebra); }
table.kov td.num, table.kov th.num { text-align: right; white-space: nowrap; }
table.kov td.txt, table.kov th.txt { text-align: left; }
table.kov tbody th { text-align: left; font-weight: 600; background: var(--head); }
table.kov tfoot td { font-size: 12px; color: var(--muted); border-top: 1px solid var(--rule); padding-top: 5px; }
table.facts td.lab { text-align: left; padding-right: 28px; }
p.note {
  max-width: 900px; margin: 10px auto; padding: 6px 12px; background: var(--note);
  border-left: 4px solid #d4a72c; font-size: 13px;
}
pre.listing {
  margin: 14px auto; padding: 10px 14px; max-width: 100%; overflow-x: auto; background: #f6f8fa;
  border: 1px solid var(--rule); border-radius: 4px; font: 12.5px/1.35 "DejaVu Sans Mono", Consolas, monospace;
}
pre.listing .h { font-weight: 700; }
section.status { max-width: 900px; margin: 14px auto; padding: 6px 12px; border-left: 4px solid var(--rule); }
section.status.warn { border-left-color: #d4a72c; background: var(--note); }
section.status.fail { border-left-color: #cf222e; background: #ffebe9; }
section.status p.rc { margin: 0; font-weight: 600; }
section.status ul.messages { margin: 4px 0 0; padding-left: 18px; font-size: 13px; }
section.status li.error, section.status li.internal { color: #a40e26; }
section.status p.left-out { margin: 4px 0 0; font-size: 12px; color: var(--muted); }
div.block-label { text-align: center; font-weight: 600; margin-top: 18px; }
figure.graph { margin: 18px auto; text-align: center; }
figure.graph { page-break-inside: avoid; }
figure.graph svg { display: block; margin: 0 auto; max-width: 100%; height: auto; border: 1px solid var(--rule); }
figure.graph figcaption { font-size: 12.5px; color: var(--muted); margin-top: 6px; }
/* Printed, every column stays on the page: tables take the page's width, in
   smaller type, headers and captions wrap, and the graphs fit the width. */
@media print {
  @page { margin: 12mm; }
  html { overflow-x: visible; }
  main { max-width: none; padding: 0; }
  div.wide { width: auto; margin-left: 0; overflow: visible; }
  table.kov { font-size: 8pt; max-width: 100%; page-break-inside: avoid; }
  table.kov caption { white-space: normal; font-size: 10pt; }
  table.kov th, table.kov td { padding: 2px 4px; }
  table.kov thead th, table.kov thead th.num { white-space: normal; }
  /* A table wider than the page (the writer estimates it) is scaled to fit. */
  table.kov { zoom: var(--print-scale, 1); }
  table.kov tr { page-break-inside: avoid; }
  table.kov thead { display: table-header-group; }
  pre.listing { white-space: pre-wrap; overflow: visible; font-size: 8pt; }
  figure.graph svg { max-width: 100%; }
}
)css";

// The scale at which a table fits the printed page: its width estimated at
// the printed type size (8pt: about 6 px a character, headers wrapping at
// their spaces, 8 px of padding a cell) against the width of an A4 or Letter
// page within its margins (700 px). 1 when it fits.
double print_scale(const Table& t, const TableLayout& lay) {
  // Ten visible columns whose longest text has 12 characters give 10 * (6.2 * 12 + 8) = 824 px, so
  // the scale is 700 / 824, about 0.85. The floor of 0.4 is reached at 1750 px; a table estimated
  // wider than that keeps 0.4 and may still run past the page.
  double width = 0;
  for (size_t v : lay.visible) {
    const auto& cl = lay.columns[v];
    // A header counts by its longest word, since it may wrap when printed: "Standard Error" counts
    // 8. A cell counts with its whole text. Both are counted in bytes, so a letter of two UTF-8
    // bytes counts twice and the estimate errs on the wide side.
    size_t chars = 0, word = 0;
    for (char ch : cl.header) {
      word = ch == ' ' ? 0 : word + 1;
      chars = std::max(chars, word);
    }
    // Formats the visible cells of the whole table, which write_table then does once more for the
    // output. A row too short to have this column adds nothing to the width.
    for (const auto& row : t.rows)
      if (cl.index < row.size()) chars = std::max(chars, cell_text(row[cl.index], cl.format).size());
    width += 6.2 * static_cast<double>(chars) + 8;
  }
  return width > 700 ? std::max(0.4, 700 / width) : 1.0;
}

// Columns are reached in two steps: lay.visible holds positions in lay.columns, and a column's
// index is its place in the table's rows. Using a visible position directly on a row would pick
// the wrong cell as soon as a column is hidden or moved.
void write_table(std::ostream& o, const Table& t) {
  TableLayout lay = layout_table(t);
  o << "<table class=\"kov\" data-name=\"" << esc(t.name) << "\"";
  const double scale = print_scale(t, lay);
  // The scale lies between 0.4 and 1 here, so three decimals take five characters and the
  // attribute fits the buffer with room to spare.
  if (scale < 1) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " style=\"--print-scale: %.3f\"", scale);
    o << buf;
  }
  o << ">\n";
  o << "<caption>" << esc(t.label.empty() ? t.name : t.label) << "</caption>\n<thead>\n";
  // A span's first and last are positions among the visible columns, both included, and the spans
  // must come in ascending order without overlap. With six visible columns and spans 1-2 and 4-4,
  // the row is an empty cell, a span of 2, an empty cell, a span of 1 and an empty cell, six
  // columns in all.
  if (!lay.spans.empty()) {
    o << "<tr class=\"spans\">";
    size_t v = 0;
    for (const auto& sp : lay.spans) {
      for (; v < sp.first; ++v) o << "<th></th>";
      o << "<th class=\"span\" colspan=\"" << (sp.last - sp.first + 1) << "\" scope=\"colgroup\">" << esc(sp.text)
        << "</th>";
      v = sp.last + 1;
    }
    for (; v < lay.visible.size(); ++v) o << "<th></th>";
    o << "</tr>\n";
  }
  o << "<tr>";
  for (size_t v : lay.visible) {
    const auto& cl = lay.columns[v];
    o << "<th scope=\"col\" class=\"" << (cl.numeric ? "num" : "txt") << "\">" << esc(cl.header) << "</th>";
  }
  o << "</tr>\n</thead>\n<tbody>\n";
  for (const auto& row : t.rows) {
    o << "<tr>";
    for (size_t v : lay.visible) {
      const auto& cl = lay.columns[v];
      // A row shorter than the table gets empty cells, so that each row keeps the column count of
      // the header.
      std::string c = cl.index < row.size() ? cell_text(row[cl.index], cl.format) : "";
      o << "<td class=\"" << (cl.numeric ? "num" : "txt") << "\">" << esc(c) << "</td>";
    }
    o << "</tr>\n";
  }
  o << "</tbody>\n";
  // The footnote stands above the note, each in a row across the table. The colspan is kept at 1
  // or more, for a table with no visible column.
  if (!t.footnote.empty() || !t.note.empty()) {
    o << "<tfoot>";
    for (const std::string* s : {&t.footnote, &t.note})
      if (!s->empty())
        o << "<tr><td colspan=\"" << std::max<size_t>(lay.visible.size(), 1) << "\">" << esc(*s) << "</td></tr>";
    o << "</tfoot>\n";
  }
  o << "</table>\n";
}

void write_factoid(std::ostream& o, const Factoid& f) {
  o << "<table class=\"kov facts\" data-name=\"" << esc(f.name) << "\">\n<caption>"
    << esc(f.title.empty() ? f.name : f.title) << "</caption>\n";
  o << "<thead><tr><th scope=\"col\" class=\"txt\">Item</th><th scope=\"col\" "
       "class=\"num\">Value</th></tr></thead>\n<tbody>\n";
  for (const auto& fact : f.facts) {
    // The type held decides the alignment: any value that is not a string is set as a number.
    bool num = !std::holds_alternative<std::string>(fact.value);
    o << "<tr><td class=\"lab\">" << esc(fact.label) << "</td><td class=\"" << (num ? "num" : "txt") << "\">"
      << esc(fact_text(fact)) << "</td></tr>\n";
  }
  o << "</tbody>\n</table>\n";
}

void write_matrix(std::ostream& o, const Matrix& m) {
  // One format serves the whole matrix, chosen before any cell is written.
  NumberFormat fmt = matrix_format(m);
  o << "<table class=\"kov matrix\" data-name=\"" << esc(m.name) << "\">\n<caption>"
    << esc(m.title.empty() ? (m.label.empty() ? m.name : m.label) : m.title) << "</caption>\n<thead><tr><th></th>";
  // Fewer names than columns, or than rows below, leave the remaining headings blank instead of
  // reading past the list.
  for (int c = 0; c < m.cols; ++c)
    o << "<th scope=\"col\" class=\"num\">"
      << esc(static_cast<size_t>(c) < m.col_names.size() ? m.col_names[static_cast<size_t>(c)] : "") << "</th>";
  o << "</tr></thead>\n<tbody>\n";
  for (int r = 0; r < m.rows; ++r) {
    o << "<tr><th scope=\"row\">"
      << esc(static_cast<size_t>(r) < m.row_names.size() ? m.row_names[static_cast<size_t>(r)] : "") << "</th>";
    for (int c = 0; c < m.cols; ++c) {
      // The values stand row after row: in a matrix of 2 rows and 3 columns, row 1 and column 2,
      // counted from 0, is value 5. The list must hold rows times cols values. A special missing
      // value shows as an empty cell.
      double x = m.values[static_cast<size_t>(r * m.cols + c)];
      o << "<td class=\"num\">" << esc(is_special_missing(x) ? "" : std::string(trim_blanks(fmt.format(x)))) << "</td>";
    }
    o << "</tr>\n";
  }
  o << "</tbody>\n</table>\n";
}

// How a step ended: its return code, and its errors and warnings as the log
// has them (the notes stay in the log and the JSON).
void write_status(std::ostream& o, const StepStatus& st, std::size_t step) {
  // Return codes 1 to 4 count as warnings and 5 or more as failure. The style sheet has no rule
  // for "ok", which keeps the plain grey border of section.status.
  const char* kind = st.rc == 0 ? "ok" : st.rc <= 4 ? "warn" : "fail";
  o << "<section class=\"status " << kind << "\"><p class=\"rc\">Step " << step;
  if (st.rc == 0) o << " ended with return code 0.";
  else if (st.rc <= 4) o << " ended with warnings (return code " << st.rc << ").";
  else o << " failed with return code " << st.rc << ".";
  o << "</p>\n";
  bool any = false;
  // The list is opened at the first message that is not a note, so a step with notes alone gets no
  // empty list. A level other than note, warning or error is shown as an internal error, while its
  // class stays the level's own name.
  for (const StepMessage& m : st.messages) {
    if (m.level == "note") continue;
    if (!any) o << "<ul class=\"messages\">\n";
    any = true;
    const std::string prefix = m.level == "error" ? "ERROR" : m.level == "warning" ? "WARNING" : "INTERNAL ERROR";
    o << "<li class=\"" << esc(m.level) << "\">" << prefix << ": " << esc(m.text) << "</li>\n";
  }
  if (any) o << "</ul>\n";
  if (st.messages_left_out > 0)
    o << "<p class=\"left-out\">" << st.messages_left_out << " more messages are in the log.</p>\n";
  o << "</section>\n";
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string o;
  o.reserve(s.size());
  // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and pass the
  // test for ASCII below.
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      o += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte, which
    // rules out overlong forms, surrogates and code points above U+10FFFF.
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Bytes that cannot start a sequence leave n at 0: continuation bytes 80 to BF, C0 and C1,
    // which could only start overlong forms, and F5 to FF, which would lie above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // E0 80 80 would be an overlong form: its second byte is below A0, so the sequence stops
      // after E0. ED A0 80 would be a surrogate and stops after ED in the same way.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t good = n == 0 ? 0 : 1;  // bytes of the sequence that fit so far
    // Only the second byte has the narrowed range; later ones may be anything from 80 to BF. The
    // loop also ends at the end of the text, which leaves a cut-off sequence incomplete.
    while (good > 0 && good < n && i + good < s.size()) {
      const unsigned char b = byte(i + good);
      const bool fits = good == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (n != 0 && good == n) o.append(s.substr(i, n));
    else o += kReplacement;
    // Skips just the bytes that fitted, so the byte that broke the sequence is read again as a
    // possible start. E2 82 41 gives one U+FFFD for E2 82 and then the letter A; a byte that
    // starts nothing is skipped alone, which also keeps the loop moving.
    i += good == 0 ? 1 : good;
  }
  return o;
}

std::string markup_escape(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  // The repair comes first so that the loop can go byte by byte: in valid UTF-8 the bytes of a
  // longer character are all 80 or above and cannot be taken for markup or control characters.
  const std::string text = valid_utf8(s);
  std::string o;
  o.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\t':
      case '\n':
      case '\r': o += c; break;
      // Other characters that start with EF, U+FFFD among them, are copied: this byte here, the
      // next two by the default case.
      case '\xEF':
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters of XML
        // either; the text is valid UTF-8, so EF starts three bytes.
        if (i + 2 < text.size() && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
          o += kReplacement;
          i += 2;
        } else {
          o += c;
        }
        break;
      default:
        // The cast matters here too: where char is signed, the bytes from 80 up would count as
        // below 0x20 and each be replaced.
        if (static_cast<unsigned char>(c) < 0x20) o += kReplacement;
        else o += c;
    }
  }
  return o;
}

// Each item is a shared pointer that is followed without a test, so it must not be null. An item
// of a type not handled here writes nothing.
void write_item_html(std::ostream& o, const Item& item) {
  if (auto* p = std::get_if<std::shared_ptr<TitleBlock>>(&item)) {
    o << "<section class=\"titles\">";
    // The first line that is not empty gets the large style, even when empty lines come before it.
    bool first = true;
    for (const auto& l : (*p)->lines) {
      if (l.empty()) continue;
      o << "<div class=\"" << (first ? "t1" : "tn") << "\">" << esc(l) << "</div>";
      first = false;
    }
    o << "</section>\n";
  } else if (auto* b = std::get_if<std::shared_ptr<ByLine>>(&item)) {
    o << "<div class=\"byline\">" << esc((*b)->text) << "</div>\n";
  } else if (auto* t = std::get_if<std::shared_ptr<Table>>(&item)) {
    // A table that holds a graph's data has no place in the page; the JSON still lists it, with
    // the id by which the graph refers to it.
    if (!(*t)->graph_data) {
      o << "<div class=\"wide\">\n";
      write_table(o, **t);
      o << "</div>\n";
    }
  } else if (auto* f = std::get_if<std::shared_ptr<Factoid>>(&item)) {
    write_factoid(o, **f);
  } else if (auto* m = std::get_if<std::shared_ptr<Matrix>>(&item)) {
    o << "<div class=\"wide\">\n";
    write_matrix(o, **m);
    o << "</div>\n";
  } else if (auto* n = std::get_if<std::shared_ptr<Note>>(&item)) {
    o << "<p class=\"note\">" << esc((*n)->text) << "</p>\n";
  } else if (auto* x = std::get_if<std::shared_ptr<TextBlock>>(&item)) {
    if (!(*x)->label.empty()) o << "<div class=\"block-label\">" << esc((*x)->label) << "</div>\n";
    o << "<pre class=\"listing\">";
    for (const auto& l : (*x)->lines) {
      // Inside the pre element the extra line feed shows as a blank line. HTML drops a line feed
      // directly after the opening tag, so a page break on the block's first line adds none.
      if (l.page_break) o << "\n";
      if (l.kind == 'h') o << "<span class=\"h\">" << esc(l.text) << "</span>\n";
      else o << esc(l.text) << "\n";
    }
    o << "</pre>\n";
  } else if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item)) {
    // The drawing goes in as inline SVG markup, so it must not be escaped and the page needs no
    // image file beside it.
    o << "<figure class=\"graph\" data-name=\"" << esc((*g)->name) << "\">\n"
      << graph::graph_svg(**g) << "<figcaption>" << esc((*g)->label.empty() ? (*g)->name : (*g)->label)
      << "</figcaption></figure>\n";
  }
}

// The string must be in its final place before the view is taken: a short string keeps its
// characters inside the object, so a view of the parameter, or of an element that later moved,
// would point to dead memory.
void ReportText::add(std::string text) {
  made_.push_back(std::move(text));
  pieces_.push_back(made_.back());
}

std::string ReportText::joined() const {
  std::string out;
  std::size_t size = 0;
  // Adding up the sizes first lets the string be allocated once, however many pieces there are.
  for (std::string_view p : pieces_) size += p.size();
  out.reserve(size);
  for (std::string_view p : pieces_) out += p;
  return out;
}

ReportText html_report(const std::vector<const Document*>& steps, const std::string& title) {
  ReportText r;
  // A stream that cannot grow fails the report (see write_report), never
  // cuts its text short.
  std::ostringstream head;
  head.exceptions(std::ios::badbit);
  head << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       << "<title>" << esc(title) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n<main>\n"
       << "<header class=\"report\"><h1>" << esc(title) << "</h1></header>\n";
  r.add(head.str());
  for (std::size_t step = 0; step < steps.size(); ++step) {
    const Document& doc = *steps[step];
    // Settled output comes before the items still held, as in the JSON report. The loop variable
    // must stay a reference: add_view keeps only a view, and a copy made here would be gone before
    // the report is written.
    for (const std::string& piece : doc.settled().html.pieces()) r.add_view(piece);
    std::ostringstream o;
    o.exceptions(std::ios::badbit);
    // The document sets how many of its items are reported, counted from the first. Steps are
    // numbered from 1 in the status line.
    for (std::size_t i = 0; i < doc.reported_items(); ++i) write_item_html(o, doc.items()[i]);
    if (doc.status().known) write_status(o, doc.status(), step + 1);
    r.add(o.str());
  }
  r.add("</main>\n</body>\n</html>\n");
  return r;
}

// Goes through the report of a run, so a single document whose status is known ends with the
// status of "Step 1".
void write_html(const Document& doc, std::ostream& o, const std::string& title) {
  write_html(std::vector<const Document*>{&doc}, o, title);
}

void write_html(const std::vector<const Document*>& steps, std::ostream& o, const std::string& title) {
  // The whole report is made before its first piece is written, so an exception while making it
  // leaves the stream untouched. The documents must stay unchanged until the last piece is out,
  // since some pieces are views of their text.
  const ReportText report = html_report(steps, title);
  for (std::string_view piece : report.pieces()) o << piece;
}

}  // namespace kov
