// Parser of programming statements into the statement tree and expression
// nodes of a Program.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>

#include "platform/lang/program_impl.h"
#include "platform/lang/statement_words.h"

namespace kov::lang {

namespace {

// The tokens of a text, read as the parser comes to them, with the file's
// lines and columns. Those before the statement being parsed are let go, so
// a program of many statements is never held as a list of all its tokens. A
// deque: a token the parser holds stays where it is while more are read.
class TokenWindow final : public TokenSource {
 public:
  // A text that cannot be read is reported before anything of it is parsed,
  // wherever its fault lies: the text is read through once first.
  TokenWindow(const Program::Impl& P, std::string_view text, int line0, int col0)
      : P_(P), lex_(text), line0_(line0), col0_(col0) {
    Lexer check(text);
    try {
      while (check.next().kind != TokKind::End) {}
    } catch (const SourceError& e) {
      fail(e);
    }
  }

  const Token& at(std::size_t k) override {
    while (base_ + held_.size() <= k && (held_.empty() || held_.back().kind != TokKind::End)) read();
    return held_[std::min(k, base_ + held_.size() - 1) - base_];
  }
  void release_before(std::size_t k) override {
    for (; base_ < k && held_.size() > 1; ++base_) held_.pop_front();
  }

 private:
  void read() {
    Token t;
    try {
      t = lex_.next();
    } catch (const SourceError& e) {
      fail(e);
    }
    if (t.line == 1) t.column += col0_ - 1;
    t.line += line0_ - 1;
    held_.push_back(std::move(t));
  }

  [[noreturn]] void fail(const SourceError& e) const {
    P_.fail(e.line() + line0_ - 1, e.line() == 1 ? e.column() + col0_ - 1 : e.column(), e.what());
  }

  const Program::Impl& P_;
  Lexer lex_;
  int line0_, col0_;
  std::deque<Token> held_;
  std::size_t base_ = 0;  // the number of the first token held
};

// An expression's node and its depth as written: the operations on the
// longest path down to an operand, the operand counted. The limit applies to
// the text as written (a folded constant, as in 1+1+1, counts), so that a
// reading that builds nothing (read_expression_within_limits) refuses what
// the compilation refuses, at the same place.
struct Ex {
  int e;
  int depth;
};

// The reading of the limits ends here: a fault that is not a limit, or a
// statement that holds no expression.
struct StopReading {};

// The parser compiles a text into a Program or, without a program, only reads
// it as the compilation would, to find a text past the limits: it then builds
// nothing and knows no symbols, arrays or types, so that what it refuses
// depends on the text alone.
class Parser {
  // The parser descends recursively: deeper nesting is refused with a
  // message at its place, never a stack overflow.
  struct Nest {
    Nest(Parser& parser, int& depth, const Token& at, int limit, const char* what, int named) : level(depth) {
      if (++level > limit) {
        --level;
        parser.fail_limit(at, std::string(what) + " more than " + std::to_string(named) + " levels deep");
      }
    }
    // A level of an expression opened at `at` (a bracket, a prefix operator,
    // the right side of **).
    Nest(Parser& parser, const Token& at)
        : Nest(parser, parser.expression_nesting_, at, kMaxExpressionNesting, kExpressionNestingWhat,
               kMaxExpressionNesting) {}
    ~Nest() { --level; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    int& level;
  };
  int statement_nesting_ = 0;
  int expression_nesting_ = 0;

 public:
  Parser(Program::Impl& P, std::string_view text, int line0, int col0, bool record)
      : P_(&P), text_(text), own_tokens_(std::in_place, P, text, line0, col0), toks_(*own_tokens_), record_(record) {}
  // Reads without compiling (read_statement_within_limits).
  explicit Parser(TokenSource& tokens) : P_(nullptr), toks_(tokens), record_(false) {}

  // Reports a problem at the token the parser stands on.
  [[noreturn]] void fail_at_current(const std::string& m) { fail_here(m); }

  void program(std::vector<Stmt>* out) {
    while (!at_end()) {
      toks_.release_before(pos_);
      int src = -1;
      std::size_t first = pos_;
      if (record_) {
        src = static_cast<int>(P_->sources.size());
        P_->sources.emplace_back();
        P_->symbols_from.emplace_back();
      }
      cur_source_ = src;
      std::string label;
      if (peek().label) {
        label = peek().text;
        pos_ += 2;
      }
      Stmt s;
      try {
        s = statement();
      } catch (...) {
        drop_source();
        throw;
      }
      if (s.kind == StmtKind::Null && s.body().empty() && first + 1 == pos_ && label.empty()) {
        drop_source();  // a lone ';'
        continue;
      }
      if (record_) {
        Program::Impl::SourceStatement& ss = P_->sources[static_cast<std::size_t>(src)];
        std::uint32_t& symbols_from = P_->symbols_from[static_cast<std::size_t>(src)];
        std::size_t body_start = first + (label.empty() ? 0 : 2);
        const Token& a = toks_.at(body_start);
        const Token& b = toks_.at(pos_ - 1);
        const std::string_view kept =
            statement_text(a.offset, b.offset + b.text.size() - a.offset, label, a.is("MODEL"));
        ss.text = kept.data();
        ss.text_length = static_cast<std::uint32_t>(kept.size());
        ss.label_length = static_cast<std::uint32_t>(label.size());
        ss.line = toks_.at(first).line;
        ss.column = toks_.at(first).column;
        symbols_from = static_cast<std::uint32_t>(P_->statement_symbols.size());
        keep_one_entry_of_each();
      }
      stmt_syms_.clear();
      out->push_back(std::move(s));
    }
  }

  // The text of a statement from `offset` of the text read, `length` long,
  // for its source record: a first word MODEL in capitals, "label:" in front
  // when it has one. Held by the program's text store unless the text that
  // outlives the program holds it as it stands at the same place.
  std::string_view statement_text(std::size_t offset, std::size_t length, const std::string& label, bool model) {
    std::string body(text_.substr(offset, length));
    if (model && body.size() >= 5)
      for (int i = 0; i < 5; ++i) body[static_cast<std::size_t>(i)] = "MODEL"[i];
    const std::string_view lasting = P_->lasting_text;
    const std::size_t at = offset - P_->lasting_from;
    if (label.empty() && offset >= P_->lasting_from && at <= lasting.size() && lasting.substr(at, length) == body)
      return lasting.substr(at, length);
    return P_->texts.keep(label.empty() ? body : label + ":" + body);
  }

