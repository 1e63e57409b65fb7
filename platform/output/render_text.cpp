/*
 * Turns output items into monospaced lines for a listing of limited line width. A finished item
 * goes through text_lines, which picks the builder for its kind. A table is first measured, then
 * assembled from head, rows and tail, and one wider than the line is split into panels, each laid
 * out as a smaller table. TextListingSink prints the same pieces while a table or text block is
 * still growing, and remembers between calls the widths, the indent and how far it got. For a
 * streaming table the call with `first` set must come before the other row calls, and item closes
 * the table with its tail and clears that state.
 */
#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>

#include "platform/output/render.h"
#include "platform/output/templates.h"

namespace kov {

namespace {

// Blanks between neighbouring columns. Totals, offsets and panel widths all count it, so the head
// and the rows line up only while they share this value.
constexpr int kGap = 2;

// Returns int so that differences such as `w - len(s)` can go below zero instead of wrapping round
// as size_t would.
int len(const std::string& s) { return static_cast<int>(s.size()); }

// A text of w or more characters comes back whole, not cut, so an overlong cell pushes the rest of
// its row to the right.
std::string pad_left(const std::string& s, int w) { return len(s) >= w ? s : std::string(w - len(s), ' ') + s; }
std::string pad_right(const std::string& s, int w) { return len(s) >= w ? s : s + std::string(w - len(s), ' '); }
// An odd blank goes to the right: "abc" in 6 gets one blank before it and two after.
std::string centre(const std::string& s, int w) {
  if (len(s) >= w) return s;
  int left = (w - len(s)) / 2;
  return std::string(left, ' ') + s + std::string(w - len(s) - left, ' ');
}
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
// Centres by indentation alone, as trailing blanks are dropped anyway. A text longer than the line
// starts at its left edge.
std::string centred_line(const std::string& s, int line_size) {
  int indent = std::max(0, (line_size - len(s)) / 2);
  return rtrim(std::string(indent, ' ') + s);
}

// Splits at any run of whitespace, so line breaks and repeated blanks in the source text do not
// survive wrapping.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Wraps text at blanks into lines of at most `width` (a longer word stays whole).
std::vector<std::string> wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string cur;
  for (const auto& w : words(text)) {
    // The first word of a line is taken without a width check; this is how a word longer than
    // `width` still gets a line.
    if (cur.empty()) cur = w;
    else if (len(cur) + 1 + len(w) <= width) cur += " " + w;
    else {
      lines.push_back(cur);
      cur = w;
    }
  }
  // Blank text gives one empty line, so the result has at least one element and a column without a
  // header still has a header line.
  if (!cur.empty() || lines.empty()) lines.push_back(cur);
  return lines;
}

int longest_word(const std::string& s) {
  int m = 0;
  for (const auto& w : words(s)) m = std::max(m, len(w));
  return m;
}

// Width that keeps a header to at most two lines.
int header_width(const std::string& header, int cell_width) {
  // Starts from the widest of the cells, the longest word and 1, then grows until two lines are
  // enough. "Mean Abs Dev" over cells of 3 starts at 4, needs three lines there, and stops at 7
  // with "Mean" above "Abs Dev".
  int w = std::max({cell_width, longest_word(header), 1});
  while (wrap(header, w).size() > 2 && w < len(header)) ++w;
  return w;
}

// A measured table. `widths` runs parallel to `layout.visible`, and the first and last of a span
// are positions in that same list, not indexes into `layout.columns`.
struct TextTable {
  TableLayout layout;
  std::vector<int> widths;  // per visible column
  int indent = 0;
  // Sum of the widths and the gaps between them, without the indent.
  int total = 0;
};

std::string format_cell(const Table& t, const ColumnLayout& cl, size_t row) {
  const auto& r = t.rows[row];
  // A row may hold fewer cells than the table has columns; the missing ones print as blanks.
  if (cl.index >= r.size()) return {};
  return cell_text(r[cl.index], cl.format);
}

// Cell width taken from the column's declaration, for streaming tables whose later rows are not
// known yet. For character columns the sign is dropped, 0 becomes 8 and the result is held to 1 to
// 32, so -40 gives 32.
int declared_width(const Column& c, const ColumnLayout& cl) {
  if (!cl.numeric) {
    int w = std::abs(c.char_width);
    return std::clamp(w == 0 ? 8 : w, 1, 32);
  }
  if (cl.format.kind == NumberFormat::Kind::Integer) return cl.format.width > 0 ? cl.format.width : 6;
  return cl.format.width > 0 ? cl.format.width : 12;
}

// Finds the column widths: from the longest formatted cell of a complete table, or from the
// declarations when `streaming`. Either way the header can widen a column, and then the spanning
// headers can.
TextTable measure(const Table& t, const TextOptions& opt, bool streaming) {
  TextTable tt;
  tt.layout = layout_table(t);
  for (size_t v : tt.layout.visible) {
    const ColumnLayout& cl = tt.layout.columns[v];
    int cw = 0;
    if (streaming) {
      cw = declared_width(t.columns[cl.index], cl);
    } else {
      for (size_t r = 0; r < t.rows.size(); ++r) cw = std::max(cw, len(format_cell(t, cl, r)));
    }
    tt.widths.push_back(header_width(cl.header, cw));
  }
  // A span wider than its columns widens them evenly.
  for (const auto& sp : tt.layout.spans) {
    int have = 0;
    for (size_t v = sp.first; v <= sp.last; ++v) have += tt.widths[v];
    have += kGap * static_cast<int>(sp.last - sp.first);
    // At the least, the longest word of the spanning text has to fit; more than the whole text is
    // not needed.
    int need = std::min(len(sp.text), std::max(have, longest_word(sp.text)));
    // A header only a little wider than its columns reads better on one line.
    if (len(sp.text) - have <= 8) need = len(sp.text);
    // Half the length plus one aims at two lines: a text of 40 over columns of 12 that wraps into
    // more than two asks for at least 21.
    if (wrap(sp.text, have).size() > 2) need = std::max(need, len(sp.text) / 2 + 1);
    int n = static_cast<int>(sp.last - sp.first + 1);
    // Hands out the missing width one character at a time, from the left and round again: 5 extra
    // over two columns adds 3 to the first and 2 to the second.
    for (int extra = need - have, k = 0; extra > 0; --extra, ++k) ++tt.widths[sp.first + static_cast<size_t>(k % n)];
  }
  // Summed only now, because the spans above may have widened the columns.
  tt.total = 0;
  for (int w : tt.widths) tt.total += w;
  if (!tt.widths.empty()) tt.total += kGap * static_cast<int>(tt.widths.size() - 1);
  tt.indent = std::max(0, (opt.line_size - tt.total) / 2);
  return tt;
}

// Builds everything above the first row: a blank line, the title if wanted, the spanning headers
// with their rule, and the column headers. Later panels and blocks pass `with_title` as false, so
// the title is not repeated.
std::vector<std::string> table_head(const Table& t, const TextTable& tt, const TextOptions& opt,
                                    bool with_title = true) {
  std::vector<std::string> out;
  out.push_back("");
  if (with_title) {
    if (!t.label.empty())
      for (const auto& l : wrap(t.label, opt.line_size)) out.push_back(centred_line(l, opt.line_size));
    out.push_back("");
  }
  std::string ind(static_cast<size_t>(tt.indent), ' ');
  // Offsets of visible columns.
  std::vector<int> off;
  // Offsets count from the table's left edge; the indent is put in front when a line is finished.
  int x = 0;
  for (int w : tt.widths) {
    off.push_back(x);
    x += w + kGap;
  }
  // Spanning headers (one or two lines), with a rule beneath.
  if (!tt.layout.spans.empty()) {
    // Two full-width canvas lines into which each span is written at its own offset. The upper one
    // is printed only if some span needs it.
    std::vector<std::string> lines(2, std::string(static_cast<size_t>(tt.total), ' '));
    std::string rule(static_cast<size_t>(tt.total), ' ');
    bool two = false;
    for (const auto& sp : tt.layout.spans) {
      int a = off[sp.first], b = off[sp.last] + tt.widths[sp.last];
      auto parts = wrap(sp.text, b - a);
      // The canvas has two lines, so text beyond the second is dropped.
      if (parts.size() > 2) parts.resize(2);
      if (parts.size() == 2) two = true;
      for (size_t k = 0; k < parts.size(); ++k) {
        // A one-line text goes on the lower line, next to the rule.
        size_t li = parts.size() == 2 ? k : 1;
        // The cut to b - a keeps a long word from overwriting the neighbouring span or lengthening
        // the line.
        std::string c = centre(parts[k], b - a).substr(0, static_cast<size_t>(b - a));
        lines[li].replace(static_cast<size_t>(a), c.size(), c);
      }
      for (int i = a; i < b; ++i) rule[static_cast<size_t>(i)] = opt.rule_char;
    }
    if (two) out.push_back(rtrim(ind + lines[0]));
    out.push_back(rtrim(ind + lines[1]));
    out.push_back(rtrim(ind + rule));
  }
  // Column headers, bottom-aligned.
  std::vector<std::vector<std::string>> hdr;
  size_t depth = 1;
  for (size_t k = 0; k < tt.layout.visible.size(); ++k) {
    hdr.push_back(wrap(tt.layout.columns[tt.layout.visible[k]].header, tt.widths[k]));
    depth = std::max(depth, hdr.back().size());
  }
  for (size_t line = 0; line < depth; ++line) {
    std::string s;
    for (size_t k = 0; k < hdr.size(); ++k) {
      size_t first = depth - hdr[k].size();
      std::string h = line >= first ? hdr[k][line - first] : "";
      bool num = tt.layout.columns[tt.layout.visible[k]].numeric;
      if (k) s += std::string(kGap, ' ');
      s += num ? pad_left(h, tt.widths[k]) : pad_right(h, tt.widths[k]);
    }
    out.push_back(rtrim(ind + s));
  }
  return out;
}

// Formats one row with the gaps and alignment that table_head uses, so both must be given the same
// TextTable.
std::string table_row(const Table& t, const TextTable& tt, size_t r) {
  std::string s(static_cast<size_t>(tt.indent), ' ');
  for (size_t k = 0; k < tt.layout.visible.size(); ++k) {
    const ColumnLayout& cl = tt.layout.columns[tt.layout.visible[k]];
    std::string c = format_cell(t, cl, r);
    if (k) s += std::string(kGap, ' ');
    s += cl.numeric ? pad_left(c, tt.widths[k]) : pad_right(c, tt.widths[k]);
  }
  return rtrim(s);
}

std::vector<std::string> table_tail(const Table& t, const TextTable& tt, const TextOptions& opt) {
  std::vector<std::string> out;
  std::string ind(static_cast<size_t>(tt.indent), ' ');
  for (const std::string* s : {&t.footnote, &t.note}) {
    if (s->empty()) continue;
    out.push_back("");
    // The floor of 20 keeps the text readable when a deep indent leaves little of the line.
    for (const auto& l : wrap(*s, std::max(20, opt.line_size - tt.indent))) out.push_back(rtrim(ind + l));
  }
  return out;
}

// The columns of positions `keep` (into the visible columns) as a table of their own.
TextTable subset(const TextTable& tt, const std::vector<size_t>& keep, const TextOptions& opt) {
  TextTable out;
  // All columns are copied, not just the kept ones, because the entries of `visible` index into
  // this list.
  out.layout.columns = tt.layout.columns;
  for (size_t v : keep) {
    out.layout.visible.push_back(tt.layout.visible[v]);
    out.widths.push_back(tt.widths[v]);
  }
  for (const auto& sp : tt.layout.spans) {
    // Spans are renumbered to positions within `keep`, and one missing either end is left out.
    // With keep {0, 3, 4}, a span over 3 to 4 becomes 1 to 2.
    auto a = std::find(keep.begin(), keep.end(), sp.first);
    auto b = std::find(keep.begin(), keep.end(), sp.last);
    if (a == keep.end() || b == keep.end()) continue;
    out.layout.spans.push_back({static_cast<size_t>(a - keep.begin()), static_cast<size_t>(b - keep.begin()), sp.text});
  }
  for (int w : out.widths) out.total += w;
  if (!out.widths.empty()) out.total += kGap * static_cast<int>(out.widths.size() - 1);
  // Each panel is centred by its own width, so panels of one table can have different indents.
  out.indent = std::max(0, (opt.line_size - out.total) / 2);
  return out;
}

// A table wider than the line is printed in panels: the leading character
// columns (the row labels) repeat in each; columns under one spanning header
// stay together.
std::vector<std::vector<size_t>> panels(const TextTable& tt, int line_size) {
  size_t n = tt.layout.visible.size();
  size_t ids = 0;
  while (ids < n && !tt.layout.columns[tt.layout.visible[ids]].numeric) ++ids;
  // If every column is a character column none repeats; otherwise no columns would be left to form
  // units and there would be no panel at all.
  if (ids == n) ids = 0;
  // Without label columns, a leading counter (an iteration number) repeats instead.
  if (ids == 0 && n > 1 && tt.layout.columns[tt.layout.visible[0]].format.kind == NumberFormat::Kind::Integer) ids = 1;
  int id_width = 0;
  for (size_t v = 0; v < ids; ++v) id_width += tt.widths[v] + kGap;
  // Units: a spanned group or a single column.
  std::vector<std::pair<size_t, size_t>> units;
  for (size_t v = ids; v < n;) {
    // A unit runs to the last column of the spans covering its first one, so a page split does not
    // cut through that header.
    size_t end = v;
    for (const auto& sp : tt.layout.spans)
      if (sp.first <= v && v <= sp.last) end = std::max(end, sp.last);
    units.push_back({v, end});
    v = end + 1;
  }
  std::vector<std::vector<size_t>> out;
  std::vector<size_t> cur;
  int width = id_width;
  for (auto [a, b] : units) {
    int uw = 0;
    for (size_t v = a; v <= b; ++v) uw += tt.widths[v] + kGap;
    // `width` includes a gap after every column, and the last one is not printed, hence the -
    // kGap. On a line of 80 with labels of 10 and units of 32, gaps included, the second unit ends
    // at 72 and fits, while the third would reach 104 and opens a new panel. A unit too wide for
    // the line still goes in, since an empty panel takes anything.
    if (!cur.empty() && width + uw - kGap > line_size) {
      out.push_back(cur);
      cur.clear();
      width = id_width;
    }
    if (cur.empty())
      for (size_t v = 0; v < ids; ++v) cur.push_back(v);
    for (size_t v = a; v <= b; ++v) cur.push_back(v);
    width += uw;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Rows [from, to) of a table wider than the line, in its panels, each under
// its column headers; the table's title above the first when `with_title`.
std::vector<std::string> panel_lines(const Table& t, const TextTable& whole, const TextOptions& opt, size_t from,
                                     size_t to, bool with_title) {
  std::vector<std::string> out;
  bool first = with_title;
  for (const auto& keep : panels(whole, opt.line_size)) {
    const TextTable tt = subset(whole, keep, opt);
    auto head = table_head(t, tt, opt, first);
    out.insert(out.end(), head.begin(), head.end());
    for (size_t r = from; r < to; ++r) out.push_back(table_row(t, tt, r));
    first = false;
  }
  return out;
}

// The layout of the last panel of a table wider than the line (its tail
// is indented as that panel).
TextTable last_panel(const TextTable& whole, const TextOptions& opt) {
  // back() needs at least one panel, which panels gives whenever a column is visible.
  return subset(whole, panels(whole, opt.line_size).back(), opt);
}

std::vector<std::string> table_lines(const Table& t, const TextOptions& opt) {
  TextTable whole = measure(t, opt, false);
  // A single column cannot be split, so it is printed whole even when wider than the line.
  if (whole.total <= opt.line_size || whole.layout.visible.size() < 2) {
    auto out = table_head(t, whole, opt);
    for (size_t r = 0; r < t.rows.size(); ++r) out.push_back(table_row(t, whole, r));
    auto tail = table_tail(t, whole, opt);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  std::vector<std::string> out = panel_lines(t, whole, opt, 0, t.rows.size(), true);
  auto tail = table_tail(t, last_panel(whole, opt), opt);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::string> factoid_lines(const Factoid& f, const TextOptions& opt) {
  std::vector<std::string> out{""};
  if (!f.title.empty()) {
    out.push_back(centred_line(f.title, opt.line_size));
    out.push_back("");
  }
  int lw = 0, vw = 0;
  std::vector<std::string> values;
  for (const auto& fact : f.facts) {
    lw = std::max(lw, len(fact.label));
    values.push_back(fact_text(fact));
    vw = std::max(vw, len(values.back()));
  }
  // The 4 stands for the blanks put between label and value below; change both together.
  int total = lw + 4 + vw;
  std::string ind(static_cast<size_t>(std::max(0, (opt.line_size - total) / 2)), ' ');
  for (size_t i = 0; i < f.facts.size(); ++i) {
    const Fact& fact = f.facts[i];
    // Numbers are aligned at the right edge of the value column, other values at its left.
    bool numeric = std::holds_alternative<double>(fact.value) || std::holds_alternative<int64_t>(fact.value);
    std::string v = numeric ? pad_left(values[i], vw) : values[i];
    out.push_back(rtrim(ind + pad_right(fact.label, lw) + "    " + v));
  }
  return out;
}

std::vector<std::string> matrix_lines(const Matrix& m, const TextOptions& opt) {
  std::vector<std::string> out{""};
  std::string caption = m.title.empty() ? m.label : m.title;
  if (!caption.empty()) {
    out.push_back(centred_line(caption, opt.line_size));
    out.push_back("");
  }
  NumberFormat fmt = matrix_format(m);
  int rw = 0;
  for (const auto& n : m.row_names) rw = std::max(rw, len(n));
  int cw = std::max(fmt.width, 1);
  std::vector<std::string> cells(m.values.size());
  for (size_t i = 0; i < m.values.size(); ++i) {
    // Trimmed here and padded again later, so that the column width follows the longest cell or
    // name rather than the format's own padding alone.
    cells[i] = std::string(trim_blanks(fmt.format(m.values[i])));
    if (is_special_missing(m.values[i])) cells[i].clear();
    cw = std::max(cw, len(cells[i]));
  }
  for (const auto& n : m.col_names) cw = std::max(cw, len(n));
  int avail = opt.line_size - rw - kGap;
  // Takes as many columns as fit, at least one, then spreads them evenly. With a line of 80, row
  // names of 8 and cells of 10, 5 fit; 12 columns need 3 panels, and the recomputed 4 gives 4, 4,
  // 4 instead of 5, 5, 2.
  int per = std::max(1, avail / (cw + kGap));
  int panels = (m.cols + per - 1) / std::max(per, 1);
  if (panels > 1) per = (m.cols + panels - 1) / panels;
  for (int c0 = 0; c0 < m.cols; c0 += per) {
    int c1 = std::min(m.cols, c0 + per);
    int total = rw + (c1 - c0) * (cw + kGap);
    std::string ind(static_cast<size_t>(std::max(0, (opt.line_size - total) / 2)), ' ');
    if (c0 > 0) out.push_back("");
    std::string h = ind + std::string(static_cast<size_t>(rw), ' ');
    // Columns without a name get a blank header, as rows without one get a blank label.
    for (int c = c0; c < c1; ++c)
      h += std::string(kGap, ' ') +
           pad_left(static_cast<size_t>(c) < m.col_names.size() ? m.col_names[static_cast<size_t>(c)] : "", cw);
    out.push_back(rtrim(h));
    for (int r = 0; r < m.rows; ++r) {
      std::string s =
          ind + pad_right(static_cast<size_t>(r) < m.row_names.size() ? m.row_names[static_cast<size_t>(r)] : "", rw);
      // `cells` is stored row by row, so the index is r * cols + c whichever panel is being
      // printed.
      for (int c = c0; c < c1; ++c)
        s += std::string(kGap, ' ') + pad_left(cells[static_cast<size_t>(r * m.cols + c)], cw);
      out.push_back(rtrim(s));
    }
  }
  return out;
}

}  // namespace

// Renders a complete item. Graphs and tables that hold graph data give no lines, which also keeps
// the sink from counting them as printed.
std::vector<std::string> text_lines(const Item& item, const TextOptions& opt) {
  std::vector<std::string> out;
  if (auto* p = std::get_if<std::shared_ptr<TitleBlock>>(&item)) {
    for (const auto& l : (*p)->lines)
      if (!l.empty()) out.push_back(centred_line(l, opt.line_size));
  } else if (auto* b = std::get_if<std::shared_ptr<ByLine>>(&item)) {
    std::string t = " " + (*b)->text + " ";
    // The rule is at least 60 wide and leaves at least 20 characters around the text, unless the
    // line is shorter. For "g=1" the padded text is 5, so 27 rule characters go before it and 28
    // after.
    int w = std::min(opt.line_size, std::max(len(t) + 20, 60));
    int left = std::max(0, (w - len(t)) / 2);
    std::string line = std::string(static_cast<size_t>(left), opt.rule_char) + t;
    line += std::string(static_cast<size_t>(std::max(0, w - len(line))), opt.rule_char);
    out.push_back("");
    out.push_back(centred_line(line, opt.line_size));
  } else if (auto* t = std::get_if<std::shared_ptr<Table>>(&item)) {
    if (!(*t)->graph_data) out = table_lines(**t, opt);
  } else if (auto* f = std::get_if<std::shared_ptr<Factoid>>(&item)) {
    out = factoid_lines(**f, opt);
  } else if (auto* m = std::get_if<std::shared_ptr<Matrix>>(&item)) {
    out = matrix_lines(**m, opt);
  } else if (auto* n = std::get_if<std::shared_ptr<Note>>(&item)) {
    out.push_back("");
    for (const auto& l : wrap((*n)->text, opt.line_size)) out.push_back(l);
  } else if (auto* x = std::get_if<std::shared_ptr<TextBlock>>(&item)) {
    if (!(*x)->label.empty()) {
      out.push_back("");
      out.push_back(centred_line((*x)->label, opt.line_size));
    }
    for (const auto& l : (*x)->lines) {
      // Without form feeds a page break shows as a blank line.
      if (l.page_break) out.push_back(opt.form_feed ? "\f" : "");
      out.push_back(rtrim(l.text));
    }
  } else if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item)) {
    (void)g;  // graphs appear in the HTML report only
  }
  return out;
}

void TextListingSink::write(const std::vector<std::string>& lines) {
  for (const auto& l : lines) out_(l);
  // Remembered so that a later title block knows whether a page is already in use.
  if (!lines.empty()) anything_ = true;
}

// Prints what is still missing of a finished item. Streaming tables and text blocks may be partly
// out already through table_rows and block_lines; other items are rendered whole.
void TextListingSink::item(const Document& doc, const Item& item) {
  if (auto* t = std::get_if<std::shared_ptr<Table>>(&item); t && (*t)->streaming && !(*t)->graph_data) {
    // Head and rows went out while the table grew; only the tail is left
    // (and of a wide table printed block by block, its last block).
    if (stream_wait_ && stream_blocks_) {
      const Table& tab = **t;
      const TextTable whole = measure(tab, opt_, true);
      // Rows after the last full block are still unprinted; they go out under repeated column
      // headers but without the title.
      if (doc.rows_done() < tab.rows.size())
        write(panel_lines(tab, whole, opt_, doc.rows_done(), tab.rows.size(), false));
      write(table_tail(tab, last_panel(whole, opt_), opt_));
    } else if (stream_widths_.empty() || stream_wait_) {
      // Nothing of this table has been printed, either because no rows were streamed or because it
      // was wide and stayed below a block. It is complete now, so its widths can come from the
      // real cells.
      write(text_lines(item, opt_));
    } else {
      TextTable tt = measure(**t, opt_, true);
      // The tail must use the indent of the head and rows already printed.
      tt.widths = stream_widths_;
      tt.indent = stream_indent_;
      write(table_tail(**t, tt, opt_));
    }
    // Widths left over here would make the next streaming table look as if its head were already
    // out.
    stream_widths_.clear();
    stream_wait_ = stream_blocks_ = false;
    return;
  }
  if (auto* b = std::get_if<std::shared_ptr<TextBlock>>(&item); b && block_written_ > 0) {
    block_lines(doc, **b, block_written_, (*b)->lines.size());
    block_written_ = 0;
    return;
  }
  block_written_ = 0;
  // A title starts a new page, except when nothing has been printed yet.
  if (std::holds_alternative<std::shared_ptr<TitleBlock>>(item) && anything_) write({opt_.form_feed ? "\f" : ""});
  write(text_lines(item, opt_));
}

// Prints rows [from, to) of a table that is still growing. True means they are out; false means
// nothing was printed and the rows are still needed, for a later call or for item.
bool TextListingSink::table_rows(const Document&, const Table& t, size_t from, size_t to, bool first) {
  TextTable tt = measure(t, opt_, true);
  if (first) {
    // A table wider than the line waits, to be printed in panels when
    // complete; one that grows beyond kWideBlockRows rows is printed in
    // blocks of at least that many rows, each in its panels.
    stream_wait_ = tt.total > opt_.line_size;
    stream_blocks_ = false;
  }
  if (stream_wait_) {
    if (to - from < kWideBlockRows) return false;
    // `stream_blocks_` is still false for the first block, which therefore carries the title.
    write(panel_lines(t, tt, opt_, from, to, !stream_blocks_));
    stream_blocks_ = true;
    return true;
  }
  if (first) {
    // The widths and indent are fixed with the head, and later calls reuse them so that their rows
    // stay under it.
    stream_widths_ = tt.widths;
    stream_indent_ = tt.indent;
    write(table_head(t, tt, opt_));
  }
  tt.widths = stream_widths_;
  tt.indent = stream_indent_;
  std::vector<std::string> rows;
  for (size_t r = from; r < to; ++r) rows.push_back(table_row(t, tt, r));
  write(rows);
  return true;
}

void TextListingSink::block_lines(const Document&, const TextBlock& block, size_t from, size_t to) {
  std::vector<std::string> out;
  if (from == 0 && !block.label.empty()) {
    out.push_back("");
    out.push_back(centred_line(block.label, opt_.line_size));
  }
  // `to` may lie beyond the block's end; the second test stops at the last line.
  for (size_t i = from; i < to && i < block.lines.size(); ++i) {
    if (block.lines[i].page_break) out.push_back(opt_.form_feed ? "\f" : "");
    out.push_back(rtrim(block.lines[i].text));
  }
  // Tells item where to go on when the block is finished; the mark does not move backwards.
  block_written_ = std::max(block_written_, to);
  write(out);
}

// Nothing to flush: write hands each line to `out_` at once.
void TextListingSink::finish(const Document&) {}

}  // namespace kov
