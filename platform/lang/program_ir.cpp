/*
 * Builds and simplifies the expression graph of a model program and evaluates its functions at
 * numeric arguments. Requests to the pool pass through folding and rewriting where their kind has
 * any, then through intern, which returns the id of an equal node or adds a new one, so an equal
 * subexpression is held once and ids can stand for structure. Arguments must already be in the
 * pool when a node is made. Constant folding shares eval_fn and fold_binary, and a fold that would
 * fail is left as a node. The collectors walk the finished graph without recursion, visiting a
 * shared node once.
 */
#include "platform/lang/program_ir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "platform/lang/lexer.h"
#include "platform/lang/program.h"
#include "platform/lang/program_math.h"

namespace kov::lang {

namespace {

// By function, in the order of enum Fn (checked below).
struct FnEntry {
  Fn fn;
  FnInfo info;
};
// A row's position is its enum value, since fn_info indexes the table directly. A new function
// needs its row at the same place as in enum Fn. Rows with a null name cannot be reached from
// lookup_function.
constexpr FnEntry kFnTable[] = {
    {Fn::Exp, {"EXP", 1, 1}},           {Fn::Log, {"LOG", 1, 1}},         {Fn::Log10, {"LOG10", 1, 1}},
    {Fn::Sqrt, {"SQRT", 1, 1}},         {Fn::Abs, {"ABS", 1, 1}},         {Fn::Sign, {"SIGN", 1, 1}},
    {Fn::Sin, {"SIN", 1, 1}},           {Fn::Cos, {"COS", 1, 1}},         {Fn::Tan, {"TAN", 1, 1}},
    {Fn::Asin, {"ARSIN", 1, 1}},        {Fn::Acos, {"ARCOS", 1, 1}},      {Fn::Atan, {"ATAN", 1, 1}},
    {Fn::Sinh, {"SINH", 1, 1}},         {Fn::Cosh, {"COSH", 1, 1}},       {Fn::Tanh, {"TANH", 1, 1}},
    {Fn::Floor, {"FLOOR", 1, 1}},       {Fn::Ceil, {"CEIL", 1, 1}},       {Fn::Int, {"INT", 1, 1}},
    {Fn::Round, {"ROUND", 1, 2}},       {Fn::Mod, {"MOD", 2, 2}},         {Fn::ProbNorm, {"PROBNORM", 1, 1}},
    {Fn::Probit, {"PROBIT", 1, 1}},     {Fn::Erf, {"ERF", 1, 1}},         {Fn::Erfc, {"ERFC", 1, 1}},
    {Fn::Gamma, {"GAMMA", 1, 1}},       {Fn::LGamma, {"LGAMMA", 1, 1}},   {Fn::Digamma, {"DIGAMMA", 1, 1}},
    {Fn::Trigamma, {"TRIGAMMA", 1, 1}}, {Fn::Missing, {"MISSING", 1, 1}}, {Fn::NormPdf, {nullptr, 1, 1}},
    {Fn::Polygamma, {nullptr, 2, 2}},   {Fn::Sum, {"SUM", 1, -1}},        {Fn::Mean, {"MEAN", 1, -1}},
    {Fn::SumD, {nullptr, 2, -1}},       {Fn::MeanD, {nullptr, 2, -1}},    {Fn::MinSel, {nullptr, 2, 2}},
    {Fn::MaxSel, {nullptr, 2, 2}},      {Fn::Round2, {nullptr, 2, 2}},    {Fn::Atan2, {"ATAN2", 2, 2}},
    {Fn::Logistic, {"LOGISTIC", 1, 1}}, {Fn::CountPresent, {"N", 1, -1}}, {Fn::PowLog, {nullptr, 1, 1}},
};

constexpr bool table_follows_enum() {
  for (std::size_t i = 0; i < std::size(kFnTable); ++i)
    if (kFnTable[i].fn != static_cast<Fn>(i)) return false;
  return true;
}
// Both assertions are needed: a table that stopped short would still pass the order check, and
// fn_info would then read past its end.
static_assert(std::size(kFnTable) == static_cast<std::size_t>(Fn::End_), "a function without its entry");
static_assert(table_follows_enum(), "an entry out of the order of enum Fn");

// Other spellings users reach for.
struct Alias {
  const char* name;
  Fn fn;
};
const Alias kAliases[] = {
    {"ARCSIN", Fn::Asin},   {"ASIN", Fn::Asin},        {"ARCCOS", Fn::Acos},      {"ACOS", Fn::Acos},
    {"ARCTAN", Fn::Atan},   {"LN", Fn::Log},           {"CEILING", Fn::Ceil},     {"LOGGAMMA", Fn::LGamma},
    {"LGAMMA", Fn::LGamma}, {"NORMCDF", Fn::ProbNorm}, {"NORMQUANT", Fn::Probit}, {"NMISS", Fn::Missing},
};

// Constants are identified by their bits because == is false for a NaN compared with itself, which
// would add a new node at each request. memcpy reads the representation without breaking the
// aliasing rules.
std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

const FnInfo& fn_info(Fn f) { return kFnTable[static_cast<int>(f)].info; }

// Matching is exact, so the caller must pass upper case. Table names are tried before aliases, and
// an alias yields the same Fn as the main name, so argument limits come from one row. *out is left
// untouched when nothing matches.
bool lookup_function(const std::string& upper_name, Fn* out) {
  for (const FnEntry& e : kFnTable) {
    if (e.info.name != nullptr && upper_name == e.info.name) {
      *out = e.fn;
      return true;
    }
  }
  for (const auto& a : kAliases) {
    if (upper_name == a.name) {
      *out = a.fn;
      return true;
    }
  }
  return false;
}

// Works in two passes: functions that give missing arguments a meaning return from the first
// switch, then any missing argument makes the result missing, and only then are domains checked.
// LOG of a missing value is therefore missing with no domain error, while LOG(-1) is missing with
// *domain_error set.
double eval_fn(Fn f, const double* a, int n, bool* domain_error) {
  *domain_error = false;
  // Functions of a variable number of arguments ignore missing ones.
  switch (f) {
    case Fn::Sum:
    case Fn::Mean:
    case Fn::CountPresent: {
      double s = 0;
      int k = 0;
      for (int i = 0; i < n; ++i)
        if (!is_missing(a[i])) {
          s += a[i];
          ++k;
        }
      // The count is returned before the test for k == 0, so N of only missing values is 0 where
      // SUM and MEAN are missing. For (1, missing, 3) the three give N = 2, SUM = 4 and MEAN = 2.
      if (f == Fn::CountPresent) return k;
      if (k == 0) return missing_value();
      return f == Fn::Sum ? s : s / k;
    }
    case Fn::SumD:
    case Fn::MeanD: {
      // args: x1..xm, d1..dm; the derivative of sum or mean over the present x's.
      int m = n / 2;
      double s = 0;
      int k = 0;
      // Presence is decided by the x's, not by the derivatives. With x = (1, missing, 3) and d =
      // (2, 5, 4) the 5 is skipped, so SumD is 6 and MeanD is 6 / 2 = 3.
      for (int i = 0; i < m; ++i)
        if (!is_missing(a[i])) {
          s += a[m + i];
          ++k;
        }
      if (k == 0) return missing_value();
      return f == Fn::SumD ? s : s / k;
    }
    case Fn::Missing: return is_missing(a[0]) ? 1.0 : 0.0;
    case Fn::MinSel:  // 1 when min(a0, a1) takes a0
      // Ties select a0 here and in MaxSel, as they do in fold_binary's Min and Max. If both
      // arguments are missing the result is 0.
      if (is_missing(a[0])) return 0.0;
      return (is_missing(a[1]) || a[0] <= a[1]) ? 1.0 : 0.0;
    case Fn::MaxSel:
      if (is_missing(a[0])) return 0.0;
      return (is_missing(a[1]) || a[0] >= a[1]) ? 1.0 : 0.0;
    default: break;
  }
  for (int i = 0; i < n; ++i)
    if (is_missing(a[i])) return missing_value();
  double x = a[0];
  double r;
  switch (f) {
    case Fn::Exp: r = std::exp(x); break;
    case Fn::Log:
    case Fn::PowLog:
      if (x <= 0) {
        *domain_error = true;
        return missing_value();
      }
      r = std::log(x);
      break;
    case Fn::Log10:
      if (x <= 0) {
        *domain_error = true;
        return missing_value();
      }
      r = std::log10(x);
      break;
    case Fn::Sqrt:
      if (x < 0) {
        *domain_error = true;
        return missing_value();
      }
      r = std::sqrt(x);
      break;
    case Fn::Abs: r = std::fabs(x); break;
    case Fn::Sign: r = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); break;
    case Fn::Sin: r = std::sin(x); break;
    case Fn::Cos: r = std::cos(x); break;
    case Fn::Tan: r = std::tan(x); break;
    case Fn::Asin:
      if (x < -1 || x > 1) {
        *domain_error = true;
        return missing_value();
      }
      r = std::asin(x);
      break;
    case Fn::Acos:
      if (x < -1 || x > 1) {
        *domain_error = true;
        return missing_value();
      }
      r = std::acos(x);
      break;
    case Fn::Atan: r = std::atan(x); break;
    case Fn::Sinh: r = std::sinh(x); break;
    case Fn::Cosh: r = std::cosh(x); break;
    case Fn::Tanh: r = std::tanh(x); break;
    case Fn::Floor: r = std::floor(x); break;
    case Fn::Ceil: r = std::ceil(x); break;
    case Fn::Int: r = std::trunc(x); break;
    case Fn::Round:
      // The second argument is the rounding unit: ROUND(7.4, 5) is round(1.48) * 5 = 5. std::round
      // takes halves away from zero, so ROUND(-2.5) is -3.
      if (n == 2) {
        if (a[1] <= 0) {
          *domain_error = true;
          return missing_value();
        }
        r = std::round(x / a[1]) * a[1];
      } else {
        r = std::round(x);
      }
      break;
    // Gives the number of units rather than the rounded value: 1 for (7.4, 5), where Round gives
    // 5. A zero unit has no test of its own; the quotient is then not finite and the check at the
    // end reports it.
    case Fn::Round2: r = std::round(x / a[1]); break;
    case Fn::Mod:
      if (a[1] == 0) {
        *domain_error = true;
        return missing_value();
      }
      // fmod takes the sign of the dividend, so MOD(-7, 3) is -1, not 2.
      r = std::fmod(x, a[1]);
      break;
    case Fn::ProbNorm: r = normal_cdf(x); break;
    case Fn::Probit:
      if (x <= 0 || x >= 1) {
        *domain_error = true;
        return missing_value();
      }
      r = normal_quantile(x);
      break;
    case Fn::Erf: r = std::erf(x); break;
    case Fn::Erfc: r = std::erfc(x); break;
    case Fn::Gamma:
      // Gamma has poles at zero and the negative integers only; -0.5 passes and is evaluated.
      // LGamma and the polygamma family use the same test.
      if (x <= 0 && x == std::floor(x)) {
        *domain_error = true;
        return missing_value();
      }
      r = std::tgamma(x);
      break;
    case Fn::LGamma:
      if (x <= 0 && x == std::floor(x)) {
        *domain_error = true;
        return missing_value();
      }
      r = log_gamma(x);
      break;
    case Fn::Digamma:
    case Fn::Trigamma:
    case Fn::Polygamma: {
      // Digamma and Trigamma are orders 0 and 1 of one routine. Polygamma carries its order in
      // a[0], cut to an integer, and so takes its point from a[1].
      int order = f == Fn::Digamma ? 0 : (f == Fn::Trigamma ? 1 : static_cast<int>(a[0]));
      double xx = f == Fn::Polygamma ? a[1] : x;
      if (xx <= 0 && xx == std::floor(xx)) {
        *domain_error = true;
        return missing_value();
      }
      r = polygamma(order, xx);
      break;
    }
    case Fn::NormPdf: r = normal_pdf(x); break;
    case Fn::Atan2:
      if (a[0] == 0 && a[1] == 0) {
        *domain_error = true;
        return missing_value();
      }
      r = std::atan2(a[0], a[1]);
      break;
    // Each form calls exp only with an argument at or below zero, so exp cannot overflow. At x =
    // 800 the second form would be infinity over infinity; the first gives 1.
    case Fn::Logistic: r = x >= 0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x)); break;
    default: r = missing_value(); break;
  }
  // Catches overflow that no domain test foresees: EXP(1000) is infinite and comes back as missing
  // with a domain error. It also keeps call from folding such a result into a constant.
  if (!std::isfinite(r)) {
    *domain_error = true;
    return missing_value();
  }
  return r;
}