  // The statement's symbols, one entry each (StatementSymbol) with what
  // the statement does with it, sorted, added to the program's.
  void keep_one_entry_of_each() {
    std::sort(stmt_syms_.begin(), stmt_syms_.end());
    for (std::size_t k = 0; k < stmt_syms_.size();) {
      std::uint32_t entry = stmt_syms_[k];
      for (++k; k < stmt_syms_.size() && StatementSymbol::symbol(stmt_syms_[k]) == StatementSymbol::symbol(entry); ++k)
        entry |= stmt_syms_[k];
      P_->statement_symbols.push_back(entry);
    }
  }

  // The source record made for a statement that is not kept.
  void drop_source() {
    if (!record_) return;
    P_->sources.pop_back();
    P_->symbols_from.pop_back();
  }

  int lone_expression() {
    int e = expr();
    if (!at_end()) fail_here("unexpected text after the expression");
    return e;
  }

  // One statement as the step's parser splits a program (its label first,
  // when it has one), read without compiling.
  void read_statement() {
    if (peek().label) pos_ += 2;
    statement();
  }

 private:
  // The token the parser stands on is asked for many times (each level of
  // an expression looks for its operators): it is kept at hand.
  const Token& peek(std::size_t k = 0) {
    if (k != 0) return toks_.at(pos_ + k);
    if (current_pos_ != pos_) {
      current_ = &toks_.at(pos_);
      current_pos_ = pos_;
    }
    return *current_;
  }
  bool at_end() { return peek().kind == TokKind::End; }
  const Token& next() {
    const Token& t = peek();
    if (t.kind != TokKind::End) ++pos_;
    return t;
  }
  [[noreturn]] void fail_at(const Token& t, const std::string& m) {
    if (P_ == nullptr) throw StopReading{};
    P_->fail(t.line, t.column, m);
  }
  // A text past the limits, refused also by a reading that compiles nothing.
  [[noreturn]] void fail_limit(const Token& t, const std::string& m) {
    if (P_ == nullptr) throw SourceError(m, t.line, t.column);
    P_->fail(t.line, t.column, m);
  }
  // A '^' where the parser stops is one that could not go on from a value:
  // a power written as in other languages.
  std::string here(const std::string& m) {
    return peek().is_op("^") ? m + " (the power operator is '**', as in x**2)" : m;
  }
  [[noreturn]] void fail_here(const std::string& m) { fail_at(peek(), here(m)); }
  void expect_op(const char* op, const char* what) {
    if (!peek().is_op(op)) fail_here(std::string("expected ") + what);
    next();
  }
  void expect_semi() {
    if (!peek().is_op(";")) {
      if (at_end()) fail_here("statement is not ended by a semicolon");
      fail_here("expected ';' but found '" + peek().text + "'");
    }
    next();
  }
  std::string describe(const Token& t) {
    if (t.kind == TokKind::End) return "the end of the program";
    return "'" + t.text + "'";
  }

  // The statement names symbol `id`; `uses`: whether it assigns or reads it
  // (StatementSymbol), 0 when it does neither.
  void name_symbol(int id, std::uint32_t uses = 0) {
    if (id >= StatementSymbol::kMaxSymbols) fail_here("the program names too many variables");
    stmt_syms_.push_back(StatementSymbol::entry(id, uses));
  }

  void note_symbol(int id, bool write) {
    name_symbol(id, write ? StatementSymbol::kAssigns : StatementSymbol::kReads);
    SymInfo& si = P_->info[static_cast<std::size_t>(id)];
    if (write) {
      si.assigned = true;
      P_->record(id).flags |= kovdorv::kSymAssigned;
    } else {
      si.read = true;
      P_->record(id).flags2 |= kovdorv::kSymRead;
    }
  }

  int symbol_for(const Token& t, bool write) {
    int id = P_->get_or_create(t.text, t.line, t.column);
    note_symbol(id, write);
    return id;
  }

  Stmt make(StmtKind k, const Token& at) {
    Stmt s;
    s.kind = k;
    s.line = at.line;
    s.column = at.column;
    s.source_index = cur_source_;
    return s;
  }

  // ---- statements ----------------------------------------------------------

  std::vector<Stmt> block_until_end(const Token& opener) {
    std::vector<Stmt> body;
    while (true) {
      if (at_end()) fail_at(opener, "DO or SELECT group has no END");
      if (peek().is("END") && !peek(1).is_op("=")) {
        next();
        expect_semi();
        return body;
      }
      if (peek().label) pos_ += 2;
      body.push_back(statement());
    }
  }

