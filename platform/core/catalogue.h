// The host's message catalogue: numbered messages of catalogues 305 (the
// procedure) and 235 (the optimiser), and the texts of the status and message
// codes of the kernel message interface. The texts are in messages.tsv, which
// is compiled into the platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov {

enum class Severity : char { Note = 'N', Warning = 'W', Error = 'E', Info = 'I', Text = 'T' };

struct CatalogueEntry {
  int32_t catalogue = 0;  // 305, 235, or 0 for a status code
  uint32_t number = 0;
  Severity severity = Severity::Text;
  std::string text;
  // A message about "this BY group" may have a text of its own for a step
  // without BY variables (a fifth field); empty when it has none.
  std::string text_without_by;
};

class Catalogue {
 public:
  // Parses the tab-separated catalogue; `errors` lists malformed lines.
  static Catalogue parse(std::string_view tsv, std::vector<std::string>* errors = nullptr);
  // The catalogue compiled into the platform (messages.tsv).
  static const Catalogue& builtin();

  const CatalogueEntry* find(int32_t catalogue, uint32_t number) const;
  const CatalogueEntry* find_status(uint32_t code) const { return find(0, code); }
  const std::map<std::pair<int32_t, uint32_t>, CatalogueEntry>& entries() const { return entries_; }

 private:
  std::map<std::pair<int32_t, uint32_t>, CatalogueEntry> entries_;
};

// The line prefix of a severity in the log ("NOTE: ", "WARNING: ", ...).
const char* severity_prefix(Severity s);

// The text of messages.tsv (generated into the build).
extern const char* const kMessagesTsv;

}  // namespace kov