// zero_ and one_ are still -1 here, so constant takes its full path and makes the nodes. Later
// requests for 0 or 1 return these ids without a lookup.
ExprPool::ExprPool() {
  zero_ = constant(0.0);
  one_ = constant(1.0);
}

namespace {

std::uint64_t mix(std::uint64_t h) {  // the finaliser of splitmix64
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// What makes two nodes one: kind, function, symbol (or text), arguments, and
// a constant's value bits.
std::uint64_t node_hash(const Node& n, const std::vector<double>& values) {
  // sym is only an index into values_, and a constant being looked up has a fresh one, so the
  // value is hashed instead.
  if (n.op == NodeOp::Const) return mix(bits_of(values[static_cast<std::size_t>(n.sym)]));
  // The operator fills bits 0 to 7, the function 8 to 15 and the symbol 16 to 47: a Var of symbol
  // 3 with the default function packs to 0x30001 before mixing.
  std::uint64_t h = mix(static_cast<std::uint64_t>(n.op) | static_cast<std::uint64_t>(n.fn) << 8 |
                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(n.sym)) << 16);
  // Chaining makes the hash depend on argument order, so a - b and b - a differ.
  for (std::int32_t a : n.args) h = mix(h ^ static_cast<std::uint32_t>(a));
  return h;
}

// Arguments are compared by id without descending, which suffices because they are interned
// already: equal subexpressions have equal ids. Depth is not compared, as it follows from the
// arguments. Kinds are compared before values because the sym of other nodes does not index
// values_.
bool same_node(const Node& a, const Node& b, const std::vector<double>& values) {
  if (a.op == NodeOp::Const || b.op == NodeOp::Const)
    return a.op == b.op &&
           bits_of(values[static_cast<std::size_t>(a.sym)]) == bits_of(values[static_cast<std::size_t>(b.sym)]);
  return a.op == b.op && a.fn == b.fn && a.sym == b.sym && a.args == b.args;
}

}  // namespace