  Stmt statement() {
    if (P_ != nullptr) poll_interrupt();
    const Token& t = peek();
    // This statement and those it stands inside.
    const Nest nest(*this, statement_nesting_, t, kMaxStatementNesting + 1, "statements (IF, DO, SELECT) are nested",
                    kMaxStatementNesting);
    if (t.is_op(";")) {
      next();
      return make(StmtKind::Null, t);
    }
    if (t.kind != TokKind::Name) fail_here("a statement cannot begin with " + describe(t));
    const std::string& w = t.upper;
    bool is_assign = peek(1).is_op("=");
    if (!is_assign) {
      if (w == "IF") return if_stmt();
      if (w == "DO") return do_stmt();
      if (w == "SELECT") return select_stmt();
      // Declarations hold no expression: a reading of the limits ends.
      if (P_ == nullptr &&
          (w == "ARRAY" || w == "RETAIN" || w == "CONTROL" || w == "LENGTH" || w == "LABEL" || w == "FORMAT"))
        throw StopReading{};
      if (w == "ARRAY") return array_stmt();
      if (w == "RETAIN") return retain_stmt();
      if (w == "CONTROL") return control_stmt();
      if (w == "LENGTH") return length_stmt();
      if (w == "LABEL") return label_stmt();
      if (w == "FORMAT") return format_stmt();
      if (w == "MODEL") return model_stmt();
      if (w == "LEAVE" || w == "CONTINUE" || w == "RETURN" || w == "DELETE" || w == "STOP") {
        next();
        expect_semi();
        StmtKind k = w == "LEAVE"      ? StmtKind::Leave
                     : w == "CONTINUE" ? StmtKind::Continue
                     : w == "RETURN"   ? StmtKind::Return
                     : w == "DELETE"   ? StmtKind::Delete
                                       : StmtKind::Stop;
        if ((k == StmtKind::Leave || k == StmtKind::Continue) && loop_depth_ == 0)
          fail_at(t, w + " is outside of a DO loop");
        return make(k, t);
      }
      if (w == "END") fail_here("END without a matching DO or SELECT");
      // A reading of the limits takes the statements of a group one by one:
      // the clauses that the compilation reads with their IF or SELECT come
      // alone.
      if (P_ == nullptr && (w == "ELSE" || w == "WHEN" || w == "OTHERWISE")) {
        Stmt s = make(StmtKind::Select, t);
        if (w == "ELSE") else_clause(s);
        else if (w == "WHEN") when_clause(s);
        else otherwise_clause(s);
        return s;
      }
      if (w == "ELSE") fail_here("ELSE without a matching IF");
      if (w == "WHEN" || w == "OTHERWISE") fail_here(w + " outside of a SELECT group");
      if (is_unsupported_statement(w)) fail_here("the " + w + " statement is not available in model programs");
      const bool element = peek(1).is_op("{") || peek(1).is_op("[") || peek(1).is_op("(");
      // Without a program any name may be an array.
      if (P_ == nullptr) {
        if (element) return array_assign(-1);
        throw StopReading{};
      }
      auto it = P_->array_by_upper.find(w);
      if (it != P_->array_by_upper.end() && element) return array_assign(it->second);
      if (w == "WEIGHT")
        fail_here("unknown statement '" + t.text + "'" +
                  weight_statement_hint(peek(1).is_name() && peek(2).is_op(";") ? std::string_view(peek(1).text)
                                                                                : std::string_view()));
      fail_here("unknown statement '" + t.text + "': expected an assignment or a programming statement");
    }
    return assignment();
  }

  Stmt assignment() {
    const Token& name = next();
    next();  // '='
    int target = P_ != nullptr ? symbol_for(name, true) : -1;
    int e = expr();
    expect_semi();
    if (P_ == nullptr) return make(StmtKind::Assign, name);
    return finish_assign(name, target, e);
  }

  Stmt finish_assign(const Token& at, int target, int e) {
    Stmt s = make(StmtKind::Assign, at);
    s.target = target;
    s.expr = e;
    SymInfo& si = P_->info[static_cast<std::size_t>(target)];
    bool ch = is_char(e);
    if (ch && !si.is_char) {
      if (si.assigned_numeric)
        fail_at(at, "character value assigned to the numeric variable " + P_->sym_name(target) + character_note(e));
      make_char(target);
    } else if (!ch && si.is_char) {
      fail_at(at, "numeric value assigned to the character variable " + P_->sym_name(target));
    }
    if (!ch) si.assigned_numeric = true;
    return s;
  }

  void make_char(int id) {
    SymInfo& si = P_->info[static_cast<std::size_t>(id)];
    if (si.is_char) return;
    si.is_char = true;
    si.str_slot = P_->string_slots++;
    P_->record(id).type = 'c';
  }

  // `array` -1: an element of a name read without a program.
  Stmt array_assign(int array) {
    const Token& name = next();
    int sub = subscript().e;
    expect_op("=", "'=' after the array element");
    int e = expr();
    expect_semi();
    if (P_ == nullptr) return make(StmtKind::Assign, name);
    const ArrayInfo& a = P_->arrays[static_cast<std::size_t>(array)];
    double v;
    if (P_->pool.is_const(sub, &v)) {
      int k = static_cast<int>(v);
      if (v != k || k < 1 || k > static_cast<int>(a.elements.size()))
        fail_at(name, "subscript " + fmt_num(v) + " is outside array " + a.name);
      return finish_assign(name, note_elem(a.elements[static_cast<std::size_t>(k - 1)], true), e);
    }
    if (a.is_char) fail_at(name, "elements of a character array are assigned with a constant subscript only");
    for (int el : a.elements) note_symbol(el, true);
    Stmt s = make(StmtKind::Assign, name);
    s.parts().array = array;
    s.parts().subscript = sub;
    s.expr = e;
    if (is_char(e) != a.is_char) fail_at(name, "value type does not match array " + a.name);
    return s;
  }

  int note_elem(int id, bool write) {
    note_symbol(id, write);
    return id;
  }

  static std::string fmt_num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }

  // The subscript in the brackets the parser stands on.
  Ex subscript() {
    const Token& open = peek();
    const Nest nest(*this, open);
    next();
    const char* close = open.is_op("{") ? "}" : open.is_op("[") ? "]" : ")";
    const Ex e = expr_ex();
    if (!peek().is_op(close)) fail_here(std::string("expected '") + close + "' after the subscript");
    next();
    return e;
  }

  Stmt if_stmt() {
    const Token& kw = next();
    int c = expr();
    if (!peek().is("THEN")) fail_here("expected THEN after the IF condition");
    next();
    Stmt s = make(StmtKind::If, kw);
    s.expr = c;
    if (peek().is_op(";")) {
      next();
    } else {
      s.parts().body.push_back(statement());
    }
    if (peek().is("ELSE")) else_clause(s);
    return s;
  }

  // ELSE and its statement, the parser on ELSE.
  void else_clause(Stmt& s) {
    next();
    s.has_else = true;
    if (peek().is_op(";")) next();
    else s.parts().else_body.push_back(statement());
  }

  int paren_cond() {
    if (!peek().is_op("(")) fail_here("expected '(' after WHILE or UNTIL");
    const Nest nest(*this, peek());
    next();
    int c = expr();
    expect_op(")", "')' after the condition");
    return c;
  }

