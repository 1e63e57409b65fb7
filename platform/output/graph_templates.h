// The parts the graph templates share: reading a request (its dynamic
// variables and the columns of its data objects, by the names of the graph
// contract, module/abi/graph_names.def), the building blocks of a scene, and
// the builders of each family (graph_templates_*.cpp). The registry and
// build_scene are in graph_templates.cpp.
//
// A test can record every name the templates read (record_template_reads).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/abi/graph_names.h"
#include "platform/output/graph_scene.h"

namespace kov::graph {

// The names the templates read while building scenes: dynamic variables,
// and columns of data objects (fixed names, or names a variable gives).
struct TemplateReads {
  std::set<std::string> variables, columns;
};
// While `reads` is set, every template built on this thread adds the names
// it reads to it; null stops the recording.
void record_template_reads(TemplateReads* reads);

namespace templates {

namespace var = kovdorv::graph_names::var;
namespace col = kovdorv::graph_names::col;
using Kind = Series::Kind;

// ---- reading a request ----------------------------------------------------------

struct Req {
  const Graph& g;

  const GraphValue* value(std::string_view name) const;
  // A text variable; empty when absent or no text.
  std::string text(std::string_view name) const {
    const GraphValue* v = value(name);
    return v != nullptr && v->kind == GraphValue::Kind::Text ? v->text : std::string();
  }
  bool has_text(std::string_view name) const { return !text(name).empty(); }
  double num(std::string_view name, double fallback = NAN) const;
  // A switch: a nonzero number, or the text "TRUE".
  bool flag(std::string_view name) const;
  const Table* data(size_t i) const { return i < g.data.size() ? g.data[i].get() : nullptr; }
  // The finite values of a column of data object i in ascending order,
  // sorted once for the graph (its histograms, densities and boxes).
  const SortedValues& sorted_column(size_t i, std::string_view name) const;
  mutable std::map<std::pair<size_t, std::string>, SortedValues> sorted_columns;
  // The box statistics of such a column (without a category), worked out
  // once from its sorted values.
  const BoxStats& box_of(size_t i, std::string_view name) const;
  mutable std::map<std::pair<size_t, std::string>, BoxStats> boxes;
  // Lets the sorted column go, its box statistics kept first when `box`
  // asks: its memory sorts the drawing's next column.
  void let_sorted_go(size_t i, std::string_view name, bool box) const;
  std::string title() const {
    std::string t = text(var::TITLE);
    return t.empty() ? g.label : t;
  }
};

// A numeric column by name (case-insensitive); empty when the table lacks it.
// Rows [from, to) only when `to` is given.
// A closed data object's column of numbers is shared, not copied.
Values column(const Table* t, std::string_view name, size_t from = 0, size_t to = SIZE_MAX);
size_t finite_pairs(std::span<const double> x, std::span<const double> y);
// Rows of a profile data object of one kind (1 profile, 2 jackknife); every
// row when the object carries no StatType column.
std::vector<bool> rows_of_type(const Table* t, int type);
std::vector<double> pick(std::span<const double> v, const std::vector<bool>& keep);

// ---- building blocks -------------------------------------------------------------

Series scatter(std::string id, std::string legend, Values x, Values y, Hue hue, Marker m = Marker::Circle);
Series line(std::string id, std::string legend, Values x, Values y, Hue hue, bool dashed = false, double width = 2);
Series needle(std::string id, std::string legend, Values x, Values y, Hue hue);
RefLine ref(Ref kind, double value, std::string label = {}, bool dashed = true);
// Axes over everything the cell draws (and its horizontal and vertical
// reference lines, so that they show).
void fit_axes(Cell& c, std::string xlabel, std::string ylabel, bool x_integer = false, bool y_zero = false);
// The statistics inset of the fit, diagnostics and leverage graphs.
std::vector<InsetRow> stats_inset(const Req& r);
void add_legend(Scene& s, const Series& series);
// The legend of a scene from its cells: each entry once, and only when it
// tells series apart (two or more entries).
void collect_legend(Scene& s);
// One cell; the statistics inset when the graph is one that carries it.
Scene single(const Req& r, Cell c, double height = 480, bool with_inset = true);
double height_of(const Req& r, double fallback);
// A histogram (percent) of `values`, with the normal and kernel densities.
// `sorted`: its finite values in ascending order (finite_sorted).
Cell histogram_cell(std::span<const double> values, std::span<const double> sorted, std::string id, std::string xlabel,
                    Hue hue);

// ---- the builders ------------------------------------------------------------------

// graph_templates_fit.cpp
Scene fit_plot(const Graph& g);
Scene contour_fit_plot(const Graph& g);
// graph_templates_diagnostics.cpp; Which: the diagnostic in panel order (0-8)
Scene diagnostics_panel(const Graph& g);
template <int Which>
Scene diagnostics_graph(const Graph& g);
Scene leverage_plot(const Graph& g);
Scene local_influence_plot(const Graph& g);
Scene residual_plot(const Graph& g);
Scene residual_panel(const Graph& g);
// graph_templates_resampling.cpp
Scene profile_t_plot(const Graph& g);
Scene confidence_curve(const Graph& g);
Scene jackknife_plot(const Graph& g);
Scene bootstrap_histogram(const Graph& g);
Scene bootstrap_scatter(const Graph& g);

}  // namespace templates
}  // namespace kov::graph
