// Follows the expressions of the statements as their tokens are read, with
// the compiler's rules for where an expression starts and ends, how deep its
// operations go (kMaxExpressionDepth) and how many levels of brackets, prefix
// operators and ** it nests (kMaxExpressionNesting). A text past a limit is
// refused at the token where the compiler would name it, before a reader
// keeps the tokens of the rest: a flat sum of millions of terms is one
// statement, and held as tokens it would cost gigabytes before any parser
// saw it.
//
// Brackets are counted in every statement. Operations and the other levels
// are followed in the statements whose expressions the compiler reads
// (assignments, MODEL, IF, DO, SELECT, WHEN, WHERE, ESTIMATE, CONTRAST);
// where a statement takes a turn this gauge does not follow (another
// statement, a syntax error), it stops following it and leaves it to the
// compiler, which applies the same limits as it parses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lang/lexer.h"

namespace kov::lang {

class ExpressionGauge {
 public:
  // `statement_start`: `t` is the first token of a statement (after a ';',
  // a label or at the start of the text). Throws SourceError at `t` when the
  // text goes past a limit there.
  void take(const Token& t, bool statement_start);
  // Expressions are not followed (brackets are still counted): the text is
  // one expression, read by the compiler by itself.
  void brackets_only() { follow_ = false; }

 private:
  enum class Mode : std::uint8_t {
    Head,         // a statement starts
    HeadWord,     // after its first word
    DoWord,       // after DO and a word
    ModelName,    // after MODEL and the dependent variable
    AfterTarget,  // after an array element to be assigned
    DoCondOpen,   // after WHILE or UNTIL of a DO statement
    Expr,         // in an expression
    Off,          // in a statement not followed, to its end
  };
  // What the statement's expression is for: what may follow it. Those of
  // WHERE, ESTIMATE and CONTRAST are compiled by themselves, each from its
  // first token to its last: what the compiler names at the end of one is
  // named right after its last token.
  enum class Kind : std::uint8_t { Assign, If, Do, Where, Estimate };
  enum class DoClause : std::uint8_t { Start, To, By };
  enum class FrameKind : std::uint8_t {
    Top,        // the statement's expression
    Paren,      // ( expression )
    Call,       // a function's arguments
    MinMax,     // MIN( or MAX(: a chain of their arguments
    Subscript,  // an array element in an expression
    In,         // the values of IN ( ... )
    Target,     // the element an assignment sets
    When,       // the values of WHEN ( ... )
    Cond,       // SELECT ( ... ), WHILE ( ... ), UNTIL ( ... )
  };
  struct Op {
    std::int8_t precedence;  // 1 OR ... 6 * /, 7 prefix, 8 ** <> ><
    bool node;               // makes a node (a prefix + does not)
  };
  struct Frame {
    FrameKind kind = FrameKind::Top;
    char close = ')';
    bool operand = false;    // an operand ends here: an operator, separator or closer comes next
    bool name = false;       // that operand is a name: a bracket makes it a call or an element
    bool min_max = false;    // ... the name MIN or MAX
    bool in_result = false;  // that operand is an IN test: only comparisons, AND and OR go on
    bool negate = false;     // In: NOT IN
    int items = 0;           // Call, MinMax, In: the items read
    int depth = 0;           // Call: the deepest item; MinMax, In: the chain so far
    int left = 0;            // In: the depth of the value tested
    std::vector<Op> ops;
    std::vector<int> values;  // depths of the operands not yet taken by an operation
  };

  void restart();
  void give_up();
  void head(const Token& t);
  void head_word(const Token& t);
  void expression(const Token& t);
  void operand(Frame& f, const Token& t);
  void after_operand(Frame& f, const Token& t);
  void keyword(Frame& f, const Token& t);
  void push_value(Frame& f, int depth);
  void push_prefix(Frame& f, const Token& t, bool node);
  void open(FrameKind kind, const Token& t);
  void open_base(FrameKind kind, const Token& t);
  void start(Kind kind);
  void reduce(Frame& f, int precedence, const Token& at);
  void end_item(Frame& f, const Token& at);
  void close(const Token& t);
  void check(int depth, const Token& at) const;
  void open_level(const Token& t);
  bool settle_slash(const Token& t);
  static Token place(int line, int column);

  bool follow_ = true;
  Mode mode_ = Mode::Head;
  Kind kind_ = Kind::Assign;
  DoClause clause_ = DoClause::Start;
  std::string word_;        // HeadWord, DoWord: the word read
  int brackets_ = 0;        // brackets open in the statement
  int levels_ = 0;          // prefix operators and ** waiting for their operands
  bool deep_next_ = false;  // a node just made is too deep: the compiler names the next token
  bool bang_ = false;       // after an operand, '!': a second one makes '!!'
  bool not_ = false;        // after an operand, NOT: IN makes NOT IN
  bool in_open_ = false;    // after IN: its '(' comes next
  bool in_negate_ = false;
  int in_left_ = 0;
  int last_line_ = 0, last_end_ = 0;  // the line of the token before and the column after it
  // ESTIMATE, CONTRAST: a '/' after an expression, then ALPHA or DF: '='
  // next makes them the options (the expression ended before the '/'),
  // anything else a division.
  int slash_ = 0;  // 1 after the '/', 2 after ALPHA or DF
  Token slash_at_, before_slash_, slash_name_;
  std::vector<Frame> frames_;  // innermost last
};

}  // namespace kov::lang
