/*
 * Tests the catalogue parser and the compiled-in messages, and then checks the module sources
 * against them. For the sources, scan_calls finds calls of the message functions as plain text,
 * named_numbers reads the named constants from a header, and check_calls compares number, argument
 * count and recognisable argument kinds with the message's text. The scan does not parse C++, so
 * what it cannot read from the text, such as a computed number, is passed over rather than
 * reported. A small test with made-up calls shows that the checker does find errors.
 */
#include "platform/core/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "module/abi/output_records.h"
#include "platform/core/format.h"

namespace {

using namespace kov;
using Kind = kovdorv::HostArg::Kind;

TEST(Catalogue, ParsesAndRejectsMalformedLines) {
  std::vector<std::string> errors;
  Catalogue c = Catalogue::parse(
      "# comment\n"
      "305\t20\tN\tConverged.\n"
      "235\t64\tW\tStep %lli.\r\n"
      "status\t0x8C7FE8CA\tN\tLimit of %.*S.\n"
      "305\t20\tN\tTwice.\n"
      "305\tx\tN\tBad number.\n"
      "305\t21\tQ\tBad severity.\n"
      "305\t22\tN\n"
      "305\t19\tW\tThis BY group: %lli.\tThe step: %lli.\n",
      &errors);
  ASSERT_NE(c.find(305, 20), nullptr);
  EXPECT_EQ(c.find(305, 20)->text, "Converged.");
  EXPECT_EQ(c.find(305, 20)->text_without_by, "");
  // A second text, for a step without BY variables.
  EXPECT_EQ(c.find(305, 19)->text, "This BY group: %lli.");
  EXPECT_EQ(c.find(305, 19)->text_without_by, "The step: %lli.");
  EXPECT_EQ(c.find(235, 64)->severity, Severity::Warning);
  // The line ended in \r\n; the \r must not become part of the text.
  EXPECT_EQ(c.find(235, 64)->text, "Step %lli.");
  ASSERT_NE(c.find_status(0x8C7FE8CAu), nullptr);
  // The four are the second 305/20, the number x, the severity Q and the line with three fields.
  EXPECT_EQ(errors.size(), 4u);
}

// The compiled-in catalogue is well formed: every line parses, every text's
// directives are valid, and texts that callers put into fixed buffers fit.
TEST(Catalogue, BuiltinTextsAreWellFormedAndFitTheirBuffers) {
  std::vector<std::string> errors;
  Catalogue c = Catalogue::parse(kMessagesTsv, &errors);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_GT(c.entries().size(), 300u);
  for (const auto& [key, e] : c.entries()) {
    std::vector<ArgKind> kinds;
    std::string err;
    EXPECT_TRUE(directive_kinds(e.text, &kinds, &err)) << key.first << "/" << key.second << ": " << err;
    EXPECT_LT(e.text.size(), 200u) << key.first << "/" << key.second;  // output-variable labels: 200 bytes
    // The text for a step without BY variables takes the same arguments.
    if (!e.text_without_by.empty()) {
      std::vector<ArgKind> without;
      EXPECT_TRUE(directive_kinds(e.text_without_by, &without, &err)) << key.first << "/" << key.second << ": " << err;
      // A caller passes one argument list whichever text is used, so the kinds must agree in
      // number and order.
      EXPECT_EQ(without, kinds) << key.first << "/" << key.second;
      EXPECT_LT(e.text_without_by.size(), 200u) << key.first << "/" << key.second;
    }
  }
  for (uint32_t n : {74u, 75u, 77u, 78u, 79u})
    if (const auto* e = c.find(305, n)) {
      EXPECT_LT(e->text.size(), 16u) << "305/" << n << " is a 16-byte status text";
    }
  // The optimiser's caption: 235/282 with a label, then a number or 235/283, in 60 bytes.
  EXPECT_LT(c.find(235, 282)->text.size() + c.find(235, 283)->text.size(), 40u);
}

// The failures the output system answers with reach the log through the
// status report, each with its text rather than a bare number.
TEST(Catalogue, EveryOutputSystemFailureHasAText) {
  Catalogue c = Catalogue::parse(kMessagesTsv, nullptr);
  for (int32_t status :
       {kovdorv::OBJ_STATUS_NO_HANDLER, kovdorv::OBJ_STATUS_BAD_ARGUMENT, kovdorv::OBJ_STATUS_BAD_STATE,
        kovdorv::OBJ_STATUS_NO_MEMORY, kovdorv::OBJ_STATUS_NO_PROPERTY}) {
    // Statuses are signed, but the catalogue's keys are unsigned; the cast keeps the 32 bits by
    // which the entry is found.
    const CatalogueEntry* e = c.find_status(static_cast<uint32_t>(status));
    ASSERT_NE(e, nullptr) << std::hex << status;
    EXPECT_EQ(e->severity, Severity::Error);
  }
}

// ---- call sites in module code ----

struct Issuer {
  // Matched letter for letter, so an entry such as optim_hooks(s).matrix finds calls only where
  // the variable is spelled s.
  const char* name;
  int catalogue_arg;  // index of the catalogue argument, or -1 when fixed
  int fixed_catalogue;
  int number_arg;
  int first_format_arg;  // -1: the message takes no arguments (text fetched as is); -2: not checked
};
// Positions count from 0. In host_msg_text(buf, 199, 305, 18, ...) the catalogue is argument 2,
// the number argument 3, and the values for the text begin at argument 4. Where values are
// checked, they begin right after the number; check_calls relies on this when it subtracts.
const Issuer kIssuers[] = {
    {"host_msg_put", 0, 0, 1, 2},
    {"host_msg_put_lib", 0, 0, 1, 2},
    {"host_msg_put2", 0, 0, 1, 2},
    {"host_msg_text", 2, 0, 3, 4},
    {"host_text_msg_fmt", 0, 0, 1, 2},
    {"host_text_msg", 0, 0, 1, -1},
    {"host_msg_text_ref", 0, 0, 1, -2},
    {"optim_message", -1, 235, 0, -2},
    // The optimiser's output objects name their titles by number.
    {"optim_vector", -1, 235, 3, -2},
    {"optim_hooks(s).matrix", -1, 235, 3, -2},
    {"optim_hooks(s).open_group", -1, 235, 2, -2},
    {"optim_hooks(s).note", -1, 235, 1, -2},
    {"optim_hooks(s).constraint_matrix", -1, 235, 1, -2},
    {"print_constraint_matrix", -1, 235, 1, -2},
};

// The names module code gives catalogues and message numbers
// (module/abi/messages.h): kProcCatalogue, proc_msg::kConverged, ... A
// name that is not unique across its namespaces is known only qualified.
using NamedNumbers = std::map<std::string, int>;
// Reads the header line by line, so a namespace, an enumerator or a constant is recognised only
// when it stands on one line in the expected form.
NamedNumbers named_numbers(const std::string& header) {
  NamedNumbers out;
  std::map<std::string, int> bare_count;
  std::string ns;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // An enumerator needs a decimal value followed by a comma; one written without the comma is
    // not picked up.
    static const std::regex open(R"(^namespace (\w+) \{)"), entry(R"(^\s*(k\w+) = (\d+),)"),
        constant(R"(inline constexpr std::int32_t (k\w+) = (\d+);)");
    // The outer namespace kovdorv is not used as a qualifier: names are stored as
    // proc_msg::kDuplicate, the way module code writes them.
    if (std::regex_search(line, m, open) && m[1] != "kovdorv") ns = m[1];
    else if (line.rfind("}  // namespace", 0) == 0) ns.clear();
    else if (std::regex_search(line, m, constant)) out[m[1]] = std::stoi(m[2]);
    else if (!ns.empty() && std::regex_search(line, m, entry)) {
      out[ns + "::" + std::string(m[1])] = std::stoi(m[2]);
      // The first use of a bare name stores it and the second removes it. The count goes on
      // rising, so a third use cannot bring it back.
      if (++bare_count[m[1]] == 1) out[m[1]] = std::stoi(m[2]);
      else out.erase(m[1]);
    }
  }
  return out;
}

