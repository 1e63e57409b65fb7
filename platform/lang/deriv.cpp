// Exact first and second derivatives by source transformation.
//
// Every assignment u = e on the path from the parameters gets, right before
// it, the statements du/dp_k = de/dp_k (and d2u/dp_k dp_l for k >= l), so
// branches and loops need nothing special: the derivative statements run
// exactly when their statement runs. Derivative statements are computed
// before the value statement because e may read u itself.
//
// Derivatives that fold to constants in straight-line code at the top level
// are not emitted; references use the constant, and a derivative symbol that
// is never assigned anything else becomes a literal.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/lang/program_impl.h"
#include "platform/lang/shared_parts.h"

namespace kov::lang {

namespace {

constexpr double kLn10 = 2.30258509299404568402;
constexpr double kTwoOverSqrtPi = 1.12837916709551257390;

class Generator {
 public:
  explicit Generator(Program::Impl& P) : P_(P), E_(P.pool) {}

  void run() {
    // The statements of an earlier run are made again below: freed first, so
    // that the two are never held at once.
    std::vector<Stmt>().swap(P_.generated);
    std::vector<Stmt>().swap(P_.generated_exprs);
    std::vector<GeneratedPiece>().swap(P_.generated_pieces);
    // The statements were kept in a list grown by doubling: its spare room
    // is given back before the generator's tables are made.
    P_.stmts.shrink_to_fit();
    ndir_ = static_cast<int>(P_.directions.size());
    // By symbol up to the last direction's: the parameters are named before
    // the statements, so this is short however long the program.
    int last_direction = -1;
    for (const int p : P_.directions) last_direction = std::max(last_direction, p);
    direction_of_.assign(static_cast<std::size_t>(last_direction + 1), -1);
    for (int k = ndir_ - 1; k >= 0; --k)  // the first direction of a symbol
      direction_of_[static_cast<std::size_t>(P_.directions[static_cast<std::size_t>(k)])] = k;
    if (P_.user_arrays < 0) P_.user_arrays = static_cast<int>(P_.arrays.size());
    else P_.arrays.resize(static_cast<std::size_t>(P_.user_arrays));
    activity();
    // Room for the statements expected up front: a list grown by doubling is
    // held twice over while it moves, at the generator's peak. The
    // derivative statements of a top-level assignment are held in short
    // form (Derived), the others as statements; a top-level statement left
    // as it stands is among neither.
    std::vector<Stmt> out;
    std::vector<Derived> derived;
    std::size_t expected = 1, expected_derived = 0;
    for (const Stmt& s : P_.stmts) {
      if (s.kind == StmtKind::Assign && s.array() < 0) expected_derived += statements_of_assignment(s.target) - 1;
      else if (compound(s)) expected += 1;
    }
    out.reserve(expected);
    derived.reserve(expected_derived);
    seed_assigned_directions();
    count_assignments();
    std::vector<std::uint32_t> made;
    skipping_ = true;
    gen_top(out, derived, made);
    skipping_ = false;
    std::vector<std::uint8_t>().swap(assignments_to_);
    std::vector<Stmt> ex;
    expected = 0;
    for (const ExprDef& d : P_.exprs) expected += statements_of_assignment(d.result);
    ex.reserve(expected);
    for (const ExprDef& d : P_.exprs) {
      Stmt s;
      s.kind = StmtKind::Assign;
      s.target = d.result;
      s.expr = d.expr;
      s.line = d.line;
      s.column = d.column;
      gen_assign(s, ex, 0);
    }
    release_tables();
    mark_literals();
    // What was assigned and which derivatives were known constants is in the
    // symbols' literal marks now: the tables by symbol are given back before
    // the pruning makes its own.
    std::vector<Assignments>().swap(assignments_);
    std::vector<int>().swap(constant_of_);
    std::vector<int>().swap(constant_listed_);
    std::vector<int>().swap(skipped_constant_);
    eliminate_dead(out, derived, made, ex);
    // The derivatives nobody reads are gone: the room they took is given back
    // before the code is made (the tables of the pruning are freed by now).
    ex.shrink_to_fit();
    P_.generated_exprs = std::move(ex);
    merge_derived(out, derived, made);
    lay_out(out, made);
    std::vector<std::uint32_t>().swap(made);
    out.shrink_to_fit();
    P_.generated = std::move(out);
  }

  // The statements expected of an assignment to the variable `sym`: itself
  // and one for each first and second derivative it has. Derivatives found
  // to be constants make none, shared parts make more: an estimate.
  std::size_t statements_of_assignment(int sym) const {
    if (P_.info[static_cast<std::size_t>(sym)].is_char) return 1;
    std::size_t k = 0;
    for (int j = 0; j < ndir_; ++j) k += active(sym, j) ? 1 : 0;
    return 1 + k + (P_.want_second ? k * (k + 1) / 2 : 0);
  }

  bool active(int sym, int k) const {
    if (static_cast<std::size_t>(sym) >= active_symbols_ || k < 0 || k >= ndir_) return false;  // made by the generator
    return active_[cell(sym, k)] != 0;
  }

 private:
  // The derivatives are made: the tables by node and by symbol that made
  // them are given back before the pruning makes its own, at the
  // generator's peak.
  void release_tables() {
    std::vector<Memo>().swap(memo_);
    memo_live_ = 0;
    std::vector<PackedRange>().swap(node_ranges_);
    std::vector<PackedRange>().swap(symbol_ranges_);
    std::vector<std::uint8_t>().swap(active_);
    active_symbols_ = 0;
    std::vector<int>().swap(direction_of_);
  }

  // ---- activity: which symbols depend on which directions -------------------

  void activity() {
    active_symbols_ = P_.info.size();
    active_.assign(active_symbols_ * static_cast<std::size_t>(ndir_), 0);
    for (int k = 0; k < ndir_; ++k) active_[cell(P_.directions[static_cast<std::size_t>(k)], k)] = 1;
    bool changed = true;
    int guard = 0;
    while (changed && guard++ < 10000) {
      changed = false;
      std::function<void(const std::vector<Stmt>&)> walk = [&](const std::vector<Stmt>& list) {
        for (const Stmt& s : list) {
          if (s.kind == StmtKind::Assign) changed |= propagate(s);
          walk(s.body());
          walk(s.else_body());
          for (const auto& b : s.when_bodies()) walk(b);
        }
      };
      walk(P_.stmts);
      for (const ExprDef& d : P_.exprs) {
        Stmt s;
        s.kind = StmtKind::Assign;
        s.target = d.result;
        s.expr = d.expr;
        changed |= propagate(s);
      }
      // Elements of an array share their activity (subscripts may be computed).
      for (const ArrayInfo& a : P_.arrays) {
        std::vector<char> u(static_cast<std::size_t>(ndir_), 0);
        for (int el : a.elements)
          for (int k = 0; k < ndir_; ++k) u[static_cast<std::size_t>(k)] |= active_[cell(el, k)];
        for (int el : a.elements)
          for (int k = 0; k < ndir_; ++k)
            if (u[static_cast<std::size_t>(k)] && !active_[cell(el, k)]) {
              active_[cell(el, k)] = 1;
              changed = true;
            }
      }
    }
  }

