// Internal representation of a model program: hash-consed expression nodes
// (with simplification in their constructors), statements, and the function
// library with derivative rules. Private to platform/lang.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <span>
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

// Room for values that never move, taken end to end from large blocks: a
// small record in it costs its size, where an allocation of its own would
// cost a heap block with its header.
template <class T>
class StableStore {
 public:
  // n value-initialised values.
  T* take(std::size_t n) {
    if (room_ - used_ < n) {
      room_ = std::max(kBlock, n);
      blocks_.push_back(std::make_unique<T[]>(room_));
      used_ = 0;
    }
    T* at = blocks_.back().get() + used_;
    used_ += n;
    return at;
  }

 private:
  static constexpr std::size_t kBlock = 65536 / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t used_ = 0;  // of the last block
  std::size_t room_ = 0;  // of the last block
};

// The arguments of a node, in the pool's store: their count, then them.
class ArgList {
 public:
  ArgList() = default;
  explicit ArgList(const std::int32_t* counted) : counted_(counted) {}
  std::size_t size() const { return counted_ != nullptr ? static_cast<std::size_t>(counted_[0]) : 0; }
  bool empty() const { return size() == 0; }
  const std::int32_t* begin() const { return counted_ != nullptr ? counted_ + 1 : nullptr; }
  const std::int32_t* end() const { return begin() + size(); }
  std::reverse_iterator<const std::int32_t*> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const std::int32_t*> rend() const { return std::reverse_iterator(begin()); }
  std::int32_t operator[](std::size_t i) const { return counted_[i + 1]; }
  std::vector<std::int32_t> copy() const { return {begin(), end()}; }
  friend bool operator==(ArgList a, ArgList b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  const std::int32_t* counted_ = nullptr;
};

struct Node {
  NodeOp op = NodeOp::Const;
  Fn fn = Fn::Exp;
  bool is_char : 1 = false;  // a character-valued expression
  // Operations on the longest path down to a leaf: at most
  // kMaxExpressionDepth (program.h), which 15 bits hold.
  std::uint16_t depth : 15 = 1;
  // Var: symbol id; Index: array number; Str: its text (ExprPool::text);
  // Const: its value (ExprPool::value).
  std::int32_t sym = -1;
  ArgList args;
};
// A long program has a few for each statement.
static_assert(sizeof(Node) == 16, "an expression node grew past 16 bytes");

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

// Numbers (of nodes, of symbols) found by what they stand for: a table with
// open addressing, kept at most three quarters full, four bytes a slot, where a map
// would hold a key and a map node for each. The caller hashes and compares.
class NumberIndex {
 public:
  // Makes room for `count` numbers; hash_of(number) is the hash of one held.
  template <class HashOf>
  void make_room(std::size_t count, HashOf hash_of) {
    if (4 * count <= 3 * slots_.size()) return;
    std::vector<std::int32_t> old(std::max<std::size_t>(64, slots_.size() * 2), -1);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::int32_t id : old) {
      if (id < 0) continue;
      std::size_t i = static_cast<std::size_t>(hash_of(id)) & mask;
      while (slots_[i] >= 0) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }
  // The slot of the number for which same(number) holds, among those of
  // hash h, or the free slot (-1) where it goes. After make_room.
  template <class Same>
  std::int32_t& slot(std::uint64_t h, Same same) {
    return slots_[position(h, same)];
  }
  // The number, or -1.
  template <class Same>
  std::int32_t find(std::uint64_t h, Same same) const {
    return slots_.empty() ? -1 : slots_[position(h, same)];
  }

 private:
  template <class Same>
  std::size_t position(std::uint64_t h, Same same) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask)
      if (slots_[i] < 0 || same(slots_[i])) return i;
  }
  std::vector<std::int32_t> slots_;  // a power of two long, -1 where free
};

class ExprPool {
 public:
  ExprPool();
  // A node stays where it is while the pool grows.
  const Node& node(std::int32_t id) const { return nodes_[static_cast<std::size_t>(id)]; }
  const std::string& text(const Node& n) const { return texts_[static_cast<std::size_t>(n.sym)]; }  // of a Str node
  double value(const Node& n) const { return values_[static_cast<std::size_t>(n.sym)]; }            // of a Const node
  std::size_t size() const { return nodes_.size(); }

  std::int32_t constant(double v);
  std::int32_t var(std::int32_t sym);
  std::int32_t str(const std::string& text);
  std::int32_t unary(NodeOp op, std::int32_t a);
  std::int32_t binary(NodeOp op, std::int32_t a, std::int32_t b);
  std::int32_t cond(std::int32_t c, std::int32_t a, std::int32_t b);
  std::int32_t call(Fn f, std::span<const std::int32_t> args);
  std::int32_t call(Fn f, std::initializer_list<std::int32_t> args) {
    return call(f, std::span(args.begin(), args.size()));
  }
  std::int32_t index(std::int32_t array, std::int32_t subscript);
  std::int32_t concat(std::int32_t a, std::int32_t b);
  // Node `id` with other arguments, as it is (no simplification).
  std::int32_t remake(std::int32_t id, std::span<const std::int32_t> args);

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
  // The node `n` with arguments `args`: the one the pool has, or `n` added.
  std::int32_t intern(Node n, std::span<const std::int32_t> args = {});
  std::deque<Node> nodes_;                                     // a deque: no copy of them all as it grows
  StableStore<std::int32_t> arg_store_;                        // the nodes' arguments, end to end
  std::vector<std::int32_t> scratch_;                          // the arguments of a node looked for
  std::vector<std::string> texts_;                             // of the Str nodes
  std::vector<double> values_;                                 // of the Const nodes
  std::unordered_map<std::string, std::int32_t> text_number_;  // text -> its index in texts_
  NumberIndex index_;                                          // the nodes by what they hold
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

struct StmtParts;

struct Stmt {
  StmtKind kind = StmtKind::Null;
  bool has_else = false;
  bool derivative = false;   // generated derivative statement
  bool shared_part = false;  // a part of derivative expressions: its value is checked in the statements that read it
  int line = 0, column = 0;
  int source_index = -1;     // top-level source statement it belongs to
  std::int32_t target = -1;  // Assign / DoIter: symbol (unused for an array element)
  std::int32_t expr = -1;    // Assign: value; If/DoWhile/DoUntil: condition; DoIter: from; Select: selector or -1

