#include <nlohmann/json.hpp>

#include "platform/output/render.h"
#include "platform/output/templates.h"

namespace kov {

namespace {

using nlohmann::json;

// Numbers as numbers; the ordinary missing value (and any NaN) as null; the
// special missing value (an empty cell) as ""; infinities as text.
json number(double x) {
  if (is_special_missing(x)) return "";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  if (is_special(x)) return nullptr;
  return x;
}

json cell(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return "";
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  return number(std::get<double>(c));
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
  if (!t.by_line.empty()) j["by"] = t.by_line;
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
  json rows = json::array();
  for (const auto& r : t.rows) {
    json jr = json::array();
    for (const auto& c : r) jr.push_back(cell(c));
    rows.push_back(std::move(jr));
  }
  j["rows"] = std::move(rows);
  if (!t.footnote.empty()) j["footnote"] = t.footnote;
  if (!t.note.empty()) j["note"] = t.note;
  return j;
}

}  // namespace

std::string document_json(const Document& doc, int indent) {
  json items = json::array();
  for (const Item& item : doc.items()) {
    if (auto* p = std::get_if<std::shared_ptr<TitleBlock>>(&item)) {
      items.push_back({{"kind", "titles"}, {"lines", (*p)->lines}});
    } else if (auto* b = std::get_if<std::shared_ptr<ByLine>>(&item)) {
      items.push_back({{"kind", "byline"}, {"text", (*b)->text}});
    } else if (auto* t = std::get_if<std::shared_ptr<Table>>(&item)) {
      items.push_back(table_json(**t));
    } else if (auto* f = std::get_if<std::shared_ptr<Factoid>>(&item)) {
      json facts = json::array();
      for (const auto& fact : (*f)->facts)
        facts.push_back({{"label", fact.label}, {"value", cell(fact.value)}, {"text", fact_text(fact)}});
      json j = {{"kind", "factoid"},
                {"name", (*f)->name},
                {"title", (*f)->title},
                {"template", (*f)->template_path},
                {"facts", std::move(facts)}};
      if (!(*f)->by_line.empty()) j["by"] = (*f)->by_line;
      items.push_back(std::move(j));
    } else if (auto* m = std::get_if<std::shared_ptr<Matrix>>(&item)) {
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
      if (!mx.by_line.empty()) j["by"] = mx.by_line;
      items.push_back(std::move(j));
    } else if (auto* n = std::get_if<std::shared_ptr<Note>>(&item)) {
      items.push_back({{"kind", "note"}, {"text", (*n)->text}});
    } else if (auto* x = std::get_if<std::shared_ptr<TextBlock>>(&item)) {
      json lines = json::array();
      for (const auto& l : (*x)->lines) lines.push_back(l.text);
      items.push_back({{"kind", "text"}, {"name", (*x)->name}, {"label", (*x)->label}, {"lines", lines}});
    } else if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item)) {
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
      if (!gr.by_line.empty()) j["by"] = gr.by_line;
      items.push_back(std::move(j));
    }
  }
  json j = {{"items", std::move(items)}};
  return j.dump(indent);
}

}  // namespace kov
