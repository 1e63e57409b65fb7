#include "platform/runtime/global_statements.h"

#include <vector>

#include "platform/core/host.h"
#include "platform/lang/lexer.h"

namespace kov {
namespace {

using lang::Token;
using lang::TokKind;

// "TITLE" -> 1, "TITLE3" -> 3; 0 when `word` is not prefix[n] with n in 1..10.
int line_number(const std::string& word, const std::string& prefix) {
  if (word.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string digits = word.substr(prefix.size());
  if (digits.empty()) return 1;
  if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  int n = std::stoi(digits);
  return n >= 1 && n <= 10 ? n : 0;
}

void set_line(std::map<int, std::string>& lines, int n, const std::string* text) {
  lines.erase(lines.lower_bound(n), lines.end());
  if (text) lines[n] = *text;
}

// The start of a statement that is not a global statement shown in its
// message: words up to this many characters.
constexpr std::size_t kShownWords = 40;

// Checks (with `apply`, carries out) one statement, its tokens `t` with its
// ';' last; false after `fail` said why.
template <class Fail>
bool global_statement(Host& host, const std::vector<Token>& t, bool apply, const Fail& fail) {
  const Token& head = t[0];
  const std::size_t end = t.size() - 1;
  int title = head.is_name() ? line_number(head.upper, "TITLE") : 0;
  int foot = head.is_name() ? line_number(head.upper, "FOOTNOTE") : 0;
  if (title || foot) {
    std::string line;
    bool any = false;
    for (std::size_t k = 1; k < end; ++k) {
      if (t[k].kind != TokKind::String) return fail(t[k], "a " + head.text + " statement takes a quoted text");
      line += (any ? " " : "") + t[k].value;
      any = true;
    }
    if (apply)
      set_line(title ? host.titles().titles : host.titles().footnotes, title ? title : foot, any ? &line : nullptr);
  } else if (head.is("OPTIONS")) {
    for (std::size_t k = 1; k < end; ++k) {
      if (!t[k].is_name()) return fail(t[k], "OPTIONS expects option names, got '" + t[k].text + "'");
      std::string spec = t[k].text;
      if (t[k + 1].is_op("=") && k + 2 < end) {
        const Token& v = t[k + 2];
        spec += "=" + (v.kind == TokKind::String ? v.value : v.text);
        k += 2;
      }
      if (apply) host.options().set(spec);
    }
  } else {
    std::string words;
    for (std::size_t k = 0; k <= end && words.size() < kShownWords; ++k)
      words += (k > 0 && t[k].space_before ? " " : "") + t[k].text;
    return fail(head, "statement outside a DORV step: '" + words + "'");
  }
  return true;
}

bool is_global_word(const Token& head) {
  return head.is_name() &&
         (line_number(head.upper, "TITLE") != 0 || line_number(head.upper, "FOOTNOTE") != 0 || head.is("OPTIONS"));
}

// The next statement's tokens into `t`, its ';' (or the End of the text)
// last; false when only the end of the text is left. Of a statement that is
// not a global statement only the words its message shows are kept: a long
// one is not held.
bool read_statement(lang::Lexer& lex, std::vector<Token>& t) {
  t.assign(1, lex.next());
  if (t[0].kind == TokKind::End) return false;
  const bool global = is_global_word(t[0]);
  std::size_t shown = t[0].text.size();
  while (t.back().kind != TokKind::End && !t.back().is_op(";")) {
    Token n = lex.next();
    const bool last = n.kind == TokKind::End || n.is_op(";");
    if (!global && !last && shown >= kShownWords) continue;
    shown += (n.space_before ? 1 : 0) + n.text.size();
    t.push_back(std::move(n));
  }
  return true;
}

}  // namespace

bool global_statements(Host& host, const std::string& text, int first_line, const std::string& file, bool apply,
                       std::string* error) {
  auto fail = [&](const Token& at, const std::string& what) {
    *error = file + ":" + std::to_string(first_line + at.line - 1) + ": error: " + what;
    return false;
  };
  // One statement's tokens at a time: the text is never held as tokens whole.
  std::vector<Token> t;
  try {
    lang::Lexer lex(text);
    while (read_statement(lex, t)) {
      if (t.back().kind == TokKind::End) return fail(t[0], "the statement '" + t[0].text + "' has no ';'");
      if (!global_statement(host, t, apply, fail)) return false;
    }
    return true;
  } catch (const lang::SourceError& e) {
    *error = file + ":" + std::to_string(first_line + e.line() - 1) + ": error: " + e.what();
    return false;
  }
}

}  // namespace kov
