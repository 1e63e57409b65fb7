/*
 * Turns the tab-separated message text into a map keyed by catalogue and number, and looks
 * messages up in it. parse drops a malformed line, reports it if the caller gave a list, and goes
 * on with the next, so one bad line does not cost the others. builtin holds the parsed compiled-in
 * text for the whole program.
 */
#include "platform/core/catalogue.h"

#include <cstdlib>

namespace kov {

Catalogue Catalogue::parse(std::string_view tsv, std::vector<std::string>* errors) {
  Catalogue c;
  std::size_t line_no = 0;
  while (!tsv.empty()) {
    std::size_t nl = tsv.find('\n');
    std::string_view line = tsv.substr(0, nl);
    tsv = nl == std::string_view::npos ? std::string_view() : tsv.substr(nl + 1);
    // Blank lines and comments are counted too, so that errors name the line as an editor shows
    // it.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string_view f[4];
    int n = 0;
    for (; n < 3; ++n) {
      std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f[n] = line.substr(0, tab);
      line = line.substr(tab + 1);
    }
    // The fourth field takes the rest of the line, with any further tab in it; the second text is
    // split off below.
    f[n] = line;
    auto bad = [&](const std::string& why) {
      if (errors) errors->push_back("line " + std::to_string(line_no) + ": " + why);
    };
    if (n != 3) {
      bad("expected four tab-separated fields");
      continue;
    }
    CatalogueEntry e;
    std::string num(f[1]);
    char* end = nullptr;
    if (f[0] == "status") {
      e.catalogue = 0;
      e.number = static_cast<uint32_t>(std::strtoul(num.c_str(), &end, 16));
    } else {
      std::string cat(f[0]);
      e.catalogue = static_cast<int32_t>(std::strtol(cat.c_str(), &end, 10));
      if (*end || e.catalogue <= 0) {
        bad("bad catalogue '" + cat + "'");
        continue;
      }
      e.number = static_cast<uint32_t>(std::strtoul(num.c_str(), &end, 10));
    }
    // strtoul accepts an empty string and stops quietly at a stray character, so both are tested
    // here.
    if (num.empty() || *end) {
      bad("bad number '" + num + "'");
      continue;
    }
    if (f[2].size() != 1 || std::string_view("NWEIT").find(f[2][0]) == std::string_view::npos) {
      bad("bad severity '" + std::string(f[2]) + "'");
      continue;
    }
    e.severity = static_cast<Severity>(f[2][0]);
    const std::size_t second = f[3].find('\t');
    e.text = std::string(f[3].substr(0, second));
    if (second != std::string_view::npos) e.text_without_by = std::string(f[3].substr(second + 1));
    auto key = std::make_pair(e.catalogue, e.number);
    // The first message with a number stays; a later one is reported and dropped.
    if (c.entries_.count(key)) {
      bad("message " + std::string(f[0]) + "/" + num + " appears twice");
      continue;
    }
    c.entries_.emplace(key, std::move(e));
  }
  return c;
}

const Catalogue& Catalogue::builtin() {
  // Parsed on the first call and kept. No error list is passed, so malformed lines would go
  // unnoticed here.
  static const Catalogue c = parse(kMessagesTsv);
  return c;
}

const CatalogueEntry* Catalogue::find(int32_t catalogue, uint32_t number) const {
  auto it = entries_.find({catalogue, number});
  return it == entries_.end() ? nullptr : &it->second;
}

const char* severity_prefix(Severity s) {
  switch (s) {
    case Severity::Note: return "NOTE: ";
    case Severity::Warning: return "WARNING: ";
    case Severity::Error: return "ERROR: ";
    case Severity::Info: return "INFO: ";
    case Severity::Text: return "";
  }
  return "";
}

}  // namespace kov