static_assert(kMaxExpressionDepth < (1 << 15), "a node's depth is held in 15 bits");

// Looks the node up with its arguments in scratch_, and copies them to arg_store_ only when the
// node is new, so a hit takes no lasting room. The depth is recomputed from the arguments, with
// n.depth as its lower bound.
std::int32_t ExprPool::intern(Node n, std::span<const std::int32_t> args) {
  scratch_.assign(1, static_cast<std::int32_t>(args.size()));
  scratch_.insert(scratch_.end(), args.begin(), args.end());
  n.args = args.empty() ? ArgList() : ArgList(scratch_.data());
  // Must come before slot: growing the table would invalidate the reference `at`, and the probe
  // for an absent node ends only at a free slot.
  index_.make_room(nodes_.size() + 1,
                   [&](std::int32_t id) { return node_hash(nodes_[static_cast<std::size_t>(id)], values_); });
  std::int32_t& at = index_.slot(node_hash(n, values_), [&](std::int32_t id) {
    return same_node(nodes_[static_cast<std::size_t>(id)], n, values_);
  });
  if (at >= 0) return at;
  int depth = n.depth;
  for (std::int32_t a : args) depth = std::max(depth, nodes_[static_cast<std::size_t>(a)].depth + 1);
  // Thrown before the node, its arguments or its slot are written, so the index never refers to a
  // node that was not added.
  if (depth > kMaxExpressionDepth) throw ExpressionTooDeep(expression_too_deep_message());
  n.depth = static_cast<std::uint16_t>(depth);
  if (!args.empty()) {
    std::int32_t* kept = arg_store_.take(scratch_.size());
    std::copy(scratch_.begin(), scratch_.end(), kept);
    // Until here n.args points into scratch_, which the next intern overwrites; the stored node
    // must point to the lasting copy.
    n.args = ArgList(kept);
  }
  auto id = static_cast<std::int32_t>(nodes_.size());
  nodes_.push_back(n);
  at = id;
  return id;
}

