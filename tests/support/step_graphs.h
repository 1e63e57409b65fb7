// The graphs of a step's JSON document read back as the host's graph
// requests (kov::Graph with its data objects, row by row), with the scene
// the host's template builds from each: for tests that run whole steps.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/output/graph_scene.h"

namespace kovdorv::testing {

// Parses the JSON text of a run's steps into graph requests, so that a test can look at their data
// and scenes. graphs_of gathers the items of every step, turns the graph-data tables into shared
// kov::Table objects keyed by id, then builds each graph with its data and dynamics and has
// build_scene make its scene. cell_of and value_of convert single JSON values for the tables and
// the dynamics. The lookups of StepGraphs then search the result by name.
inline kov::Cell cell_of(const nlohmann::json& v) {
  if (v.is_null()) return NAN;  // a missing value
  if (v.is_number()) return v.get<double>();
  if (v.is_string() && v.get<std::string>().empty()) return std::monostate{};
  return v.get<std::string>();
}

inline std::shared_ptr<kov::Table> table_of(const nlohmann::json& t) {
  auto table = std::make_shared<kov::Table>();
  table->name = t.value("name", "");
  table->label = t.value("label", "");
  table->graph_data = true;
  table->data_id = t.value("id", "");
  for (const nlohmann::json& c : t["columns"]) {
    kov::Column col;
    col.name = c.value("name", "");
    col.label = c.value("label", "");
    col.value_type = c.value("numeric", true) ? 5 : 6;
    table->columns.push_back(col);
  }
  // Cells are matched to columns by position alone, so a row must list its values in the order of
  // the columns above.
  for (const nlohmann::json& r : t["rows"]) {
    std::vector<kov::Cell> row;
    for (const nlohmann::json& v : r) row.push_back(cell_of(v));
    table->rows.push_back(std::move(row));
  }
  return table;
}

inline kov::GraphValue value_of(const nlohmann::json& v) {
  if (v.is_string()) return kov::GraphValue::of_text(v.get<std::string>());
  // Asked before is_number, which also holds for integers: 3 becomes an int, 3.0 a double.
  if (v.is_number_integer()) return kov::GraphValue::of_int(v.get<int64_t>());
  if (v.is_number()) return kov::GraphValue::of_double(v.get<double>());
  return {};
}

// The graphs of the document, in order, each with the data objects it names.
struct StepGraphs {
  std::vector<kov::Graph> graphs;
  // Parallel to graphs: scenes[i] is built from graphs[i], and scene() relies on the shared index.
  std::vector<kov::graph::Scene> scenes;
  std::map<std::string, std::shared_ptr<kov::Table>> data;
  nlohmann::json items = nlohmann::json::array();

  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& g : graphs) v.push_back(g.name);
    return v;
  }
  const kov::graph::Scene* scene(const std::string& name) const {
    for (size_t i = 0; i < graphs.size(); ++i)
      if (graphs[i].name == name) return &scenes[i];
    return nullptr;
  }
  const kov::Graph* graph(const std::string& name) const {
    for (const auto& g : graphs)
      if (g.name == name) return &g;
    return nullptr;
  }
  // A column of a data object of a graph (its k-th), as numbers.
  std::vector<double> column(const kov::Graph& g, size_t k, const std::string& name) const {
    std::vector<double> v;
    if (k >= g.data.size() || g.data[k] == nullptr) return v;
    const kov::Table& t = *g.data[k];
    const int c = t.column_index(name);
    if (c < 0) return v;
    for (const auto& row : t.rows) {
      const kov::Cell& x = row[static_cast<size_t>(c)];
      // A cell that holds no number still yields an entry, NAN, so entry i stays row i of the
      // table.
      v.push_back(std::holds_alternative<double>(x) ? std::get<double>(x) : NAN);
    }
    return v;
  }
  // The estimate of a parameter in the ParameterEstimates table.
  double estimate(const std::string& parameter) const {
    for (const nlohmann::json& it : items)
      if (it.value("name", "") == "ParameterEstimates")
        for (const nlohmann::json& r : it["rows"])
          if (r[0] == parameter) return r[1].get<double>();
    return NAN;
  }
};

inline StepGraphs graphs_of(const std::string& text) {
  StepGraphs out;
  // The parser throws on empty text; a step without a document gives an empty result instead.
  if (text.empty()) return out;
  const nlohmann::json doc = nlohmann::json::parse(text);
  for (const nlohmann::json& step : doc)
    for (const nlohmann::json& it : step["items"]) out.items.push_back(it);
  // A pass of its own before the graphs, so a graph may come ahead of its tables in the document.
  for (const nlohmann::json& it : out.items)
    if (it.value("kind", "") == "table" && it.value("graph_data", false)) out.data[it["id"]] = table_of(it);
  for (const nlohmann::json& it : out.items) {
    if (it.value("kind", "") != "graph") continue;
    kov::Graph g;
    g.name = it.value("name", "");
    g.template_path = it.value("template", "");
    g.label = it.value("label", "");
    g.sublabel = it.value("sublabel", "");
    g.group = it.value("group", "");
    // An entry that is not a string, or an id with no table, leaves a null pointer in its place,
    // so the k of column() still counts as in the document. Graphs that name the same id share one
    // table.
    for (const nlohmann::json& d : it["data"])
      g.data.push_back(d.is_string() ? out.data[d.get<std::string>()] : nullptr);
    for (const auto& [k, v] : it["dynamics"].items()) g.dynamics.emplace_back(k, value_of(v));
    // The scene must be built before g is moved from on the next line.
    out.scenes.push_back(kov::graph::build_scene(g));
    out.graphs.push_back(std::move(g));
  }
  return out;
}

}  // namespace kovdorv::testing
