/*
 * Picks the FORMAT statements out of the step's nodes and matches the variables they name against
 * the input table. It works in two passes: the first only checks types and collects pairs of
 * column index and format, the second writes the pairs to the data set. A single mismatch
 * therefore changes no column.
 */
#include "platform/lang/format_statement.h"

#include <optional>
#include <utility>

#include "platform/data/var_format.h"

namespace kov::lang {

std::vector<FormatFault> attach_formats(const kovdorv::ParsedStep& step, DataSet& input) {
  std::vector<FormatFault> faults;
  std::vector<std::pair<std::size_t, VarFormat>> formats;
  const Table& table = input.table();
  for (const kovdorv::StatementNode& n : step.nodes) {
    const auto* st = n.as<kovdorv::FormatStatement>();
    if (st == nullptr) continue;
    for (const kovdorv::FormatItem& item : st->items) {
      // Variables without a format lose the one they carry.
      const auto format = item.format.empty() ? std::optional<VarFormat>(VarFormat{}) : parse_var_format(item.format);
      if (!format) continue;  // refused by the parser
      for (const kovdorv::NameRef& name : item.variables) {
        const int k = table.find(name.name);
        if (k < 0) continue;  // a variable of the program
        // An empty format stands for no type, so the type check below is skipped for it.
        if (item.format.empty()) {
          formats.emplace_back(static_cast<std::size_t>(k), *format);
          continue;
        }
        const Variable& v = table.vars[static_cast<std::size_t>(k)];
        const bool character = v.type == VarType::character;
        if (character != format->character()) {
          faults.push_back({"format " + format->text() + " is for " + (format->character() ? "character" : "numeric") +
                                " values, but " + v.name + " is " + (character ? "character" : "numeric"),
                            name.place});
          continue;
        }
        formats.emplace_back(static_cast<std::size_t>(k), *format);
      }
    }
  }
  // Pairs are applied in the order they were collected, so a later one overwrites an earlier one
  // for the same column.
  if (faults.empty())
    for (const auto& [k, f] : formats) input.set_variable_format(k, f);
  return faults;
}

}  // namespace kov::lang