  Stmt() = default;
  Stmt(const Stmt& o);
  Stmt& operator=(const Stmt& o);
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;
  ~Stmt();

  // The statements a compound statement holds; empty for the others.
  const std::vector<Stmt>& body() const;
  const std::vector<Stmt>& else_body() const;                         // If: else; Select: otherwise
  const std::vector<std::vector<std::int32_t>>& when_values() const;  // Select: per WHEN its values or conditions
  const std::vector<std::vector<Stmt>>& when_bodies() const;
  // DoIter: the expressions of TO, BY, WHILE and UNTIL, -1 when not given.
  std::int32_t to() const;
  std::int32_t by() const;
  std::int32_t while_cond() const;
  std::int32_t until_cond() const;
  // Assign to an array element: the array number and the subscript
  // expression, -1 otherwise (held apart: few assignments are to elements).
  std::int32_t array() const;
  std::int32_t subscript() const;
  // The same to be written, made on first use.
  StmtParts& parts();
  bool has_parts() const { return parts_ != nullptr; }

 private:
  // Held apart: most statements are assignments, and a program's statements
  // are held two or three times over while it compiles.
  std::unique_ptr<StmtParts> parts_;
};

struct StmtParts {
  std::int32_t to = -1, by = -1, while_cond = -1, until_cond = -1;
  std::int32_t array = -1, subscript = -1;
  std::vector<Stmt> body;
  std::vector<Stmt> else_body;
  std::vector<std::vector<std::int32_t>> when_values;
  std::vector<std::vector<Stmt>> when_bodies;
};

inline Stmt::Stmt(const Stmt& o)
    : kind(o.kind),
      has_else(o.has_else),
      derivative(o.derivative),
      shared_part(o.shared_part),
      line(o.line),
      column(o.column),
      source_index(o.source_index),
      target(o.target),
      expr(o.expr),
      parts_(o.parts_ ? std::make_unique<StmtParts>(*o.parts_) : nullptr) {}
inline Stmt& Stmt::operator=(const Stmt& o) {
  if (this != &o) *this = Stmt(o);
  return *this;
}
inline Stmt::~Stmt() = default;
inline const std::vector<Stmt>& Stmt::body() const {
  static const std::vector<Stmt> none;
  return parts_ ? parts_->body : none;
}
inline const std::vector<Stmt>& Stmt::else_body() const {
  static const std::vector<Stmt> none;
  return parts_ ? parts_->else_body : none;
}
inline const std::vector<std::vector<std::int32_t>>& Stmt::when_values() const {
  static const std::vector<std::vector<std::int32_t>> none;
  return parts_ ? parts_->when_values : none;
}
inline const std::vector<std::vector<Stmt>>& Stmt::when_bodies() const {
  static const std::vector<std::vector<Stmt>> none;
  return parts_ ? parts_->when_bodies : none;
}
inline std::int32_t Stmt::to() const { return parts_ ? parts_->to : -1; }
inline std::int32_t Stmt::by() const { return parts_ ? parts_->by : -1; }
inline std::int32_t Stmt::while_cond() const { return parts_ ? parts_->while_cond : -1; }
inline std::int32_t Stmt::until_cond() const { return parts_ ? parts_->until_cond : -1; }
inline std::int32_t Stmt::array() const { return parts_ ? parts_->array : -1; }
inline std::int32_t Stmt::subscript() const { return parts_ ? parts_->subscript : -1; }
inline StmtParts& Stmt::parts() {
  if (!parts_) parts_ = std::make_unique<StmtParts>();
  return *parts_;
}

// Whether two lists hold the same statements, nested ones too: every field
// the copy constructor above copies (a field added to Stmt goes in both).
inline bool same_statements(std::span<const Stmt> a, std::span<const Stmt> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Stmt& x = a[i];
    const Stmt& y = b[i];
    if (x.kind != y.kind || x.has_else != y.has_else || x.derivative != y.derivative ||
        x.shared_part != y.shared_part || x.line != y.line || x.column != y.column ||
        x.source_index != y.source_index || x.target != y.target || x.expr != y.expr || x.to() != y.to() ||
        x.by() != y.by() || x.while_cond() != y.while_cond() || x.until_cond() != y.until_cond() ||
        x.array() != y.array() || x.subscript() != y.subscript() || x.when_values() != y.when_values() ||
        x.when_bodies().size() != y.when_bodies().size() || !same_statements(x.body(), y.body()) ||
        !same_statements(x.else_body(), y.else_body()))
      return false;
    for (std::size_t k = 0; k < x.when_bodies().size(); ++k)
      if (!same_statements(x.when_bodies()[k], y.when_bodies()[k])) return false;
  }
  return true;
}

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