  Stmt do_stmt() {
    const Token& kw = next();
    Stmt s = make(StmtKind::Group, kw);
    if (peek().is_op(";")) {
      next();
      // A reading of the limits takes the group's statements one by one.
      if (P_ != nullptr) s.parts().body = block_until_end(kw);
      return s;
    }
    if (peek().is("WHILE") && peek(1).is_op("(")) {
      next();
      s.kind = StmtKind::DoWhile;
      s.expr = paren_cond();
    } else if (peek().is("UNTIL") && peek(1).is_op("(")) {
      next();
      s.kind = StmtKind::DoUntil;
      s.expr = paren_cond();
    } else if (peek().kind == TokKind::Name && peek(1).is_op("=")) {
      const Token& var = next();
      next();
      s.kind = StmtKind::DoIter;
      if (P_ != nullptr) {
        s.target = symbol_for(var, true);
        if (P_->info[static_cast<std::size_t>(s.target)].is_char) fail_at(var, "loop variable must be numeric");
        P_->info[static_cast<std::size_t>(s.target)].assigned_numeric = true;
      }
      s.expr = expr();
      if (peek().is("TO")) {
        next();
        s.parts().to = expr();
      } else {
        fail_here("expected TO in the iterative DO statement");
      }
      if (peek().is("BY")) {
        next();
        s.parts().by = expr();
      }
      if (peek().is("WHILE")) {
        next();
        s.parts().while_cond = paren_cond();
      } else if (peek().is("UNTIL")) {
        next();
        s.parts().until_cond = paren_cond();
      }
    } else {
      fail_here("expected ';', WHILE, UNTIL or an index variable after DO");
    }
    expect_semi();
    if (P_ == nullptr) return s;
    ++loop_depth_;
    s.parts().body = block_until_end(kw);
    --loop_depth_;
    return s;
  }

  Stmt select_stmt() {
    const Token& kw = next();
    Stmt s = make(StmtKind::Select, kw);
    if (peek().is_op("(")) {
      const Nest nest(*this, peek());
      next();
      s.expr = expr();
      expect_op(")", "')' after the SELECT expression");
    }
    expect_semi();
    // A reading of the limits takes the group's statements one by one.
    if (P_ == nullptr) return s;
    bool otherwise = false;
    while (true) {
      if (at_end()) fail_at(kw, "SELECT group has no END");
      const Token& t = peek();
      if (t.is("END")) {
        next();
        expect_semi();
        break;
      }
      if (t.is("WHEN")) {
        if (otherwise) fail_here("WHEN after OTHERWISE");
        when_clause(s);
      } else if (t.is("OTHERWISE")) {
        if (otherwise) fail_here("second OTHERWISE in a SELECT group");
        otherwise = true;
        otherwise_clause(s);
      } else {
        fail_here("expected WHEN, OTHERWISE or END in the SELECT group");
      }
    }
    if (s.when_values().empty()) fail_at(kw, "SELECT group has no WHEN");
    return s;
  }

  // WHEN, its values and its statement, the parser on WHEN.
  void when_clause(Stmt& s) {
    next();
    if (!peek().is_op("(")) fail_here("expected '(' after WHEN");
    std::vector<int> vals;
    {
      const Nest nest(*this, peek());
      next();
      while (true) {
        vals.push_back(expr());
        if (peek().is_op(",")) {
          next();
          continue;
        }
        break;
      }
      expect_op(")", "')' after the WHEN values");
    }
    std::vector<Stmt> body;
    if (peek().is_op(";")) next();
    else body.push_back(statement());
    s.parts().when_values.push_back(std::move(vals));
    s.parts().when_bodies.push_back(std::move(body));
  }

  // OTHERWISE and its statement, the parser on OTHERWISE.
  void otherwise_clause(Stmt& s) {
    next();
    s.has_else = true;
    if (peek().is_op(";")) next();
    else s.parts().else_body.push_back(statement());
  }

  Stmt model_stmt() {
    const Token& kw = next();
    if (peek().kind != TokKind::Name) fail_here("expected the dependent variable after MODEL");
    const Token& dep = next();
    expect_op("=", "'=' after the dependent variable");
    int e = expr();
    expect_semi();
    if (P_ == nullptr) return make(StmtKind::Assign, kw);
    std::string name = "MODEL." + dep.text;
    int id = P_->get_or_create(name, dep.line, dep.column);
    note_symbol(id, true);
    int dep_id = P_->get_or_create(dep.text, dep.line, dep.column);
    note_symbol(dep_id, false);
    if (P_->info[static_cast<std::size_t>(dep_id)].is_char)
      fail_at(dep, "the dependent variable " + dep.text + " is character, not numeric" + symbol_character_note(dep_id));
    return finish_assign(kw, id, e);
  }

  // Numbers of a declaration: a (possibly negative) number or a missing literal.
  bool decl_number(double* v) {
    bool neg = false;
    std::size_t save = pos_;
    if (peek().is_op("-")) {
      neg = true;
      next();
    } else if (peek().is_op("+")) {
      next();
    }
    if (peek().kind == TokKind::Number) {
      *v = neg ? -next().number : next().number;
      return true;
    }
    if (peek().kind == TokKind::Missing && !neg) {
      next();
      *v = missing_value();
      return true;
    }
    pos_ = save;
    return false;
  }