  bool propagate(const Stmt& s) {
    if (ndir_ == 0) return false;
    std::vector<int> vars;
    E_.collect_vars(s.expr, &vars);
    std::vector<int> arrays;
    E_.collect_arrays(s.expr, &arrays);
    for (int a : arrays)
      for (int el : P_.arrays[static_cast<std::size_t>(a)].elements) vars.push_back(el);
    std::vector<int> targets;
    if (s.array() >= 0) targets = P_.arrays[static_cast<std::size_t>(s.array())].elements;
    else targets.push_back(s.target);
    bool changed = false;
    for (int t : targets) {
      if (P_.info[static_cast<std::size_t>(t)].is_char) continue;
      std::uint8_t* at = &active_[cell(t, 0)];
      for (int v : vars) {
        const std::uint8_t* av = &active_[cell(v, 0)];
        for (int k = 0; k < ndir_; ++k)
          if (av[k] && !at[k]) {
            at[k] = 1;
            changed = true;
          }
      }
    }
    return changed;
  }

  // ---- derivative expressions ----------------------------------------------------

  int ref(int dsym) {
    const int known = known_constant(dsym);
    return known >= 0 ? known : E_.var(dsym);
  }

  bool direction_free(int sym, int* dir) const {
    const auto i = static_cast<std::size_t>(sym);
    if (i >= direction_of_.size() || direction_of_[i] < 0) return false;
    *dir = direction_of_[i];
    return !P_.info[i].assigned;
  }

  int tangent_of_var(int s, int k) {
    const SymInfo& si = P_.info[static_cast<std::size_t>(s)];
    if (si.base >= 0) {
      if (si.dir2 >= 0) return E_.zero();  // beyond second order
      int b = si.base, i = si.dir1;
      if (!active(b, i) || !active(b, k)) return E_.zero();
      return derivative_ref(b, std::max(i, k), std::min(i, k));
    }
    if (si.is_char) return E_.zero();
    int dir;
    if (direction_free(s, &dir)) return dir == k ? E_.one() : E_.zero();
    if (!active(s, k)) return E_.zero();
    return derivative_ref(s, k, -1);
  }

  // What reads the derivative of `base` (dir1 >= dir2): the constant it was
  // found to be when it was skipped, else its symbol (made if need be).
  int derivative_ref(int base, int dir1, int dir2) {
    const int found = P_.find_derivative(base, dir1, dir2);
    if (Program::Impl::skipped(found)) {
      const auto j = static_cast<std::size_t>(found - Program::Impl::kSkippedDerivative);
      if (j < skipped_constant_.size() && skipped_constant_[j] >= 0) return skipped_constant_[j];
    }
    return ref(P_.derivative_symbol(base, dir1, dir2));
  }

  int tangent_array(int array, int k) {
    // Arrays of derivative symbols, made on first use.
    auto key = std::make_pair(array, k);
    auto it = tarrays_.find(key);
    if (it != tarrays_.end()) return it->second;
    const ArrayInfo& a = P_.arrays[static_cast<std::size_t>(array)];
    ArrayInfo t;
    t.name = "@d." + a.name + "." + std::to_string(k);
    bool any = false;
    for (int el : a.elements) {
      int d = tangent_of_var(el, k);
      const Node& n = E_.node(d);
      if (n.op == NodeOp::Var) {
        t.elements.push_back(n.sym);
        any = true;
      } else {
        t.elements.push_back(-1);
      }
    }
    int id = -1;
    if (any) {
      for (std::size_t i = 0; i < t.elements.size(); ++i)
        if (t.elements[i] < 0) return tarrays_[key] = -1;  // mixed: not expected (shared activity)
      id = static_cast<int>(P_.arrays.size());
      P_.arrays.push_back(std::move(t));
    }
    tarrays_[key] = id;
    return id;
  }

  // The derivative in direction k of element `subscript` of `array` when
  // its elements' derivatives are not all held in symbols (parameters, whose
  // own derivatives are constants, or elements known to be constant): the
  // derivative of the element the subscript selects at this observation,
  // chosen among the elements whose derivative is not 0. A subscript that
  // selects no element stops the pass in the value's own statement.
  int selected_tangent(int array, int subscript, int k) {
    const std::vector<std::int32_t> elements = P_.arrays[static_cast<std::size_t>(array)].elements;
    int r = E_.zero();
    for (std::size_t i = elements.size(); i-- > 0;) {
      const int t = tangent_of_var(elements[i], k);
      if (E_.is_zero(t)) continue;
      const int chosen = E_.binary(NodeOp::Eq, subscript, E_.constant(static_cast<double>(i + 1)));
      r = E_.cond(chosen, t, r);
    }
    return r;
  }

  // The derivative of node e in direction k. Results are remembered for the
  // direction of the latest call only, and gen_assign forgets them before
  // each statement: a derivative in one direction never needs another's,
  // and nodes are shared while their derivatives are not. So the memo holds
  // the nodes of one statement at a time, in a small table found by hashing
  // (a table by node would grow with the whole pool, at the generator's
  // peak).
  int d(int e, int k) {
    const Range span = range(e);
    if (k < span.lo || k > span.hi) return E_.zero();  // no part of e depends on direction k
    if (k != memo_direction_) {
      memo_direction_ = k;
      memo_live_ = 0;
      if (++memo_stamp_ == 0) {  // wrapped: no stamp may be taken for the new one
        for (Memo& m : memo_) m.stamp = 0;
        memo_stamp_ = 1;
      }
    }
    if (const Memo* m = memo_find(e)) return m->result;
    const int r = d_uncached(e, k);
    memo_add(e, r);
    return r;
  }

  struct Memo {
    std::uint32_t stamp = 0;
    int node = -1;
    int result = -1;
  };

  // The entry of node e stamped memo_stamp_, or null. Entries of other
  // stamps are free slots: none is ever taken away within a stamp, so a
  // probe ends at the first free slot.
  const Memo* memo_find(int e) const {
    if (memo_.empty()) return nullptr;
    const std::size_t mask = memo_.size() - 1;
    for (std::size_t i = memo_slot(e, mask);; i = (i + 1) & mask) {
      const Memo& m = memo_[i];
      if (m.stamp != memo_stamp_) return nullptr;
      if (m.node == e) return &m;
    }
  }

  void memo_add(int e, int result) {
    if (2 * (memo_live_ + 1) > memo_.size()) {  // at most half full: probes stay short
      std::vector<Memo> old(std::max<std::size_t>(64, 2 * memo_.size()));
      old.swap(memo_);
      memo_live_ = 0;
      for (const Memo& m : old)
        if (m.stamp == memo_stamp_) memo_put(m.node, m.result);
    }
    memo_put(e, result);
  }

