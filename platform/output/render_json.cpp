#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/output/render.h"
#include "platform/output/templates.h"

namespace kov {

namespace {

using nlohmann::json;

// The reports' JSON is written as text, never built as a tree first: a tree
// takes memory to be destroyed (the library gathers its elements on the heap
// then), so that running out of memory while an item's text is made could
// not be told to the step, only end the process. The layout is the
// library's own with one space a level: the keys of an object in sorted
// order, "[]" and "{}" for empty ones; scalars are written by the library
// (numbers as it writes them; text from the user's files that is not UTF-8
// replaced by U+FFFD, as the HTML report does, rather than failing the
// report).
class JsonText {
 public:
  // `margin` starts each line after the first (an item stands two levels in).
  JsonText(std::string& out, std::string margin) : out_(out), margin_(std::move(margin)) {}

  // An object or an array: its members written through it, in order (an
  // object's keys sorted), then end().
  class Nest {
   public:
    Nest(JsonText& t, char open, char close) : t_(t), open_(open), close_(close) {}
    // The next member of an object: its key, then its value is written.
    JsonText& key(std::string_view name) {
      next();
      t_.string(name);
      t_.out_ += ": ";
      return t_;
    }
    // The next element of an array: its value is written next.
    JsonText& item() {
      next();
      return t_;
    }
    void end() {
      if (empty_) {
        t_.out_ += open_;
        t_.out_ += close_;
      } else {
        --t_.level_;
        t_.newline();
        t_.out_ += close_;
      }
    }

   private:
    void next() {
      if (empty_) {
        t_.out_ += open_;
        ++t_.level_;
        empty_ = false;
      } else {
        t_.out_ += ',';
      }
      t_.newline();
    }
    JsonText& t_;
    char open_, close_;
    bool empty_ = true;
  };
  Nest object() { return Nest(*this, '{', '}'); }
  Nest array() { return Nest(*this, '[', ']'); }