  Stmt array_stmt() {
    const Token& kw = next();
    if (peek().kind != TokKind::Name) fail_here("expected the array name");
    const Token& name = next();
    if (P_->array_by_upper.count(name.upper)) fail_at(name, "array " + name.text + " is defined twice");
    if (P_->lookup(name.text) >= 0) fail_at(name, name.text + " is already a variable and cannot name an array");
    if (!(peek().is_op("{") || peek().is_op("[") || peek().is_op("(")))
      fail_here("expected the array dimension in braces");
    const Token& open = next();
    const char* close = open.is_op("{") ? "}" : open.is_op("[") ? "]" : ")";
    int dim = -1;
    if (peek().is_op("*")) {
      next();
    } else if (peek().kind == TokKind::Number && peek().number >= 1 && peek().number == std::floor(peek().number) &&
               peek().number <= 100000) {
      dim = static_cast<int>(next().number);
    } else {
      fail_here("array dimension must be a positive whole number or *");
    }
    if (!peek().is_op(close)) fail_here(std::string("expected '") + close + "'");
    next();
    bool ch = false;
    if (peek().is_op("$")) {
      next();
      ch = true;
      if (peek().kind == TokKind::Number) next();
    }
    std::vector<std::string> elems;
    while (peek().kind == TokKind::Name) name_or_range(&elems);
    std::vector<double> init;
    if (peek().is_op("(")) {
      next();
      while (!peek().is_op(")")) {
        double v;
        if (!decl_number(&v)) fail_here("expected a number among the initial values");
        init.push_back(v);
        if (peek().is_op(",")) next();
      }
      next();
    }
    expect_semi();
    if (dim < 0) {
      if (elems.empty()) fail_at(kw, "array " + name.text + "{*} needs its elements listed");
      dim = static_cast<int>(elems.size());
    }
    if (!elems.empty() && static_cast<int>(elems.size()) != dim)
      fail_at(kw, "array " + name.text + " has " + std::to_string(dim) + " elements but " +
                      std::to_string(elems.size()) + " variables are listed");
    if (static_cast<int>(init.size()) > dim) fail_at(kw, "too many initial values for array " + name.text);
    ArrayInfo a;
    a.name = name.text;
    a.is_char = ch;
    int number = static_cast<int>(P_->arrays.size());
    for (int i = 0; i < dim; ++i) {
      std::string en = elems.empty() ? name.text + std::to_string(i + 1) : elems[static_cast<std::size_t>(i)];
      int id = P_->get_or_create(en, name.line, name.column);
      name_symbol(id);
      SymInfo& si = P_->info[static_cast<std::size_t>(id)];
      si.in_array = true;
      P_->record(id).flags |= kovdorv::kSymArrayMember;
      if (ch) make_char(id);
      if (i < static_cast<int>(init.size())) {
        si.retained = true;
        si.has_init = true;
        P_->initial_values[id] = init[static_cast<std::size_t>(i)];
        P_->record(id).flags |= kovdorv::kSymInitial;
      }
      a.elements.push_back(id);
    }
    P_->arrays.push_back(std::move(a));
    P_->array_by_upper[name.upper] = number;
    return make(StmtKind::Null, kw);
  }

  // A name, or a numbered range such as x1-x5.
  void name_or_range(std::vector<std::string>* out) {
    const Token& a = next();
    if (!(peek().is_op("-") && peek(1).kind == TokKind::Name)) {
      out->push_back(a.text);
      return;
    }
    auto split = [](const std::string& s, std::string* prefix, long* n) {
      std::size_t k = s.size();
      while (k > 0 && std::isdigit(static_cast<unsigned char>(s[k - 1]))) --k;
      if (k == s.size() || k == 0 || s.size() - k > 9) return false;
      *prefix = to_upper(s.substr(0, k));
      *n = std::stol(s.substr(k));
      return true;
    };
    std::string pa, pb;
    long na, nb;
    const Token& b = peek(1);
    if (!split(a.text, &pa, &na) || !split(b.text, &pb, &nb) || pa != pb) {
      out->push_back(a.text);
      return;
    }
    next();
    next();
    if (nb < na || nb - na > 100000) fail_at(a, "the range " + a.text + "-" + b.text + " is not in increasing order");
    std::string prefix = a.text.substr(0, a.text.size() - std::to_string(na).size());
    for (long i = na; i <= nb; ++i) out->push_back(prefix + std::to_string(i));
  }

  Stmt retain_stmt() {
    const Token& kw = next();
    std::vector<int> pending;
    bool any = false;
    while (!peek().is_op(";")) {
      double v;
      bool valueish = peek().kind == TokKind::Number || peek().kind == TokKind::Missing ||
                      peek().kind == TokKind::String || peek().is_op("-") || peek().is_op("+");
      if (valueish && pending.empty()) fail_here("an initial value must follow the variables it is for");
      if (peek().kind == TokKind::Name) {
        const Token& n = next();
        auto it = P_->array_by_upper.find(n.upper);
        if (it != P_->array_by_upper.end()) {
          for (int el : P_->arrays[static_cast<std::size_t>(it->second)].elements) pending.push_back(el);
        } else {
          int id = P_->get_or_create(n.text, n.line, n.column);
          name_symbol(id);
          pending.push_back(id);
        }
        any = true;
      } else if (decl_number(&v)) {
        if (pending.empty()) fail_here("an initial value must follow the variables it is for");
        for (int id : pending) set_initial(id, v);
        pending.clear();
      } else if (peek().kind == TokKind::String) {
        const Token& s = next();
        if (pending.empty()) fail_at(s, "an initial value must follow the variables it is for");
        for (int id : pending) {
          make_char(id);
          P_->info[static_cast<std::size_t>(id)].retained = true;
          char_init_[id] = s.value;
        }
        pending.clear();
      } else {
        fail_here("expected a variable name or an initial value in RETAIN");
      }
    }
    next();
    for (int id : pending) P_->info[static_cast<std::size_t>(id)].retained = true;
    if (!any) fail_at(kw, "RETAIN names no variable");
    return make(StmtKind::Null, kw);
  }

  // CONTROL names: variables that keep their values from one observation
  // to the next and from one pass over the data to the next; they start
  // missing (or blank) once, when the program is made.
  Stmt control_stmt() {
    const Token& kw = next();
    bool any = false;
    while (!peek().is_op(";")) {
      if (peek().kind != TokKind::Name) fail_here("expected a variable name in CONTROL");
      const Token& name = next();
      const int id = P_->get_or_create(name.text, name.line, name.column);
      name_symbol(id);
      P_->info[static_cast<std::size_t>(id)].carried = true;
      any = true;
    }
    next();
    if (!any) fail_at(kw, "CONTROL names no variable");
    return make(StmtKind::Null, kw);
  }

  void set_initial(int id, double v) {
    SymInfo& si = P_->info[static_cast<std::size_t>(id)];
    si.retained = true;
    si.has_init = true;
    P_->initial_values[id] = v;
    P_->record(id).flags |= kovdorv::kSymInitial;
  }