bool ExprPool::is_const(std::int32_t id, double* v) const {
  const Node& n = node(id);
  if (n.op != NodeOp::Const) return false;
  if (v) *v = value(n);
  return true;
}

bool ExprPool::is_zero(std::int32_t id) const {
  double v;
  return is_const(id, &v) && v == 0.0;
}

std::int32_t ExprPool::constant(double v) {
  // Zero and one are asked for most (derivatives fold to them).
  if (v == 0.0 && zero_ >= 0) return zero_;
  if (v == 1.0 && one_ >= 0) return one_;
  Node n;
  n.op = NodeOp::Const;
  n.sym = static_cast<std::int32_t>(values_.size());
  // The value goes in before the lookup because node_hash and same_node read it through sym.
  values_.push_back(v == 0.0 ? 0.0 : v);  // -0 and +0 are one constant
  const std::int32_t id = intern(std::move(n));
  // A new node keeps the index just pushed. Any other index means an equal constant was found, and
  // the trial value is removed.
  if (nodes_[static_cast<std::size_t>(id)].sym != static_cast<std::int32_t>(values_.size()) - 1)
    values_.pop_back();  // the pool had it: only looked for
  return id;
}

std::int32_t ExprPool::var(std::int32_t sym) {
  Node n;
  n.op = NodeOp::Var;
  n.sym = sym;
  return intern(std::move(n));
}