struct CallSite {
  std::string where;
  std::string issuer;
  std::vector<std::string> args;
};

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Finds calls of the issuing functions; arguments split at top-level commas.
std::vector<CallSite> scan_calls(const std::string& text, const std::string& file) {
  // Calls are grouped by issuer, in the order of kIssuers, and not by their place in the text. The
  // search resumes one character after each match, so a call nested in another call's arguments is
  // found as well.
  std::vector<CallSite> out;
  for (const Issuer& is : kIssuers) {
    std::string name = is.name;
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      // A match inside a longer identifier, with a letter, digit or underscore before it, is not a
      // call of this function.
      if (at > 0 && ident(text[at - 1])) continue;
      std::size_t p = at + name.size();
      while (p < text.size() && (text[p] == ' ' || text[p] == '\n')) ++p;
      // This also keeps similar names apart: a search for host_msg_put matches the start of
      // host_msg_put2, but the next character is 2 and not a parenthesis.
      if (p >= text.size() || text[p] != '(') continue;
      // Skip the declaration or definition of the issuer itself.
      std::size_t line_start = text.rfind('\n', at);
      line_start = line_start == std::string::npos ? 0 : line_start + 1;
      std::string before = text.substr(line_start, at - line_start);
      // Looks only at the part of the line before the name. A return type there marks a
      // declaration, and // a comment. The space after int32_t matters: a cast such as
      // int32_t(...) before the call does not hide it.
      if (before.find("void ") != std::string::npos || before.find("int32_t ") != std::string::npos ||
          before.find("#define") != std::string::npos || before.find("//") != std::string::npos)
        continue;
      std::vector<std::string> args;
      std::string cur;
      int depth = 0;
      std::size_t i = p + 1;
      for (; i < text.size(); ++i) {
        char c = text[i];
        // A string or character literal is copied whole, so commas and brackets in it neither
        // split arguments nor change the depth. A backslash skips two characters, which keeps an
        // escaped quote from ending the literal.
        if (c == '"' || c == '\'') {
          std::size_t j = i + 1;
          while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
          cur += text.substr(i, j - i + 1);
          i = j;
          continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
          // A closing bracket at depth 0 is the one that ends the call itself.
          if (depth == 0) break;
          --depth;
        }
        if (c == ',' && depth == 0) {
          args.push_back(trim(cur));
          cur.clear();
          continue;
        }
        cur += c;
      }
      // The last argument has no comma after it. An empty rest is dropped, so a call with empty
      // parentheses has no arguments rather than one empty one.
      if (!trim(cur).empty()) args.push_back(trim(cur));
      int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
      out.push_back({file + ":" + std::to_string(line), name, args});
    }
  }
  return out;
}

