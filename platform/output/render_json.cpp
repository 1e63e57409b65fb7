#include <nlohmann/json.hpp>

#include "platform/output/render.h"
#include "platform/output/templates.h"

namespace kov {

namespace {

using nlohmann::json;

// Numbers as numbers; every missing value (the ordinary one, the special
// one of an empty cell, any NaN) as null, so that a numeric column reads as
// numbers; infinities as text.
json number(double x) {
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  if (is_special(x) || std::isnan(x)) return nullptr;
  return x;
}

// A cell: an empty cell is null in a numeric column, "" in a text column.
json cell(const Cell& c, bool numeric = true) {
  if (std::holds_alternative<std::monostate>(c)) return numeric ? json(nullptr) : json("");
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  return number(std::get<double>(c));
}

// The BY group as name and value pairs, beside the display line.
void add_by(json& j, const std::string& line, const ByValues& values) {
  if (!line.empty()) j["by"] = line;
  if (values.empty()) return;
  json pairs = json::array();
  for (const ByPair& p : values) pairs.push_back({{"name", p.name}, {"value", cell(p.value)}});
  j["by_values"] = std::move(pairs);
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

json table_json(const Table& t) {
  TableLayout lay = layout_table(t);
  json j = {{"kind", "table"}, {"name", t.name}, {"label", t.label}, {"template", t.template_path}};
  add_by(j, t.by_line, t.by_values);
  if (t.graph_data) {
    j["graph_data"] = true;
    j["id"] = t.data_id;
  }
  json cols = json::array();
  for (const auto& cl : lay.columns) {
    const Column& c = t.columns[cl.index];
    json jc = {{"name", c.name},
               {"label", c.label},
               {"header", cl.header},
               {"numeric", cl.numeric},
               {"format", format_text(cl.format)}};
    if (cl.hidden) jc["hidden"] = true;
    cols.push_back(std::move(jc));
  }
  j["columns"] = std::move(cols);
  json spans = json::array();
  for (const auto& sp : lay.spans) {
    spans.push_back({{"text", sp.text},
                     {"first", t.columns[lay.columns[lay.visible[sp.first]].index].name},
                     {"last", t.columns[lay.columns[lay.visible[sp.last]].index].name}});
  }
  if (!spans.empty()) j["spans"] = std::move(spans);
  json dyn = json::object();
  for (const auto& [k, v] : t.dynamics) dyn[k] = v;
  if (!dyn.empty()) j["dynamics"] = std::move(dyn);
  std::vector<bool> numeric(t.columns.size());
  for (size_t k = 0; k < t.columns.size(); ++k) numeric[k] = t.columns[k].numeric();
  json rows = json::array();
  for (const auto& r : t.rows) {
    json jr = json::array();
    for (size_t k = 0; k < r.size(); ++k) jr.push_back(cell(r[k], k >= numeric.size() || numeric[k]));
    rows.push_back(std::move(jr));
  }
  j["rows"] = std::move(rows);
  if (!t.footnote.empty()) j["footnote"] = t.footnote;
  if (!t.note.empty()) j["note"] = t.note;
  return j;
}

json item_json(const Item& item) {
  if (auto* p = std::get_if<std::shared_ptr<TitleBlock>>(&item)) {
    return json{{"kind", "titles"}, {"lines", (*p)->lines}};
  }
  if (auto* b = std::get_if<std::shared_ptr<ByLine>>(&item)) {
    json j = {{"kind", "byline"}, {"text", (*b)->text}};
    add_by(j, {}, (*b)->values);
    return j;
  }
  if (auto* t = std::get_if<std::shared_ptr<Table>>(&item)) {
    return table_json(**t);
  }
  if (auto* f = std::get_if<std::shared_ptr<Factoid>>(&item)) {
    json facts = json::array();
    for (const auto& fact : (*f)->facts)
      facts.push_back({{"label", fact.label}, {"value", cell(fact.value)}, {"text", fact_text(fact)}});
    json j = {{"kind", "factoid"},
              {"name", (*f)->name},
              {"title", (*f)->title},
              {"template", (*f)->template_path},
              {"facts", std::move(facts)}};
    add_by(j, (*f)->by_line, (*f)->by_values);
    return j;
  }
  if (auto* m = std::get_if<std::shared_ptr<Matrix>>(&item)) {
    const Matrix& mx = **m;
    json vals = json::array();
    for (int r = 0; r < mx.rows; ++r) {
      json row = json::array();
      for (int c = 0; c < mx.cols; ++c) row.push_back(number(mx.values[static_cast<size_t>(r * mx.cols + c)]));
      vals.push_back(std::move(row));
    }
    json j = {{"kind", "matrix"},
              {"name", mx.name},
              {"label", mx.label},
              {"title", mx.title},
              {"template", mx.template_path},
              {"storage", mx.storage},
              {"rows", mx.rows},
              {"cols", mx.cols},
              {"row_names", mx.row_names},
              {"col_names", mx.col_names},
              {"values", std::move(vals)}};
    add_by(j, mx.by_line, mx.by_values);
    return j;
  }
  if (auto* n = std::get_if<std::shared_ptr<Note>>(&item)) {
    return json{{"kind", "note"}, {"text", (*n)->text}};
  }
  if (auto* x = std::get_if<std::shared_ptr<TextBlock>>(&item)) {
    json lines = json::array();
    for (const auto& l : (*x)->lines) lines.push_back(l.text);
    return json{{"kind", "text"}, {"name", (*x)->name}, {"label", (*x)->label}, {"lines", lines}};
  }
  if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item)) {
    const Graph& gr = **g;
    json dyn = json::object();
    for (const auto& [k, v] : gr.dynamics) {
      switch (v.kind) {
        case GraphValue::Kind::Null: dyn[k] = nullptr; break;
        case GraphValue::Kind::Text: dyn[k] = v.text; break;
        case GraphValue::Kind::Int: dyn[k] = static_cast<int64_t>(v.number); break;
        case GraphValue::Kind::Double: dyn[k] = number(v.number); break;
      }
    }
    // The data objects by their ids (their tables are items of the document).
    json data = json::array();
    for (const auto& d : gr.data) data.push_back(d ? json(d->data_id) : json(nullptr));
    json j = {{"kind", "graph"},         {"name", gr.name},           {"template", gr.template_path},
              {"label", gr.label},       {"sublabel", gr.sublabel},   {"sequence", gr.sequence},
              {"data", std::move(data)}, {"dynamics", std::move(dyn)}};
    if (!gr.group.empty()) j["group"] = gr.group;
    add_by(j, gr.by_line, gr.by_values);
    return j;
  }
  return json::object();
}

// The reports' layout: one space a level; text from the user's files that is
// not UTF-8 is replaced (U+FFFD), as the HTML report does, rather than
// failing the whole report.
std::string dump(const json& j) { return j.dump(1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string item_json_text(const Item& item) {
  // An element of the step's "items" stands two levels in.
  const std::string text = dump(item_json(item));
  std::string out = "  ";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

namespace {

// A step's document: {"items": [...], then how the step ended}, the keys in
// the order the JSON library sorts them ("items" first).
void add_document_json(ReportText& r, const Document& doc) {
  const SettledItems& settled = doc.settled();
  if (settled.json_items == 0 && doc.items().empty()) {
    r.add("{\n \"items\": []");
  } else {
    r.add("{\n \"items\": [\n");
    for (const std::string& piece : settled.json.pieces()) r.add_view(piece);
    std::string rest;
    std::size_t count = settled.json_items;
    for (const Item& item : doc.items()) {
      if (count++ > 0) rest += ",\n";
      rest += item_json_text(item);
    }
    r.add(std::move(rest) + "\n ]");
  }
  if (!doc.status().known) {
    r.add("\n}");
    return;
  }
  const StepStatus& st = doc.status();
  json j = json::object();
  j["rc"] = st.rc;
  json messages = json::array();
  for (const StepMessage& m : st.messages) {
    json jm = {{"level", m.level}, {"text", m.text}};
    jm["catalogue"] = m.catalogue != 0 ? json(m.catalogue) : json(nullptr);
    jm["number"] = m.catalogue != 0 ? json(m.number) : json(nullptr);
    messages.push_back(std::move(jm));
  }
  j["messages"] = std::move(messages);
  if (st.messages_left_out > 0) j["messages_left_out"] = st.messages_left_out;
  // Past its opening "{\n", the status's keys follow the items'.
  r.add(",\n" + dump(j).substr(2));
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