std::int32_t ExprPool::str(const std::string& text) {
  Node n;
  n.op = NodeOp::Str;
  // emplace keeps the number of a text already known, so equal texts get equal sym and intern to
  // one node.
  auto [at, added] = text_number_.emplace(text, static_cast<std::int32_t>(texts_.size()));
  if (added) texts_.push_back(text);
  n.sym = at->second;
  n.is_char = true;
  return intern(std::move(n));
}

std::int32_t ExprPool::index(std::int32_t array, std::int32_t subscript) {
  Node n;
  n.op = NodeOp::Index;
  n.sym = array;
  const std::int32_t args[] = {subscript};
  return intern(n, args);
}

std::int32_t ExprPool::concat(std::int32_t a, std::int32_t b) {
  Node n;
  n.op = NodeOp::Concat;
  n.is_char = true;
  const std::int32_t args[] = {a, b};
  return intern(n, args);
}

std::int32_t ExprPool::remake(std::int32_t id, std::span<const std::int32_t> args) {
  Node n = node(id);
  // The copy carries the depth of the old node, which intern would take as a lower bound;
  // resetting it lets shallower arguments give a shallower node.
  n.depth = 1;
  return intern(n, args);
}

namespace {
// Orders missing below every number, and two missing values as equal: missing < -5 is true,
// missing < missing is false. Le and Ge add missing_eq, so both hold for two missing values.
bool missing_lt(double a, double b) {
  bool na = is_missing(a), nb = is_missing(b);
  if (na || nb) return na && !nb;
  return a < b;
}
bool missing_eq(double a, double b) {
  bool na = is_missing(a), nb = is_missing(b);
  if (na || nb) return na && nb;
  return a == b;
}
bool truth(double v) { return !is_missing(v) && v != 0.0; }
}  // namespace