// The kind of an argument expression, when it is plain from the text.
std::optional<Kind> literal_kind(const std::string& a) {
  // Returns nothing when the text does not settle the kind, and check_calls then accepts the
  // argument. A plain variable such as name is one such case.
  if (a.rfind("u\"", 0) == 0) return Kind::WideText;
  if (a.rfind("\"", 0) == 0) return Kind::Text;
  // A numeric literal: its spelling tells an integer from a double.
  std::string t = a.rfind('-', 0) == 0 ? a.substr(1) : a;
  if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || (t[0] == '.' && t.size() > 1))) {
    std::size_t used = 0;
    bool is_hex = t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0;
    // A hexadecimal literal may contain E as a digit, so it must not be taken for a double because
    // of it. 2.5 is a double, but 100.0 * (1.0 - alpha) has characters outside the set and stays
    // undecided.
    if (!is_hex && t.find_first_of(".eE") != std::string::npos) {
      std::strtod(t.c_str(), nullptr);
      used = t.find_first_not_of("0123456789.eE+-");
      if (used == std::string::npos) return Kind::Double;
    } else {
      used = t.find_first_not_of(is_hex ? "0123456789abcdefABCDEFxXuUlL" : "0123456789uUlL");
      if (used == std::string::npos) return Kind::Int;
    }
  }
  // Only the start of the expression is compared, so a leading cast decides the kind whatever
  // follows it.
  for (const char* p : {"int64_t(", "int64_t{", "static_cast<int64_t>", "int32_t(", "int32_t{", "static_cast<int32_t>",
                        "static_cast<int>", "(int64_t)"})
    if (a.rfind(p, 0) == 0) return Kind::Int;
  for (const char* p : {"double(", "static_cast<double>", "(double)"})
    if (a.rfind(p, 0) == 0) return Kind::Double;
  return std::nullopt;
}

