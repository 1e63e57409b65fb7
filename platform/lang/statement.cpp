/*
 * Reads one step's text statement by statement into typed nodes and a table of the program's
 * statements. StepParser fills one Tokens buffer up to a ';', has classify name the statement's
 * kind and hands a StatementParser cursor to the matching parse_ function. A mistake within a
 * statement is thrown as StatementFailure and recorded by handle_statement, so reading goes on; a
 * SourceError ends the step. The buffer is reused, so nodes copy what they keep. Nodes are linked
 * after the last statement; run_statement_callbacks walks those links, and tokens for the callback
 * are lexed again from the source.
 */
#include "platform/lang/statement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "module/abi/statement_options.h"
#include "platform/data/table.h"
#include "platform/data/var_format.h"
#include "platform/lang/lexer.h"
#include "platform/lang/program.h"
#include "platform/lang/statement_words.h"

namespace kov::lang {

using namespace kovdorv;

namespace {

// One statement's tokens, in blocks kept from one statement to the next: a
// token handed out stays where it is while more are read, and each is read
// into one kept from before (Lexer::next), so a statement costs no
// allocation.
class Tokens {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The high bits of the index choose the block and the low six bits the slot in it: token 70 is
  // block 1 (70 >> 6), slot 6 (70 & 63).
  const Token& operator[](std::size_t k) const { return blocks_[k >> kShift][k & kMask]; }
  const Token& back() const { return (*this)[size_ - 1]; }
  // Resets the count and keeps the blocks, so the next statement writes over the same Token
  // objects. References to the previous statement's tokens then show other text; whatever must
  // outlast the statement has to be copied out first.
  void clear() { size_ = 0; }
  // The slot of the next token, which push() then takes in.
  Token& next_slot() {
    // A block is added when the count reaches a multiple of 64 that has no block yet. If the
    // vector grows, it moves the owning pointers and not the tokens, which is what keeps
    // references to earlier tokens valid.
    if ((size_ >> kShift) == blocks_.size()) blocks_.push_back(std::make_unique<Token[]>(kMask + 1));
    return blocks_[size_ >> kShift][size_ & kMask];
  }
  // Separate from next_slot() so that a token counts once it has been filled: when the lexer
  // throws halfway through, the size still covers complete tokens alone.
  void push() { ++size_; }

 private:
  static constexpr std::size_t kShift = 6, kMask = (std::size_t{1} << kShift) - 1;
  std::vector<std::unique_ptr<Token[]>> blocks_;
  std::size_t size_ = 0;
};

// ---- keyword table ------------------------------------------------------------

const std::unordered_map<std::string, int>& keyword_index() {
  // Codes are positions in STATEMENT_KEYWORDS plus one, which leaves 0 free to mean "not a
  // keyword" in keyword_code. emplace does not overwrite, so when a spelling occurs twice the
  // first position wins.
  static const std::unordered_map<std::string, int> index = [] {
    std::unordered_map<std::string, int> m;
    for (int i = 0; i < KEYWORD_COUNT; ++i) {
      std::string w(STATEMENT_KEYWORDS[static_cast<size_t>(i)]);
      m.emplace(w, i + 1);
      // "NTHREADS$" is written NTHREADS; the internal markers that begin with
      // '$' keep their spelling.
      if (w.size() > 1 && w.back() == '$' && w.front() != '$') {
        // The entry is reachable under both spellings with one code. If the shortened word already
        // has an entry of its own earlier in the table, that entry stays.
        w.pop_back();
        m.emplace(w, i + 1);
      }
    }
    return m;
  }();
  return index;
}

// ---- errors -------------------------------------------------------------------

struct StatementFailure {
  // Empty when check_text_statement throws: the report then comes from report_missing_semicolon,
  // with a plain "syntax error" as the fallback.
  std::string message;
  // An index into the statement's token buffer, not a source position; handle_statement turns it
  // into a place and also uses it to limit its search for a forgotten ';'.
  size_t token;                     // index of the token the problem is at
  bool at_end_of_previous = false;  // place it right after the previous token
};

// The End token and ';' get wordings of their own, so a message at the end of a statement reads
// "found ';'" or "found the end of the step".
std::string quote_token(const Token& t) {
  if (t.kind == TokKind::End) return "the end of the step";
  if (t.is_op(";")) return "';'";
  return "'" + t.text + "'";
}

// Words that begin statements of their own. Used to tell a forgotten ';'
// from other mistakes.
bool is_statement_word(const Token& t) {
  // A dotted derivative name such as DER.a arrives as one Name token, so it is recognised by its
  // prefix and not by the word table.
  if (t.kind != TokKind::Name) return false;
  return is_step_statement(t.upper) || t.upper.rfind("DER.", 0) == 0;
}

// After "unknown statement 'weight'": the weight is the program's, with the
// statement's own variable when it names one (tokens [from, end) follow the
// word).
std::string weight_hint(const Token& word, const Tokens& toks, size_t from, size_t end) {
  if (!word.is("WEIGHT")) return {};
  // "weight w;" leaves one name between the word and the ';', and the hint can mention w. With
  // several tokens, or with something other than a name, the hint gets an empty view and stays
  // general.
  const bool one_name = from + 1 == end && toks[from].is_name();
  return weight_statement_hint(one_name ? std::string_view(toks[from].text) : std::string_view());
}

// Words that begin programming statements (compiled by the program compiler).
bool is_program_word(const std::string& upper) {
  // These words are accepted as the start of a programming statement without a look at what
  // follows; other first words must be followed by one of the shapes that check_program_statement
  // lists.
  static const char* const words[] = {
      "IF",      "ELSE",     "DO",         "END",        "SELECT",   "WHEN",    "OTHERWISE", "ARRAY",  "CALL",
      "LINK",    "RETURN",   "GOTO",       "GO",         "STOP",     "ABORT",   "DELETE",    "PUT",    "FILE",
      "LABEL",   "LENGTH",   "ATTRIB",     "LEAVE",      "CONTINUE", "DROP",    "KEEP",      "CHAR",   "CHARACTER",
      "NUMERIC", "FUNCTION", "SUBROUTINE", "ENDFUNC",    "ENDSUB",   "OUTARGS", "STRUCT",    "STATIC", "DECLARE",
      "INPUT",   "INCLUDE",  "DELETEFUNC", "DELETESUBR", "LISTFUNC", "LISTSUBR"};
  for (const char* w : words)
    if (upper == w) return true;
  return false;
}

// ---- one statement's parser -----------------------------------------------------

class StatementParser {
 public:
  // The tokens of interest are [begin, end), and toks[end] must exist: it is the ';' or the End
  // token. handle_statement passes the index after the statement's first word as begin, which is
  // why errors about the statement as a whole are placed at begin() - 1.
  StatementParser(const Tokens& toks, size_t begin, size_t end, std::string_view source)
      : t_(toks), pos_(begin), begin_(begin), end_(end), src_(source) {}

  // -- cursor
  const Token& peek(size_t k = 0) const {
    // Looking past the end yields the closing token and not an index out of range, so callers can
    // test peek(1) or peek(2) without checking how many tokens are left.
    size_t i = pos_ + k;
    return i < end_ ? t_[i] : t_[end_];  // t_[end_] is the ';' (or End)
  }
  bool at_end() const { return pos_ >= end_; }
  // At the end this returns the closing token again and stays put, so a loop built on next() has
  // to test at_end() or reject that token to come to a stop.
  const Token& next() {
    const Token& tk = peek();
    if (pos_ < end_) ++pos_;
    return tk;
  }
  size_t pos() const { return pos_; }
  const Token& token(size_t index) const { return t_[index]; }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

  // Leaves the parse_ function at once; handle_statement catches the failure. The problem is
  // placed at the cursor, so checks that use it run before the offending token is taken. Use
  // fail_at when the token has already been consumed.
  [[noreturn]] void fail(std::string message) const { throw StatementFailure{std::move(message), pos_}; }
  [[noreturn]] void fail_at(size_t index, std::string message) const {
    throw StatementFailure{std::move(message), index};
  }