double fold_binary(NodeOp op, double a, double b, bool* ok) {
  *ok = true;
  switch (op) {
    case NodeOp::Add: return a + b;
    case NodeOp::Sub: return a - b;
    case NodeOp::Mul: return a * b;
    case NodeOp::Div:
      if (b == 0) {
        *ok = false;
        return 0;
      }
      return a / b;
    case NodeOp::Pow: {
      // std::pow returns 1 for pow(NaN, 0) and pow(1, NaN), so missing operands are caught first
      // and the result stays missing.
      if (is_missing(a) || is_missing(b)) return missing_value();
      double r = std::pow(a, b);
      if (!std::isfinite(r)) *ok = false;
      return r;
    }
    case NodeOp::Eq: return missing_eq(a, b);
    case NodeOp::Ne: return !missing_eq(a, b);
    case NodeOp::Lt: return missing_lt(a, b);
    case NodeOp::Le: return missing_lt(a, b) || missing_eq(a, b);
    case NodeOp::Gt: return missing_lt(b, a);
    case NodeOp::Ge: return missing_lt(b, a) || missing_eq(a, b);
    case NodeOp::And: return truth(a) && truth(b);
    case NodeOp::Or: return truth(a) || truth(b);
    case NodeOp::Min:
      if (is_missing(a)) return b;
      if (is_missing(b)) return a;
      return a <= b ? a : b;
    case NodeOp::Max:
      if (is_missing(a)) return b;
      if (is_missing(b)) return a;
      return a >= b ? a : b;
    default: *ok = false; return 0;
  }
}

std::int32_t ExprPool::unary(NodeOp op, std::int32_t a) {
  double va;
  const Node& na = node(a);
  if (op == NodeOp::Neg) {
    // Negated constants fold at once, so the Neg rules in binary meet only operands that are not
    // constant.
    if (is_const(a, &va)) return constant(-va);
    if (na.op == NodeOp::Neg) return na.args[0];
    // -(a - b) becomes b - a, going through binary so that the new difference is simplified in
    // turn.
    if (na.op == NodeOp::Sub) return binary(NodeOp::Sub, na.args[1], na.args[0]);
  } else if (op == NodeOp::Not) {
    if (is_const(a, &va)) return constant(truth(va) ? 0.0 : 1.0);
  }
  Node n;
  n.op = op;
  const std::int32_t args[] = {a};
  return intern(n, args);
}

