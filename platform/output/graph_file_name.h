// How the files of the --graphs folder are named, for those who only need
// to know a graph file's name when they see one (the command checks the
// reports' names against it) without the drawing's types.
#pragma once

#include <string>

namespace kov::graph {

// Whether `file` (a name without its folder) is named as write_graph_files
// names a graph: three or more digits, '-', the name of a graph of the
// procedure (a template's), ".svg" or ".png".
bool graph_file_name(const std::string& file);

}  // namespace kov::graph
