#include "platform/lang/expression_gauge.h"

#include <algorithm>

#include "platform/lang/statement_words.h"

namespace kov::lang {

namespace {

bool is_opener(const Token& t) { return t.is_op("(") || t.is_op("[") || t.is_op("{"); }
bool is_closer(const Token& t) { return t.is_op(")") || t.is_op("]") || t.is_op("}"); }
bool is_value(const Token& t) {
  return t.kind == TokKind::Number || t.kind == TokKind::Missing || t.kind == TokKind::String;
}

// The precedence of a binary operator after an operand (the compiler's
// order: 1 OR, 2 AND, 3 comparisons, 4 ||, 5 + -, 6 * /, 8 ** <> ><); 0 for
// any other token.
int binary_precedence(const Token& t) {
  if (t.kind == TokKind::Op) {
    static const struct {
      const char* text;
      int precedence;
    } ops[] = {{"|", 1}, {"&", 2},  {"=", 3},  {"^=", 3}, {"~=", 3}, {"<", 3}, {"<=", 3},
               {">", 3}, {">=", 3}, {"=<", 3}, {"=>", 3}, {"||", 4}, {"+", 5}, {"-", 5},
               {"*", 6}, {"/", 6},  {"**", 8}, {"<>", 8}, {"><", 8}};
    for (const auto& o : ops)
      if (t.text == o.text) return o.precedence;
    return 0;
  }
  if (t.kind == TokKind::Name) {
    if (t.upper == "OR") return 1;
    if (t.upper == "AND") return 2;
    for (const char* w : {"EQ", "NE", "LT", "LE", "GT", "GE"})
      if (t.upper == w) return 3;
  }
  return 0;
}

// First words of statements that are not an array element's assignment when
// a bracket follows them (MODEL and WHERE are read before this is asked).
bool is_statement_word(const std::string& w) {
  if (is_unsupported_statement(w) || is_step_statement(w)) return true;
  for (const char* x :
       {"ARRAY", "LENGTH", "LABEL", "LEAVE", "CONTINUE", "RETURN", "DELETE", "STOP", "END", "CONT", "CON"})
    if (w == x) return true;
  return false;
}

}  // namespace

void ExpressionGauge::restart() {
  mode_ = Mode::Head;
  frames_.clear();
  levels_ = 0;
  slash_ = 0;
  deep_next_ = bang_ = not_ = in_open_ = false;
}

void ExpressionGauge::give_up() {
  mode_ = Mode::Off;
  frames_.clear();
  levels_ = 0;
  slash_ = 0;
  bang_ = not_ = in_open_ = false;
}

Token ExpressionGauge::place(int line, int column) {
  Token t;
  t.line = line;
  t.column = column;
  return t;
}

void ExpressionGauge::check(int depth, const Token& at) const {
  if (depth > kMaxExpressionDepth) throw SourceError(expression_too_deep_message(), at.line, at.column);
}

// `t` opens a level (a bracket, a prefix operator, the right side of **).
void ExpressionGauge::open_level(const Token& t) {
  if (brackets_ + levels_ >= kMaxExpressionNesting)
    throw SourceError(
        std::string(kExpressionNestingWhat) + " more than " + std::to_string(kMaxExpressionNesting) + " levels deep",
        t.line, t.column);
}

void ExpressionGauge::take(const Token& t, bool statement_start) {
  if (statement_start) restart();
  const Token after_last = place(last_line_, last_end_);
  last_line_ = t.line;
  last_end_ = t.column + static_cast<int>(t.text.size());
  if (slash_ != 0 && settle_slash(t)) return;
  const bool end = t.is_op(";") || t.kind == TokKind::End;
  const bool alone = mode_ == Mode::Expr && (kind_ == Kind::Where || kind_ == Kind::Estimate);
  const bool top = mode_ == Mode::Expr && frames_.size() == 1 && frames_[0].kind == FrameKind::Top &&
                   frames_[0].operand && !bang_ && !not_ && !in_open_;
  // An expression of ESTIMATE or CONTRAST ends at a ',' of its top level;
  // one that ends at a '/' of its top level (the options) is known only
  // further on.
  const bool comma = kind_ == Kind::Estimate && top && t.is_op(",");
  const bool slash = kind_ == Kind::Estimate && top && t.is_op("/");
  // Where the compiler stands at `t`: at the end of an expression compiled
  // by itself, right after its last token.
  const Token& at = alone && (end || comma) ? after_last : t;
  // A node made at the previous token (a call, an element) is named by the
  // compiler at the token after it.
  if (deep_next_ && !slash) {
    deep_next_ = false;
    check(kMaxExpressionDepth + 1, at);
  }
  if (comma) {
    reduce(frames_[0], 0, at);
    frames_[0] = Frame{};
    return;
  }
  if (slash) {
    slash_ = 1;
    slash_at_ = place(t.line, t.column);
    before_slash_ = after_last;
    return;
  }
  if (end) {
    // The statement's end makes the nodes still waiting in the innermost
    // expression.
    if (mode_ == Mode::Expr && !frames_.empty() && frames_.back().operand && !bang_ && !not_ && !in_open_)
      reduce(frames_.back(), 0, at);
    brackets_ = 0;
    restart();
    return;
  }
  if (follow_) {
    switch (mode_) {
      case Mode::Head: head(t); break;
      case Mode::HeadWord: head_word(t); break;
      case Mode::DoWord:
        if (t.is_op("=")) {
          start(Kind::Do);
          clause_ = DoClause::Start;
        } else if ((word_ == "WHILE" || word_ == "UNTIL") && t.is_op("(")) {
          open_base(FrameKind::Cond, t);
        } else {
          give_up();
        }
        break;
      case Mode::ModelName:
      case Mode::AfterTarget:
        if (t.is_op("=")) start(Kind::Assign);
        else give_up();
        break;
      case Mode::DoCondOpen:
        if (t.is_op("(")) open_base(FrameKind::Cond, t);
        else give_up();
        break;
      case Mode::Expr: expression(t); break;
      case Mode::Off: break;
    }
  }
  // Brackets in every statement; those of a followed expression are its
  // frames.
  if (is_opener(t)) {
    open_level(t);
    ++brackets_;
  } else if (is_closer(t) && brackets_ > 0) {
    --brackets_;
  }
}

void ExpressionGauge::head(const Token& t) {
  if (t.kind == TokKind::Name) {
    word_ = t.upper;
    mode_ = Mode::HeadWord;
  } else {
    mode_ = Mode::Off;
  }
}

void ExpressionGauge::head_word(const Token& t) {
  const std::string& w = word_;
  // "name = ..." assigns, whatever the name.
  if (t.is_op("=")) {
    start(Kind::Assign);
  } else if (w == "IF") {
    start(Kind::If);
    expression(t);
  } else if (w == "WHERE") {
    start(Kind::Where);
    expression(t);
  } else if (w == "ELSE" || w == "OTHERWISE") {
    head(t);
  } else if (w == "DO") {
    if (t.kind == TokKind::Name) {
      word_ = t.upper;
      mode_ = Mode::DoWord;
    } else {
      give_up();
    }
  } else if (w == "MODEL") {
    mode_ = t.kind == TokKind::Name ? Mode::ModelName : Mode::Off;
  } else if (w == "ESTIMATE" || w == "CONTRAST" || w == "CONT" || w == "CON") {
    // Its label, then its expressions.
    if (t.kind == TokKind::String) start(Kind::Estimate);
    else give_up();
  } else if (w == "SELECT") {
    if (t.is_op("(")) open_base(FrameKind::Cond, t);
    else give_up();
  } else if (w == "WHEN") {
    if (t.is_op("(")) open_base(FrameKind::When, t);
    else give_up();
  } else if (is_opener(t) && !is_statement_word(w)) {
    open_base(FrameKind::Target, t);
  } else {
    give_up();
  }
}

void ExpressionGauge::start(Kind kind) {
  mode_ = Mode::Expr;
  kind_ = kind;
  frames_.clear();
  frames_.emplace_back();
}

void ExpressionGauge::open_base(FrameKind kind, const Token& t) {
  mode_ = Mode::Expr;
  frames_.clear();
  open(kind, t);
}

// A bracket opens a frame; the opening level is counted by take().
void ExpressionGauge::open(FrameKind kind, const Token& t) {
  Frame f;
  f.kind = kind;
  f.close = t.is_op("{") ? '}' : t.is_op("[") ? ']' : ')';
  frames_.push_back(std::move(f));
}

// After a '/' that may begin the options of ESTIMATE or CONTRAST: true when
// `t` was read here.
bool ExpressionGauge::settle_slash(const Token& t) {
  if (slash_ == 1 && t.kind == TokKind::Name && (t.upper == "ALPHA" || t.upper == "DF")) {
    slash_ = 2;
    slash_name_ = t;
    return true;
  }
  Frame& f = frames_.back();
  if (slash_ == 2 && t.is_op("=")) {
    // The options: the expression ended before the '/'.
    slash_ = 0;
    if (deep_next_) {
      deep_next_ = false;
      check(kMaxExpressionDepth + 1, before_slash_);
    }
    reduce(f, 0, before_slash_);
    give_up();
    return true;
  }
  // A division, and the name after it an operand.
  const bool name = slash_ == 2;
  slash_ = 0;
  if (deep_next_) {
    deep_next_ = false;
    check(kMaxExpressionDepth + 1, slash_at_);
  }
  reduce(f, 6, slash_at_);
  f.ops.push_back({6, true});
  f.operand = false;
  if (name) operand(f, slash_name_);
  return false;
}

void ExpressionGauge::push_value(Frame& f, int depth) {
  f.values.push_back(depth);
  f.operand = true;
  f.name = f.min_max = f.in_result = false;
}

void ExpressionGauge::push_prefix(Frame& f, const Token& t, bool node) {
  open_level(t);
  ++levels_;
  f.ops.push_back({7, node});
}

// Makes the nodes of the operators waiting in `f` with a precedence of at
// least `precedence`, as the compiler makes them when it reads `at`.
void ExpressionGauge::reduce(Frame& f, int precedence, const Token& at) {
  while (!f.ops.empty() && f.ops.back().precedence >= precedence) {
    const Op op = f.ops.back();
    f.ops.pop_back();
    int depth;
    if (op.precedence == 7) {
      depth = f.values.back() + (op.node ? 1 : 0);
      f.values.pop_back();
      --levels_;
    } else {
      const int b = f.values.back();
      f.values.pop_back();
      depth = std::max(f.values.back(), b) + 1;
      f.values.pop_back();
      if (op.precedence == 8) --levels_;
    }
    check(depth, at);
    f.values.push_back(depth);
  }
}

void ExpressionGauge::expression(const Token& t) {
  Frame& f = frames_.back();
  if (in_open_) {
    in_open_ = false;
    if (!t.is_op("(")) return give_up();
    open(FrameKind::In, t);
    frames_.back().left = in_left_;
    frames_.back().negate = in_negate_;
    return;
  }
  if (f.operand) after_operand(f, t);
  else operand(f, t);
}

void ExpressionGauge::operand(Frame& f, const Token& t) {
  if (is_value(t)) return push_value(f, 1);
  if (t.kind == TokKind::Name) {
    if (t.upper == "NOT") return push_prefix(f, t, true);
    push_value(f, 1);
    f.name = true;
    f.min_max = t.upper == "MIN" || t.upper == "MAX";
    return;
  }
  if (t.is_op("-") || t.is_op("^") || t.is_op("~")) return push_prefix(f, t, true);
  if (t.is_op("+")) return push_prefix(f, t, false);
  if (t.is_op("(")) return open(FrameKind::Paren, t);
  // f(): a call without arguments.
  if (t.is_op(")") && f.kind == FrameKind::Call && f.items == 0 && f.ops.empty()) return close(t);
  give_up();
}

void ExpressionGauge::after_operand(Frame& f, const Token& t) {
  if (bang_) {
    bang_ = false;
    if (!t.is_op("!")) return give_up();
    f.ops.push_back({4, true});
    f.operand = false;
    return;
  }
  if (not_) {
    not_ = false;
    if (!t.is("IN")) return give_up();
    in_negate_ = true;
    in_left_ = f.values.back();
    f.values.pop_back();
    f.operand = false;
    in_open_ = true;
    return;
  }
  // A name followed by a bracket: a call or an array element.
  if (f.name && is_opener(t)) {
    const bool chain = f.min_max && t.is_op("(");
    f.values.pop_back();
    f.operand = f.name = false;
    return open(chain ? FrameKind::MinMax : t.is_op("(") ? FrameKind::Call : FrameKind::Subscript, t);
  }
  // The values of IN are read as sums and products (no comparison, AND or
  // OR), and an IN test goes on only with those.
  const bool in_values = f.kind == FrameKind::In;
  if (const int precedence = binary_precedence(t)) {
    if ((f.in_result && precedence > 3) || (in_values && precedence < 4)) return give_up();
    if (precedence == 8) {
      open_level(t);
      ++levels_;
    } else {
      reduce(f, precedence, t);
    }
    f.ops.push_back({static_cast<std::int8_t>(precedence), true});
    f.operand = false;
    return;
  }
  if (t.is_op("!")) {
    if (f.in_result) return give_up();
    reduce(f, 4, t);
    bang_ = true;
    return;
  }
  if ((t.is("NOT") || t.is("IN")) && !in_values) {
    reduce(f, 3, t);
    if (t.is("NOT")) {
      not_ = true;
      return;
    }
    in_negate_ = false;
    in_left_ = f.values.back();
    f.values.pop_back();
    f.operand = false;
    in_open_ = true;
    return;
  }
  if (t.is_op(",")) {
    if (f.kind != FrameKind::Call && f.kind != FrameKind::MinMax && f.kind != FrameKind::In &&
        f.kind != FrameKind::When)
      return give_up();
    end_item(f, t);
    f.operand = false;
    return;
  }
  if (is_closer(t)) return close(t);
  // Values of IN may stand side by side.
  if (in_values && is_value(t)) {
    end_item(f, t);
    return push_value(f, 1);
  }
  if (t.kind == TokKind::Name && frames_.size() == 1 && f.kind == FrameKind::Top) return keyword(f, t);
  give_up();
}

// A word after the statement's expression (at its top level).
void ExpressionGauge::keyword(Frame& f, const Token& t) {
  if (kind_ == Kind::If && t.is("THEN")) {
    reduce(f, 0, t);
    frames_.clear();
    mode_ = Mode::Head;
    return;
  }
  if (kind_ == Kind::Do) {
    const bool to = clause_ == DoClause::Start && t.is("TO");
    const bool by = clause_ == DoClause::To && t.is("BY");
    const bool cond = clause_ != DoClause::Start && (t.is("WHILE") || t.is("UNTIL"));
    if (to || by || cond) {
      reduce(f, 0, t);
      if (cond) {
        frames_.clear();
        mode_ = Mode::DoCondOpen;
      } else {
        clause_ = to ? DoClause::To : DoClause::By;
        frames_.back() = Frame{};
      }
      return;
    }
  }
  give_up();
}

// An item of a list ends at `at` (a ',', the closing bracket or the next
// value of IN).
void ExpressionGauge::end_item(Frame& f, const Token& at) {
  reduce(f, 0, at);
  const int v = f.values.back();
  f.values.pop_back();
  switch (f.kind) {
    case FrameKind::Call: f.depth = std::max(f.depth, v); break;
    // The chain of MIN and MAX is made after the ')'.
    case FrameKind::MinMax: f.depth = f.items == 0 ? v : std::max(f.depth, v) + 1; break;
    case FrameKind::In: {
      // value = item, then OR with the tests before: made as each value is read.
      const int eq = std::max(f.left, v) + 1;
      check(eq, at);
      f.depth = f.items == 0 ? eq : std::max(f.depth, eq) + 1;
      check(f.depth, at);
      break;
    }
    default: break;
  }
  ++f.items;
}

void ExpressionGauge::close(const Token& t) {
  Frame& f = frames_.back();
  if (f.kind == FrameKind::Top || t.text[0] != f.close) return give_up();
  if (f.operand) {
    if (f.kind == FrameKind::Call || f.kind == FrameKind::MinMax || f.kind == FrameKind::In ||
        f.kind == FrameKind::When)
      end_item(f, t);
    else reduce(f, 0, t);
  } else if (f.kind != FrameKind::Call) {
    return give_up();
  }
  int depth = 0;
  bool node = true;
  switch (f.kind) {
    case FrameKind::Paren:
      depth = f.values.back();
      node = false;
      break;
    case FrameKind::Call: depth = (f.items > 0 ? f.depth : 0) + 1; break;
    case FrameKind::MinMax: depth = f.depth; break;
    case FrameKind::Subscript: depth = f.values.back() + 1; break;
    case FrameKind::In:
      depth = f.depth + (f.negate ? 1 : 0);
      node = f.negate;
      break;
    case FrameKind::Target:
      frames_.clear();
      mode_ = Mode::AfterTarget;
      return;
    case FrameKind::When:
      frames_.clear();
      mode_ = Mode::Head;
      return;
    case FrameKind::Cond: give_up(); return;
    case FrameKind::Top: return;
  }
  const bool in = f.kind == FrameKind::In;
  frames_.pop_back();
  Frame& p = frames_.back();
  push_value(p, depth);
  p.in_result = in;
  if (node && depth > kMaxExpressionDepth) deep_next_ = true;
}

}  // namespace kov::lang
