/*
 * Collects the names that each OUTPUT statement adds and reports those that clash with an input
 * variable or with an earlier name of the same statement. Faults are gathered instead of thrown,
 * so one call returns them all.
 */
#include "platform/lang/output_names.h"

#include <algorithm>
#include <cctype>

namespace kov::lang {
namespace {

// Indexed by slot number; slots count from 1, so entry 0 is a filler.
const char* const kKeywords[kovdorv::OUTPUT_SLOT_COUNT + 1] = {
    "",     "PREDICTED", "STDP", "L95M",     "U95M",    "L95",         "U95",   "RESIDUAL",
    "STDR", "STUDENT",   "LCLM", "UCLM",     "LCL",     "UCL",         "PARMS", "H",
    "SSE",  "WEIGHT",    "STDI", "RESEXPEC", "PROJRES", "PROJSTUDENT", "J",     "LMAX"};

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<OutputStatementFault> check_output_statements(const kovdorv::ParsedStep& step, const Table* input) {
  std::vector<OutputStatementFault> faults;
  for (const kovdorv::StatementNode& n : step.nodes) {
    const auto* st = n.as<kovdorv::OutputStatement>();
    if (st == nullptr) continue;
    // The variables the statement adds, with the keyword that names each.
    std::vector<std::pair<const kovdorv::NameRef*, int>> added;
    for (int k = 1; k <= kovdorv::OUTPUT_SLOT_COUNT; ++k) {
      const kovdorv::OutputKeywordSlot& slot = st->slot(k);
      if (!slot.given || slot.names.empty()) continue;
      // PARMS= contributes all its names; any other keyword contributes its first one.
      const size_t count = k == kovdorv::OUTPUT_PARMS ? slot.names.names.size() : 1;
      for (size_t j = 0; j < count; ++j) added.emplace_back(&slot.names.names[j], k);
    }
    for (size_t i = 0; i < added.size(); ++i) {
      const kovdorv::NameRef& name = *added[i].first;
      const std::string keyword = kKeywords[added[i].second];
      if (input != nullptr && input->find(name.name) >= 0) {
        faults.push_back({"the OUTPUT variable " + name.name + " of " + keyword +
                              "= is already a variable of data set " + input->name + "; give it another name",
                          name.place});
        // One fault per name is enough, so the comparison with the other names is skipped.
        continue;
      }
      for (size_t j = 0; j < i; ++j) {
        if (upper(added[j].first->name) != upper(name.name)) continue;
        faults.push_back({"the OUTPUT statement names " + name.name + " for both " + kKeywords[added[j].second] +
                              "= and " + keyword + "=; give each its own name",
                          name.place});
        // Stops at the first match: a name given three times yields two faults, both against its
        // first use.
        break;
      }
    }
  }
  return faults;
}

}  // namespace kov::lang