  Stmt length_stmt() {
    const Token& kw = next();
    std::vector<int> pending;
    while (!peek().is_op(";")) {
      if (peek().kind == TokKind::Name) {
        const Token& n = next();
        int id = P_->get_or_create(n.text, n.line, n.column);
        name_symbol(id);
        pending.push_back(id);
      } else if (peek().is_op("$") || peek().kind == TokKind::Number) {
        bool ch = false;
        if (peek().is_op("$")) {
          next();
          ch = true;
        }
        if (peek().kind != TokKind::Number) fail_here("expected a length");
        const Token& n = next();
        double v = n.number;
        if (v < 1 || v > 32767 || v != std::floor(v)) fail_at(n, "length must be a whole number from 1 to 32767");
        if (pending.empty()) fail_at(n, "a length must follow the variables it is for");
        for (int id : pending) {
          SymInfo& si = P_->info[static_cast<std::size_t>(id)];
          if (ch) {
            if (si.assigned_numeric) fail_at(n, P_->sym_name(id) + " is numeric and cannot get a character length");
            make_char(id);
            P_->char_lengths[id] = static_cast<int>(v);
          } else if (si.is_char) {
            fail_at(n, P_->sym_name(id) + " is a character variable");
          } else if (v < 3 || v > 8) {
            fail_at(n, "numeric length must be from 3 to 8");
          }
          P_->record(id).length = static_cast<int>(v);
        }
        pending.clear();
      } else {
        fail_here("expected a variable name or a length in LENGTH");
      }
    }
    if (!pending.empty()) fail_here("LENGTH needs a length after the variables");
    next();
    return make(StmtKind::Null, kw);
  }

  Stmt label_stmt() {
    const Token& kw = next();
    while (!peek().is_op(";")) {
      if (peek().kind != TokKind::Name) fail_here("expected a variable name in LABEL");
      const Token& n = next();
      expect_op("=", "'=' after the variable in LABEL");
      if (peek().kind != TokKind::String) fail_here("expected a quoted label");
      int id = P_->get_or_create(n.text, n.line, n.column);
      name_symbol(id);
      P_->symbol_texts[id].label = next().value;
      P_->attributes_changed = true;
    }
    next();
    return make(StmtKind::Null, kw);
  }

  Stmt format_stmt() {
    const Token& kw = next();
    std::vector<int> pending;
    while (!peek().is_op(";")) {
      const Token& t = peek();
      // A format: $w. / w.d / name w. / namew.d — a name directly followed by '.' or '.d'.
      bool fmt_name =
          t.kind == TokKind::Name &&
          (peek(1).kind == TokKind::Missing || (peek(1).kind == TokKind::Number && peek(1).text[0] == '.')) &&
          !peek(1).space_before;
      if (fmt_name || t.kind == TokKind::Number || t.is_op("$")) {
        std::string f;
        if (t.is_op("$")) f += next().text;
        if (peek().kind == TokKind::Name || peek().kind == TokKind::Number) f += next().text;
        if (peek().kind == TokKind::Missing || (peek().kind == TokKind::Number && peek().text[0] == '.'))
          f += next().text;
        if (pending.empty()) fail_at(t, "a format must follow the variables it is for");
        for (int id : pending) P_->symbol_texts[id].format = f;
        P_->attributes_changed = true;
        pending.clear();
      } else if (t.kind == TokKind::Name) {
        next();
        int id = P_->get_or_create(t.text, t.line, t.column);
        name_symbol(id);
        pending.push_back(id);
      } else {
        fail_here("expected a variable name or a format in FORMAT");
      }
    }
    next();
    return make(StmtKind::Null, kw);
  }

  // ---- expressions -----------------------------------------------------------

  // Without a program every value reads as a number.
  bool is_char(int e) const { return P_ != nullptr && P_->is_char(e); }
  // The pool of the program compiled: the callers of a node check P_ first
  // (a text only read builds no node: its Ex::e is -1).
  ExprPool& pool() { return P_->pool; }

  // ": " and why symbol `sym` is character, when it is a character input
  // variable the host explained; else nothing.
  std::string symbol_character_note(int sym) const {
    const auto found = P_->char_input_notes.find(to_upper(P_->name_of(sym)));
    return found == P_->char_input_notes.end() ? std::string() : ": " + found->second;
  }
  // The same for the variable that expression e is, if any.
  std::string character_note(int e) const {
    const Node& n = P_->pool.node(e);
    return n.op == NodeOp::Var ? symbol_character_note(n.sym) : std::string();
  }

  void require_numeric(int e, const Token& at) {
    if (is_char(e)) fail_at(at, "a character value is used where a number is needed" + character_note(e));
  }

 public:
  int expr() { return expr_ex().e; }

 private:
  Ex expr_ex() { return or_expr(); }

  // The depth of a node about to be made, refused past the limit at the
  // token after the node's text.
  int deeper(int depth) {
    if (depth > kMaxExpressionDepth) fail_limit(peek(), here(expression_too_deep_message()));
    return depth;
  }
  int deeper(const Ex& a, const Ex& b) { return deeper(std::max(a.depth, b.depth) + 1); }

  Ex numeric_binary(NodeOp k, const Ex& a, const Ex& b, const Token& op) {
    require_numeric(a.e, op);
    require_numeric(b.e, op);
    const int depth = deeper(a, b);
    return {P_ != nullptr ? pool().binary(k, a.e, b.e) : -1, depth};
  }

  Ex or_expr() {
    Ex a = and_expr();
    while (peek().is_op("|") || peek().is("OR")) {
      const Token& op = next();
      const Ex b = and_expr();
      a = numeric_binary(NodeOp::Or, a, b, op);
    }
    return a;
  }

  Ex and_expr() {
    Ex a = cmp_expr();
    while (peek().is_op("&") || peek().is("AND")) {
      const Token& op = next();
      const Ex b = cmp_expr();
      a = numeric_binary(NodeOp::And, a, b, op);
    }
    return a;
  }

  bool cmp_op(NodeOp* op) {
    const Token& t = peek();
    if (t.kind == TokKind::Op) {
      if (t.text == "=") *op = NodeOp::Eq;
      else if (t.text == "^=" || t.text == "~=") *op = NodeOp::Ne;
      else if (t.text == "<") *op = NodeOp::Lt;
      else if (t.text == "<=" || t.text == "=<") *op = NodeOp::Le;
      else if (t.text == ">") *op = NodeOp::Gt;
      else if (t.text == ">=" || t.text == "=>") *op = NodeOp::Ge;
      else return false;
      return true;
    }
    if (t.kind == TokKind::Name) {
      if (t.upper == "EQ") *op = NodeOp::Eq;
      else if (t.upper == "NE") *op = NodeOp::Ne;
      else if (t.upper == "LT") *op = NodeOp::Lt;
      else if (t.upper == "LE") *op = NodeOp::Le;
      else if (t.upper == "GT") *op = NodeOp::Gt;
      else if (t.upper == "GE") *op = NodeOp::Ge;
      else return false;
      return true;
    }
    return false;
  }