// Problems of the call sites against the catalogue.
std::vector<std::string> check_calls(const Catalogue& c, const std::vector<CallSite>& calls,
                                     const NamedNumbers& names = {}) {
  std::vector<std::string> problems;
  // A literal number, or a name of messages.h.
  auto resolve = [&](const std::string& a) -> std::optional<int> {
    // The digits are checked first because stoi would also accept text that merely begins with a
    // number, and throws on text that does not.
    if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) return std::stoi(a);
    if (auto it = names.find(a); it != names.end()) return it->second;
    return std::nullopt;
  };
  for (const CallSite& call : calls) {
    const Issuer* is = nullptr;
    // The pointer is used below without a null check: call sites must come from scan_calls, which
    // takes their issuer names from this same table.
    for (const Issuer& i : kIssuers)
      if (call.issuer == i.name) is = &i;
    int cat = is->fixed_catalogue;
    if (is->catalogue_arg >= 0) {
      if (static_cast<int>(call.args.size()) <= is->catalogue_arg) continue;
      const std::optional<int> named = resolve(call.args[is->catalogue_arg]);
      if (!named) continue;  // a computed catalogue: checked where it is computed
      cat = *named;
    }
    if (static_cast<int>(call.args.size()) <= is->number_arg) continue;
    const std::optional<int> number = resolve(call.args[is->number_arg]);
    if (!number) continue;
    int num = *number;
    const CatalogueEntry* e = c.find(cat, static_cast<uint32_t>(num));
    std::string id = call.where + ": " + call.issuer + " " + std::to_string(cat) + "/" + std::to_string(num);
    if (!e) {
      problems.push_back(id + " is not in the catalogue");
      continue;
    }
    // For these issuers it is enough that the message exists; their arguments are not compared
    // with the text.
    if (is->first_format_arg == -2) continue;
    std::vector<ArgKind> kinds;
    std::string err;
    directive_kinds(e->text, &kinds, &err);
    // host_msg_put(305, 18, name) has three arguments and its values begin at 2, so one is given,
    // while the text Duplicate of %*s takes two: a width and a string. For an issuer that takes no
    // values the count is 0, and a text with directives is then a problem.
    std::size_t given =
        is->first_format_arg < 0 ? 0 : call.args.size() - static_cast<std::size_t>(is->first_format_arg);
    if (given != kinds.size()) {
      problems.push_back(id + " passes " + std::to_string(given) + " argument(s), the text takes " +
                         std::to_string(kinds.size()));
      // With the wrong count the arguments cannot be paired with the directives, so their kinds
      // are not compared.
      continue;
    }
    for (std::size_t k = 0; k < given; ++k) {
      auto lk = literal_kind(call.args[static_cast<std::size_t>(is->first_format_arg) + k]);
      if (lk && !arg_fits(kinds[k], *lk))
        problems.push_back(id + " argument " + std::to_string(k + 1) + " (" +
                           call.args[static_cast<std::size_t>(is->first_format_arg) + k] + ") is not a " +
                           arg_kind_name(kinds[k]));
    }
  }
  return problems;
}