  void string(std::string_view s) { scalar(json(s)); }
  void integer(int64_t v) { scalar(json(v)); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  // Numbers as numbers; every missing value (the ordinary one, the special
  // one of an empty cell, any NaN) as null, so that a numeric column reads
  // as numbers; infinities as text.
  void number(double x) {
    if (std::isinf(x)) string(x > 0 ? "Inf" : "-Inf");
    else if (is_special(x) || std::isnan(x)) null();
    else scalar(json(x));
  }
  // A cell: an empty cell is null in a numeric column, "" in a text column.
  void cell(const Cell& c, bool numeric = true) {
    if (std::holds_alternative<std::monostate>(c)) {
      if (numeric) null();
      else string("");
    } else if (auto* s = std::get_if<std::string>(&c)) {
      string(*s);
    } else if (auto* i = std::get_if<int64_t>(&c)) {
      integer(*i);
    } else {
      number(std::get<double>(c));
    }
  }
  void strings(const std::vector<std::string>& list) {
    Nest a = array();
    for (const std::string& s : list) a.item().string(s);
    a.end();
  }

 private:
  void scalar(const json& v) { out_ += v.dump(-1, ' ', false, json::error_handler_t::replace); }
  void newline() {
    out_ += '\n';
    out_ += margin_;
    out_.append(static_cast<std::size_t>(level_), ' ');
  }

  std::string& out_;
  std::string margin_;
  int level_ = 0;
};

// The BY group as name and value pairs, beside the display line (keys "by"
// and "by_values", which sort before every other key of an item).
void add_by(JsonText::Nest& o, JsonText& t, const std::string& line, const ByValues& values) {
  if (!line.empty()) o.key("by").string(line);
  if (values.empty()) return;
  o.key("by_values");
  JsonText::Nest pairs = t.array();
  for (const ByPair& p : values) {
    pairs.item();
    JsonText::Nest pair = t.object();
    pair.key("name").string(p.name);
    pair.key("value").cell(p.value);
    pair.end();
  }
  pairs.end();
}

std::string format_text(const NumberFormat& f) {
  switch (f.kind) {
    case NumberFormat::Kind::Best: return "BEST" + std::to_string(f.width) + ".";
    case NumberFormat::Kind::Fixed: return std::to_string(f.width) + "." + std::to_string(f.decimals);
    case NumberFormat::Kind::PValue: return "PVALUE" + std::to_string(f.width) + "." + std::to_string(f.decimals);
    case NumberFormat::Kind::Exp: return "E" + std::to_string(f.width) + ".";
    case NumberFormat::Kind::Integer: return std::to_string(f.width) + ".";
    case NumberFormat::Kind::Text: return "$" + std::to_string(f.width) + ".";
  }
  return {};
}

// Name and value pairs as an object: its keys sorted, the last value of a
// name set twice.
template <class Value, class Write>
void write_pairs(JsonText& t, const std::vector<std::pair<std::string, Value>>& pairs, Write write) {
  std::map<std::string_view, const Value*> sorted;
  for (const auto& [k, v] : pairs) sorted[k] = &v;
  JsonText::Nest o = t.object();
  for (const auto& [k, v] : sorted) write(o.key(k), *v);
  o.end();
}

void write_table(JsonText& t, const Table& tab) {
  const TableLayout lay = layout_table(tab);
  JsonText::Nest o = t.object();
  add_by(o, t, tab.by_line, tab.by_values);
  o.key("columns");
  JsonText::Nest cols = t.array();
  for (const auto& cl : lay.columns) {
    const Column& c = tab.columns[cl.index];
    cols.item();
    JsonText::Nest jc = t.object();
    jc.key("format").string(format_text(cl.format));
    jc.key("header").string(cl.header);
    if (cl.hidden) jc.key("hidden").boolean(true);
    jc.key("label").string(c.label);
    jc.key("name").string(c.name);
    jc.key("numeric").boolean(cl.numeric);
    jc.end();
  }
  cols.end();
  if (!tab.dynamics.empty())
    write_pairs(o.key("dynamics"), tab.dynamics, [](JsonText& v, const std::string& s) { v.string(s); });
  if (!tab.footnote.empty()) o.key("footnote").string(tab.footnote);
  if (tab.graph_data) {
    o.key("graph_data").boolean(true);
    o.key("id").string(tab.data_id);
  }
  o.key("kind").string("table");
  o.key("label").string(tab.label);
  o.key("name").string(tab.name);
  if (!tab.note.empty()) o.key("note").string(tab.note);
  o.key("rows");
  std::vector<bool> numeric(tab.columns.size());
  for (size_t k = 0; k < tab.columns.size(); ++k) numeric[k] = tab.columns[k].numeric();
  JsonText::Nest rows = t.array();
  for (const auto& r : tab.rows) {
    rows.item();
    JsonText::Nest jr = t.array();
    for (size_t k = 0; k < r.size(); ++k) jr.item().cell(r[k], k >= numeric.size() || numeric[k]);
    jr.end();
  }
  rows.end();
  if (!lay.spans.empty()) {
    o.key("spans");
    JsonText::Nest spans = t.array();
    for (const auto& sp : lay.spans) {
      spans.item();
      JsonText::Nest js = t.object();
      js.key("first").string(tab.columns[lay.columns[lay.visible[sp.first]].index].name);
      js.key("last").string(tab.columns[lay.columns[lay.visible[sp.last]].index].name);
      js.key("text").string(sp.text);
      js.end();
    }
    spans.end();
  }
  o.key("template").string(tab.template_path);
  o.end();
}

void write_item(JsonText& t, const Item& item) {
  if (auto* p = std::get_if<std::shared_ptr<TitleBlock>>(&item)) {
    JsonText::Nest o = t.object();
    o.key("kind").string("titles");
    o.key("lines").strings((*p)->lines);
    o.end();
  } else if (auto* b = std::get_if<std::shared_ptr<ByLine>>(&item)) {
    JsonText::Nest o = t.object();
    add_by(o, t, {}, (*b)->values);
    o.key("kind").string("byline");
    o.key("text").string((*b)->text);
    o.end();
  } else if (auto* tab = std::get_if<std::shared_ptr<Table>>(&item)) {
    write_table(t, **tab);
  } else if (auto* f = std::get_if<std::shared_ptr<Factoid>>(&item)) {
    JsonText::Nest o = t.object();
    add_by(o, t, (*f)->by_line, (*f)->by_values);
    o.key("facts");
    JsonText::Nest facts = t.array();
    for (const auto& fact : (*f)->facts) {
      facts.item();
      JsonText::Nest jf = t.object();
      jf.key("label").string(fact.label);
      jf.key("text").string(fact_text(fact));
      jf.key("value").cell(fact.value);
      jf.end();
    }
    facts.end();
    o.key("kind").string("factoid");
    o.key("name").string((*f)->name);
    o.key("template").string((*f)->template_path);
    o.key("title").string((*f)->title);
    o.end();
  } else if (auto* m = std::get_if<std::shared_ptr<Matrix>>(&item)) {
    const Matrix& mx = **m;
    JsonText::Nest o = t.object();
    add_by(o, t, mx.by_line, mx.by_values);
    o.key("col_names").strings(mx.col_names);
    o.key("cols").integer(mx.cols);
    o.key("kind").string("matrix");
    o.key("label").string(mx.label);
    o.key("name").string(mx.name);
    o.key("row_names").strings(mx.row_names);
    o.key("rows").integer(mx.rows);
    o.key("storage").string(mx.storage);
    o.key("template").string(mx.template_path);
    o.key("title").string(mx.title);
    o.key("values");
    JsonText::Nest vals = t.array();
    for (int r = 0; r < mx.rows; ++r) {
      vals.item();
      JsonText::Nest row = t.array();
      for (int c = 0; c < mx.cols; ++c) row.item().number(mx.values[static_cast<size_t>(r * mx.cols + c)]);
      row.end();
    }
    vals.end();
    o.end();
  } else if (auto* n = std::get_if<std::shared_ptr<Note>>(&item)) {
    JsonText::Nest o = t.object();
    o.key("kind").string("note");
    o.key("text").string((*n)->text);
    o.end();
  } else if (auto* x = std::get_if<std::shared_ptr<TextBlock>>(&item)) {
    JsonText::Nest o = t.object();
    o.key("kind").string("text");
    o.key("label").string((*x)->label);
    o.key("lines");
    JsonText::Nest lines = t.array();
    for (const auto& l : (*x)->lines) lines.item().string(l.text);
    lines.end();
    o.key("name").string((*x)->name);
    o.end();
  } else if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item)) {
    const Graph& gr = **g;
    JsonText::Nest o = t.object();
    add_by(o, t, gr.by_line, gr.by_values);
    // The data objects by their ids (their tables are items of the document).
    o.key("data");
    JsonText::Nest data = t.array();
    for (const auto& d : gr.data) {
      if (d) data.item().string(d->data_id);
      else data.item().null();
    }
    data.end();
    write_pairs(o.key("dynamics"), gr.dynamics, [](JsonText& v, const GraphValue& value) {
      switch (value.kind) {
        case GraphValue::Kind::Null: v.null(); break;
        case GraphValue::Kind::Text: v.string(value.text); break;
        case GraphValue::Kind::Int: v.integer(static_cast<int64_t>(value.number)); break;
        case GraphValue::Kind::Double: v.number(value.number); break;
      }
    });
    if (!gr.group.empty()) o.key("group").string(gr.group);
    o.key("kind").string("graph");
    o.key("label").string(gr.label);
    o.key("name").string(gr.name);
    o.key("sequence").integer(gr.sequence);
    o.key("sublabel").string(gr.sublabel);
    o.key("template").string(gr.template_path);
    o.end();
  } else {
    t.object().end();
  }
}

}  // namespace