// Folds constants, puts commutative operands in a standard order, then tries rewrites, which call
// back into binary and unary so that their results are simplified too. What no rule matches is
// interned as it stands.
std::int32_t ExprPool::binary(NodeOp op, std::int32_t a, std::int32_t b) {
  double va = 0, vb = 0;
  bool ca = is_const(a, &va), cb = is_const(b, &vb);
  if (ca && cb) {
    bool ok;
    double r = fold_binary(op, va, vb, &ok);
    // A result is folded if it is finite, or missing because an operand was. 1/0 or an overflow
    // such as 1e308 * 10 stays a node, to be met when the expression is evaluated.
    if (ok && (std::isfinite(r) || (is_missing(r) && (is_missing(va) || is_missing(vb))))) return constant(r);
  }
  bool commutative = op == NodeOp::Add || op == NodeOp::Mul || op == NodeOp::Eq || op == NodeOp::Ne ||
                     op == NodeOp::And || op == NodeOp::Or || op == NodeOp::Min || op == NodeOp::Max;
  // Constants go first, otherwise the lower id does, so x + y and y + x become one node. The Add
  // and Mul rules below rely on this and look for a constant only in `a`.
  if (commutative && ((cb && !ca) || (!ca && !cb && b < a))) {
    std::swap(a, b);
    std::swap(va, vb);
    std::swap(ca, cb);
  }
  switch (op) {
    case NodeOp::Add:
      if (ca && va == 0) return b;
      if (a == b) return binary(NodeOp::Mul, constant(2.0), a);
      if (node(b).op == NodeOp::Neg) return binary(NodeOp::Sub, a, node(b).args[0]);
      if (node(a).op == NodeOp::Neg) return binary(NodeOp::Sub, b, node(a).args[0]);
      break;
    case NodeOp::Sub:
      if (cb && vb == 0) return a;
      if (ca && va == 0) return unary(NodeOp::Neg, b);
      if (a == b && !keep_operands) return zero_;
      if (node(b).op == NodeOp::Neg) return binary(NodeOp::Add, a, node(b).args[0]);
      // (-u) - u becomes -2 * u.
      if (node(a).op == NodeOp::Neg && node(a).args[0] == b) return binary(NodeOp::Mul, constant(-2.0), b);
      break;
    case NodeOp::Mul:
      if (ca) {
        if (va == 0) {
          if (!keep_operands) return zero_;
          // Falls through to intern, so 0 * u stays a node and u is still evaluated.
          break;
        }
        if (va == 1) return b;
        if (va == -1) return unary(NodeOp::Neg, b);
        // Copies: making a constant may move the nodes.
        const NodeOp op_b = node(b).op;
        const std::int32_t b0 = node(b).args.empty() ? -1 : node(b).args[0];
        double v2;
        // Gathers constant factors: 2 * (3 * x) becomes 6 * x. Only the first argument of the
        // inner product is tested, as the ordering above puts a constant there.
        if (op_b == NodeOp::Mul && is_const(b0, &v2)) {
          const std::int32_t b1 = node(b).args[1];
          return binary(NodeOp::Mul, constant(va * v2), b1);
        }
        if (op_b == NodeOp::Neg) return binary(NodeOp::Mul, constant(-va), b0);
      } else {
        // Signs move outwards, where pairs cancel: (-u) * (-v) becomes -(-(u * v)), which unary
        // reduces to u * v.
        if (node(a).op == NodeOp::Neg) return unary(NodeOp::Neg, binary(NodeOp::Mul, node(a).args[0], b));
        if (node(b).op == NodeOp::Neg) return unary(NodeOp::Neg, binary(NodeOp::Mul, a, node(b).args[0]));
      }
      break;
    case NodeOp::Div:
      if (ca && va == 0 && !keep_operands) return zero_;
      if (cb && vb == 1) return a;
      if (cb && vb == -1) return unary(NodeOp::Neg, a);
      if (cb && vb != 0 && std::isfinite(vb)) {
        int e;
        // A mantissa of 0.5 or -0.5 marks a power of two. 8 is 0.5 * 2^4, so x / 8 becomes 0.125 *
        // x; x / 10 stays a division because 0.1 is not exact and the product could round
        // differently.
        if (std::frexp(vb, &e) == 0.5 || std::frexp(vb, &e) == -0.5)  // exact reciprocal
          return binary(NodeOp::Mul, constant(1.0 / vb), a);
      }
      if (node(a).op == NodeOp::Neg) return unary(NodeOp::Neg, binary(NodeOp::Div, node(a).args[0], b));
      break;
    case NodeOp::Pow:
      if (cb && vb == 1) return a;
      if (cb && vb == 0 && !keep_operands) return one_;
      // Turns a square into a product, which the Mul rules can simplify further; both factors are
      // the same node.
      if (cb && vb == 2) return binary(NodeOp::Mul, a, a);
      break;
    default: break;
  }
  Node n;
  n.op = op;
  const std::int32_t args[] = {a, b};
  return intern(n, args);
}