TEST(CatalogueCallSites, TheScannerFindsWhatIsWrong) {
  Catalogue c = Catalogue::parse(
      "305\t18\tN\tDuplicate of %*s.\n305\t7\tN\t%lli h %lli min %lli s.\n305\t55\tT\tParameter Estimates\n"
      "305\t49\tT\t%g%% limits\n235\t682\tN\tDependent.\n");
  // problem_parts holds one fragment for each problem expected, in order. An empty list means the
  // call must pass without complaint.
  struct Case {
    const char* code;
    std::vector<std::string> problem_parts;
  } cases[] = {
      {"host_msg_put(305, 18, int64_t(len), name);", {}},
      {"host_msg_put(305, 18, name);", {"passes 1 argument(s), the text takes 2"}},
      {"host_msg_put(305, 7, h, m, 2.5);", {"argument 3 (2.5) is not a integer"}},
      {"host_msg_put(305, 999);", {"305/999 is not in the catalogue"}},
      {"x = host_text_msg(305, 55);", {}},
      {"x = host_text_msg(305, 49);", {"passes 0 argument(s), the text takes 1"}},
      {"x = host_text_msg_fmt(305, 49, 100.0 * (1.0 - alpha));", {}},
      {"n = host_msg_text(buf, 199, 305, 18, int64_t{4}, \"a,b\");", {}},
      {"host_msg_put(cat, num, a);", {}},  // computed numbers are checked where they are computed
      {"optim_message(682);\noptim_message(683, k);", {":2: optim_message 235/683 is not in the catalogue"}},
      // Names of messages.h stand for their numbers.
      {"host_msg_put(kProcCatalogue, proc_msg::kDuplicate, int64_t(len), name);", {}},
      {"host_msg_put(kProcCatalogue, kDuplicate);", {"passes 0 argument(s), the text takes 2"}},
      {"host_msg_put(kProcCatalogue, proc_msg::kMissing);", {"305/999 is not in the catalogue"}},
      {"host_msg_put(kProcCatalogue, proc_msg::kUnknownName);", {}},  // not a name of the header: not checked
      // The optimiser's vector printer names its title by number.
      {"optim_vector(s, \"qab.fenra.vec\", \"ParmVector\", 335, s->params, p, s->param_names);",
       {"optim_vector 235/335 is not in the catalogue"}},
      {"optim_vector(s, \"qab.fenra.vec\", \"Dep\", 682, v, p, names);", {}},
  };
  const NamedNumbers names = named_numbers(
      "inline constexpr std::int32_t kProcCatalogue = 305;\n"
      "namespace proc_msg {\nenum : std::int32_t {\n  kDuplicate = 18,  // N\n  kMissing = 999,\n};\n"
      "}  // namespace proc_msg\n");
  for (const auto& cs : cases) {
    auto problems = check_calls(c, scan_calls(cs.code, "f.cpp"), names);
    // The count is asserted before the loop, which indexes problem_parts by the number of each
    // problem.
    ASSERT_EQ(problems.size(), cs.problem_parts.size()) << cs.code << (problems.empty() ? "" : ": " + problems[0]);
    for (std::size_t i = 0; i < problems.size(); ++i)
      EXPECT_NE(problems[i].find(cs.problem_parts[i]), std::string::npos) << problems[i];
  }
}

// Every message that module code issues is in the catalogue, with the
// arguments its text takes.
TEST(CatalogueCallSites, ModuleCodeIssuesOnlyCataloguedMessages) {
  // Without the variable, the root is taken from this source file's path: three parents up from
  // platform/core/catalogue_test.cpp.
  const char* src = std::getenv("KOV_SOURCE_DIR");
  std::filesystem::path root =
      src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  // The directory must exist before it is walked, since the iterator throws on a missing one.
  ASSERT_TRUE(std::filesystem::exists(root / "module")) << root;
  std::vector<CallSite> calls;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "module")) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    std::string name = entry.path().filename().string();
    bool source = name.ends_with(".cpp") || name.ends_with(".h");
    if (!source || name.ends_with("_test.cpp") || name == "host_services.h" || name == "host_test_double.h") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    auto found = scan_calls(ss.str(), std::filesystem::relative(entry.path(), root).string());
    calls.insert(calls.end(), found.begin(), found.end());
  }
  std::ifstream header(root / "module" / "abi" / "messages.h");
  std::stringstream header_text;
  header_text << header.rdbuf();
  const NamedNumbers names = named_numbers(header_text.str());
  // check_calls passes over names it cannot resolve. If the header were missing or its layout no
  // longer matched the patterns, most calls would go unchecked and the test would still pass; this
  // minimum stops that.
  ASSERT_GT(names.size(), 300u);
  auto problems = check_calls(Catalogue::builtin(), calls, names);
  std::string all;
  // The problems are gathered into one message, so a single run shows them together.
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " call site(s) do not match platform/core/messages.tsv:\n" << all;
  // Printed because the number of calls found is not asserted: a sudden drop here is the sign that
  // the scan has stopped recognising them.
  std::cout << "[ checked  ] " << calls.size() << " message call sites in module/\n";
}

}  // namespace