std::string item_json_text(const Item& item) {
  // An element of the step's "items" stands two levels in.
  std::string out = "  ";
  JsonText t(out, "  ");
  write_item(t, item);
  return out;
}

namespace {

// A step's document: {"items": [...], then how the step ended}, the keys in
// sorted order ("items" first).
void add_document_json(ReportText& r, const Document& doc) {
  const SettledItems& settled = doc.settled();
  const std::size_t held = doc.reported_items();
  if (settled.json_items == 0 && held == 0) {
    r.add("{\n \"items\": []");
  } else {
    r.add("{\n \"items\": [\n");
    for (const std::string& piece : settled.json.pieces()) r.add_view(piece);
    std::string rest;
    std::size_t count = settled.json_items;
    for (std::size_t i = 0; i < held; ++i) {
      if (count++ > 0) rest += ",\n";
      rest += item_json_text(doc.items()[i]);
    }
    r.add(std::move(rest) + "\n ]");
  }
  if (!doc.status().known) {
    r.add("\n}");
    return;
  }
  const StepStatus& st = doc.status();
  std::string text;
  JsonText t(text, "");
  JsonText::Nest o = t.object();
  o.key("messages");
  JsonText::Nest messages = t.array();
  for (const StepMessage& m : st.messages) {
    messages.item();
    JsonText::Nest jm = t.object();
    if (m.catalogue != 0) jm.key("catalogue").integer(m.catalogue);
    else jm.key("catalogue").null();
    jm.key("level").string(m.level);
    if (m.catalogue != 0) jm.key("number").integer(m.number);
    else jm.key("number").null();
    jm.key("text").string(m.text);
    jm.end();
  }
  messages.end();
  if (st.messages_left_out > 0) o.key("messages_left_out").integer(st.messages_left_out);
  o.key("rc").integer(st.rc);
  o.end();
  // Past its opening "{\n", the status's keys follow the items'.
  r.add(",\n" + text.substr(2));
}

}  // namespace

std::string document_json(const Document& doc) {
  ReportText r;
  add_document_json(r, doc);
  return r.joined();
}

ReportText json_report(const std::vector<const Document*>& steps) {
  ReportText r;
  r.add("[");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    r.add(i > 0 ? ",\n" : "\n");
    add_document_json(r, *steps[i]);
  }
  r.add("\n]\n");
  return r;
}

}  // namespace kov
