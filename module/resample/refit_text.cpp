/*
 * Builds the text of a refit program from string views of the gathered source. build_refit_text
 * walks the MODEL statements in order, copies the program text lying between their positions and
 * inserts each statement as rewritten by rewrite_model_statement. The objective follows the last
 * piece, and a length statement goes in front when there are character variables. An empty rewrite
 * signals failure, and *text is assigned only on success.
 */
#include "module/resample/refit_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kovdorv {
namespace {

// The length of the label part ("lbl:" and the blanks after it), or 0.
std::size_t label_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  // A label needs a name character and then a colon directly after the name: "fit1: MODEL" gives
  // 6, while "MODEL y" stops at the blank and gives 0.
  if (i == 0 || i >= s.size() || s[i] != ':') return 0;
  ++i;
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string format_sse_statement(std::string_view target, std::string_view dependent, bool weighted) {
  std::string diff = "( ";
  diff.append(target).append(" - ").append(dependent).append(" )");
  std::string s = " _P_WEIGHTED_SSE_ = ";
  if (weighted) s += "_weight_ * ";
  return s + diff + " * " + diff + " ;";
}

std::string rewrite_model_statement(std::string_view source, std::string_view target) {
  const std::size_t label = label_length(source);
  const std::size_t eq = source.find('=', label);
  if (eq == std::string_view::npos) return {};
  std::string s(source.substr(0, label));
  s.append(target).append(trim_right(source.substr(eq)));
  // back() has a character to read, since the part from "=" on was just appended.
  if (s.back() != ';') s += ';';
  return s;
}

bool build_refit_text(const RefitTextRequest& r, std::string* text, std::size_t* bad) {
  std::string body;
  std::size_t at = 0;
  for (std::size_t m = 0; m < r.models.size(); ++m) {
    const std::string stmt = rewrite_model_statement(r.models[m].source, r.target);
    if (stmt.empty()) {
      if (bad != nullptr) *bad = m;
      return false;
    }
    // Clamping keeps pos - at from wrapping below zero and pos within the program: positions 4 and
    // then 2 both insert at 4, in statement order.
    const std::size_t pos = std::min(std::max(r.models[m].position, at), r.program.size());
    body.append(r.program.substr(at, pos - at));
    body += stmt;
    at = pos;
  }
  body.append(r.program.substr(at));
  body += ' ';
  body += format_sse_statement(r.target, r.dependent, r.weighted);

  std::string out;
  if (!r.characters.empty()) {
    out = "length ";
    for (const RefitCharacterVariable& v : r.characters) {
      char len[16];
      std::snprintf(len, sizeof len, "%5d", v.storage_length);
      out.append(v.name).append(" $ ").append(len).append(" ");
    }
    out += ";";
  }
  *text = out + body;
  return true;
}

}  // namespace kovdorv
