// Internal representation of a model program: hash-consed expression nodes
// (with simplification in their constructors), statements, and the function
// library with derivative rules. Private to platform/lang.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kov::lang {

// Expression node kinds. Arithmetic nodes are simplified and folded when made.
enum class NodeOp : std::uint8_t {
  Const,  // value
  Var,    // sym
  Str,    // text (character constant)
  Neg,
  Not,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,  // missing-aware comparisons (missing is below every number)
  And,
  Or,
  Min,
  Max,     // the <> and >< operators and min()/max(); missing arguments are ignored
  Cond,    // args: condition, if-true, if-false
  Call,    // fn with args
  Index,   // element of array `sym` (array number) at subscript args[0]
  Concat,  // character concatenation
};

enum class Fn : std::uint8_t {
  Exp,
  Log,
  Log10,
  Sqrt,
  Abs,
  Sign,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Sinh,
  Cosh,
  Tanh,
  Floor,
  Ceil,
  Int,
  Round,
  Mod,
  ProbNorm,
  Probit,
  Erf,
  Erfc,
  Gamma,
  LGamma,
  Digamma,
  Trigamma,
  Missing,
  NormPdf,
  Polygamma /* (n, x) */,
  Sum,
  Mean,
  SumD,
  MeanD,
  MinSel,
  MaxSel,
  Round2,
  Atan2,
  Logistic,
  CountPresent,  // N(): how many arguments are not missing
  PowLog,        // log of the base of u**v, in its derivative with respect to v
  End_,          // the number of functions, not a function
};

struct FnInfo {
  const char* name;  // user-visible name (upper case), or nullptr for internal functions
  int min_args;
  int max_args;  // -1: any number
};
const FnInfo& fn_info(Fn f);
bool lookup_function(const std::string& upper_name, Fn* out);

struct Node {
  NodeOp op = NodeOp::Const;
  Fn fn = Fn::Exp;
  std::int32_t sym = -1;  // Var: symbol id; Index: array number
  double value = 0;       // Const
  std::string text;       // Str
  std::vector<std::int32_t> args;
  bool is_char = false;    // a character-valued expression
  std::int32_t depth = 1;  // operations on the longest path down to a leaf
};

// Thrown when an expression would nest deeper than kMaxExpressionDepth (in
// program.h): the compiler's walks over expressions recurse, and their depth
// is bounded.
class ExpressionTooDeep : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Evaluates a function at numeric arguments (also used for constant folding).
// Sets *domain_error when the arguments are outside the function's domain.
double eval_fn(Fn f, const double* args, int n, bool* domain_error);

class ExprPool {
 public:
  ExprPool();
  const Node& node(std::int32_t id) const { return nodes_[static_cast<std::size_t>(id)]; }
  std::size_t size() const { return nodes_.size(); }

  std::int32_t constant(double v);
  std::int32_t var(std::int32_t sym);
  std::int32_t str(const std::string& text);
  std::int32_t unary(NodeOp op, std::int32_t a);
  std::int32_t binary(NodeOp op, std::int32_t a, std::int32_t b);
  std::int32_t cond(std::int32_t c, std::int32_t a, std::int32_t b);
  std::int32_t call(Fn f, std::vector<std::int32_t> args);
  std::int32_t index(std::int32_t array, std::int32_t subscript);
  std::int32_t concat(std::int32_t a, std::int32_t b);
  // Node `id` with other arguments, as it is (no simplification).
  std::int32_t remake(std::int32_t id, std::vector<std::int32_t> args);

  // While set (the parser sets it for the source's expressions), a
  // simplification never drops an operand that is not constant: 0*log(x),
  // 0/u, u - u and u**0 keep u, so that its failures (a domain error, a
  // division by zero, a missing value) stop the observation as the unfolded
  // expression would. Derivatives are built with it clear: an operand that
  // their simplifications drop is part of the expression they differentiate,
  // which the program evaluates anyway.
  bool keep_operands = false;

  std::int32_t add(std::int32_t a, std::int32_t b) { return binary(NodeOp::Add, a, b); }
  std::int32_t sub(std::int32_t a, std::int32_t b) { return binary(NodeOp::Sub, a, b); }
  std::int32_t mul(std::int32_t a, std::int32_t b) { return binary(NodeOp::Mul, a, b); }
  std::int32_t div(std::int32_t a, std::int32_t b) { return binary(NodeOp::Div, a, b); }
  std::int32_t neg(std::int32_t a) { return unary(NodeOp::Neg, a); }

  bool is_const(std::int32_t id, double* v = nullptr) const;
  bool is_zero(std::int32_t id) const;
  std::int32_t zero() const { return zero_; }
  std::int32_t one() const { return one_; }

  // Symbols (Var nodes) the expression reads, each once, in first-use order.
  void collect_vars(std::int32_t id, std::vector<std::int32_t>* syms) const;
  // Arrays (Index nodes) the expression reads.
  void collect_arrays(std::int32_t id, std::vector<std::int32_t>* arrays) const;

 private:
  std::int32_t intern(Node n);
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::int32_t> index_;
  std::int32_t zero_ = -1, one_ = -1;
};

// Statements of the program, in a tree that follows the source.
enum class StmtKind : std::uint8_t {
  Assign,   // target (symbol) = expr; or array element when array >= 0
  If,       // cond, body (then), else_body
  Group,    // DO; ... END;
  DoIter,   // DO var = from TO to [BY by] [WHILE(c)|UNTIL(c)]; body; END;
  DoWhile,  // DO WHILE(cond)
  DoUntil,  // DO UNTIL(cond)
  Select,   // SELECT [(expr)]; WHEN (...) ...; OTHERWISE ...; END;
  Leave,
  Continue,
  Return,
  Delete,
  Stop,
  Null,  // declarations (ARRAY, RETAIN, LENGTH, LABEL, FORMAT) and empty statements
};

struct Stmt {
  StmtKind kind = StmtKind::Null;
  int line = 0, column = 0;
  int source_index = -1;          // top-level source statement it belongs to
  std::int32_t target = -1;       // Assign / DoIter: symbol; Assign to array: array number
  std::int32_t array = -1;        // Assign to an array element: array number (target unused)
  std::int32_t subscript = -1;    // Assign to an array element: subscript expression
  std::int32_t expr = -1;         // Assign: value; If/DoWhile/DoUntil: condition; DoIter: from; Select: selector or -1
  std::int32_t to = -1, by = -1;  // DoIter
  std::int32_t while_cond = -1, until_cond = -1;  // DoIter
  std::vector<Stmt> body;
  std::vector<Stmt> else_body;  // If: else; Select: otherwise
  bool has_else = false;
  std::vector<std::vector<std::int32_t>> when_values;  // Select: per WHEN its values or conditions
  std::vector<std::vector<Stmt>> when_bodies;
  bool derivative = false;   // generated derivative statement
  bool shared_part = false;  // a part of derivative expressions: its value is checked in the statements that read it
};

// An assignment the derivative generator adds, at the place of statement `at`.
inline Stmt generated_assignment(std::int32_t target, std::int32_t expr, const Stmt& at) {
  Stmt s;
  s.kind = StmtKind::Assign;
  s.target = target;
  s.expr = expr;
  s.line = at.line;
  s.column = at.column;
  s.source_index = at.source_index;
  s.derivative = true;
  return s;
}

struct ArrayInfo {
  std::string name;
  std::vector<std::int32_t> elements;  // symbol ids
  bool is_char = false;
};

}  // namespace kov::lang