std::int32_t ExprPool::cond(std::int32_t c, std::int32_t a, std::int32_t b) {
  double vc;
  // A missing condition counts as false and selects b.
  if (is_const(c, &vc)) return truth(vc) ? a : b;
  if (a == b) return a;
  Node n;
  n.op = NodeOp::Cond;
  // The character flag comes from the if-true branch alone.
  n.is_char = node(a).is_char;
  const std::int32_t args[] = {c, a, b};
  return intern(n, args);
}

std::int32_t ExprPool::call(Fn f, std::span<const std::int32_t> args) {
  bool all_const = true;
  std::vector<double> vals(args.size());
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!is_const(args[i], &vals[i])) all_const = false;
  if (all_const) {
    bool derr = false;
    double r = eval_fn(f, vals.data(), static_cast<int>(vals.size()), &derr);
    // A domain error at constant arguments is not folded: LOG(-1) stays a call and fails when it
    // is evaluated. A missing result without an error does become a constant.
    if (!derr) return constant(r);
  }
  if (f == Fn::SumD || f == Fn::MeanD) {
    // Derivative of sum or mean: zero when every derivative argument is zero.
    bool all_zero = true;
    // The derivatives are the second half of the arguments: for x1, x2, d1, d2 the loop starts at
    // index 2.
    for (std::size_t i = args.size() / 2; i < args.size(); ++i)
      if (!is_zero(args[i])) all_zero = false;
    if (all_zero) return zero_;
  }
  Node n;
  n.op = NodeOp::Call;
  n.fn = f;
  return intern(n, args);
}

void ExprPool::collect_vars(std::int32_t id, std::vector<std::int32_t>* syms) const {
  // The nodes seen, by id: the walk costs the size of the expression, not
  // that of the pool.
  std::vector<std::int32_t> stack{id};
  std::unordered_set<std::int32_t> seen;
  // Symbols are appended to what the caller already holds, so several expressions can be gathered
  // into one list.
  const std::size_t given = syms->size();
  while (!stack.empty()) {
    std::int32_t x = stack.back();
    stack.pop_back();
    if (!seen.insert(x).second) continue;
    const Node& n = node(x);
    if (n.op == NodeOp::Var) {
      // A symbol has one Var node: only what the caller had may repeat it.
      bool dup = false;
      for (std::size_t i = 0; i < given && !dup; ++i) dup = (*syms)[i] == n.sym;
      if (!dup) syms->push_back(n.sym);
    }
    // Pushed in reverse so that the first argument is popped first, which gives first-use order.
    // That is the order of the stored nodes, where binary may have swapped operands, not
    // necessarily that of the source.
    for (auto it = n.args.rbegin(); it != n.args.rend(); ++it) stack.push_back(*it);
  }
}

void ExprPool::collect_arrays(std::int32_t id, std::vector<std::int32_t>* arrays) const {
  // Shared nodes are walked once: expressions are graphs whose trees can be
  // far larger than themselves.
  std::vector<std::int32_t> stack{id};
  std::unordered_set<std::int32_t> seen;
  while (!stack.empty()) {
    std::int32_t x = stack.back();
    stack.pop_back();
    if (!seen.insert(x).second) continue;
    const Node& n = node(x);
    if (n.op == NodeOp::Index) {
      bool dup = false;
      // Unlike variables, one array can have many Index nodes, one for each distinct subscript, so
      // the whole list is searched, including what this walk added.
      for (auto s : *arrays) dup = dup || s == n.sym;
      if (!dup) arrays->push_back(n.sym);
    }
    // Subscripts are walked too, so an array read inside another's subscript is found. The last
    // argument is popped first, so the arrays do not come in first-use order.
    for (auto a : n.args) stack.push_back(a);
  }
}

}  // namespace kov::lang
