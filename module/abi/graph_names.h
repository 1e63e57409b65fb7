// The names of the graph contract (graph_names.def) as constants: the
// module's graph writers send them, the host's graph templates read them.
//
//   graph_names::var::TITLE      "_TITLE", a dynamic variable
//   graph_names::col::Residual   "Residual", a column of a graph data object
//
// kVariables and kColumns list every name, in the order of the list; a
// name listed twice does not compile.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace kovdorv::graph_names {

namespace var {
#define KOV_GRAPH_VARIABLE(id, name) inline constexpr char id[] = name;
#define KOV_GRAPH_COLUMN(id, name)
#include "module/abi/graph_names.def"

// The cells of a residual panel, by position (0: the first regressor).
inline constexpr const char* kPanelXVar[6] = {XVAR1, XVAR2, XVAR3, XVAR4, XVAR5, XVAR6};
inline constexpr const char* kPanelLabel[6] = {LABEL1, LABEL2, LABEL3, LABEL4, LABEL5, LABEL6};
inline constexpr const char* kPanelShortLabel[6] = {SHORTLABEL1, SHORTLABEL2, SHORTLABEL3,
                                                    SHORTLABEL4, SHORTLABEL5, SHORTLABEL6};
}  // namespace var

namespace col {
#define KOV_GRAPH_VARIABLE(id, name)
#define KOV_GRAPH_COLUMN(id, name) inline constexpr char id[] = name;
#include "module/abi/graph_names.def"
}  // namespace col

inline constexpr std::string_view kVariables[] = {
#define KOV_GRAPH_VARIABLE(id, name) name,
#define KOV_GRAPH_COLUMN(id, name)
#include "module/abi/graph_names.def"
};

inline constexpr std::string_view kColumns[] = {
#define KOV_GRAPH_VARIABLE(id, name)
#define KOV_GRAPH_COLUMN(id, name) name,
#include "module/abi/graph_names.def"
};

namespace detail {
constexpr bool all_different(const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = i + 1; j < count; ++j)
      if (names[i] == names[j]) return false;
  return true;
}
}  // namespace detail
static_assert(detail::all_different(kVariables, std::size(kVariables)), "a dynamic variable is listed twice");
static_assert(detail::all_different(kColumns, std::size(kColumns)), "a column is listed twice");

}  // namespace kovdorv::graph_names