  void memo_put(int e, int result) {
    const std::size_t mask = memo_.size() - 1;
    std::size_t i = memo_slot(e, mask);
    while (memo_[i].stamp == memo_stamp_) i = (i + 1) & mask;
    memo_[i] = {memo_stamp_, e, result};
    ++memo_live_;
  }

  static std::size_t memo_slot(int e, std::size_t mask) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(e)) * 0x9E3779B97F4A7C15u) >>
                                    32) &
           mask;
  }

  // The directions a node may depend on lie within lo..hi (empty when lo >
  // hi): a derivative in any other direction is zero without a walk through
  // the node. In a model where each parameter enters a few terms, this keeps
  // the work near the size of the terms a parameter enters instead of the
  // size of the whole model, for each parameter.
  struct Range {
    int lo = 1, hi = 0;
    void add(const Range& o) {
      if (o.lo > o.hi) return;
      if (lo > hi) {
        *this = o;
        return;
      }
      lo = std::min(lo, o.lo);
      hi = std::max(hi, o.hi);
    }
  };

  // Ranges as the tables by node and by symbol hold them, at the
  // generator's peak: two 16-bit direction numbers, half a Range.
  struct PackedRange {
    std::uint16_t lo = kUnknownRange, hi = 0;
  };
  static constexpr std::uint16_t kUnknownRange = 0xFFFF;  // lo where not known yet
  static constexpr int kMaxPackedDirections = 0xFFFE;
  static PackedRange pack(Range r) {
    if (r.lo > r.hi) return {1, 0};
    return {static_cast<std::uint16_t>(r.lo), static_cast<std::uint16_t>(r.hi)};
  }
  static Range unpack(PackedRange p) { return {p.lo, p.hi}; }

  Range symbol_range(int s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= active_symbols_) return {};
    if (symbol_ranges_.size() <= i) symbol_ranges_.resize(active_symbols_);
    if (symbol_ranges_[i].lo != kUnknownRange) return unpack(symbol_ranges_[i]);
    symbol_ranges_[i] = pack({});
    Range r;
    const SymInfo& si = P_.info[i];
    int dir;
    if (si.base >= 0) {
      if (si.dir2 < 0) r = symbol_range(si.base);
    } else if (si.is_char) {
    } else if (direction_free(s, &dir)) {
      r = {dir, dir};
    } else {
      for (int k = 0; k < ndir_; ++k)
        if (active(s, k)) r.add({k, k});
    }
    symbol_ranges_[i] = pack(r);
    return r;
  }

  Range range(int e) {
    // More directions than a packed range holds: no node's range is
    // narrowed, so every derivative is made by the walk (the same values).
    if (ndir_ > kMaxPackedDirections) return {0, ndir_ - 1};
    const auto i = static_cast<std::size_t>(e);
    if (i < node_ranges_.size() && node_ranges_[i].lo != kUnknownRange) return unpack(node_ranges_[i]);
    Range r;
    const Node& n = E_.node(e);
    if (n.op == NodeOp::Var) {
      r = symbol_range(n.sym);
    } else if (n.op == NodeOp::Index) {
      r = {0, ndir_ - 1};  // arrays of derivatives: not narrowed
    } else {
      const std::vector<std::int32_t> args = n.args.copy();  // the pool may grow below
      for (int a : args) r.add(range(a));
    }
    if (node_ranges_.size() <= i) node_ranges_.resize(E_.size() + E_.size() / 2);
    node_ranges_[i] = pack(r);
    return r;
  }

  int d_uncached(int e, int k) {
    // What the node holds, copied: the pool grows below. Calls (any number
    // of arguments) copy the whole node.
    const Node& ref = E_.node(e);
    const NodeOp op = ref.op;
    if (op == NodeOp::Call) {
      const Node n = ref;
      return d_call(n, e, k);
    }
    const int sym = ref.sym;
    int args[3] = {-1, -1, -1};
    for (std::size_t i = 0; i < ref.args.size() && i < 3; ++i) args[i] = ref.args[i];
    auto arg = [&](int i) { return args[i]; };
    switch (op) {
      case NodeOp::Const:
      case NodeOp::Str:
      case NodeOp::Concat:
      case NodeOp::Eq:
      case NodeOp::Ne:
      case NodeOp::Lt:
      case NodeOp::Le:
      case NodeOp::Gt:
      case NodeOp::Ge:
      case NodeOp::And:
      case NodeOp::Or:
      case NodeOp::Not: return E_.zero();
      case NodeOp::Var: return tangent_of_var(sym, k);
      case NodeOp::Neg: return E_.neg(d(arg(0), k));
      case NodeOp::Add: return E_.add(d(arg(0), k), d(arg(1), k));
      case NodeOp::Sub: return E_.sub(d(arg(0), k), d(arg(1), k));
      case NodeOp::Mul: {
        int da = d(arg(0), k), db = d(arg(1), k);
        return E_.add(E_.mul(da, arg(1)), E_.mul(arg(0), db));
      }
      case NodeOp::Div: {
        // One reciprocal per divisor, shared by all derivative statements.
        int da = d(arg(0), k), db = d(arg(1), k);
        int rb = E_.div(E_.one(), arg(1));
        if (E_.is_zero(db)) return E_.mul(da, rb);
        int q = E_.div(arg(0), arg(1));
        return E_.mul(E_.sub(da, E_.mul(q, db)), rb);
      }
      case NodeOp::Pow: {
        int a = arg(0), b = arg(1);
        int da = d(a, k), db = d(b, k);
        if (E_.is_zero(da) && E_.is_zero(db)) return E_.zero();
        double c;
        if (E_.is_zero(db)) {
          int bm1 = E_.is_const(b, &c) ? E_.constant(c - 1) : E_.sub(b, E_.one());
          return E_.mul(E_.mul(b, E_.binary(NodeOp::Pow, a, bm1)), da);
        }
        int lg = E_.call(Fn::PowLog, {a});
        if (E_.is_zero(da)) return E_.mul(E_.mul(e, lg), db);
        return E_.mul(e, E_.add(E_.mul(db, lg), E_.div(E_.mul(b, da), a)));
      }
      case NodeOp::Min:
      case NodeOp::Max: {
        int da = d(arg(0), k), db = d(arg(1), k);
        if (da == db) return da;
        int sel = E_.call(op == NodeOp::Min ? Fn::MinSel : Fn::MaxSel, {arg(0), arg(1)});
        return E_.cond(sel, da, db);
      }
      case NodeOp::Cond: return E_.cond(arg(0), d(arg(1), k), d(arg(2), k));
      case NodeOp::Index: {
        int ta = tangent_array(sym, k);
        if (ta >= 0) return E_.index(ta, arg(0));
        return selected_tangent(sym, arg(0), k);
      }
      case NodeOp::Call: break;  // above
    }
    return E_.zero();
  }

  int d_call(const Node& n, int e, int k) {
    std::vector<int> ds;
    bool all_zero = true;
    for (int a : n.args) {
      ds.push_back(d(a, k));
      if (!E_.is_zero(ds.back())) all_zero = false;
    }
    if (all_zero) return E_.zero();
    int a = n.args[0], da = ds[0];
    auto C = [&](double v) { return E_.constant(v); };
    auto F = [&](Fn f, std::vector<int> args) { return E_.call(f, std::move(args)); };
    switch (n.fn) {
      case Fn::Exp: return E_.mul(e, da);
      case Fn::Log:
      case Fn::PowLog: return E_.mul(da, E_.div(E_.one(), a));
      case Fn::Log10: return E_.div(da, E_.mul(C(kLn10), a));
      case Fn::Sqrt: return E_.div(da, E_.mul(C(2), e));
      case Fn::Abs: return E_.mul(F(Fn::Sign, {a}), da);
      case Fn::Sin: return E_.mul(F(Fn::Cos, {a}), da);
      case Fn::Cos: return E_.neg(E_.mul(F(Fn::Sin, {a}), da));
      case Fn::Tan: return E_.mul(E_.add(E_.one(), E_.mul(e, e)), da);
      case Fn::Asin: return E_.div(da, F(Fn::Sqrt, {E_.sub(E_.one(), E_.mul(a, a))}));
      case Fn::Acos: return E_.neg(E_.div(da, F(Fn::Sqrt, {E_.sub(E_.one(), E_.mul(a, a))})));
      case Fn::Atan: return E_.div(da, E_.add(E_.one(), E_.mul(a, a)));
      case Fn::Sinh: return E_.mul(F(Fn::Cosh, {a}), da);
      case Fn::Cosh: return E_.mul(F(Fn::Sinh, {a}), da);
      case Fn::Tanh: return E_.mul(E_.sub(E_.one(), E_.mul(e, e)), da);
      case Fn::Mod: {
        // fmod(a, b) = a - b * trunc(a / b): the quotient is piecewise constant.
        int q = F(Fn::Int, {E_.div(a, n.args[1])});
        return E_.sub(da, E_.mul(q, ds[1]));
      }
      case Fn::ProbNorm: return E_.mul(F(Fn::NormPdf, {a}), da);
      case Fn::NormPdf: return E_.neg(E_.mul(E_.mul(a, e), da));
      case Fn::Probit: return E_.div(da, F(Fn::NormPdf, {e}));
      case Fn::Erf:
      case Fn::Erfc: {
        int g = E_.mul(C(kTwoOverSqrtPi), F(Fn::Exp, {E_.neg(E_.mul(a, a))}));
        int r = E_.mul(g, da);
        return n.fn == Fn::Erf ? r : E_.neg(r);
      }
      case Fn::Gamma: return E_.mul(E_.mul(e, F(Fn::Digamma, {a})), da);
      case Fn::LGamma: return E_.mul(F(Fn::Digamma, {a}), da);
      case Fn::Digamma: return E_.mul(F(Fn::Trigamma, {a}), da);
      case Fn::Trigamma: return E_.mul(F(Fn::Polygamma, {C(2), a}), da);
      case Fn::Polygamma: {
        double order;
        E_.is_const(n.args[0], &order);
        return E_.mul(F(Fn::Polygamma, {C(order + 1), n.args[1]}), ds[1]);
      }
      case Fn::Atan2: {
        int y = n.args[0], x = n.args[1];
        int num = E_.sub(E_.mul(x, ds[0]), E_.mul(y, ds[1]));
        return E_.div(num, E_.add(E_.mul(x, x), E_.mul(y, y)));
      }
      case Fn::Logistic: return E_.mul(E_.mul(e, E_.sub(E_.one(), e)), da);
      case Fn::Sum:
      case Fn::Mean: {
        std::vector<int> args = n.args.copy();
        args.insert(args.end(), ds.begin(), ds.end());
        return F(n.fn == Fn::Sum ? Fn::SumD : Fn::MeanD, std::move(args));
      }
      case Fn::SumD:
      case Fn::MeanD: {
        std::size_t m = n.args.size() / 2;
        std::vector<int> args(n.args.begin(), n.args.begin() + static_cast<long>(m));
        for (std::size_t i = m; i < n.args.size(); ++i) args.push_back(ds[i]);
        return F(n.fn, std::move(args));
      }
      default:  // sign, floor, ceil, int, round, missing, selectors, counts: piecewise constant
        return E_.zero();
    }
  }

  // ---- statements ------------------------------------------------------------------

  // A derivative assignment. A constant one in straight-line code at the top
  // level is also remembered, so that the statements after it read the
  // constant, but it is written to its cell all the same: a later statement
  // may give the symbol another value (a second MODEL statement), a RETURN may
  // end the run with it, and the symbol holds what the last assignment that
  // ran gave it. When every assignment gives the same constant the symbol
  // becomes a literal and the assignments are dropped (mark_literals).
  void emit(int dsym, int node, int depth, std::vector<Stmt>& out, const Stmt& at) {
    if (Program::Impl::skipped(dsym)) {  // a constant nothing assigns otherwise: no statement
      const auto j = static_cast<std::size_t>(dsym - Program::Impl::kSkippedDerivative);
      if (skipped_constant_.size() <= j) skipped_constant_.resize(std::max(j + 1, P_.skipped_derivatives.size()), -1);
      skipped_constant_[j] = node;
      return;
    }
    assignment(dsym).add(node);
    const SymInfo& di = P_.info[static_cast<std::size_t>(dsym)];
    bool in_array = P_.info[static_cast<std::size_t>(di.base)].in_array;
    if (depth == 0 && !in_array && E_.is_const(node)) set_known_constant(dsym, node);
    else forget_constant(dsym);
    assignment(dsym).emitted = true;
    out.push_back(generated_assignment(dsym, node, at));
  }

  // How many statements assign each symbol the generator started with: none,
  // one, or two for more.
  void count_assignments() {
    assignments_to_.assign(active_symbols_, 0);
    const auto count = [&](int sym) {
      const auto i = static_cast<std::size_t>(sym);
      if (i < assignments_to_.size() && assignments_to_[i] < 2) ++assignments_to_[i];
    };
    std::function<void(const std::vector<Stmt>&)> walk = [&](const std::vector<Stmt>& list) {
      for (const Stmt& s : list) {
        if (s.kind == StmtKind::Assign && s.array() >= 0) {
          for (int el : P_.arrays[static_cast<std::size_t>(s.array())].elements) count(el);
        } else if ((s.kind == StmtKind::Assign || s.kind == StmtKind::DoIter) && s.target >= 0) {
          count(s.target);
        }
        walk(s.body());
        walk(s.else_body());
        for (const auto& b : s.when_bodies()) walk(b);
      }
    };
    walk(P_.stmts);
    for (const ExprDef& d : P_.exprs) count(d.result);
  }

  // Whether the derivative of `u` that a top-level statement assigns `node`
  // needs no symbol: a constant, known as such to every statement after it
  // (so none reads the symbol), where no other statement assigns u (so the
  // symbol would hold that one constant, become a literal and have its
  // assignment dropped by the pruning). Not for a symbol that starts with a
  // value of its own (RETAIN, arrays, CONTROL): mark_literals keeps theirs.
  bool may_skip(int u, int node, int depth) const {
    if (!skipping_ || depth != 0 || !E_.is_const(node)) return false;
    const auto i = static_cast<std::size_t>(u);
    if (i >= assignments_to_.size() || assignments_to_[i] != 1) return false;
    const SymInfo& si = P_.info[i];
    return !si.in_array && !si.retained && !si.carried && !si.has_init && !si.is_char && si.base < 0;
  }

  // The derivatives of parameters the program assigns, before its first
  // statement: the parameter's own direction 1, the others 0.
  void seed_assigned_directions() {
    for (int k = 0; k < ndir_; ++k) {
      int p = P_.directions[static_cast<std::size_t>(k)];
      if (!P_.info[static_cast<std::size_t>(p)].assigned) continue;
      for (int j = 0; j < ndir_; ++j)
        if (active(p, j)) {
          const int dsym = P_.d1_symbol(p, j);
          const int node = j == k ? E_.one() : E_.zero();
          assignment(dsym).add(node);
          set_known_constant(dsym, node);
        }
    }
  }

  // An assignment to an element of an array whose elements' derivatives
  // are not all held in variables of their own (a parameter among them) has
  // no place to put its derivatives: refused, never left without them.
  [[noreturn]] void refuse_element_store(const Stmt& s) const {
    const std::string& name = P_.arrays[static_cast<std::size_t>(s.array())].name;
    throw std::runtime_error("the assignment to an element of array " + name + " at line " + std::to_string(s.line) +
                             " column " + std::to_string(s.column) +
                             " cannot be differentiated: a parameter is among its elements");
  }

  void gen_assign(const Stmt& s, std::vector<Stmt>& out, int depth) {
    memo_direction_ = -1;  // nodes are shared, their derivatives are not (constants change between statements)
    if (s.array() >= 0) {
      const ArrayInfo& a = P_.arrays[static_cast<std::size_t>(s.array())];
      if (!a.is_char && !a.elements.empty()) {
        int el = a.elements[0];
        std::vector<std::pair<int, int>> ds;
        for (int k = 0; k < ndir_; ++k) {
          if (!active(el, k)) continue;
          int ta = tangent_array(s.array(), k);
          if (ta < 0) refuse_element_store(s);
          ds.emplace_back(ta, d(s.expr, k));
        }
        if (P_.want_second) {
          for (int k = 0; k < ndir_; ++k) {
            if (!active(el, k)) continue;
            int dk = d(s.expr, k);
            for (int l = 0; l <= k; ++l) {
              if (!active(el, l)) continue;
              const int tk = tangent_array(s.array(), k);
              int ta = tk >= 0 ? tangent_array(tk, l) : -1;
              if (ta < 0) refuse_element_store(s);
              ds.emplace_back(ta, d(dk, l));
            }
          }
        }
        for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
          Stmt t = s;
          t.parts().array = it->first;
          t.expr = it->second;
          t.derivative = true;
          for (int elx : P_.arrays[static_cast<std::size_t>(t.array())].elements) assignment(elx).emitted = true;
          out.push_back(std::move(t));
        }
      }
      out.push_back(s);
      return;
    }
    int u = s.target;
    std::vector<std::pair<int, int>> second, first;
    if (!P_.info[static_cast<std::size_t>(u)].is_char) {
      std::vector<int> dks(static_cast<std::size_t>(ndir_), -1);
      for (int k = 0; k < ndir_; ++k) {
        if (!active(u, k)) continue;
        dks[static_cast<std::size_t>(k)] = d(s.expr, k);
        const int dk = dks[static_cast<std::size_t>(k)];
        first.emplace_back(may_skip(u, dk, depth) ? P_.skip_derivative(u, k, -1) : P_.d1_symbol(u, k), dk);
      }
      if (P_.want_second) {
        for (int k = 0; k < ndir_; ++k) {
          if (!active(u, k)) continue;
          for (int l = 0; l <= k; ++l) {
            if (!active(u, l)) continue;
            const int dkl = d(dks[static_cast<std::size_t>(k)], l);
            second.emplace_back(may_skip(u, dkl, depth) ? P_.skip_derivative(u, k, l) : P_.d2_symbol(u, k, l), dkl);
          }
        }
      }
    }
    // The value goes first when its expression does not read the target, so
    // that the derivative statements can use it; otherwise last, after the
    // derivative statements that need the old value.
    std::vector<int> reads;
    E_.collect_vars(s.expr, &reads);
    bool self = std::find(reads.begin(), reads.end(), u) != reads.end();
    if (!self) out.push_back(s);
    std::vector<int*> roots;
    for (auto& [sym, node] : second) roots.push_back(&node);
    for (auto& [sym, node] : first) roots.push_back(&node);
    share_parts(P_, roots, s, out);
    for (auto& [sym, node] : second) emit(sym, node, depth, out, s);
    for (auto& [sym, node] : first) emit(sym, node, depth, out, s);
    if (self) out.push_back(s);
  }

  void assigned_in(const std::vector<Stmt>& list, std::set<int>* syms) const {
    for (const Stmt& s : list) {
      if (s.kind == StmtKind::Assign) {
        if (s.array() >= 0) {
          for (int el : P_.arrays[static_cast<std::size_t>(s.array())].elements) syms->insert(el);
        } else {
          syms->insert(s.target);
        }
      }
      if (s.kind == StmtKind::DoIter) syms->insert(s.target);
      assigned_in(s.body(), syms);
      assigned_in(s.else_body(), syms);
      for (const auto& b : s.when_bodies()) assigned_in(b, syms);
    }
  }

  // Before a branch or loop: derivatives known as constants whose symbol is
  // assigned inside it must live in their cells.
  void materialise(const Stmt& s, std::vector<Stmt>& out) {
    std::set<int> syms;
    if (s.kind == StmtKind::DoIter) syms.insert(s.target);
    assigned_in(s.body(), &syms);
    assigned_in(s.else_body(), &syms);
    for (const auto& b : s.when_bodies()) assigned_in(b, &syms);
    std::vector<std::pair<int, int>> todo;
    std::size_t kept = 0;
    for (const int dsym : constant_listed_) {
      int& node = constant_of_[static_cast<std::size_t>(dsym)];
      if (node == kForgotten) {
        node = kUnknown;
        continue;
      }
      constant_listed_[kept++] = dsym;
      if (syms.count(P_.info[static_cast<std::size_t>(dsym)].base)) todo.emplace_back(dsym, node);
    }
    constant_listed_.resize(kept);
    std::sort(todo.begin(), todo.end());  // in the order of the symbols
    for (auto& [dsym, node] : todo) emit(dsym, node, 1, out, s);
  }

  // A statement without its bodies (a copy would copy every statement
  // nested in it, at every level of the nesting).
  static Stmt shell(const Stmt& s) {
    Stmt g;
    g.kind = s.kind;
    g.line = s.line;
    g.column = s.column;
    g.source_index = s.source_index;
    g.target = s.target;
    g.expr = s.expr;
    g.has_else = s.has_else;
    if (s.has_parts()) {
      StmtParts& parts = g.parts();
      parts.to = s.to();
      parts.by = s.by();
      parts.while_cond = s.while_cond();
      parts.until_cond = s.until_cond();
      parts.array = s.array();
      parts.subscript = s.subscript();
      parts.when_values = s.when_values();
      parts.when_bodies.resize(s.when_bodies().size());
    }
    g.derivative = s.derivative;
    g.shared_part = s.shared_part;
    return g;
  }

  void gen_list(std::span<const Stmt> in, std::vector<Stmt>& out, int depth) {
    for (const Stmt& s : in) {
      poll_interrupt();
      switch (s.kind) {
        case StmtKind::Assign: gen_assign(s, out, depth); break;
        case StmtKind::Group: {
          Stmt g = shell(s);
          if (s.has_parts()) gen_list(s.body(), g.parts().body, depth);
          out.push_back(std::move(g));
          break;
        }
        case StmtKind::If:
        case StmtKind::DoIter:
        case StmtKind::DoWhile:
        case StmtKind::DoUntil:
        case StmtKind::Select: {
          materialise(s, out);
          Stmt g = shell(s);
          if (s.has_parts()) {
            StmtParts& parts = g.parts();
            gen_list(s.body(), parts.body, depth + 1);
            gen_list(s.else_body(), parts.else_body, depth + 1);
            for (std::size_t i = 0; i < s.when_bodies().size(); ++i)
              gen_list(s.when_bodies()[i], parts.when_bodies[i], depth + 1);
          }
          out.push_back(std::move(g));
          break;
        }
        default: out.push_back(s); break;
      }
    }
  }

  static bool compound(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Group:
      case StmtKind::If:
      case StmtKind::DoIter:
      case StmtKind::DoWhile:
      case StmtKind::DoUntil:
      case StmtKind::Select: return true;
      default: return false;
    }
  }

  // What the generator made for a top-level statement, an entry of `made`
  // by statement: how many statements of `out` (above three bits), whether
  // the statement itself, as it stands, comes before them or after them
  // (then it is read from the program rather than copied into `out`) or is
  // not there (it was changed: `out` holds its new form), and whether they
  // are held in short form in the list of Derived instead (kDerived).
  static constexpr std::uint32_t kMadeOnly = 0, kSourceFirst = 1, kSourceLast = 2, kDerived = 4;
  static constexpr std::uint32_t kPlaceBits = 3;  // kSourceFirst or kSourceLast
  static constexpr int kMadeShift = 3;

  // A derivative statement of a top-level assignment until the pruning: the
  // symbol assigned and the expression, with its kind (a shared part or
  // not) in the expression's top bit; its place is the assignment's. A long
  // program has one for each derivative of each statement, most of them
  // dropped by the pruning: a statement apiece would cost four times as
  // much at the generator's peak.
  struct Derived {
    static constexpr std::uint32_t kSharedPart = 0x80000000u;
    std::int32_t target = -1;
    std::uint32_t expr_and_kind = 0;
    std::int32_t expr() const { return static_cast<std::int32_t>(expr_and_kind & ~kSharedPart); }
    bool shared_part() const { return (expr_and_kind & kSharedPart) != 0; }
  };

  // Whether the statements made for assignment `s` are `s` itself first or
  // last (at) and, beside it, generated assignments at its place alone,
  // which Derived holds.
  static bool derived_form(std::span<const Stmt> made, const Stmt& s, std::uint32_t* at) {
    if (made.empty()) return false;
    if (same_statement(made.front(), s)) {
      *at = kSourceFirst;
      made = made.subspan(1);
    } else if (same_statement(made.back(), s)) {
      *at = kSourceLast;
      made = made.first(made.size() - 1);
    } else {
      return false;
    }
    for (const Stmt& g : made)
      if (g.kind != StmtKind::Assign || !g.derivative || g.has_parts() || g.has_else || g.line != s.line ||
          g.column != s.column || g.source_index != s.source_index || g.target < 0 || g.expr < 0)
        return false;
    return true;
  }

  // The top level. In a long program most statements stand as they are,
  // with derivative statements beside them that the pruning may drop: a
  // copy of each in `out` would cost a statement apiece at the generator's
  // peak.
  void gen_top(std::vector<Stmt>& out, std::vector<Derived>& derived, std::vector<std::uint32_t>& made) {
    made.assign(P_.stmts.size(), 0);
    std::vector<Stmt> one;  // what an assignment made
    for (std::size_t i = 0; i < P_.stmts.size(); ++i) {
      const Stmt& s = P_.stmts[i];
      const std::size_t mark = out.size();
      if (s.kind == StmtKind::Assign && s.array() < 0) {
        one.clear();
        gen_list(std::span<const Stmt>(&s, 1), one, 0);
        std::uint32_t at = kMadeOnly;
        if (derived_form(one, s, &at)) {
          std::size_t n = 0;
          for (const Stmt& g : one) {
            if (same_statement(g, s)) continue;
            derived.push_back(
                {g.target, static_cast<std::uint32_t>(g.expr) | (g.shared_part ? Derived::kSharedPart : 0)});
            ++n;
          }
          made[i] = static_cast<std::uint32_t>(n) << kMadeShift | at | kDerived;
          continue;
        }
        for (Stmt& g : one) out.push_back(std::move(g));
      } else {
        gen_list(std::span<const Stmt>(&s, 1), out, 0);
      }
      std::uint32_t at = kMadeOnly;
      if (out.size() > mark && same_statement(out[mark], s)) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark));
        at = kSourceFirst;
      } else if (out.size() > mark && same_statement(out.back(), s)) {
        out.pop_back();
        at = kSourceLast;
      }
      made[i] = static_cast<std::uint32_t>(out.size() - mark) << kMadeShift | at;
    }
  }

  static bool same_statement(const Stmt& a, const Stmt& b) {
    return same_statements(std::span<const Stmt>(&a, 1), std::span<const Stmt>(&b, 1));
  }

  // The program with its derivatives as pieces of the program and of `out`
  // (Program::Impl::generated_pieces), `out` closed up: a statement whose
  // new form came out as it stands once its dead derivatives were pruned
  // (a branch or loop) is read from the program too.
  void lay_out(std::vector<Stmt>& out, const std::vector<std::uint32_t>& made) {
    std::vector<GeneratedPiece>& pieces = P_.generated_pieces;
    const auto add = [&](bool source, std::size_t from) {
      if (!pieces.empty() && pieces.back().source == source && pieces.back().from + pieces.back().count == from)
        ++pieces.back().count;
      else pieces.push_back({static_cast<std::uint32_t>(from), 1, source});
    };
    std::size_t kept = 0, next = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const std::size_t n = made[i] >> kMadeShift;
      const std::uint32_t at = made[i] & kPlaceBits;
      if (at == kMadeOnly && n == 1 && same_statement(out[next], P_.stmts[i])) {
        ++next;
        add(true, i);
        continue;
      }
      if (at == kSourceFirst) add(true, i);
      for (std::size_t j = 0; j < n; ++j, ++next, ++kept) {
        if (kept != next) out[kept] = std::move(out[next]);
        add(false, kept);
      }
      if (at == kSourceLast) add(true, i);
    }
    out.resize(kept);
    pieces.shrink_to_fit();
  }

  // The derivative statements left in short form become statements of
  // `out` at their places, in the order of the program: `out` is made
  // longer and filled from its end, each statement moved once.
  void merge_derived(std::vector<Stmt>& out, std::vector<Derived>& derived, std::vector<std::uint32_t>& made) {
    if (!derived.empty()) {
      std::size_t full = out.size(), left = derived.size();
      out.resize(full + left);
      std::size_t to = out.size();
      for (std::size_t i = made.size(); i-- > 0;) {
        const std::size_t n = made[i] >> kMadeShift;
        if ((made[i] & kDerived) != 0) {
          for (std::size_t j = 0; j < n; ++j) {
            const Derived& g = derived[--left];
            Stmt& t = out[--to];
            t = generated_assignment(g.target, g.expr(), P_.stmts[i]);
            t.shared_part = g.shared_part();
          }
        } else {
          for (std::size_t j = 0; j < n; ++j) {
            --full;
            --to;
            if (to != full) out[to] = std::move(out[full]);
          }
        }
      }
    }
    std::vector<Derived>().swap(derived);
    for (std::uint32_t& m : made) m &= ~kDerived;
  }

  void mark_literals() {
    auto mark = [&](int dsym) {
      SymInfo& si = P_.info[static_cast<std::size_t>(dsym)];
      Assignments& as = assignment(dsym);
      if (as.emitted) {
        // Always the same constant: still a literal. Not for a RETAINed
        // symbol: the program may read it before the assignment, when it
        // holds the value of the observation before, or its initial value,
        // whose derivative (0) its cell starts with.
        const bool same = as.first >= 0 && as.same && E_.is_const(as.first);
        const SymInfo& base = P_.info[static_cast<std::size_t>(si.base)];
        if (!same || base.in_array || base.retained) {
          P_.set_literal(dsym, false);
          return;
        }
        set_known_constant(dsym, as.first);
      }
      double v = 0;
      if (known_constant(dsym) >= 0) E_.is_const(known_constant(dsym), &v);
      P_.set_literal(dsym, true);
      P_.frame.data()[si.cell] = v;
    };
    for (std::size_t sym = 0; sym < P_.info.size(); ++sym)
      if (P_.info[sym].base >= 0) mark(static_cast<int>(sym));
  }

  // How many assignments to derivative symbols (not arrays) `list` holds
  // whose values are not constants (a constant reads nothing).
  std::size_t derivative_assignments(const std::vector<Stmt>& list) const {
    std::size_t n = 0;
    for (const Stmt& s : list) {
      if (s.kind == StmtKind::Assign && s.derivative && s.array() < 0 && !E_.is_const(s.expr)) ++n;
      n += derivative_assignments(s.body()) + derivative_assignments(s.else_body());
      for (const auto& b : s.when_bodies()) n += derivative_assignments(b);
    }
    return n;
  }

  // Removes the derivative assignments nothing needs: a derivative is needed
  // when it is requested or read by a needed derivative assignment (array
  // assignments are always kept). The needs travel along a work list, each
  // assignment's reads looked at once, so a chain of n assignments costs n,
  // not n passes over n statements.
  void eliminate_dead(std::vector<Stmt>& prog, std::vector<Derived>& derived, std::vector<std::uint32_t>& made,
                      std::vector<Stmt>& ex) {
    // The reads of every derivative assignment lie end to end in one list,
    // found by target through entries sorted by target: a list and a map
    // entry for each assignment would cost two allocations apiece, at the
    // generator's peak. An assignment that reads nothing (most are
    // constants in a long program) passes no need on: it has no entry.
    struct Reads {
      std::int32_t target;
      std::uint32_t begin, end;  // in `reads`
    };
    std::vector<Reads> by_target;
    std::size_t reading = derivative_assignments(prog) + derivative_assignments(ex);
    for (const Derived& g : derived) reading += E_.is_const(g.expr()) ? 0 : 1;
    by_target.reserve(reading);
    std::vector<int> reads;
    std::vector<int> work(P_.requested.begin(), P_.requested.end());
    std::vector<int> vars;
    std::vector<int> arrays;
    // The variables `expr` reads (an array's every element) into `vars`.
    const auto collect_reads = [&](int expr) {
      vars.clear();
      E_.collect_vars(expr, &vars);
      arrays.clear();
      E_.collect_arrays(expr, &arrays);
      for (int a : arrays)
        for (int el : P_.arrays[static_cast<std::size_t>(a)].elements) vars.push_back(el);
    };
    // The entry of an assignment to `target` that reads `vars`.
    const auto add_reads = [&](int target) {
      if (vars.empty()) return;
      by_target.push_back(
          {target, static_cast<std::uint32_t>(reads.size()), static_cast<std::uint32_t>(reads.size() + vars.size())});
      reads.insert(reads.end(), vars.begin(), vars.end());
    };
    std::function<void(const std::vector<Stmt>&)> gather = [&](const std::vector<Stmt>& list) {
      for (const Stmt& s : list) {
        poll_interrupt();
        if (s.kind == StmtKind::Assign && s.derivative) {
          collect_reads(s.expr);
          if (s.array() >= 0) work.insert(work.end(), vars.begin(), vars.end());
          else add_reads(s.target);
        }
        gather(s.body());
        gather(s.else_body());
        for (const auto& b : s.when_bodies()) gather(b);
      }
    };
    gather(prog);
    gather(ex);
    for (const Derived& g : derived) {
      poll_interrupt();
      collect_reads(g.expr());
      add_reads(g.target);
    }
    const auto by_symbol = [](const Reads& x, const Reads& y) { return x.target < y.target; };
    std::sort(by_target.begin(), by_target.end(), by_symbol);
    std::vector<char> needed(P_.info.size(), 0);  // by symbol
    const auto need = [&](int v) {
      char& n = needed[static_cast<std::size_t>(v)];
      const bool first = n == 0;
      n = 1;
      return first;
    };
    std::vector<int> queue;
    for (int v : work)
      if (need(v)) queue.push_back(v);
    while (!queue.empty()) {
      const int v = queue.back();
      queue.pop_back();
      const auto [lo, hi] = std::equal_range(by_target.begin(), by_target.end(), Reads{v, 0, 0}, by_symbol);
      for (auto it = lo; it != hi; ++it)
        for (std::size_t r = it->begin; r < it->end; ++r)
          if (need(reads[r])) queue.push_back(reads[r]);
    }
    // In place: a second list of the kept statements would be a copy of the
    // whole program at the generator's peak.
    // A derivative assignment nothing reads, or to a symbol that became a
    // literal.
    const auto dead = [&](int target) {
      return !needed[static_cast<std::size_t>(target)] || P_.info[static_cast<std::size_t>(target)].literal;
    };
    std::function<void(std::vector<Stmt>&)> prune;
    const auto keep = [&](Stmt& s) {
      if (s.kind == StmtKind::Assign && s.derivative && s.array() < 0 && dead(s.target)) return false;
      if (s.has_parts()) {
        StmtParts& parts = s.parts();
        prune(parts.body);
        prune(parts.else_body);
        for (auto& b : parts.when_bodies) prune(b);
      }
      return true;
    };
    prune = [&](std::vector<Stmt>& list) {
      std::size_t kept = 0;
      for (Stmt& s : list) {
        if (!keep(s)) continue;
        if (&list[kept] != &s) list[kept] = std::move(s);
        ++kept;
      }
      list.resize(kept);
    };
    // The top level in step with `made`.
    std::size_t kept = 0, next = 0, kept_derived = 0, next_derived = 0;
    for (std::uint32_t& m : made) {
      const std::size_t n = m >> kMadeShift;
      std::uint32_t left = 0;
      if ((m & kDerived) != 0) {
        for (std::size_t j = 0; j < n; ++j, ++next_derived) {
          const Derived g = derived[next_derived];
          if (dead(g.target)) continue;
          derived[kept_derived++] = g;
          ++left;
        }
        m = left << kMadeShift | (m & ((1u << kMadeShift) - 1));
        continue;
      }
      for (std::size_t j = 0; j < n; ++j, ++next) {
        Stmt& s = prog[next];
        if (!keep(s)) continue;
        if (kept != next) prog[kept] = std::move(s);
        ++kept;
        ++left;
      }
      m = left << kMadeShift | (m & ((1u << kMadeShift) - 1));
    }
    prog.resize(kept);
    derived.resize(kept_derived);
    prune(ex);
  }

  Program::Impl& P_;
  ExprPool& E_;
  int ndir_ = 0;
  // Whether symbol s depends on direction k, at active_[cell(s, k)]: one
  // table for all the symbols the program had when the generator started
  // (a vector for each would cost an allocation and its header per symbol).
  std::vector<std::uint8_t> active_;
  std::size_t active_symbols_ = 0;
  std::size_t cell(int sym, int k) const {
    return static_cast<std::size_t>(sym) * static_cast<std::size_t>(ndir_) + static_cast<std::size_t>(k);
  }
  std::vector<int> direction_of_;  // by symbol: its direction, or -1 (and none past its end)
  // Derivative symbols known to hold a constant node here: by symbol, the
  // node, kUnknown, or kForgotten when no longer known but still in
  // constant_listed_, the symbols that have had one (a table by symbol and
  // a list, where a map would take a node of its own for each).
  static constexpr int kUnknown = -1;
  static constexpr int kForgotten = -2;
  std::vector<int> constant_of_;
  std::vector<int> constant_listed_;
  int known_constant(int dsym) const {
    const auto i = static_cast<std::size_t>(dsym);
    return i < constant_of_.size() && constant_of_[i] >= 0 ? constant_of_[i] : kUnknown;
  }
  void set_known_constant(int dsym, int node) {
    const auto i = static_cast<std::size_t>(dsym);
    if (i >= constant_of_.size()) constant_of_.resize(std::max(i + 1, P_.info.size()), kUnknown);
    if (constant_of_[i] == kUnknown) constant_listed_.push_back(dsym);
    constant_of_[i] = node;
  }
  void forget_constant(int dsym) {
    const auto i = static_cast<std::size_t>(dsym);
    if (i < constant_of_.size() && constant_of_[i] >= 0) constant_of_[i] = kForgotten;
  }
  // What the generator assigned to a symbol: whether it emitted an
  // assignment, the first value node and whether every one was that node.
  // Whether the symbol became a literal (its assignments dropped) is its
  // SymInfo::literal once mark_literals has run.
  struct Assignments {
    int first = -1;
    bool same = true;
    bool emitted = false;
    void add(int node) {
      if (first < 0) first = node;
      else same = same && node == first;
    }
  };
  Assignments& assignment(int sym) {
    const auto i = static_cast<std::size_t>(sym);
    if (i >= assignments_.size()) assignments_.resize(std::max(i + 1, P_.info.size()));
    return assignments_[i];
  }
  std::vector<Assignments> assignments_;  // by symbol
  // By skipped derivative (from Program::Impl::kSkippedDerivative): the
  // constant this run found it to be, or -1.
  std::vector<int> skipped_constant_;
  std::vector<std::uint8_t> assignments_to_;  // by symbol, while gen_top runs (count_assignments)
  bool skipping_ = false;                     // gen_top runs: derivatives may be skipped
  // d(node, memo_direction_) of the entries stamped memo_stamp_, memo_live_
  // of them; the size is a power of two.
  std::vector<Memo> memo_;
  std::size_t memo_live_ = 0;
  std::uint32_t memo_stamp_ = 0;
  int memo_direction_ = -1;
  std::map<std::pair<int, int>, int> tarrays_;
  // By node and by symbol; lo is kUnknownRange where not known yet (a flag
  // beside each would make the entries half as large again).
  std::vector<PackedRange> node_ranges_;
  std::vector<PackedRange> symbol_ranges_;
};

}  // namespace

// A program that assigns _WEIGHT_ on some observations leaves it at its
// default of 1 on the others: a statement before the first gives it that
// value, where every other variable the program computes starts missing. An
// assignment that gives it a missing value still leaves the observation out.
void Program::Impl::add_weight_default() {
  if (weight_default_added) return;
  weight_default_added = true;
  const int id = lookup("_WEIGHT_");
  if (id < 0) return;
  const SymInfo& si = info[static_cast<std::size_t>(id)];
  if (!si.assigned || si.is_char || si.retained || si.carried || input_count_of(id) > 0) return;
  Stmt s;
  s.kind = StmtKind::Assign;
  s.target = id;
  s.expr = pool.one();
  if (!stmts.empty()) {
    s.line = stmts.front().line;
    s.column = stmts.front().column;
  }
  stmts.insert(stmts.begin(), std::move(s));
}

void Program::Impl::generate() {
  add_weight_default();
  Generator g(*this);
  g.run();
}

}  // namespace kov::lang