  Ex cmp_expr() {
    Ex a = concat_expr();
    NodeOp op;
    while (true) {
      if (cmp_op(&op)) {
        const Token& ot = next();
        const Ex b = concat_expr();
        if (is_char(a.e) != is_char(b.e)) fail_at(ot, "a character value is compared with a number");
        const int depth = deeper(a, b);
        a = {P_ != nullptr ? pool().binary(op, a.e, b.e) : -1, depth};
      } else if (peek().is("IN") || (peek().is("NOT") && peek(1).is("IN"))) {
        bool negate = peek().is("NOT");
        if (negate) next();
        const Token& in = next();
        if (!peek().is_op("(")) fail_here("expected '(' after IN");
        Ex r{-1, 0};
        {
          const Nest nest(*this, peek());
          next();
          while (true) {
            const Ex v = concat_expr();
            if (is_char(a.e) != is_char(v.e)) fail_at(in, "IN list value type does not match");
            const Ex eq{-1, deeper(a, v)};
            const int eq_node = P_ != nullptr ? pool().binary(NodeOp::Eq, a.e, v.e) : -1;
            if (r.depth == 0) {  // the first value
              r = {eq_node, eq.depth};
            } else {
              const int depth = deeper(r, eq);
              r = {P_ != nullptr ? pool().binary(NodeOp::Or, r.e, eq_node) : -1, depth};
            }
            if (peek().is_op(",")) {
              next();
              continue;
            }
            if (peek().is_op(")")) break;
            if (peek().kind == TokKind::Number || peek().kind == TokKind::String || peek().kind == TokKind::Missing)
              continue;  // values separated by blanks
            fail_here("expected ',' or ')' in the IN list");
          }
          next();
        }
        if (negate) {
          const int depth = deeper(r.depth + 1);
          a = {P_ != nullptr ? pool().unary(NodeOp::Not, r.e) : -1, depth};
        } else {
          a = r;
        }
      } else {
        return a;
      }
    }
  }

  Ex concat_expr() {
    Ex a = add_expr();
    while (peek().is_op("||") || (peek().is_op("!") && peek(1).is_op("!"))) {
      const Token& op = next();
      if (op.is_op("!")) next();
      const Ex b = add_expr();
      if (P_ != nullptr && (!is_char(a.e) || !is_char(b.e))) fail_at(op, "|| joins character values only");
      const int depth = deeper(a, b);
      a = {P_ != nullptr ? pool().concat(a.e, b.e) : -1, depth};
    }
    return a;
  }

  Ex add_expr() {
    Ex a = mul_expr();
    while (peek().is_op("+") || peek().is_op("-")) {
      const Token& op = next();
      const Ex b = mul_expr();
      a = numeric_binary(op.text == "+" ? NodeOp::Add : NodeOp::Sub, a, b, op);
    }
    return a;
  }

  Ex mul_expr() {
    Ex a = unary_expr();
    while (peek().is_op("*") || peek().is_op("/")) {
      const Token& op = next();
      const Ex b = unary_expr();
      a = numeric_binary(op.text == "*" ? NodeOp::Mul : NodeOp::Div, a, b, op);
    }
    return a;
  }

  Ex unary_expr() {
    const Token& t = peek();
    const bool sign = t.is_op("-") || t.is_op("+");
    if (!sign && !t.is_op("^") && !t.is_op("~") && !t.is("NOT")) return power_expr();
    const Nest nest(*this, t);
    next();
    const Ex a = unary_expr();
    require_numeric(a.e, t);
    if (t.is_op("+")) return a;
    const int depth = deeper(a.depth + 1);
    if (P_ == nullptr) return {-1, depth};
    return {sign ? pool().neg(a.e) : pool().unary(NodeOp::Not, a.e), depth};
  }

  Ex power_expr() {
    const Ex a = primary();
    if (peek().is_op("**") || peek().is_op("<>") || peek().is_op("><")) {
      const Token& op = next();
      const Nest nest(*this, op);
      const Ex b = unary_expr();
      NodeOp k = op.text == "**" ? NodeOp::Pow : op.text == "<>" ? NodeOp::Max : NodeOp::Min;
      return numeric_binary(k, a, b, op);
    }
    return a;
  }

  Ex primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokKind::Number: next(); return {P_ != nullptr ? pool().constant(t.number) : -1, 1};
      case TokKind::Missing: next(); return {P_ != nullptr ? pool().constant(missing_value()) : -1, 1};
      case TokKind::String: next(); return {P_ != nullptr ? pool().str(t.value) : -1, 1};
      case TokKind::Name: return name_expr();
      case TokKind::Op:
        if (t.is_op("(")) {
          const Nest nest(*this, t);
          next();
          const Ex e = expr_ex();
          expect_op(")", "')'");
          return e;
        }
        fail_here("expected an expression but found " + describe(t));
      case TokKind::End: fail_here("expected an expression but found the end of the program");
    }
    fail_here("expected an expression");
  }

  // The arguments of a call, the parser on its '('. `chain`: the depth of
  // MIN's or MAX's chain of them.
  void call_arguments(std::vector<int>& args, int& deepest, int& chain) {
    const Nest nest(*this, peek());
    next();
    if (!peek().is_op(")")) {
      while (true) {
        const Ex arg = expr_ex();
        chain = args.empty() ? arg.depth : std::max(chain, arg.depth) + 1;
        deepest = std::max(deepest, arg.depth);
        args.push_back(arg.e);
        if (peek().is_op(",")) {
          next();
          continue;
        }
        break;
      }
    }
    expect_op(")", "')' after the function arguments");
  }