  // Moves the cursor only on a match, so a chain of accept calls can try alternatives from the
  // same place. The closing ';' is outside the statement's range and cannot be accepted here.
  bool accept_op(std::string_view op) {
    if (!at_end() && peek().is_op(op)) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_op(std::string_view op, std::string_view after) {
    if (accept_op(op)) return;
    fail("expected '" + std::string(op) + "' after " + std::string(after) + ", found " + quote_token(peek()));
  }
  bool peek_word(std::string_view upper) const {
    return !at_end() && peek().kind == TokKind::Name && peek().upper == upper;
  }
  bool accept_word(std::string_view upper) {
    if (peek_word(upper)) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A number with an optional sign; "." (missing) only when allowed.
  double number(std::string_view what, bool allow_missing = false) {
    // The sign and the digits are separate tokens, so -5 takes two steps. start remembers where
    // the sign stood, and a value that is too large is reported there with its sign.
    double sign = 1.0;
    size_t start = pos_;
    if (!at_end() && (peek().is_op("-") || peek().is_op("+"))) {
      if (peek().is_op("-")) sign = -1.0;
      ++pos_;
    }
    if (!at_end() && peek().kind == TokKind::Number) {
      const Token& tk = next();
      // A literal beyond the doubles (1e400) is no number: read as infinite
      // it would be a bound or a value nobody wrote.
      if (std::isinf(tk.number))
        fail_at(start, "the value " + std::string(sign < 0 ? "-" : "") + tk.text +
                           " is too large for a number (the largest is about 1.8e308)");
      return sign * tk.number;
    }
    // The test against start refuses a signed missing value: in "-." the sign has already moved
    // the cursor, and the call falls through to the error.
    if (allow_missing && !at_end() && peek().kind == TokKind::Missing && pos_ == start) {
      ++pos_;
      return kovdorv::missing_value();
    }
    fail("expected a number for " + std::string(what) + ", found " + quote_token(peek()));
  }
  // Looks ahead without consuming, and counts a sign only when a number follows within the
  // statement. A '.' for missing does not count, so lists driven by this test, such as the PARMS
  // starting values, hold true numbers.
  bool peek_number() const {
    if (at_end()) return false;
    if (peek().kind == TokKind::Number) return true;
    return (peek().is_op("-") || peek().is_op("+")) && pos_ + 1 < end_ && t_[pos_ + 1].kind == TokKind::Number;
  }

  SourcePlace place(const Token& tk) const { return make_place(tk); }
  static SourcePlace make_place(const Token& tk) {
    SourcePlace p;
    p.line = tk.line;
    p.column = tk.column;
    p.offset = static_cast<uint32_t>(tk.offset);
    return p;
  }

  // A plain variable name (no dots), at most `longest` characters: a longer
  // one is refused where it stands, as the `kind` it would be.
  NameRef variable(std::string_view what, size_t longest = kMaxNameLength, std::string_view kind = "name") {
    // The checks run before the token is taken, so the failure points at the name itself. A dotted
    // name is one token, which is why the dot has to be looked for inside its text.
    if (at_end() || peek().kind != TokKind::Name)
      fail("expected " + std::string(what) + ", found " + quote_token(peek()));
    if (peek().text.find('.') != std::string::npos)
      fail("expected " + std::string(what) + ", found the dotted name '" + peek().text + "'");
    if (peek().text.size() > longest)
      fail("the " + std::string(kind) + " " + peek().text + " is longer than " + std::to_string(longest) +
           " characters");
    const Token& tk = next();
    return NameRef{tk.text, place(tk)};
  }

  // A data-set name: a name (possibly library.member) or a quoted path.
  void data_set(DataSetOption& opt, std::string_view option) {
    // A quoted path is taken from the token's value and a bare name from its text. An empty pair
    // of quotes is refused like a missing name. The option is marked as given after the check, so
    // a failure leaves it as it was.
    const Token& at = peek();
    if (!at_end() && at.kind == TokKind::Name) {
      opt.name = at.text;
    } else if (!at_end() && at.kind == TokKind::String && !at.value.empty()) {
      opt.name = at.value;
    } else {
      fail("expected a data set name after " + std::string(option) + "=, found " + quote_token(at));
    }
    opt.given = true;
    opt.place = place(at);
    ++pos_;
  }

  // "word=" with the word already taken: the value of a numeric option.
  void number_option(NumberOption& opt, const Token& word) {
    // given is set last: if the '=' or the number is wrong, the exception leaves the option
    // unmarked. The place kept is the keyword's, not the number's. Nothing here refuses a repeat,
    // so a second use of the same option replaces the value.
    expect_op("=", word.upper);
    opt.place = place(word);
    opt.value = number(word.upper + "=");
    opt.given = true;
  }

  // A keyword value out of a fixed set: returns the canonical word.
  std::string keyword_value(std::string_view option,
                            std::initializer_list<std::pair<const char*, const char*>> choices) {
    // Matches the whole upper-case word against the spellings; abbreviations count only where the
    // caller lists them. The cursor moves on a match, so a bad value is reported where it stands.
    const Token& at = peek();
    if (!at_end() && at.kind == TokKind::Name) {
      for (const auto& [spelling, canonical] : choices) {
        if (at.upper == spelling) {
          ++pos_;
          return canonical;
        }
      }
    }
    std::string list;
    std::string last;
    for (const auto& [spelling, canonical] : choices) {
      // Compares with the entry just before, so synonyms must stand next to each other in
      // `choices`. RAW, PROJ, PROJECTED, BOTH has PROJ as the canonical word of two neighbours,
      // and the message lists "RAW, PROJ, BOTH".
      if (last == canonical) continue;
      if (!list.empty()) list += ", ";
      list += canonical;
      last = canonical;
    }
    fail("bad value " + quote_token(at) + " for " + std::string(option) + "; expected one of " + list);
  }

  // "word=" with the word already taken: a keyword value out of `choices`,
  // which give the canonical word and the code.
  template <class Code, size_t N>
  void coded_option(CodedOption<Code>& opt, const Token& word, const KeywordChoice<Code> (&choices)[N]) {
    // The typed counterpart of keyword_value: it stores the canonical word together with its code,
    // and sets given only after a match. The list in its error message also drops repeats by
    // comparing neighbours, so rows for one canonical word belong together in the table.
    expect_op("=", word.upper);
    opt.place = place(word);
    const Token& at = peek();
    if (!at_end() && at.kind == TokKind::Name) {
      for (const KeywordChoice<Code>& c : choices) {
        if (at.upper == c.spelling) {
          ++pos_;
          opt.word = c.word;
          opt.code = c.code;
          opt.given = true;
          return;
        }
      }
    }
    std::string list;
    std::string_view last;
    for (const KeywordChoice<Code>& c : choices) {
      if (last == c.word) continue;
      if (!list.empty()) list += ", ";
      list += c.word;
      last = c.word;
    }
    fail("bad value " + quote_token(at) + " for " + word.upper + "=; expected one of " + list);
  }

  // The expression from here up to a top-level ',' (when commas split), a
  // top-level '/' that begins options (ALPHA= or DF=), or the statement end.
  ExpressionText expression(std::string_view what, bool split_commas, bool slash_options) {
    size_t first = pos_;
    // Token positions of the brackets still open. While one is open, commas and slashes belong to
    // the expression: "f(a, b), c" read with split_commas stops at the second comma and yields
    // "f(a, b)".
    std::vector<size_t> open;
    while (!at_end()) {
      const Token& tk = peek();
      if (open.empty() && ends_expression(tk, peek(1), peek(2), split_commas, slash_options)) break;
      if (tk.kind == TokKind::Op) {
        if (tk.text == "(" || tk.text == "[" || tk.text == "{") {
          open.push_back(pos_);
        } else if (tk.text == ")" || tk.text == "]" || tk.text == "}") {
          if (open.empty()) fail("unbalanced parentheses: " + quote_token(tk) + " has no opening match");
          // The position kept on the stack gives back the opening bracket, so "(a]" is refused at
          // the ']' with the '(' named in the message.
          const std::string& o = t_[open.back()].text;
          bool match = (o == "(" && tk.text == ")") || (o == "[" && tk.text == "]") || (o == "{" && tk.text == "}");
          if (!match) fail("unbalanced parentheses: " + quote_token(tk) + " does not close '" + o + "'");
          open.pop_back();
        }
      }
      ++pos_;
    }
    // Reached when the statement ended inside a bracket. The innermost open one is named, at its
    // own place and not at the end of the statement.
    if (!open.empty()) fail_at(open.back(), "unbalanced parentheses: '" + t_[open.back()].text + "' is not closed");
    if (pos_ == first) fail("expected " + std::string(what) + ", found " + quote_token(peek()));
    const Token& a = t_[first];
    const Token& b = t_[pos_ - 1];
    ExpressionText e;
    // The text is cut from the source and not joined from tokens, which keeps its spacing and
    // comments. With the first token at offset 10 and a last one of 3 characters at offset 16, it
    // is the 9 characters from 10 to 19. This relies on a token's text being as long as its
    // spelling in the source.
    e.text = std::string(src_.substr(a.offset, b.offset + b.text.size() - a.offset));
    e.place = place(a);
    return e;
  }

  // Whether `t`, outside brackets, ends an expression of a statement (`next`
  // and `after` follow it): the statement's end; a ',' when commas split
  // expressions; a '/' that begins the options ALPHA= or DF=.
  static bool ends_expression(const Token& t, const Token& next, const Token& after, bool split_commas,
                              bool slash_options) {
    // Shared by expression() and CompilerTokens, so the early limit check splits a statement
    // exactly where the real parse will. A change to the rule must keep both callers in mind.
    if (t.kind == TokKind::End || t.is_op(";")) return true;
    if (split_commas && t.is_op(",")) return true;
    // The '=' is needed to tell options from division: "a / df" divides by a variable named df,
    // while "a / df = 3" ends the expression before the slash.
    return slash_options && t.is_op("/") && next.kind == TokKind::Name &&
           (next.upper == "ALPHA" || next.upper == "DF") && after.is_op("=");
  }

 private:
  const Tokens& t_;
  size_t pos_;
  size_t begin_;
  size_t end_;
  std::string_view src_;
};

// ---- the procedure statement ----------------------------------------------------------

void parse_stats(StatementParser& p, PlotStatsOption& st) {
  // Starts from a fresh option, so a second STATS= replaces the first and does not add to it. The
  // parenthesised form collects single statistics; the bare form takes just NONE, DEFAULT or ALL,
  // so STATS=MSE without parentheses is refused.
  p.expect_op("=", "STATS");
  st = PlotStatsOption{};
  st.given = true;
  if (p.accept_op("(")) {
    st.list_given = true;
    bool any = false;
    while (!p.accept_op(")")) {
      if (p.at_end()) p.fail("unbalanced parentheses: the STATS= list is not closed");
      std::string w = p.keyword_value("STATS=", {{"NOBS", "NOBS"},
                                                 {"NPARM", "NPARM"},
                                                 {"MSE", "MSE"},
                                                 {"VAR", "VAR"},
                                                 {"PVAR", "PVAR"},
                                                 {"MAXINCURV", "MAXINCURV"},
                                                 {"MAXPECURV", "MAXPECURV"},
                                                 {"RMSINCURV", "RMSINCURV"},
                                                 {"RMSPECURV", "RMSPECURV"},
                                                 {"DEFAULT", "DEFAULT"}});
      any = true;
      // keyword_value has already refused other words, so the last branch can be reached by
      // DEFAULT alone. A statistic added to the list above needs a branch of its own here, or it
      // would be taken for DEFAULT.
      if (w == "NOBS") st.nobs = true;
      else if (w == "NPARM") st.nparm = true;
      else if (w == "MSE") st.mse = true;
      else if (w == "VAR") st.var = true;
      else if (w == "PVAR") st.pvar = true;
      else if (w == "MAXINCURV") st.maxincurv = true;
      else if (w == "MAXPECURV") st.maxpecurv = true;
      else if (w == "RMSINCURV") st.rmsincurv = true;
      else if (w == "RMSPECURV") st.rmspecurv = true;
      else st.list_default = true;
    }
    if (!any) p.fail("the STATS= list is empty");
    return;
  }
  std::string w = p.keyword_value("STATS=", {{"NONE", "NONE"}, {"DEFAULT", "DEFAULT"}, {"ALL", "ALL"}});
  if (w == "NONE") st.none = true;
  else if (w == "ALL") st.all = true;
  else st.default_word = true;
}

// Called with the option word already taken. The letter is the first character of the canonical
// word, so PROJECTED and PROJ both give 'P', next to 'R' and 'B'.
void parse_residual_type(StatementParser& p, KeywordOption& opt, const Token& word) {
  p.expect_op("=", "RESIDUALTYPE");
  opt.place = p.place(word);
  opt.word =
      p.keyword_value("RESIDUALTYPE=", {{"RAW", "RAW"}, {"PROJ", "PROJ"}, {"PROJECTED", "PROJ"}, {"BOTH", "BOTH"}});
  opt.letter = opt.word[0];
  opt.given = true;
}

// Options in parentheses after a plot request: `handle` takes one option word.
void parse_paren_options(StatementParser& p, std::string_view what, const std::function<bool(const Token&)>& handle) {
  // The parentheses are optional, and without them nothing is consumed. The handler is called
  // after its word has been taken and may read on, for example "=value".
  if (!p.accept_op("(")) return;
  while (!p.accept_op(")")) {
    if (p.at_end()) p.fail("unbalanced parentheses: the options of " + std::string(what) + " are not closed");
    // The error below is placed at pos() - 1, so a handler that does not know a word must return
    // false before it takes further tokens; otherwise the message would point at the wrong one.
    const Token& w = p.next();
    if (w.kind != TokKind::Name || !handle(w))
      p.fail_at(p.pos() - 1, "unknown option " + quote_token(w) + " of " + std::string(what));
  }
}

// An option written on a plot request that does not take it, when another
// request (or PLOTS itself) does: says where it belongs.
// Returns false (an unknown option) when no plot request takes it.
bool misplaced_plot_option(StatementParser& p, const Token& o, const char* request) {
  static const struct {
    const char* word;
    const char* owners;
  } owners[] = {
      {"LABELOBS", "DIAGNOSTICS"},
      {"LEVERAGETYPE", "DIAGNOSTICS"},
      {"SMOOTH", "RESIDUALS"},
      {"NOCLM", "FIT"},
      {"NOCLI", "FIT"},
      {"NOLIMITS", "FIT"},
      {"CONTLEG", "FIT"},
      {"OBS", "FIT"},
      {"OBSERVATIONS", "FIT"},
      {"STATS", "PLOTS, DIAGNOSTICS and FIT"},
      {"RESIDUALTYPE", "PLOTS, DIAGNOSTICS and RESIDUALS"},
      {"UNPACK", "PLOTS, DIAGNOSTICS and RESIDUALS"},
  };
  // A match throws from fail_at, so the function returns only when the word is in none of the
  // rows. Callers pass the false on to parse_paren_options, which reports an unknown option. It
  // must be called after the request has tried its own options, since the table also lists those.
  for (const auto& x : owners)
    if (o.upper == x.word)
      p.fail_at(p.pos() - 1, "the option " + quote_token(o) + " belongs to " + x.owners + ", not to " + request);
  return false;
}

void parse_plot_request(StatementParser& p, PlotsOption& plots) {
  // Requests set flags in a shared PlotsOption and do not clear earlier ones: "(fit(noclm)
  // fit(nocli))" ends with both limits switched off. ALL and NONE are recorded as written, without
  // a check for requests that contradict them.
  const Token& w = p.next();
  if (w.kind != TokKind::Name) p.fail_at(p.pos() - 1, "expected a plot request, found " + quote_token(w));
  const std::string& u = w.upper;
  if (u == "ALL") {
    plots.all = true;
  } else if (u == "NONE") {
    plots.none = true;
  } else if (u == "DIAGNOSTICS" || u == "DIAGNOSTICSPANEL") {
    auto& d = plots.diagnostics;
    d.named = true;
    parse_paren_options(p, "DIAGNOSTICS", [&](const Token& o) {
      if (o.upper == "UNPACK" || o.upper == "UNPACKPANEL") d.unpack = true;
      else if (o.upper == "LABELOBS") d.label_obs = true;
      else if (o.upper == "RESIDUALTYPE") parse_residual_type(p, d.residual_type, o);
      else if (o.upper == "LEVERAGETYPE") {
        p.expect_op("=", "LEVERAGETYPE");
        d.leverage_type.place = p.place(o);
        d.leverage_type.word = p.keyword_value(
            "LEVERAGETYPE=",
            {{"TAN", "TAN"}, {"TANGENTIAL", "TAN"}, {"JAC", "JAC"}, {"JACOBIAN", "JAC"}, {"BOTH", "BOTH"}});
        d.leverage_type.letter = d.leverage_type.word[0];
        d.leverage_type.given = true;
      } else if (o.upper == "STATS") parse_stats(p, d.stats);
      else return misplaced_plot_option(p, o, "DIAGNOSTICS");
      return true;
    });
  } else if (u == "RESIDUALS" || u == "RESIDUALSPANEL" || u == "RESIDUALPLOT") {
    auto& r = plots.residuals;
    r.named = true;
    parse_paren_options(p, "RESIDUALS", [&](const Token& o) {
      if (o.upper == "UNPACK" || o.upper == "UNPACKPANEL") r.unpack = true;
      else if (o.upper == "SMOOTH") r.smooth = true;
      else if (o.upper == "RESIDUALTYPE") parse_residual_type(p, r.residual_type, o);
      else return misplaced_plot_option(p, o, "RESIDUALS");
      return true;
    });
  } else if (u == "FIT" || u == "FITPLOT") {
    auto& f = plots.fit;
    f.named = true;
    parse_paren_options(p, "FIT", [&](const Token& o) {
      if (o.upper == "NOCLM") f.no_clm = true;
      else if (o.upper == "NOCLI") f.no_cli = true;
      else if (o.upper == "NOLIMITS") f.no_limits = true;
      else if (o.upper == "CONTLEG") {
        f.contour_legend = true;
        f.contour_legend_place = p.place(o);
      } else if (o.upper == "OBS" || o.upper == "OBSERVATIONS") {
        p.expect_op("=", "OBS");
        f.obs.place = p.place(o);
        f.obs.word = p.keyword_value("OBS=", {{"GRADIENT", "GRADIENT"},
                                              {"NONE", "NONE"},
                                              {"OUTLINE", "OUTLINE"},
                                              {"OUTLINEGRADIENT", "OUTLINEGRADIENT"}});
        // The first letters here are G, N, O and O: OUTLINE and OUTLINEGRADIENT share one, so code
        // that must tell them apart has to use the word.
        f.obs.letter = f.obs.word[0];
        f.obs.given = true;
      } else if (o.upper == "STATS") parse_stats(p, f.stats);
      else return misplaced_plot_option(p, o, "FIT");
      return true;
    });
  } else {
    p.fail_at(p.pos() - 1,
              "unknown plot request " + quote_token(w) + "; expected ALL, NONE, DIAGNOSTICS, RESIDUALS or FIT");
  }
}

void parse_plots(StatementParser& p, PlotsOption& plots, const Token& word) {
  // A second PLOTS option starts afresh and discards the requests of the first. In
  // "plots(unpack)=(fit residuals)" the first parentheses hold options for the plots as a whole,
  // the second the list of requests.
  plots = PlotsOption{};
  plots.given = true;
  plots.place = p.place(word);
  parse_paren_options(p, "PLOTS", [&](const Token& o) {
    if (o.upper == "UNPACK" || o.upper == "UNPACKPANEL") plots.unpack = true;
    else if (o.upper == "RESIDUALTYPE") parse_residual_type(p, plots.residual_type, o);
    else if (o.upper == "STATS") parse_stats(p, plots.stats);
    else return misplaced_plot_option(p, o, "PLOTS");
    return true;
  });
  // PLOTS with global options and no '=' is complete: requests_given stays false, which sets it
  // apart from a list that was written out.
  if (!p.accept_op("=")) return;
  plots.requests_given = true;
  if (p.accept_op("(")) {
    bool any = false;
    while (!p.accept_op(")")) {
      if (p.at_end()) p.fail("unbalanced parentheses: the list of plot requests is not closed");
      parse_plot_request(p, plots);
      any = true;
    }
    if (!any) p.fail("the list of plot requests is empty");
  } else {
    parse_plot_request(p, plots);
  }
}

void check_at_least(StatementParser& p, const NumberOption& opt, const char* name, double low, bool inclusive,
                    size_t at, double high = 1.7976931348623157e308) {
  // `at` is the token index of the option's keyword, where the error is placed. The default for
  // `high` is the largest double, so an option without an upper limit passes that test with any
  // finite value. With low = 1 and inclusive true, 1 passes and 0.5 is refused; with inclusive
  // false, 1 is refused too.
  bool ok = inclusive ? opt.value >= low : opt.value > low;
  if (!std::isfinite(opt.value) || !ok) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", low);
    p.fail_at(at, std::string("bad value for ") + name + "=: it must be " +
                      (inclusive ? "at least " : "greater than ") + buf);
  }
  if (opt.value > high) {
    char buf[64];
    // Seventeen digits print the limit exactly enough to be typed back; %g would round a large
    // count to six digits and could name a value above the limit.
    std::snprintf(buf, sizeof buf, "%.17g", high);
    p.fail_at(at, std::string("bad value for ") + name + "=: it must be at most " + buf);
  }
}

// The row of an option table that `keyword` names, or null.
template <class Spec, size_t N>
const Spec* find_option(const Spec (&table)[N], std::string_view keyword) {
  // Tables are short arrays searched in order, so if a keyword stood in two rows the first would
  // be used.
  for (const Spec& s : table)
    if (s.keyword == keyword) return &s;
  return nullptr;
}

template <size_t N>
bool names_option(const std::string_view (&keywords)[N], std::string_view keyword) {
  return std::find(std::begin(keywords), std::end(keywords), keyword) != std::end(keywords);
}

void parse_procedure(StatementParser& p, ProcOptions& o) {
  while (!p.at_end()) {
    // Kept before the word is taken, because by the time an error is found the cursor may be past
    // the option's value.
    size_t at = p.pos();
    const Token& w = p.next();
    if (w.kind != TokKind::Name) p.fail_at(at, "expected an option of the DORV statement, found " + quote_token(w));
    const std::string& u = w.upper;
    if (const NumberOptionSpec* n = find_option(PROC_NUMBER_OPTIONS, u)) {
      // The table row holds a pointer to a member of ProcOptions, so a plain numeric option needs
      // a new row and no new branch. The same holds for the flags below.
      NumberOption& opt = o.*(n->field);
      p.number_option(opt, w);
      // The range check runs after the value has been stored, and a failure throws, so the error
      // is recorded for the step even though the option already holds the value.
      if (n->checked) check_at_least(p, opt, u.c_str(), n->low, n->inclusive, at, n->high);
    } else if (const FlagOptionSpec* f = find_option(PROC_FLAG_OPTIONS, u)) {
      // Without this, "flag=1" would set the flag and then complain about the '=' as if it were an
      // option.
      if (p.peek().is_op("=")) p.fail("option " + u + " takes no value");
      // One keyword may switch on several fields; null entries are unused places in the row.
      for (FlagOptionSpec::Flag fl : f->fields)
        if (fl != nullptr) o.*fl = true;
    } else if (u == "DATA") {
      p.expect_op("=", "DATA");
      p.data_set(o.data, "DATA");
    } else if (u == "OUTEST") {
      p.expect_op("=", "OUTEST");
      p.data_set(o.outest, "OUTEST");
    } else if (names_option(METHOD_KEYWORDS, u)) {
      p.coded_option(o.method, w, METHOD_CHOICES);
    } else if (names_option(SMETHOD_KEYWORDS, u)) {
      p.coded_option(o.smethod, w, SMETHOD_CHOICES);
    } else if (u == "PLOTS" || u == "PLOT") {
      parse_plots(p, o.plots, w);
    } else if (p.peek().is_op("=")) {
      p.fail_at(at, "unknown option " + w.text + "= in the DORV statement");
    } else {
      p.fail_at(at, "unknown option " + quote_token(w) + " in the DORV statement");
    }
  }
}

// ---- PARMS ---------------------------------------------------------------------------

constexpr size_t MAX_RANGE_VALUES = 1000000;

// Turns one item into the values it stands for. A single value is copied; a range counts its
// values first and fills them afterwards, so an absurd range is refused before memory is spent on
// it.
void expand_item(StatementParser& p, const ParmValueItem& item, std::vector<double>& out, size_t at) {
  if (!item.range) {
    out.push_back(item.from);
    return;
  }
  double span = item.to - item.from;
  if (item.by == 0.0) p.fail_at(at, "bad value for BY: the step of a range cannot be 0");
  // A range whose ends are equal has no direction, so any nonzero BY is accepted and gives the one
  // value.
  if (span != 0.0 && (span > 0) != (item.by > 0)) p.fail_at(at, "bad range: BY goes away from the TO value");
  // The small margins make up for steps that have no exact binary form. For 0 TO 0.3 BY 0.1 the
  // quotient comes out as 2.9999999999999996; a bare floor would give 2 and lose the last value,
  // with the margins it gives 3 and the count is 4.
  double count = std::floor(span / item.by * (1.0 + 1e-12) + 1e-9) + 1.0;
  // Written as a negated comparison so that a count that is not a number is refused too, before
  // the conversion to size_t, which is undefined for values out of range.
  if (!(count >= 1.0) || count > static_cast<double>(MAX_RANGE_VALUES)) {
    char said[32] = "more than 1000000";
    if (count >= 1.0) std::snprintf(said, sizeof said, "%.15g", count);
    p.fail_at(at, "bad range: it gives " + std::string(said) + " starting values, more than the " +
                      std::to_string(MAX_RANGE_VALUES) + " a range may give");
  }
  auto n = static_cast<size_t>(count);
  // Each value is computed from the start and not by adding BY repeatedly, so rounding errors do
  // not build up along a long range. The last value may still differ from TO by a rounding.
  for (size_t i = 0; i < n; ++i) out.push_back(item.from + static_cast<double>(i) * item.by);
}

void parse_parms(StatementParser& p, ParmsStatement& s, std::string_view word) {
  const std::string keyword(word);
  // Reads groups of the form "names = values": in "a b = 1 2 c = 5" the first group has the names
  // a, b and the values 1, 2, and the name c begins the second. A group without '=' keeps its
  // names and has_values stays false.
  while (!p.at_end() && !p.peek().is_op("/")) {
    ParmGroup g;
    while (!p.at_end() && p.peek().kind == TokKind::Name) {
      g.names.push_back(p.variable("a parameter name", static_cast<size_t>(kMaxParameterName), "parameter name"));
    }
    if (g.names.empty()) p.fail("expected a parameter name, found " + quote_token(p.peek()));
    if (p.accept_op("=")) {
      g.has_values = true;
      if (!p.peek_number())
        p.fail("expected a starting value for " + g.names.back().name + ", found " + quote_token(p.peek()));
      while (p.peek_number()) {
        size_t at = p.pos();
        ParmValueItem item;
        item.place = p.place(p.peek());
        item.from = p.number("a starting value");
        if (p.accept_word("TO")) {
          item.range = true;
          item.to = p.number("TO");
          // Without BY the step is 1 towards TO: "5 to 1" gives 5, 4, 3, 2, 1. An explicit BY must
          // have the right sign itself; expand_item refuses one that leads away.
          item.by = item.to >= item.from ? 1.0 : -1.0;
          if (p.accept_word("BY")) item.by = p.number("BY");
        }
        // The group keeps both forms: values holds the expanded numbers and items the ranges as
        // written, with their places. `at` is the first token of the item, so a bad BY is reported
        // at the start of its range.
        expand_item(p, item, g.values, at);
        g.items.push_back(item);
        // A comma may separate two values or two groups, so a number or a name may follow it. A
        // comma before the ';' or the '/' is refused.
        if (p.accept_op(",") && !p.peek_number() && !(p.peek().kind == TokKind::Name))
          p.fail("expected a starting value after ',', found " + quote_token(p.peek()));
      }
    }
    s.groups.push_back(std::move(g));
  }
  if (p.accept_op("/")) {
    while (!p.at_end()) {
      const Token& w = p.next();
      if (w.kind == TokKind::Name && (w.upper == "PDATA" || w.upper == "DATA")) {
        p.expect_op("=", w.upper);
        p.data_set(s.pdata, w.upper);
      } else {
        p.fail_at(p.pos() - 1, "unknown option " + quote_token(w) + " of the " + keyword + " statement");
      }
    }
  }
  // Checked after the options, since "parms / pdata=set;" is complete without a name in the
  // statement itself.
  if (s.groups.empty() && !s.pdata.given)
    p.fail_at(p.begin() - 1, "the " + keyword + " statement names no parameter and no PDATA= data set");
}

// ---- BOUNDS --------------------------------------------------------------------------

int bound_operator(const Token& t) {
  // Returns 0 for a token that is no comparison, and parse_bounds uses the result as a condition,
  // so the BOUND_ codes must be nonzero. "=<" and "=>" are accepted as other spellings.
  if (t.kind != TokKind::Op) return 0;
  if (t.text == "<=" || t.text == "=<") return BOUND_LE;
  if (t.text == "<") return BOUND_LT;
  if (t.text == ">=" || t.text == "=>") return BOUND_GE;
  if (t.text == ">") return BOUND_GT;
  return 0;
}

void parse_bounds(StatementParser& p, BoundsStatement& s) {
  while (true) {
    // One chain holds operands in a flat list and, for each comparison, where its right side
    // begins. "0 <= a b <= 10" gives the operands 0, a, b, 10 and two groups: one starting at
    // operand 1 and one at operand 3.
    BoundChain c;
    // True at the start and after a comparison. It refuses a comparison with nothing on its left,
    // two comparisons in a row and, after the loop, one with nothing on its right.
    bool expect_operand = true;
    while (!p.at_end() && !p.peek().is_op(",")) {
      const Token& tk = p.peek();
      if (int op = bound_operator(tk)) {
        if (c.operands.empty() || expect_operand)
          p.fail("bad BOUNDS relation: " + quote_token(tk) + " needs a parameter or a number on its left");
        c.groups.push_back(BoundGroup{static_cast<int32_t>(c.operands.size()), op, p.place(tk)});
        p.next();
        expect_operand = true;
        continue;
      }
      if (tk.kind == TokKind::Op &&
          (tk.text == "=" || tk.text == "^=" || tk.text == "~=" || tk.text == "<>" || tk.text == "><"))
        p.fail("bad BOUNDS relation " + quote_token(tk) + "; use <=, <, >= or >");
      // A sign right after an operand makes a sum such as b + 1, which a
      // bound cannot hold: read as the list "b 1" it would bound against b
      // and against 1 instead.
      if (!expect_operand && (tk.is_op("+") || tk.is_op("-")))
        p.fail("a BOUNDS side lists parameters and numbers and cannot add or subtract: " + quote_token(tk) + " after " +
               quote_token(p.token(p.pos() - 1)) + " makes a sum");
      ParsedOperand op;
      op.place = p.place(tk);
      if (p.peek_number()) {
        op.is_number = true;
        size_t first = p.pos();
        op.value = p.number("a bound");
        // Joins the tokens of the number, so a value written "- 5" is named "-5" in later use,
        // without the blank.
        for (size_t k = first; k < p.pos(); ++k) op.name += p.token(k).text;
      } else if (tk.kind == TokKind::Name && tk.text.find('.') == std::string::npos) {
        op.name = tk.text;
        p.next();
      } else {
        p.fail("a BOUNDS operand must be a parameter name or a number, found " + quote_token(tk));
      }
      c.operands.push_back(std::move(op));
      expect_operand = false;
    }
    // A comma must be followed by another chain: after "a > 0," the loop runs once more, finds
    // nothing and fails here.
    if (c.operands.empty() && c.groups.empty())
      p.fail("expected a bound such as 0 <= a, found " + quote_token(p.peek()));
    if (c.groups.empty()) p.fail("bad BOUNDS relation: no comparison (<=, <, >= or >) before " + quote_token(p.peek()));
    if (expect_operand) p.fail("bad BOUNDS relation: the comparison needs a parameter or a number on its right");
    s.chains.push_back(std::move(c));
    if (!p.accept_op(",")) break;
  }
}

// ---- ESTIMATE and CONTRAST -----------------------------------------------------------------

// The quoted label names the row of the statement in its table; it is
// required, so that a table never shows a row whose origin is unclear.
template <class S>
void parse_label_and_expressions(StatementParser& p, S& s, const char* keyword) {
  if (p.at_end() || p.peek().kind != TokKind::String)
    p.fail(std::string("expected a quoted label after ") + keyword + ", found " + quote_token(p.peek()));
  const Token& l = p.next();
  s.label = l.value;
  s.label_place = p.place(l);
  while (true) {
    // Both flags are on: commas separate expressions, and a '/' before ALPHA= or DF= ends the last
    // one. expression() refuses an empty piece, so "a,,b" and a trailing comma are errors.
    s.expressions.push_back(p.expression(std::string("an expression in the ") + keyword + " statement", true, true));
    if (!p.accept_op(",")) break;
  }
}

void parse_estimate(StatementParser& p, EstimateStatement& s) {
  parse_label_and_expressions(p, s, "ESTIMATE");
  if (p.accept_op("/")) {
    while (!p.at_end()) {
      const Token& w = p.next();
      if (w.is("ALPHA")) p.number_option(s.alpha, w);
      else if (w.is("DF")) p.number_option(s.df, w);
      else p.fail_at(p.pos() - 1, "unknown option " + quote_token(w) + " of the ESTIMATE statement");
    }
  }
}

void parse_contrast(StatementParser& p, ContrastStatement& s) {
  parse_label_and_expressions(p, s, "CONTRAST");
  // ends_expression also stops at "/ alpha=" for this statement, so ALPHA= gets this far and is
  // refused as an unknown option and not read as part of a division.
  if (p.accept_op("/")) {
    while (!p.at_end()) {
      const Token& w = p.next();
      if (w.is("DF")) p.number_option(s.df, w);
      else p.fail_at(p.pos() - 1, "unknown option " + quote_token(w) + " of the CONTRAST statement");
    }
  }
}

// ---- OUTPUT ---------------------------------------------------------------------------

int output_slot(const std::string& u) {
  // Aliases lead to the same slot, for example P, PRED and PREDICTED, which lets parse_output
  // notice a statistic that is asked for twice under different names. 0 is the answer for an
  // unknown word, so the slot constants must not use it.
  static const std::map<std::string, int> slots = {
      {"PREDICTED", OUTPUT_PREDICTED},
      {"P", OUTPUT_PREDICTED},
      {"PRED", OUTPUT_PREDICTED},
      {"STDP", OUTPUT_STDP},
      {"L95M", OUTPUT_L95M},
      {"U95M", OUTPUT_U95M},
      {"L95", OUTPUT_L95},
      {"U95", OUTPUT_U95},
      {"RESIDUAL", OUTPUT_RESIDUAL},
      {"R", OUTPUT_RESIDUAL},
      {"STDR", OUTPUT_STDR},
      {"STUDENT", OUTPUT_STUDENT},
      {"LCLM", OUTPUT_LCLM},
      {"UCLM", OUTPUT_UCLM},
      {"LCL", OUTPUT_LCL},
      {"UCL", OUTPUT_UCL},
      {"PARMS", OUTPUT_PARMS},
      {"H", OUTPUT_H},
      {"SSE", OUTPUT_SSE},
      {"ESS", OUTPUT_SSE},
      {"WEIGHT", OUTPUT_WEIGHT},
      {"STDI", OUTPUT_STDI},
      {"RESEXPEC", OUTPUT_RESEXPEC},
      {"REXPEC", OUTPUT_RESEXPEC},
      {"PROJRES", OUTPUT_PROJRES},
      {"PRES", OUTPUT_PROJRES},
      {"PROJSTUDENT", OUTPUT_PROJSTUDENT},
      {"PRSTUD", OUTPUT_PROJSTUDENT},
      {"J", OUTPUT_J},
      {"LMAX", OUTPUT_LMAX},
  };
  auto it = slots.find(u);
  return it == slots.end() ? 0 : it->second;
}

void parse_output(StatementParser& p, OutputStatement& s) {
  while (!p.at_end() && !p.peek().is_op("/")) {
    size_t at = p.pos();
    const Token& w = p.next();
    if (w.kind != TokKind::Name)
      p.fail_at(at, "expected an OUTPUT keyword such as OUT= or PREDICTED=, found " + quote_token(w));
    if (w.upper == "OUT") {
      p.expect_op("=", "OUT");
      p.data_set(s.out, "OUT");
      continue;
    }
    int k = output_slot(w.upper);
    if (k == 0) {
      // These are valid words of the statement in the wrong part of it, so the message says where
      // they go and does not call them unknown.
      if (w.upper == "ALPHA" || w.upper == "DER")
        p.fail_at(at, w.upper + " belongs after the '/' of the OUTPUT statement");
      p.fail_at(at, "unknown option " + quote_token(w) + " of the OUTPUT statement");
    }
    OutputKeywordSlot& slot = s.slots[static_cast<size_t>(k)];
    // Compared by slot and not by spelling: "p=a predicted=b" is refused at the second keyword.
    if (slot.given) p.fail_at(at, "the OUTPUT statement gives " + w.upper + "= (or another name of it) twice");
    p.expect_op("=", w.upper);
    slot = OutputKeywordSlot{};
    slot.given = true;
    slot.place = p.place(w);
    // The list of names has no end mark, so a name followed by '=' is taken as the next keyword:
    // in "p=yhat low r=res" the names of P are yhat and low, and r begins a new option.
    while (!p.at_end() && p.peek().kind == TokKind::Name && !p.peek(1).is_op("="))
      slot.names.names.push_back(p.variable("a variable name"));
    if (slot.names.empty()) p.fail("expected a variable name after " + w.upper + "=, found " + quote_token(p.peek()));
  }
  if (p.accept_op("/")) {
    while (!p.at_end()) {
      const Token& w = p.next();
      if (w.is("ALPHA")) p.number_option(s.alpha, w);
      else if (w.is("DER")) s.der = true;
      else p.fail_at(p.pos() - 1, "unknown option " + quote_token(w) + " of the OUTPUT statement");
    }
  }
  // OUT= may stand anywhere among the keywords, so its absence can be judged only after the whole
  // statement has been read.
  if (!s.out.given) p.fail_at(p.begin() - 1, "the OUTPUT statement needs OUT= to name its data set");
}

// ---- PROFILE and BOOTSTRAP -----------------------------------------------------------------

void parse_profile(StatementParser& p, ProfileStatement& s) {
  while (!p.at_end() && !p.peek().is_op("/")) s.parameters.names.push_back(p.variable("a parameter name"));
  // The parameter list may be empty, and without a '/' the statement ends here; tokens left over,
  // such as a number, are then reported by handle_statement.
  if (!p.accept_op("/")) return;
  while (!p.at_end()) {
    size_t at = p.pos();
    const Token& w = p.next();
    const std::string& u = w.upper;
    if (w.kind != TokKind::Name) p.fail_at(at, "expected a PROFILE option, found " + quote_token(w));
    if (u == "RANGE") {
      p.expect_op("=", "RANGE");
      s.range_place = p.place(w);
      // Either bound and the step may be '.', stored as the missing value. range_given is set
      // after the three numbers and both words have been read, so an incomplete RANGE= leaves it
      // false.
      s.range_lower = p.number("RANGE=", true);
      if (!p.accept_word("TO")) p.fail("RANGE= must be written lower TO upper BY step; found " + quote_token(p.peek()));
      s.range_upper = p.number("TO", true);
      if (!p.accept_word("BY")) p.fail("RANGE= must be written lower TO upper BY step; found " + quote_token(p.peek()));
      s.range_step = p.number("BY", true);
      s.range_given = true;
    } else if (u == "PROFDATA") {
      p.expect_op("=", "PROFDATA");
      p.data_set(s.profdata, "PROFDATA");
    } else if (u == "TPLOT" || u == "T" || u == "PROFILET" || u == "ZETA") {
      s.tplot = true;
    } else if (u == "CONFCURV" || u == "CCURV") {
      s.confcurv = true;
    } else if (u == "JACKKNIFE") {
      s.jackknife = true;
    } else if (u == "ALL") {
      s.all = true;
    } else {
      p.fail_at(at, "unknown option " + quote_token(w) + " of the PROFILE statement");
    }
  }
}

// The words of KW(word ...), KW=word or KW=(word ...); `handle` takes one word.
void parse_word_list(StatementParser& p, const std::string& what,
                     const std::function<bool(const std::string&)>& handle) {
  // With neither '=' nor '(' nothing is consumed and nothing is an error: "bootci" alone sets the
  // caller's own flag and selects no types. Without parentheses just one word is taken, so in
  // "ci=bc perc" the word perc is read as the next option.
  bool eq = p.accept_op("=");
  if (p.accept_op("(")) {
    bool any = false;
    while (!p.accept_op(")")) {
      if (p.at_end()) p.fail("unbalanced parentheses: the list of " + what + " is not closed");
      const Token& w = p.next();
      if (w.kind != TokKind::Name || !handle(w.upper))
        p.fail_at(p.pos() - 1, "bad value " + quote_token(w) + " for " + what);
      any = true;
    }
    if (!any) p.fail("the list of " + what + " is empty");
  } else if (eq) {
    const Token& w = p.next();
    if (w.kind != TokKind::Name || !handle(w.upper))
      p.fail_at(p.pos() - 1, "bad value " + quote_token(w) + " for " + what);
  }
}

void parse_bootstrap(StatementParser& p, BootstrapStatement& s) {
  // The slash is optional here; the result is ignored on purpose, so options may follow the
  // keyword directly.
  p.accept_op("/");
  while (!p.at_end()) {
    size_t at = p.pos();
    const Token& w = p.next();
    const std::string& u = w.upper;
    if (w.kind != TokKind::Name) p.fail_at(at, "expected a BOOTSTRAP option, found " + quote_token(w));
    if (u == "NSAMPLES") {
      p.number_option(s.nsamples, w);
      check_at_least(p, s.nsamples, "NSAMPLES", 1, true, at, kLargestCount);
    } else if (u == "SEED") {
      p.number_option(s.seed, w);
    } else if (u == "BOOTDATA" || u == "DATA") {
      p.expect_op("=", u);
      p.data_set(s.bootdata, u);
    } else if (u == "DGP") {
      p.expect_op("=", "DGP");
      s.dgp_place = p.place(w);
      std::string k = p.keyword_value("DGP=", {{"RESIDUAL", "RESIDUAL"}, {"RES", "RESIDUAL"}, {"WILD", "WILD"}});
      s.dgp_given = true;
      s.dgp = k == "WILD" ? BOOT_DGP_WILD : BOOT_DGP_RESIDUAL;
      // A list is read after RESIDUAL (or RES) only. After DGP=WILD a '(' is left to the main
      // loop, which refuses it because it is not an option name.
      if (s.dgp == BOOT_DGP_RESIDUAL && p.peek().is_op("(")) {
        parse_word_list(p, "DGP=RESIDUAL", [&](const std::string& v) {
          if (v == "ADJSSE") s.adjsse = true;
          else if (v == "JAC") s.jac = true;
          else if (v == "RAW") s.raw = true;
          else if (v == "TAN") s.tan = true;
          else return false;
          return true;
        });
      }
    } else if (u == "BOOTPLOTS" || u == "PLOTS") {
      // Set before the list is read, so the bare option counts as a request for plots even when no
      // kind is named.
      s.bootplots = true;
      parse_word_list(p, u, [&](const std::string& v) {
        if (v == "HIST") s.plots_hist = true;
        else if (v == "SCATTER") s.plots_scatter = true;
        else if (v == "ALL") s.plots_all = true;
        else return false;
        return true;
      });
    } else if (u == "BOOTCI" || u == "CI") {
      s.bootci = true;
      parse_word_list(p, u, [&](const std::string& v) {
        if (v == "BC") s.ci_bc = true;
        else if (v == "NORMAL") s.ci_normal = true;
        else if (v == "PERC") s.ci_perc = true;
        else if (v == "ALL") s.ci_all = true;
        else return false;
        return true;
      });
    } else if (u == "BOOTCOV" || u == "COV") {
      s.bootcov = true;
    } else if (u == "BOOTCORR" || u == "CORR") {
      s.bootcorr = true;
    } else {
      p.fail_at(at, "unknown option " + quote_token(w) + " of the BOOTSTRAP statement");
    }
  }
}

// ---- the small statements ---------------------------------------------------------------

void parse_by(StatementParser& p, ByStatement& s) {
  bool descending = false;
  while (!p.at_end()) {
    // DESCENDING holds for the next variable and is then cleared: "by descending a b" sorts a
    // downwards and b upwards. NOTSORTED applies to the whole statement wherever it stands. Both
    // words are tested before the name, so neither can be the name of a BY variable here.
    if (p.accept_word("DESCENDING")) {
      descending = true;
      continue;
    }
    if (p.accept_word("NOTSORTED")) {
      s.notsorted = true;
      continue;
    }
    s.variables.push_back(ByVariable{p.variable("a BY variable"), descending});
    descending = false;
  }
  if (s.variables.empty()) p.fail_at(p.begin() - 1, "the BY statement names no variable");
  // Checked after the missing-variable error, so "by descending;" is told that no variable is
  // named, and "by a descending;" that the word comes too late.
  if (descending) p.fail("DESCENDING must come before the variable it applies to");
}

void parse_names(StatementParser& p, NameList& list, const char* keyword) {
  while (!p.at_end()) list.names.push_back(p.variable("a variable name"));
  if (list.empty()) p.fail_at(p.begin() - 1, std::string("the ") + keyword + " statement names no variable");
}

void parse_model(StatementParser& p, ModelStatement& s) {
  if (p.at_end()) p.fail("the MODEL statement needs 'dependent = expression'");
  s.dependent = p.variable("the dependent variable");
  p.expect_op("=", "the dependent variable of MODEL");
  // Neither commas nor slashes split this expression, so it runs to the end of the statement and a
  // '/' in it is a division.
  s.expression = p.expression("the model expression", false, false);
}

void parse_derivative(StatementParser& p, DerivativeStatement& s, const Token& first) {
  // first.text is DER.a or DER.a.b
  std::string rest = first.text.substr(4);
  // The prefix "DER." is four characters. "DER.a.b" leaves "a.b", split at position 1 into a and
  // b; "DER.a" has no second dot and second stays empty. Both names carry the place of the whole
  // token.
  size_t dot = rest.find('.');
  SourcePlace pl = p.place(first);
  s.first = NameRef{rest.substr(0, dot), pl};
  if (dot != std::string::npos) {
    s.second = NameRef{rest.substr(dot + 1), pl};
    if (s.second.name.find('.') != std::string::npos)
      p.fail_at(p.begin() - 1, "'" + first.text + "' is not a derivative name; write DER.a or DER.a.b");
  }
  p.expect_op("=", first.text);
  s.expression = p.expression("the derivative's expression", false, false);
}

void parse_format(StatementParser& p, FormatStatement& s) {
  // Collects variables until a format closes the item. "a b 8.2 c" gives one item with a, b and
  // the format 8.2, and a last item with c and no format.
  FormatItem item;
  while (!p.at_end()) {
    // A format is a run of adjacent tokens that ends with a '.' or holds a
    // number with a '.': 8.2, BEST12., $CHAR10.
    size_t k = 0;
    bool has_dot = false;
    while (p.pos() + k < p.end()) {
      const Token& x = p.peek(k);
      // A blank ends the run, which is what separates "b" from the "8.2" after it; the first token
      // may have a blank before it. In a name that is followed by a blank the run holds no '.',
      // and the name is taken as a variable.
      if (k > 0 && x.space_before) break;
      if (x.kind == TokKind::String) break;
      ++k;
      if (x.kind == TokKind::Missing || (x.kind == TokKind::Number && x.text.find('.') != std::string::npos)) {
        has_dot = true;
        break;
      }
    }
    if (!has_dot) {
      item.variables.push_back(p.variable("a variable name or a format"));
      continue;
    }
    if (item.variables.empty()) p.fail("a format needs a variable before it, found " + quote_token(p.peek()));
    const size_t format_at = p.pos();
    for (size_t i = 0; i < k; ++i) item.format += p.next().text;
    if (!kov::parse_var_format(item.format))
      p.fail_at(format_at, "'" + item.format +
                               "' is not a format this system shows: write w.d, Fw.d, BESTw., Ew., Ew.d, PVALUEw.d or "
                               "$w. (width 1 to " +
                               std::to_string(kov::kMaxFormatWidth) + ", fewer decimals than the width)");
    s.items.push_back(std::move(item));
    // item was moved from, so it is given a fresh value before it collects the next variables.
    item = FormatItem{};
  }
  if (!item.variables.empty()) s.items.push_back(std::move(item));  // variables without a format
  if (s.items.empty()) p.fail_at(p.begin() - 1, "the FORMAT statement names no variable");
}

// ---- classification ---------------------------------------------------------------------

struct Classified {
  // The default matters: whatever classify does not recognise is a programming statement, and
  // check_program_statement then decides whether it can be one.
  StatementKind kind = StatementKind::Program;
  std::string_view keyword;  // canonical first word (static text)
};

Classified classify(const Token& first, const Token& second) {
  Classified c;
  if (first.kind != TokKind::Name) return c;
  const std::string& u = first.upper;
  // "name = ..." is an assignment, whatever the name.
  if (second.is_op("=")) {
    // "model = 1;" therefore stays a programming statement, while "der.a = x;" is a derivative. A
    // DER. name without '=' is not in the table below either, and ends as an unknown statement.
    if (u.rfind("DER.", 0) == 0) {
      c.kind = StatementKind::Derivative;
      c.keyword = "DER.";
    }
    return c;
  }
  // Short forms of CONTRAST and BOOTSTRAP, and QUIT, get the full canonical word; the spellings of
  // PARMS and BOUNDS keep their own. The keyword is stored as a view, so the strings here must
  // have static storage, as literals do.
  static const std::map<std::string, std::pair<StatementKind, const char*>> words = {
      {"DORV", {StatementKind::Procedure, "DORV"}},
      {"PARMS", {StatementKind::Parms, "PARMS"}},
      {"PARM", {StatementKind::Parms, "PARM"}},
      {"PARAMETERS", {StatementKind::Parms, "PARAMETERS"}},
      {"PARAMETER", {StatementKind::Parms, "PARAMETER"}},
      {"BOUNDS", {StatementKind::Bounds, "BOUNDS"}},
      {"BOUND", {StatementKind::Bounds, "BOUND"}},
      {"ESTIMATE", {StatementKind::Estimate, "ESTIMATE"}},
      {"CONTRAST", {StatementKind::Contrast, "CONTRAST"}},
      {"CONT", {StatementKind::Contrast, "CONTRAST"}},
      {"CON", {StatementKind::Contrast, "CONTRAST"}},
      {"OUTPUT", {StatementKind::Output, "OUTPUT"}},
      {"PROFILE", {StatementKind::Profile, "PROFILE"}},
      {"BOOTSTRAP", {StatementKind::Bootstrap, "BOOTSTRAP"}},
      {"BOOT", {StatementKind::Bootstrap, "BOOTSTRAP"}},
      {"BY", {StatementKind::By, "BY"}},
      {"ID", {StatementKind::Id, "ID"}},
      {"CONTROL", {StatementKind::Control, "CONTROL"}},
      {"MODEL", {StatementKind::Model, "MODEL"}},
      {"RETAIN", {StatementKind::Retain, "RETAIN"}},
      {"WHERE", {StatementKind::Where, "WHERE"}},
      {"FORMAT", {StatementKind::Format, "FORMAT"}},
      {"RUN", {StatementKind::Run, "RUN"}},
      {"QUIT", {StatementKind::Run, "RUN"}},
  };
  if (auto it = words.find(u); it != words.end()) {
    c.kind = it->second.first;
    c.keyword = it->second.second;
  }
  return c;
}

// Words of the statement table of the per-statement callback; a programming
// statement that begins with one of them (an assignment such as "model = 1;")
// hands its first word out in lower case so the callback does not take it for
// that statement.
bool is_classified_word(const std::string& u) {
  static const char* const words[] = {"DORV",    "PARM",    "DER.",     "BY",       "ID",        "RUN",
                                      "MODEL",   "PARMS",   "BOUND",    "BOUNDS",   "PARAMETER", "PARAMETERS",
                                      "OUTPUT",  "PROFILE", "ESTIMATE", "CONTRAST", "RESTRICT",  "BOOTSTRAP",
                                      "CONTROL", "RETAIN",  "WHERE",    "FORMAT"};
  for (const char* w : words)
    if (u == w) return true;
  return false;
}

std::string lower(std::string s) {
  // Touches the ASCII letters alone and does not depend on the locale, so the bytes of other
  // characters pass unchanged.
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// ---- the step ---------------------------------------------------------------------------

class StepParser {
 public:
  // keep_program false: the programming statements are read and checked
  // but keep neither a node nor an entry (parse_step_options).
  StepParser(ParsedStep& step, std::string file, bool keep_program = true)
      : step_(step), file_(std::move(file)), keep_program_(keep_program) {}

  void run() {
    // Gives a lack of memory a place even before the first statement is begun; read_statement
    // moves it on to each statement it starts.
    reading_.line = step_.first_line;
    reading_.column = 1;
    try {
      read_statements();
    } catch (const std::bad_alloc&) {
      throw StepMemoryError(reading_);
    }
  }

 private:
  // What became of one statement: the step goes on, its statements end
  // there (the links are still made), or it is given up.
  enum class Next { Go, Stop, Abandon };

  // The statements one at a time: toks_ holds one statement's tokens, its
  // ';' (or the End of the text) last, so the step's memory is that of its
  // statements and not of a list of all its tokens.
  void read_statements() {
    Lexer lex(step_.source, 0, step_.first_line, 1);
    // lex_ points at a local object and is valid while this function runs. Tokens have to be read
    // before it returns; link_and_merge works on the nodes and reads none.
    lex_ = &lex;
    StepProgress progress;
    Next next = Next::Go;
    try {
      while (next == Next::Go && start_statement()) next = read_statement(progress);
    } catch (const SourceError& e) {
      // A text that cannot be read, or a statement past the limits of the
      // program's expressions, is the step's one error; a look at the
      // step's options cannot see past it.
      if (!keep_program_) throw;
      // What was read so far is dropped, so the step holds the one error and no half-finished
      // program. When just the options are wanted the exception goes on to the caller of
      // parse_step_options instead.
      step_.nodes.clear();
      step_.program.clear();
      step_.labels.clear();
      step_.errors.clear();
      SourcePlace pl;
      pl.line = e.line();
      pl.column = e.column();
      add_error(e.what(), pl);
      return;
    }
    // Abandon is returned for a text that does not begin with the procedure statement. Its error
    // is recorded and there is nothing to link.
    if (next == Next::Abandon) return;
    // Reached without a procedure statement when the text holds nothing but blanks, empty
    // statements or a label. The last token read is the End, which gives the error its place.
    if (!progress.seen_proc && step_.errors.empty()) {
      SourcePlace pl = StatementParser::make_place(toks_.back());
      add_error("the step is empty: expected 'proc dorv'", pl);
    }
    link_and_merge();
  }

  // Begins the next statement; false when only the end of the text is left.
  bool start_statement() {
    // The bracket count starts anew with the tokens, so a bracket left open in one statement does
    // not use up the depth of the next.
    toks_.clear();
    open_brackets_ = 0;
    return token(0).kind != TokKind::End;
  }
  bool statement_read() const {
    return !toks_.empty() && (toks_.back().kind == TokKind::End || toks_.back().is_op(";"));
  }
  // Token k of the statement, read as far as it; its ';' (or the End of the
  // text) for any k past it.
  const Token& token(size_t k) {
    // Reads on demand, which lets the limit check run on the first tokens of a statement before
    // the rest is held. The loop stops at the statement's closing token, so asking far ahead does
    // not run into the next statement.
    if (k < toks_.size()) return toks_[k];
    while (toks_.size() <= k && !statement_read()) read_token();
    return toks_[std::min(k, toks_.size() - 1)];
  }
  void read_whole_statement() {
    while (!statement_read()) read_token();
  }
  // Brackets nested past the expressions' limit are refused in any
  // statement as they are read: a statement of millions of them is not
  // held.
  void read_token() {
    // The slot is counted before the depth test. A nesting of exactly kMaxExpressionNesting is
    // accepted; the bracket that opens one level more is refused at its own place.
    Token& t = toks_.next_slot();
    lex_->next(t);
    toks_.push();
    const int b = bracket(t);
    if (b > 0 && ++open_brackets_ > kMaxExpressionNesting)
      throw SourceError(
          std::string(kExpressionNestingWhat) + " more than " + std::to_string(kMaxExpressionNesting) + " levels deep",
          t.line, t.column);
    // A closing bracket with no opening one does not take the count below zero; otherwise ")))"
    // would buy three extra levels for the brackets after it.
    if (b < 0 && open_brackets_ > 0) --open_brackets_;
  }
  // 1 for a bracket that opens, -1 for one that closes, else 0.
  static int bracket(const Token& t) {
    // Counts depth only; whether the kinds of brackets match is checked in
    // StatementParser::expression.
    if (t.kind != TokKind::Op || t.text.size() != 1) return 0;
    switch (t.text[0]) {
      case '(':
      case '[':
      case '{': return 1;
      case ')':
      case ']':
      case '}': return -1;
      default: return 0;
    }
  }

  // The statement's tokens from `from` as the compiler reads them: through
  // its ';' (a statement of the program), or up to where the step's parser
  // ends an expression compiled by itself, with an End token right after
  // its last.
  class CompilerTokens final : public TokenSource {
   public:
    // `expression`: one expression, split as the step's parser splits it
    // (ends_expression); else a statement.
    CompilerTokens(StepParser& step, size_t from, bool expression, bool split_commas = false,
                   bool slash_options = false)
        : step_(step),
          from_(from),
          expression_(expression),
          split_commas_(split_commas),
          slash_options_(slash_options) {}

    // Looks at tokens one by one until k is covered or the end is found. Requests past the end get
    // the End token, however far they go. The references handed out stay valid while more is read,
    // because Tokens does not move what it holds.
    const Token& at(size_t k) override {
      while (end_ == kOpen && seen_ <= k) see(step_.token(from_ + seen_));
      if (k < end_) return step_.token(from_ + k);
      return end_token_;
    }
    // The statement's token after the expression, once it is read through.
    size_t end() const { return from_ + end_; }

   private:
    static constexpr size_t kOpen = static_cast<size_t>(-1);

    // Token `seen_` of the text: part of it, or past its end.
    void see(const Token& t) {
      const bool last = t.kind == TokKind::End || t.is_op(";");
      if (!expression_) {
        ++seen_;
        if (last) {
          // The ';' belongs to a statement, the End does not. For "y = a ;" end_ is 4 and index 4
          // gives the made-up End at the place of the ';'. When the text stops after a, end_ is 3
          // and index 3 gives the End.
          end_ = seen_ - (t.kind == TokKind::End ? 1 : 0);
          end_token_ = t;
          end_token_.kind = TokKind::End;
        }
        return;
      }
      // The end of the statement ends the expression even with brackets open; the other separators
      // count at depth 0 only. The look-ahead reads further tokens into the buffer while t is
      // still in use, which its fixed blocks allow.
      if (last || (open_ == 0 &&
                   StatementParser::ends_expression(t, step_.token(from_ + seen_ + 1), step_.token(from_ + seen_ + 2),
                                                    split_commas_, slash_options_))) {
        end_ = seen_;
        end_token_ = Token{};
        // An empty expression has no last token, so its End takes the place of the token that
        // stopped it.
        if (seen_ == 0) {
          end_token_.line = t.line;
          end_token_.column = t.column;
          end_token_.offset = t.offset;
        } else {
          // Where the expression's own text ends.
          const Token& before = step_.token(from_ + seen_ - 1);
          end_token_.line = before.line;
          // The End sits right behind the last token: one of 3 characters at column 10 puts it at
          // column 13.
          end_token_.column = before.column + static_cast<int>(before.text.size());
          end_token_.offset = before.offset + before.text.size();
        }
        return;
      }
      open_ = std::max(open_ + bracket(t), 0);
      ++seen_;
    }

    StepParser& step_;
    size_t from_;
    bool expression_, split_commas_, slash_options_;
    size_t seen_ = 0;     // tokens of the text looked at
    size_t end_ = kOpen;  // the first token past the text, once found
    int open_ = 0;        // brackets open
    Token end_token_;
  };

  // The statements whose text the compiler reads are read by its own
  // reading first (read_statement_within_limits): one past the limits of
  // the expressions is refused at the place its compilation would name,
  // before the step holds its tokens. Those it stops reading for another
  // fault are read and reported as always. The statement starts at token
  // `i`, after its label.
  void read_within_limits(size_t i) {
    const Token& first = token(i);
    if (first.kind != TokKind::Name) return;
    switch (classify(first, token(i + 1)).kind) {
      case StatementKind::Program:
      case StatementKind::Model:
      case StatementKind::Derivative: {
        // Starts at token 0 and not at i, so a label is part of what is read here. The result is
        // not used: passing a limit throws, and other faults are found again by the normal parse.
        CompilerTokens statement(*this, 0, false);
        read_statement_within_limits(statement);
        break;
      }
      case StatementKind::Where: {
        // Begins after the word WHERE, since the condition is compiled by itself.
        CompilerTokens condition(*this, i + 1, true);
        read_expression_within_limits(condition);
        break;
      }
      case StatementKind::Estimate:
      case StatementKind::Contrast: {
        // The label, then expressions split at the commas, up to the options.
        if (token(i + 1).kind != TokKind::String) return;
        for (size_t from = i + 2;;) {
          CompilerTokens expression(*this, from, true, true, true);
          // end() has a meaning only once the end of the expression was found, so it is asked
          // after a successful reading. The loop goes on at the token after a ',' and stops at the
          // options, at the ';' or at the first expression that cannot be read.
          if (!read_expression_within_limits(expression) || !token(expression.end()).is_op(",")) return;
          from = expression.end() + 1;
        }
      }
      default: break;
    }
  }

  struct StepProgress {
    bool seen_proc = false;
    bool seen_run = false;
    const ByStatement* by = nullptr;
  };

  // Reads the statement begun (start_statement).
  Next read_statement(StepProgress& progress) {
    size_t i = 0;
    // label
    std::string label;
    SourcePlace label_place;
    if (token(i).label && token(i + 1).is_op(":")) {
      label = token(i).text;
      label_place = StatementParser::make_place(token(i));
      i += 2;
    }
    // Set before the tokens are read in full, so that running out of memory in this statement is
    // reported at its start.
    reading_ = StatementParser::make_place(token(0));
    read_within_limits(i);
    read_whole_statement();
    // j is the closing token, a ';' or the End. From here on the statement proper is [i, j), after
    // its label.
    const size_t j = toks_.size() - 1;
    if (toks_[j].kind == TokKind::End) {
      if (j == i && label.empty()) return Next::Stop;
      // The error is placed right behind the last token, where the ';' belongs: for a last token
      // of 3 characters at column 10 that is column 13.
      const Token& last = toks_[j - 1];
      SourcePlace pl = StatementParser::make_place(last);
      pl.column += static_cast<int32_t>(last.text.size());
      pl.offset += static_cast<uint32_t>(last.text.size());
      add_error("missing ';' at the end of the statement", pl);
      // Parse what there is, as if the ';' were written, to report more.
      if (j == i) return Next::Stop;
    }
    if (j == i) {
      // An empty statement: ";" alone.
      if (!label.empty()) add_error("a label must be followed by a statement", label_place);
      return Next::Go;
    }
    if (progress.seen_run) {
      // Reported once and then the reading stops, so a long text after RUN does not give an error
      // for each statement. Empty statements were let through above.
      add_error("statement after RUN; a step ends with RUN", StatementParser::make_place(toks_[i]));
      return Next::Stop;
    }
    size_t first = i;
    bool proc_word = toks_[i].is("PROC");
    // The first statement must be the procedure statement, written "proc dorv" or just "dorv";
    // `first` is moved to DORV so that both take the same path. Anything else gives the step up,
    // since its other errors would mean little.
    if (!progress.seen_proc) {
      if (proc_word) {
        if (!(i + 1 < j && toks_[i + 1].is("DORV"))) {
          add_error("this step is not a DORV step: expected 'proc dorv'",
                    StatementParser::make_place(toks_[std::min(i + 1, j)]));
          return Next::Abandon;
        }
        first = i + 1;
      } else if (!toks_[i].is("DORV")) {
        add_error("a step must begin with the procedure statement 'proc dorv'", StatementParser::make_place(toks_[i]));
        return Next::Abandon;
      }
    } else if (proc_word) {
      add_error("a new step begins here: end the DORV step with RUN; before it", StatementParser::make_place(toks_[i]));
      return Next::Stop;
    }
    handle_statement(first, j, label, label_place, proc_word ? i : first, progress.seen_proc);
    // handle_statement appends one node for the statement even when parsing it failed, so back()
    // is this statement's.
    StatementNode& node = step_.nodes.back();
    if (node.kind == StatementKind::Run) progress.seen_run = true;
    if (node.kind == StatementKind::By) {
      if (progress.by != nullptr && node.as<ByStatement>() != nullptr)
        add_error("only one BY statement is allowed", node.place);
      // Points into a node that stays in the step, and program entries hold node pointers as well.
      // The container of nodes must therefore keep its elements in place while more are added.
      if (node.as<ByStatement>()) progress.by = node.as<ByStatement>();
    }
    progress.seen_proc = true;
    // A program_index of 0 or more marks a statement of the program. When just the options are
    // wanted, its node goes once its errors are recorded, with the label this statement added
    // last. The reference `node` is dead after pop_back, so the return below looks at the token
    // instead.
    if (!keep_program_ && node.program_index >= 0) {
      if (node.labelled()) step_.labels.pop_back();
      step_.nodes.pop_back();
    }
    return toks_[j].kind == TokKind::End ? Next::Stop : Next::Go;
  }

  void add_error(const std::string& message, SourcePlace pl) {
    SyntaxError e;
    e.message = message;
    e.place = pl;
    // The error keeps the place as it was given; line and column are raised to 1 just for the
    // report, which needs a line to show.
    if (pl.line < 1) pl.line = 1;
    if (pl.column < 1) pl.column = 1;
    e.report = format_line_error(file_, line_text(pl.line), pl.line, pl.column, "error: " + message);
    step_.errors.push_back(std::move(e));
  }

  // The text of a line of the step, by an index of the lines made once: a
  // step with an error on each of its many lines is reported in time
  // proportional to its length.
  std::string_view line_text(int line) {
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (size_t k = 0; k < step_.source.size(); ++k)
        if (step_.source[k] == '\n') line_starts_.push_back(k + 1);
    }
    const int index = line - step_.first_line;  // the text starts at the step's first line
    if (index < 0 || static_cast<size_t>(index) >= line_starts_.size()) return {};
    return source_line(step_.source.substr(line_starts_[static_cast<size_t>(index)]), 1);
  }

  // When a statement fails after a statement word that opens a line, the ';'
  // before that word was most likely forgotten.
  bool report_missing_semicolon(size_t first, size_t fail_at, size_t end) {
    // Looks no further than the token where parsing failed, since a word after it cannot be the
    // cause. Of several candidates the first is reported. The error goes behind the token before
    // the word, at the end of the earlier line.
    for (size_t k = first + 1; k < end && k <= fail_at; ++k) {
      if (toks_[k].line > toks_[k - 1].line && is_statement_word(toks_[k])) {
        const Token& prev = toks_[k - 1];
        SourcePlace pl = StatementParser::make_place(prev);
        pl.column += static_cast<int32_t>(prev.text.size());
        pl.offset += static_cast<uint32_t>(prev.text.size());
        add_error("missing ';' before " + quote_token(toks_[k]), pl);
        return true;
      }
    }
    return false;
  }

  // A statement that keeps its expression as text: a statement word opening a
  // line inside it means a forgotten ';'.
  void check_text_statement(size_t first, size_t end) {
    // Without this, "model y = a*x" followed by a line "der.a = x;" would be taken as one long
    // expression. Here der.a opens a line and has '=' after it, so the statement fails there and
    // the ';' is reported as missing after x.
    for (size_t k = first + 1; k < end; ++k) {
      const Token& w = toks_[k];
      if (w.line == toks_[k - 1].line || !is_statement_word(w)) continue;
      const Token& after = toks_[k + 1];
      bool begins_statement = false;
      // A word that opens a line may also be a variable of the expression, so what follows
      // decides. "run" must be the last word before the end; other words need a name, a number, a
      // string or a '/' after them. With "*" or "+" after it the word is left in the expression.
      if (w.upper.rfind("DER.", 0) == 0) begins_statement = after.is_op("=");
      else if (w.upper == "RUN" || w.upper == "QUIT") begins_statement = k + 1 == end;
      else
        begins_statement = after.kind == TokKind::Name || after.kind == TokKind::Number ||
                           after.kind == TokKind::String || after.is_op("/");
      if (begins_statement) throw StatementFailure{"", k};
    }
  }

  void handle_statement(size_t first, size_t end, const std::string& label, SourcePlace label_place, size_t text_begin,
                        bool seen_proc) {
    // The node comes first, so a statement that fails to parse still has its place in the list and
    // its kind; its body may be partly filled.
    StatementNode& node = step_.nodes.emplace_back();
    if (!label.empty()) {
      node.label_index = static_cast<int32_t>(step_.labels.size());
      step_.labels.emplace_back(label);
    }
    node.place = StatementParser::make_place(toks_[first]);
    // The statement's text runs through its ';' (or its last token at the
    // end of the step); the step's source holds it.
    const size_t text_length = [&] {
      const Token& a = toks_[text_begin];
      const Token& b = toks_[end];
      // Up to and including the ';': for "y = a;" at offset 20 the ';' is at 25 and the length is
      // 6. At the end of the text the last real token sets the limit. A label is not part of this
      // length, since the text begins after it.
      size_t stop = b.kind == TokKind::End ? toks_[end - 1].offset + toks_[end - 1].text.size() : b.offset + 1;
      return stop - a.offset;
    }();
    Classified c = classify(toks_[first], first + 1 < end ? toks_[first + 1] : toks_[end]);
    node.kind = c.kind;
    node.keyword = c.keyword;
    // Starts after the first word, which makes p.begin() - 1 the word itself, the place used for
    // errors about the whole statement.
    StatementParser p(toks_, first + 1, end, step_.source);
    try {
      // Thrown inside the try so that it is reported like other mistakes; the node then has no
      // ProcOptions of its own and the first statement's options stand.
      if (c.kind == StatementKind::Procedure && seen_proc)
        throw StatementFailure{"a second procedure statement: end the step with RUN; before it", first};
      switch (c.kind) {
        case StatementKind::Procedure: parse_procedure(p, node.make<ProcOptions>()); break;
        case StatementKind::Parms: parse_parms(p, node.make<ParmsStatement>(), c.keyword); break;
        case StatementKind::Bounds: parse_bounds(p, node.make<BoundsStatement>()); break;
        case StatementKind::Estimate:
          check_text_statement(first, end);
          parse_estimate(p, node.make<EstimateStatement>());
          break;
        case StatementKind::Contrast:
          check_text_statement(first, end);
          parse_contrast(p, node.make<ContrastStatement>());
          break;
        case StatementKind::Output: parse_output(p, node.make<OutputStatement>()); break;
        case StatementKind::Profile: parse_profile(p, node.make<ProfileStatement>()); break;
        case StatementKind::Bootstrap: parse_bootstrap(p, node.make<BootstrapStatement>()); break;
        case StatementKind::By: parse_by(p, node.make<ByStatement>()); break;
        case StatementKind::Id: parse_names(p, node.make<IdStatement>().variables, "ID"); break;
        case StatementKind::Control: parse_names(p, node.make<ControlStatement>().variables, "CONTROL"); break;
        case StatementKind::Model:
          check_text_statement(first, end);
          parse_model(p, node.make<ModelStatement>());
          break;
        case StatementKind::Derivative: {
          // A parser of its own reads the derivative, so p does not move. That is why the check
          // for leftover tokens below leaves this kind out; the expression runs to the end of the
          // statement anyway.
          StatementParser dp(toks_, first + 1, end, step_.source);
          check_text_statement(first, end);
          parse_derivative(dp, node.make<DerivativeStatement>(), toks_[first]);
          break;
        }
        case StatementKind::Where: {
          check_text_statement(first, end);
          auto& w = node.make<WhereStatement>();
          w.expression = p.expression("the WHERE condition", false, false);
          break;
        }
        case StatementKind::Format: parse_format(p, node.make<FormatStatement>()); break;
        case StatementKind::Run:
          if (!p.at_end()) p.fail("RUN takes no options, found " + quote_token(p.peek()));
          break;
        // Nothing is read here: the statement passes on as text with the program, and its tokens
        // are left out of the leftover check.
        case StatementKind::Retain: break;
        case StatementKind::Program: check_program_statement(first, end); break;
      }
      // Catches tokens that a parse_ function did not take, so a statement is not accepted with
      // its tail ignored.
      if (!p.at_end() && c.kind != StatementKind::Retain && c.kind != StatementKind::Program &&
          c.kind != StatementKind::Derivative)
        p.fail("unexpected " + quote_token(p.peek()) + " in the " + std::string(statement_kind_name(c.kind)) +
               " statement");
    } catch (const StatementFailure& f) {
      // A forgotten ';' is the better explanation when there is a sign of one, so the original
      // message is used only if the search finds none.
      if (!report_missing_semicolon(first, f.token, end)) {
        if (f.message.empty()) {
          add_error("syntax error", StatementParser::make_place(toks_[f.token]));
        } else {
          add_error(f.message, StatementParser::make_place(toks_[std::min(f.token, end)]));
        }
      }
    }
    // These kinds are also handed to the program as text. This runs after a failure too, so a
    // program entry exists for a statement with an error.
    if (c.kind == StatementKind::Model || c.kind == StatementKind::Derivative || c.kind == StatementKind::Retain ||
        c.kind == StatementKind::Where || c.kind == StatementKind::Format || c.kind == StatementKind::Program ||
        c.kind == StatementKind::Control) {
      ProgramStatementText pt;
      pt.length = static_cast<uint32_t>(text_length);
      pt.node = &node;
      // Set before the early return below, because read_statement recognises by it the nodes to
      // drop when the program is not kept.
      node.program_index = static_cast<int32_t>(step_.program.size());
      if (!keep_program_) return;
      // Entries are added in order of program_index, and label_place depends on that for its
      // binary search.
      if (pt.labelled()) step_.label_places.push_back({node.program_index, label_place});
      step_.program.push_back(std::move(pt));
    }
  }

  void check_program_statement(size_t first, size_t end) {
    const Token& a = toks_[first];
    const Token& b = first + 1 < end ? toks_[first + 1] : toks_[end];
    if (a.is("RESTRICT"))
      throw StatementFailure{"RESTRICT statements are not supported; bound parameters with BOUNDS", first};
    if (a.kind != TokKind::Name) throw StatementFailure{"a statement cannot begin with " + quote_token(a), first};
    if (is_program_word(a.upper)) return;
    // What may follow a name that begins a statement: '=' for an assignment, an opening bracket
    // for an indexed target, '+' for a form such as "n + 1;". Other shapes are reported as unknown
    // statements.
    if (b.is_op("=") || b.is_op("(") || b.is_op("[") || b.is_op("{") || b.is_op("+")) return;
    throw StatementFailure{"unknown statement " + quote_token(a) + weight_hint(a, toks_, first + 1, end), first};
  }

  void link_and_merge() {
    // A parameter may be named once among all PARMS statements.
    std::map<std::string, SourcePlace> parameters;
    for (const StatementNode& n : step_.nodes) {
      const ParmsStatement* ps = n.as<ParmsStatement>();
      if (!ps) continue;
      for (const ParmGroup& g : ps->groups) {
        for (const NameRef& r : g.names) {
          // Names are compared in upper case, so "a" and "A" clash. emplace keeps the first place,
          // which the message quotes, and a third mention is measured against the first too.
          auto [it, fresh] = parameters.emplace(to_upper(r.name), r.place);
          if (!fresh)
            add_error("parameter '" + r.name + "' is named more than once in PARMS (first at line " +
                          std::to_string(it->second.line) + ")",
                      r.place);
        }
      }
    }
    StatementNode* prev = nullptr;
    // The links are made when the reading is done. Made earlier, they could point at nodes that
    // read_statement removes when the program is not kept.
    for (StatementNode& n : step_.nodes) {
      if (prev) prev->next = &n;
      prev = &n;
    }
    if (step_.nodes.empty()) return;
    // The first node is the procedure statement, and its options gather what BY and ID statements
    // say. The variables of several ID statements are joined; with several BY statements, already
    // reported as an error, the last one stands.
    ProcOptions* proc = step_.nodes.front().as<ProcOptions>();
    if (!proc) return;
    for (const StatementNode& n : step_.nodes) {
      if (const auto* b = n.as<ByStatement>()) {
        proc->by = b->variables;
        proc->by_notsorted = b->notsorted;
      } else if (const auto* d = n.as<IdStatement>()) {
        for (const NameRef& r : d->variables.names) proc->id.names.push_back(r);
      }
    }
  }

  ParsedStep& step_;
  std::string file_;
  Lexer* lex_ = nullptr;
  Tokens toks_;
  int open_brackets_ = 0;            // in the statement's tokens read
  std::vector<size_t> line_starts_;  // offsets of the lines of the step's source, once needed
  bool keep_program_ = true;
  SourcePlace reading_;  // of the statement being read: where memory ran out, if it does
};

}  // namespace

int keyword_code(std::string_view upper_word) {
  const auto& m = keyword_index();
  // The lookup is by exact spelling, so the caller passes upper case. 0 means that the word has no
  // entry.
  auto it = m.find(std::string(upper_word));
  return it == m.end() ? 0 : it->second;
}

namespace {

// The lexer starts at the first line's number; a first line that starts
// further right is padded with blanks so that its columns are the file's.
ParsedStep parse_source(std::string_view text, std::unique_ptr<std::string> own, std::string_view file, int first_line,
                        bool keep_program = true) {
  ParsedStep step;
  step.file = std::string(file);
  step.first_line = first_line;
  step.own_source = std::move(own);
  // The view refers to the characters of a string held by pointer, not by value. The step can be
  // moved to the caller without moving those characters, and the view stays good.
  step.source = step.own_source != nullptr ? std::string_view(*step.own_source) : text;
  StepParser(step, std::string(file), keep_program).run();
  step.rc = step.errors.empty() ? 0 : PARSE_FAILED_RC;
  return step;
}

}  // namespace

ParsedStep parse_step(std::string_view text, std::string_view file, int first_line, int first_column) {
  // With first_column 5 four blanks are put in front, and the first character lands in column 5.
  // Offsets in the step count these blanks too. A column of 1 or less adds none.
  auto own = std::make_unique<std::string>(static_cast<size_t>(std::max(first_column - 1, 0)), ' ');
  own->append(text);
  return parse_source(text, std::move(own), file, first_line);
}

ParsedStep parse_lasting_step(std::string_view text, std::string_view file, int first_line) {
  // No copy is made: the step views the caller's text, which has to outlive it. There is no
  // padding either, so the text is taken to start in column 1.
  return parse_source(text, nullptr, file, first_line);
}

ParsedStep parse_step_options(std::string_view text, std::string_view file, int first_line) {
  // The nodes of the program's statements are dropped after their check, and the text is viewed
  // and not copied. Unlike the other two entry points, this one lets a SourceError through to the
  // caller.
  return parse_source(text, nullptr, file, first_line, false);
}

std::string program_source(const ParsedStep& step, bool include_where) {
  const size_t lead = program_source_lead(step);
  // Begins as blanks of the same length as the source; the program's statements are then copied to
  // their own offsets. For "parms a=1; y=a*x;" the result is 11 blanks and "y=a*x;", so columns in
  // the compiler's messages match the source. The newlines in front shift the line numbers.
  std::string out(lead + step.source.size(), ' ');
  std::fill_n(out.begin(), lead, '\n');
  // Line ends are kept outside the program's statements too; without them the statements would
  // move to other lines.
  for (size_t i = 0; i < step.source.size(); ++i)
    if (step.source[i] == '\n' || step.source[i] == '\r') out[lead + i] = step.source[i];
  for (const ProgramStatementText& st : step.program) {
    if (st.kind() == StatementKind::Where && !include_where) continue;
    // Begins at the label when there is one, so that "name:" reaches the compiler together with
    // its statement.
    size_t start = label_place(step, st).offset;
    size_t end = std::min<size_t>(st.place().offset + st.length, step.source.size());
    for (size_t i = start; i < end; ++i) out[lead + i] = step.source[i];
  }
  return out;
}

SourcePlace label_place(const ParsedStep& step, const ProgramStatementText& statement) {
  if (!statement.labelled()) return statement.place();
  const auto at =
      std::lower_bound(step.label_places.begin(), step.label_places.end(), statement.node->program_index,
                       [](const ParsedStep::LabelPlace& l, int32_t index) { return l.program_index < index; });
  return at != step.label_places.end() && at->program_index == statement.node->program_index ? at->place
                                                                                             : statement.place();
}

std::string_view statement_text(const ParsedStep& step, const ProgramStatementText& statement) {
  const std::string_view source = step.source;
  // The offset is limited to the source's size because substr throws for a start beyond it. The
  // text starts after a label, unlike that of statement_source.
  return source.substr(std::min<size_t>(statement.place().offset, source.size()), statement.length);
}

StatementSource statement_source(const ParsedStep& step, const ProgramStatementText& statement) {
  const SourcePlace from = label_place(step, statement);
  const std::string_view source = step.source;
  // Starts at the label and ends with the statement, so the result is longer than statement_text
  // by the label and what lies between. The line and column returned are those of that start.
  const size_t begin = std::min<size_t>(from.offset, source.size());
  const size_t end = std::min<size_t>(statement.place().offset + statement.length, source.size());
  return StatementSource{source.substr(begin, end - begin), from.line, from.column};
}

void for_each_data_set(ParsedStep& step, const std::function<void(DataSetOption&, DataSetUse)>& visit) {
  // Options that were not written are skipped, so the visitor sees real names only. It gets the
  // option itself and not a copy, and can change it in the step.
  auto take = [&](DataSetOption& o, DataSetUse use) {
    if (o.given) visit(o, use);
  };
  for (StatementNode& n : step.nodes) {
    if (auto* o = n.as<ProcOptions>()) {
      take(o->data, DataSetUse::Input);
      take(o->outest, DataSetUse::Output);
    } else if (auto* p = n.as<ParmsStatement>()) {
      take(p->pdata, DataSetUse::Input);
    } else if (auto* out = n.as<OutputStatement>()) {
      take(out->out, DataSetUse::Output);
    } else if (auto* pr = n.as<ProfileStatement>()) {
      take(pr->profdata, DataSetUse::Output);
    } else if (auto* b = n.as<BootstrapStatement>()) {
      take(b->bootdata, DataSetUse::Output);
    }
  }
}

std::string syntax_error_report(const ParsedStep& step) {
  std::string out;
  for (const SyntaxError& e : step.errors) out += e.report;
  return out;
}

// ---- token services ---------------------------------------------------------------------

namespace {

// The tokens of `node` for the token services, read again from the step's
// text: a step keeps no tokens, only the one statement the callback is
// handed has them. The statement's first word (DORV after PROC) comes in its
// canonical spelling; DER.a comes as DER. and a.
void make_statement_tokens(const ParsedStep& step, const StatementNode& node, ParserHandle& out) {
  // Holds offsets into token_chars, not pointers: the string may move its characters while pieces
  // are still being added. Pointers are made once it has reached its full length.
  struct Piece {
    size_t start, len;
    int16_t code, cls;
    SourcePlace place;
  };
  out.tokens.clear();
  out.token_chars.clear();
  out.tokens_of = &node;
  std::vector<Piece> pieces;
  auto add = [&](std::string_view text, int16_t code, int16_t cls, SourcePlace pl) {
    pieces.push_back(Piece{out.token_chars.size(), text.size(), code, cls, pl});
    out.token_chars += text;
  };
  // Starts at the statement's own place, after a label or PROC, with its line and column, so the
  // tokens carry the same positions as in the first reading.
  Lexer lex(step.source, node.place.offset, node.place.line, node.place.column);
  for (bool first = true;; first = false) {
    const Token tk = lex.next();
    if (tk.kind == TokKind::End) break;
    SourcePlace pl = StatementParser::make_place(tk);
    if (tk.is_op(";")) {
      add(";", TOKEN_SEMICOLON_CODE, TOKEN_SEMICOLON_CLASS, pl);
      break;
    }
    if (first) {
      if (node.kind == StatementKind::Derivative) {
        int code = keyword_code("DER");
        add("DER.", static_cast<int16_t>(code), static_cast<int16_t>(keyword_class(code)), pl);
        // DER.a.b becomes "DER." and "a.b"; the second piece begins four characters further on,
        // past the prefix.
        SourcePlace rest = pl;
        rest.column += 4;
        rest.offset += 4;
        add(std::string_view(tk.text).substr(4), TOKEN_NAME, 50, rest);
        continue;
      }
      // The canonical word replaces the one written: CON is handed out as CONTRAST and QUIT as
      // RUN. The place is still that of the word in the source.
      if (!node.keyword.empty()) {
        int code = keyword_code(node.keyword);
        add(node.keyword, static_cast<int16_t>(code), static_cast<int16_t>(code ? keyword_class(code) : 10), pl);
        continue;
      }
      if (tk.kind == TokKind::Name && is_classified_word(tk.upper)) {
        add(lower(tk.text), TOKEN_NAME, 50, pl);
        continue;
      }
    }
    int16_t code = 0, cls = 0;
    switch (tk.kind) {
      case TokKind::Name:
      case TokKind::Op: {
        // Operators are looked up in the keyword table as well, so those listed there get a code;
        // one that is not keeps code and class 0.
        int kc = keyword_code(tk.upper);
        if (kc > 0) {
          code = static_cast<int16_t>(kc);
          cls = static_cast<int16_t>(keyword_class(kc));
        } else if (tk.kind == TokKind::Name) {
          code = TOKEN_NAME;
          cls = 50;
        }
        break;
      }
      case TokKind::Number:
        // "12" is an integer, while "1.5" and "1e3" contain other characters than digits and count
        // as general numbers.
        code = all_digits(tk.text) ? TOKEN_INTEGER : TOKEN_NUMBER;
        cls = 50;
        break;
      case TokKind::Missing:
      case TokKind::String:
        code = tk.kind == TokKind::Missing ? TOKEN_MISSING : TOKEN_STRING;
        cls = 50;
        break;
      case TokKind::End: break;
    }
    add(tk.text, code, cls, pl);
  }
  out.tokens.reserve(pieces.size());
  for (const Piece& pc : pieces) {
    ParseToken pt;
    pt.code = pc.code;
    pt.token_class = pc.cls;
    pt.length = static_cast<uint16_t>(pc.len);
    // Points into out.token_chars, so these tokens are valid until that string is rebuilt for
    // another statement or released at the end of the callbacks.
    pt.text = out.token_chars.data() + pc.start;
    pt.place = pc.place;
    out.tokens.push_back(pt);
  }
}

// The current statement's tokens, made when it is first asked for; null
// when there is no current statement.
std::vector<ParseToken>* current_tokens(ParserHandle* parser) {
  if (parser == nullptr || parser->current == nullptr || parser->step == nullptr) return nullptr;
  // The tokens are kept for one statement: asking again for the same node costs nothing, while a
  // new current node replaces them and ends the life of tokens handed out before.
  if (parser->tokens_of != parser->current) make_statement_tokens(*parser->step, *parser->current, *parser);
  return &parser->tokens;
}

}  // namespace

ParseToken* parse_first_token(ParserHandle* parser, ProgramObject*) {
  std::vector<ParseToken>* toks = current_tokens(parser);
  return toks == nullptr || toks->empty() ? nullptr : &toks->front();
}

ParseToken* parse_next_token(ParserHandle* parser, ParseToken* token, void*) {
  std::vector<ParseToken>* all = current_tokens(parser);
  if (all == nullptr || token == nullptr) return nullptr;
  auto& toks = *all;
  // A pointer that is not in the current statement's list, for instance one kept from before the
  // list was released, gives null, which also marks the end of the tokens.
  if (toks.empty() || token < toks.data() || token >= toks.data() + toks.size()) return nullptr;
  ParseToken* next = token + 1;
  return next < toks.data() + toks.size() ? next : nullptr;
}

int32_t parse_label(ParserHandle* parser, StatementLabel* label) {
  if (label == nullptr) return 0;
  label->length = 0;
  if (parser == nullptr || parser->current == nullptr) return 0;
  const std::string_view l = parser->step->label_of(*parser->current);
  // A longer label is cut to the size of the array. No terminating zero is written, so readers
  // must go by length, which is 0 when there is no label or no current statement.
  size_t n = std::min(l.size(), sizeof label->text);
  std::copy_n(l.data(), n, label->text);
  label->length = static_cast<uint16_t>(n);
  return 0;
}

int32_t run_statement_callbacks(ParsedStep& step, ParserHandle& parser, int32_t (*handler)(ProgramContext*),
                                ProgramContext* program, StatementCallbackRecord* record) {
  parser.step = &step;
  // Forgets tokens of an earlier run, so a node that happens to lie at the same address is not
  // served old ones.
  parser.tokens_of = nullptr;
  int32_t count = 0;
  for (StatementNode* n = step.first(); n != nullptr; n = n->next) {
    parser.current = n;
    // Set before the handler runs, so that it finds the parser handle and, through it, the current
    // statement. The handler's return value is not looked at, and the walk goes on through the
    // list.
    if (record) record->cursor = &parser;
    if (handler) handler(program);
    ++count;
  }
  parser.current = nullptr;
  parser.tokens_of = nullptr;
  // Assigning empty objects ends the life of the last statement's tokens, so a handler must not
  // keep token pointers beyond its run. With current null, the token functions return null from
  // here on.
  parser.tokens = {};
  parser.token_chars = {};
  return count;
}

}  // namespace kov::lang