  Ex name_expr() {
    const Token& t = next();
    const bool min_max = t.upper == "MIN" || t.upper == "MAX";
    if (P_ == nullptr) return name_as_written(min_max);
    auto ait = P_->array_by_upper.find(t.upper);
    if (ait != P_->array_by_upper.end() && (peek().is_op("{") || peek().is_op("[") || peek().is_op("("))) {
      const ArrayInfo& a = P_->arrays[static_cast<std::size_t>(ait->second)];
      // As written, a '(' after MIN or MAX counts as their chain, whatever
      // the name is (a reading without a program cannot tell an array from
      // the function).
      const bool chain = min_max && peek().is_op("(");
      const Ex sub = subscript();
      require_numeric(sub.e, t);
      const int depth = deeper(sub.depth + (chain ? 0 : 1));
      double v;
      if (pool().is_const(sub.e, &v)) {
        int k = static_cast<int>(v);
        if (v != k || k < 1 || k > static_cast<int>(a.elements.size()))
          fail_at(t, "subscript " + fmt_num(v) + " is outside array " + a.name);
        int id = a.elements[static_cast<std::size_t>(k - 1)];
        note_symbol(id, false);
        return {pool().var(id), depth};
      }
      for (int el : a.elements) note_symbol(el, false);
      return {pool().index(ait->second, sub.e), depth};
    }
    if (peek().is_op("(")) {
      Fn f;
      bool known = lookup_function(t.upper, &f);
      bool special = min_max || t.upper == "BETA" || t.upper == "IFN";
      if (!known && !special) fail_at(t, "unknown function " + t.text);
      std::vector<int> args;
      int deepest = 0, chain = 0;
      call_arguments(args, deepest, chain);
      for (int a : args) require_numeric(a, t);
      int n = static_cast<int>(args.size());
      // MIN and MAX make a chain of their arguments; any other call one node
      // over them.
      const int depth = deeper(min_max ? chain : deepest + 1);
      if (special) {
        if (min_max) {
          if (n < 1) fail_at(t, t.upper + " needs at least one argument");
          int r = args[0];
          for (int i = 1; i < n; ++i)
            r = pool().binary(t.upper == "MIN" ? NodeOp::Min : NodeOp::Max, r, args[static_cast<std::size_t>(i)]);
          return {r, depth};
        }
        if (t.upper == "IFN") {
          if (n != 3) fail_at(t, "IFN needs 3 arguments: condition, value if true, value if false");
          return {pool().cond(args[0], args[1], args[2]), depth};
        }
        // beta(a, b) = exp(lgamma(a) + lgamma(b) - lgamma(a + b))
        if (n != 2) fail_at(t, "BETA needs 2 arguments");
        int lg = pool().sub(pool().add(pool().call(Fn::LGamma, {args[0]}), pool().call(Fn::LGamma, {args[1]})),
                            pool().call(Fn::LGamma, {pool().add(args[0], args[1])}));
        return {pool().call(Fn::Exp, {lg}), depth};
      }
      const FnInfo& fi = fn_info(f);
      if (n < fi.min_args || (fi.max_args >= 0 && n > fi.max_args)) {
        std::string want = fi.min_args == fi.max_args ? std::to_string(fi.min_args)
                           : fi.max_args < 0          ? "at least " + std::to_string(fi.min_args)
                                             : std::to_string(fi.min_args) + " or " + std::to_string(fi.max_args);
        fail_at(t, "function " + std::string(fi.name) + " takes " + want + " argument" + (want == "1" ? "" : "s") +
                       ", not " + std::to_string(n));
      }
      return {pool().call(f, std::move(args)), depth};
    }
    if (ait != P_->array_by_upper.end()) fail_at(t, "array " + t.text + " is used without a subscript");
    int id = symbol_for(t, false);
    return {pool().var(id), 1};
  }

  // A name read without a program, which knows neither arrays nor
  // functions: a bracket after it makes an element or a call, each as deep
  // as the compilation makes the other (a subscript or a call's one
  // argument, one node under it; MIN's or MAX's chain of arguments).
  Ex name_as_written(bool min_max) {
    if (peek().is_op("{") || peek().is_op("[")) {
      const Ex sub = subscript();
      return {-1, deeper(sub.depth + 1)};
    }
    if (!peek().is_op("(")) return {-1, 1};
    std::vector<int> args;
    int deepest = 0, chain = 0;
    call_arguments(args, deepest, chain);
    return {-1, deeper(min_max ? chain : deepest + 1)};
  }

 public:
  std::map<int, std::string> char_init_;

 private:
  Program::Impl* P_;  // null: the text is read, not compiled
  std::string_view text_;
  std::optional<TokenWindow> own_tokens_;
  TokenSource& toks_;
  std::size_t pos_ = 0;
  const Token* current_ = nullptr;  // the token at current_pos_
  std::size_t current_pos_ = static_cast<std::size_t>(-1);
  bool record_;
  int cur_source_ = -1;
  int loop_depth_ = 0;
  std::vector<std::uint32_t> stmt_syms_;  // StatementSymbol entries of the statement read
};

// Sets the pool's keep_operands for the parse of source text.
class KeepOperands {
 public:
  explicit KeepOperands(ExprPool& pool) : pool_(pool), saved_(pool.keep_operands) { pool.keep_operands = true; }
  ~KeepOperands() { pool_.keep_operands = saved_; }
  KeepOperands(const KeepOperands&) = delete;
  KeepOperands& operator=(const KeepOperands&) = delete;

 private:
  ExprPool& pool_;
  bool saved_;
};

}  // namespace

void Program::Impl::parse_text(std::string_view text, int line, int column, std::vector<Stmt>* out,
                               bool record_sources) {
  Parser p(*this, text, line, column, record_sources);
  KeepOperands keep(pool);
  try {
    p.program(out);
  } catch (const ExpressionTooDeep& e) {
    p.fail_at_current(e.what());
  }
  for (auto& [id, value] : p.char_init_) char_inits[id] = value;
}

int Program::Impl::parse_expression_text(std::string_view text, int line, int column) {
  Parser p(*this, text, line, column, false);
  KeepOperands keep(pool);
  try {
    return p.lone_expression();
  } catch (const ExpressionTooDeep& e) {
    p.fail_at_current(e.what());
  }
}

bool read_statement_within_limits(TokenSource& tokens) {
  Parser p(tokens);
  try {
    p.read_statement();
  } catch (const StopReading&) {
    return false;
  }
  return true;
}

bool read_expression_within_limits(TokenSource& tokens) {
  Parser p(tokens);
  try {
    p.lone_expression();
  } catch (const StopReading&) {
    return false;
  }
  return true;
}

}  // namespace kov::lang
