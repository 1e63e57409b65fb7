// Code generation: the statement trees of a compiled program become register
// bytecode (see vm.h). Straight-line code remembers the expressions it has
// computed, so a common subexpression is computed once until an assignment
// changes what it reads; products fuse into the additions that use them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

#include "platform/lang/program_impl.h"
#include "platform/lang/vm.h"

namespace kov::lang {

namespace {

class Codegen {
 public:
  // `places` is shared by the sections of one compilation: by source
  // statement, the last place made for it in CompiledCode::places, or -1.
  Codegen(Program::Impl& P, CompiledCode& cc, CodeSection& sec, std::vector<int>& places)
      : P_(P), E_(P.pool), cc_(cc), sec_(sec), places_(places) {}

  void list(std::span<const Stmt> stmts) {
    for (const Stmt& s : stmts) stmt(s);
  }

  // Counts how often each expression occurs in the statements this code is
  // made from, with what nests in them, before any is compiled. Only an
  // expression that occurs twice can be found again, so only such a one is
  // remembered: in long straight-line code most occur once, and the memo
  // and the lists of what they read would hold one for every statement.
  void count_uses(std::initializer_list<std::span<const Stmt>> lists) {
    count_uses(std::span<const std::span<const Stmt>>(lists.begin(), lists.size()));
  }
  void count_uses(std::span<const std::span<const Stmt>> lists) {
    uses_.assign(E_.size(), 0);
    std::size_t statements = 0;
    for (const std::span<const Stmt> l : lists) statements += count_roots(l);
    // An expression's arguments were made before it, so going down the
    // numbers passes every user of a node before the node itself.
    std::size_t operations = 0;
    for (std::size_t i = uses_.size(); i-- > 0;) {
      if (uses_[i] == 0) continue;
      const Node& n = E_.node(static_cast<int>(i));
      if (!n.args.empty()) ++operations;
      for (int a : n.args) add_uses(a, uses_[i]);
    }
    // Room for the code expected: about an instruction for each statement or
    // each operation, whichever are more, and an eighth over. A list grown
    // by doubling holds up to twice the code, and three times over while it
    // moves, when the code of a long program is made.
    const std::size_t expected = std::max(statements, operations) + 1;
    reserved_ = expected + expected / 8;
    sec_.code.reserve(reserved_);
    sec_.place.reserve(reserved_);
  }

  // The section is complete: the room it grew by doubling is given back
  // before the next section is made, and so is the room count_uses
  // reserved when the code took less than three quarters of it. Not the
  // little left of what count_uses expected: giving it back copies the
  // code, and the copy is made while the list is still held, so it seldom
  // fits where the list was and lands past the end of what the heap holds.
  void finish() {
    emit(Opc::Halt, 0, 0);
    const std::size_t size = sec_.code.size();
    const std::size_t spare = sec_.code.capacity() - size;
    const bool doubled = sec_.code.capacity() > reserved_;
    if ((doubled && spare > size / 8) || spare > size / 3) {
      sec_.code.shrink_to_fit();
      sec_.place.shrink_to_fit();
    }
  }

 private:
  // Values computed so far in straight-line code: node -> the cell that
  // holds it and when it was put there. An assignment marks the time its
  // symbol and cell changed; a value whose symbols or cell changed after it
  // was put there is forgotten when next looked up. (Lists of the nodes that
  // read each symbol and of those held in each cell would forget it at once,
  // at the cost of a list entry per symbol a node reads.)
  struct Held {
    int cell = -1;
    std::uint32_t time = 0;
  };
  // While a choice's alternatives are compiled, each change is written down
  // with what it replaced, so that what was remembered before the choice is
  // had back by undoing them: a copy of the whole memo around each choice
  // made a program of many conditional expressions cost the square of its
  // length.
  class Memo {
   public:
    const Held* find(int node) const {
      auto it = cell_.find(node);
      return it == cell_.end() ? nullptr : &it->second;
    }
    void put(int node, Held held) {
      auto [it, added] = cell_.try_emplace(node, held);
      if (open_ > 0) undo_.push_back({node, !added, it->second});
      it->second = held;
    }
    void erase(int node) {
      auto it = cell_.find(node);
      if (it == cell_.end()) return;
      if (open_ > 0) undo_.push_back({node, true, it->second});
      cell_.erase(it);
    }
    // Between statements only, never within a choice.
    void clear() { cell_.clear(); }
    std::size_t size() const { return cell_.size(); }
    bool in_choice() const { return open_ > 0; }
    // Forgets what stale(node, held) says is stale; never within a choice.
    template <class Stale>
    void forget_stale(Stale stale) {
      for (auto it = cell_.begin(); it != cell_.end();) it = stale(it->first, it->second) ? cell_.erase(it) : ++it;
    }
    // A choice begins: the place of its changes.
    std::size_t open() {
      ++open_;
      return undo_.size();
    }
    // What was remembered at `mark` again.
    void undo(std::size_t mark) {
      for (; undo_.size() > mark; undo_.pop_back()) {
        const Change& c = undo_.back();
        if (c.had) cell_[c.node] = c.held;
        else cell_.erase(c.node);
      }
    }
    void close(std::size_t mark) {
      undo(mark);
      --open_;
    }

   private:
    struct Change {
      int node;
      bool had;  // the node was remembered before the change, as `held`
      Held held;
    };
    std::unordered_map<int, Held> cell_;
    std::vector<Change> undo_;
    int open_ = 0;  // choices being compiled
  };

  // Symbols a node reads, sorted; none (ok false) when more than kMaxDeps
  // (such a node is recomputed rather than remembered). Built from the
  // arguments' and kept, so each node is looked at once: the lists of all
  // nodes lie end to end in one vector, a node's found by its span, where a
  // map of lists would cost a map entry and an allocation for each node.
  static constexpr std::size_t kMaxDeps = 64;
  struct Deps {
    const int* begin = nullptr;
    const int* end = nullptr;
    bool ok = false;
  };
  struct DepsSpan {
    std::int32_t start = -1;  // -1: not known yet; -2: more than kMaxDeps
    std::int32_t size = 0;
  };
  // Valid until the next call.
  Deps deps(int node) {
    const auto i = static_cast<std::size_t>(node);
    if (i < deps_span_.size() && deps_span_[i].start != -1) return deps_of(deps_span_[i]);
    const Node n = E_.node(node);
    std::vector<int> d;
    bool ok = true;
    if (n.op == NodeOp::Var) d.push_back(n.sym);
    if (n.op == NodeOp::Index) {
      const auto& els = P_.arrays[static_cast<std::size_t>(n.sym)].elements;
      d.insert(d.end(), els.begin(), els.end());
    }
    for (int a : n.args) {
      const Deps da = deps(a);
      if (!da.ok) {
        ok = false;
        break;
      }
      d.insert(d.end(), da.begin, da.end);
    }
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
    if (d.size() > kMaxDeps) ok = false;
    DepsSpan span;
    if (ok) {
      span.start = static_cast<std::int32_t>(deps_syms_.size());
      span.size = static_cast<std::int32_t>(d.size());
      deps_syms_.insert(deps_syms_.end(), d.begin(), d.end());
    } else {
      span.start = -2;
    }
    if (deps_span_.size() <= i) deps_span_.resize(std::max(i + 1, E_.size() + E_.size() / 2));
    deps_span_[i] = span;
    return deps_of(span);
  }
  Deps deps_of(DepsSpan span) const {
    if (span.start < 0) return {};
    const int* first = deps_syms_.data() + span.start;
    return {first, first + span.size, true};
  }

  int cell_of(int sym) const { return P_.info[static_cast<std::size_t>(sym)].cell; }

  int const_cell(double v) {
    const int known = P_.find_constant(v);
    if (known >= 0) return cell_of(known);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return cell_of(P_.constant_symbol(v, text));
  }

  int temp() { return P_.frame.allocate(0.0); }

  // The place of the statement being compiled: the last one made, the one
  // an earlier section made for this source statement, or a new one. The
  // three sections compile most statements again: a place for each would
  // cost three a statement for the life of the code.
  int place_index() {
    const auto same = [&](const Place& p) {
      return p.line == cur_.line && p.column == cur_.column && p.statement == cur_.statement;
    };
    if (!cc_.places.empty() && same(cc_.places.back())) return static_cast<int>(cc_.places.size()) - 1;
    int* made = nullptr;
    if (cur_.statement >= 0) {
      const auto i = static_cast<std::size_t>(cur_.statement);
      if (places_.size() <= i) places_.resize(std::max(i + 1, P_.sources.size()), -1);
      made = &places_[i];
      if (*made >= 0 && same(cc_.places[static_cast<std::size_t>(*made)])) return *made;
    }
    cc_.places.push_back(cur_);
    const int at = static_cast<int>(cc_.places.size()) - 1;
    if (made != nullptr) *made = at;
    return at;
  }

  int emit(Opc op, int dst, int a, int b = 0, int c = 0, int fn = 0) {
    Instr in;
    in.op = op;
    in.dst = dst;
    in.a = a;
    in.b = b;
    in.c = c;
    in.fn = static_cast<std::uint16_t>(fn);
    sec_.code.push_back(in);
    sec_.place.push_back(place_index());
    return static_cast<int>(sec_.code.size()) - 1;
  }

  int here() const { return static_cast<int>(sec_.code.size()); }

  void invalidate(int sym) {
    ++clock_;
    mark(written_symbol_, sym);
    mark(written_cell_, cell_of(sym));
  }
  void mark(std::vector<std::uint32_t>& written, int i) {
    const auto k = static_cast<std::size_t>(i);
    if (written.size() <= k) written.resize(k + 1 + k / 2, 0);
    written[k] = clock_;
  }
  static std::uint32_t written_at(const std::vector<std::uint32_t>& written, int i) {
    const auto k = static_cast<std::size_t>(i);
    return k < written.size() ? written[k] : 0;
  }

  // Whether the cell still holds the node's value: neither the cell nor a
  // symbol the node reads was assigned since. Once false, always false.
  bool holds(int node, Held held) {
    bool valid = written_at(written_cell_, held.cell) <= held.time;
    const Deps d = deps(node);
    for (const int* sym = d.begin; valid && sym != d.end; ++sym) valid = written_at(written_symbol_, *sym) <= held.time;
    return valid;
  }

  int lookup(int node) {
    const Held* found = memo_.find(node);
    if (found == nullptr) return -1;
    const Held held = *found;
    if (holds(node, held)) return held.cell;
    memo_.erase(node);
    return -1;
  }

  void remember(int node, int cell) {
    if (!occurs_again(node)) return;
    // Recursion over the arguments, within the expression depth limit.
    if (!deps(node).ok) return;
    memo_.put(node, {cell, clock_});
    // Values overwritten since are forgotten whenever the memo has doubled,
    // not only when next looked up: in long straight-line code most never
    // are, and the memo would keep one for every statement.
    if (memo_.size() > forget_at_ && !memo_.in_choice()) {
      memo_.forget_stale([&](int n, Held h) { return !holds(n, h); });
      forget_at_ = std::max<std::size_t>(kFirstForget, 2 * memo_.size());
    }
  }
  // Whether node may be looked up again: it occurs more than once, or it
  // was made after the uses were counted.
  bool occurs_again(int node) const {
    const auto i = static_cast<std::size_t>(node);
    return i >= uses_.size() || uses_[i] > 1;
  }
  void add_uses(int node, std::uint8_t n) {
    std::uint8_t& u = uses_[static_cast<std::size_t>(node)];
    u = static_cast<std::uint8_t>(std::min(2, u + n));  // two is as good as more
  }
  // The statements, with those nested in them.
  std::size_t count_roots(std::span<const Stmt> stmts) {
    std::size_t n = stmts.size();
    for (const Stmt& s : stmts) {
      for (int e : {s.expr, s.subscript(), s.to(), s.by(), s.while_cond(), s.until_cond()})
        if (e >= 0) add_uses(e, 1);
      for (const auto& values : s.when_values())
        for (int e : values) add_uses(e, 1);
      n += count_roots(s.body());
      n += count_roots(s.else_body());
      for (const auto& body : s.when_bodies()) n += count_roots(body);
    }
    return n;
  }

  static constexpr std::size_t kFirstForget = 1024;
  std::size_t forget_at_ = kFirstForget;

  bool is_char(int e) const { return P_.is_char(e); }

  // Whether node `e` works on character values itself: a character value,
  // or an operation (a comparison) with a character operand. Such a node is
  // evaluated by the slow evaluator; the numeric operations around it (as
  // in d*(state = 'treated')) are compiled as any others.
  bool on_text(int e) const {
    if (is_char(e)) return true;
    for (const std::int32_t a : E_.node(e).args)
      if (is_char(a)) return true;
    return false;
  }

  int table(int array) {
    while (static_cast<int>(cc_.table_offset.size()) <= array) cc_.table_offset.push_back(-1);
    int& off = cc_.table_offset[static_cast<std::size_t>(array)];
    if (off < 0) {
      off = static_cast<int>(cc_.tables.size());
      for (int el : P_.arrays[static_cast<std::size_t>(array)].elements) cc_.tables.push_back(cell_of(el));
    }
    return off;
  }

  // Compiles node `e`; the result is in the returned cell (dst when dst >= 0).
  int expr(int e, int dst = -1) {
    const Node& n = E_.node(e);
    if (n.op == NodeOp::Var || n.op == NodeOp::Const) {
      int c = n.op == NodeOp::Var ? cell_of(n.sym) : const_cell(E_.value(n));
      if (dst >= 0 && dst != c) {
        emit(Opc::Mov, dst, c);
        return dst;
      }
      return c;
    }
    int m = lookup(e);
    if (m >= 0) {
      if (dst >= 0 && dst != m) {
        emit(Opc::Mov, dst, m);
        return dst;
      }
      return m;
    }
    int out = compute(e, n, dst);
    if (dst < 0) remember(e, out);
    return out;
  }

  int target(int dst) { return dst >= 0 ? dst : temp(); }

  int compute(int e, const Node& n0, int dst) {
    const Node n = n0;  // the pool may grow while compiling constants
    if (on_text(e)) {
      int out = target(dst);
      emit(Opc::StrEval, out, e);
      return out;
    }
    switch (n.op) {
      case NodeOp::Neg: return compute_neg(n, dst);
      case NodeOp::Not: return unary(Opc::Not, n.args[0], dst);
      case NodeOp::Add:
      case NodeOp::Sub: return compute_add_sub(n, dst);
      case NodeOp::Mul: return compute_mul(n, dst);
      case NodeOp::Div:
      case NodeOp::Pow:
      case NodeOp::Eq:
      case NodeOp::Ne:
      case NodeOp::Lt:
      case NodeOp::Le:
      case NodeOp::Gt:
      case NodeOp::Ge:
      case NodeOp::And:
      case NodeOp::Or:
      case NodeOp::Min:
      case NodeOp::Max: {
        int a = expr(n.args[0]), b = expr(n.args[1]);
        int out = target(dst);
        emit(binary_opcode(n.op), out, a, b);
        return out;
      }
      case NodeOp::Cond: return compute_cond(n, dst);
      case NodeOp::Index: {
        int sub = expr(n.args[0]);
        int out = target(dst);
        emit(Opc::LoadIdx, out, table(n.sym),
             static_cast<int>(P_.arrays[static_cast<std::size_t>(n.sym)].elements.size()), sub);
        return out;
      }
      case NodeOp::Call: return compute_call(n, dst);
      default: {
        int out = target(dst);
        emit(Opc::StrEval, out, e);
        return out;
      }
    }
  }

  int unary(Opc op, int arg, int dst) {
    int a = expr(arg);
    int out = target(dst);
    emit(op, out, a);
    return out;
  }

  static Opc binary_opcode(NodeOp op) {
    switch (op) {
      case NodeOp::Div: return Opc::Div;
      case NodeOp::Pow: return Opc::Pow;
      case NodeOp::Eq: return Opc::Eq;
      case NodeOp::Ne: return Opc::Ne;
      case NodeOp::Lt: return Opc::Lt;
      case NodeOp::Le: return Opc::Le;
      case NodeOp::Gt: return Opc::Gt;
      case NodeOp::Ge: return Opc::Ge;
      case NodeOp::And: return Opc::And;
      case NodeOp::Or: return Opc::Or;
      case NodeOp::Min: return Opc::Min;
      default: return Opc::Max;
    }
  }

  // A product not computed already, whose factors can fuse into the operation using it.
  bool fusable_product(int node) { return E_.node(node).op == NodeOp::Mul && lookup(node) < 0; }

  int compute_neg(const Node& n, int dst) {
    if (fusable_product(n.args[0])) {  // -(x*y) as 0 - x*y
      const Node& inner = E_.node(n.args[0]);
      int x = expr(inner.args[0]), y = expr(inner.args[1]);
      int out = target(dst);
      emit(Opc::SubMul, out, x, y, const_cell(0.0));
      return out;
    }
    return unary(Opc::Neg, n.args[0], dst);
  }

  // Fuses a product into the addition when it is not computed already.
  int compute_add_sub(const Node& n, int dst) {
    const bool add = n.op == NodeOp::Add;
    if (fusable_product(n.args[0])) {
      const Node& l = E_.node(n.args[0]);
      int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(n.args[1]);
      int out = target(dst);
      emit(add ? Opc::MulAdd : Opc::MulSub, out, x, y, z);
      return out;
    }
    if (fusable_product(n.args[1])) {
      const Node& r = E_.node(n.args[1]);
      int z = expr(n.args[0]), x = expr(r.args[0]), y = expr(r.args[1]);
      int out = target(dst);
      emit(add ? Opc::MulAdd : Opc::SubMul, out, x, y, z);
      return out;
    }
    int a = expr(n.args[0]), b = expr(n.args[1]);
    int out = target(dst);
    emit(add ? Opc::Add : Opc::Sub, out, a, b);
    return out;
  }

  int compute_mul(const Node& n, int dst) {
    if (fusable_product(n.args[0])) {
      const Node& l = E_.node(n.args[0]);
      int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(n.args[1]);
      int out = target(dst);
      emit(Opc::Mul3, out, x, y, z);
      return out;
    }
    if (fusable_product(n.args[1])) {
      const Node& r = E_.node(n.args[1]);
      int x = expr(n.args[0]), y = expr(r.args[0]), z = expr(r.args[1]);
      int out = target(dst);
      emit(Opc::Mul3, out, x, y, z);
      return out;
    }
    int a = expr(n.args[0]), b = expr(n.args[1]);
    int out = target(dst);
    emit(Opc::Mul, out, a, b);
    return out;
  }

  // Only the chosen branch runs, so its domain errors are the only ones counted.
  int compute_cond(const Node& n, int dst) {
    int c = expr(n.args[0]);
    int out = target(dst);
    int jz = emit(Opc::Jz, 0, c, 0);
    const std::size_t before = memo_.open();
    expr(n.args[1], out);
    int jmp = emit(Opc::Jmp, 0, 0);
    sec_.code[static_cast<std::size_t>(jz)].b = here();
    memo_.undo(before);
    expr(n.args[2], out);
    sec_.code[static_cast<std::size_t>(jmp)].a = here();
    memo_.close(before);
    return out;
  }

  int compute_call(const Node& n, int dst) {
    if (n.fn == Fn::Exp || n.fn == Fn::Log || n.fn == Fn::Sqrt)
      return unary(n.fn == Fn::Exp ? Opc::Exp : n.fn == Fn::Log ? Opc::Log : Opc::Sqrt, n.args[0], dst);
    if (n.fn == Fn::PowLog) {
      // The logarithm of a power's base: LOG's instruction, marked so that
      // its failure names the ** operator the program wrote.
      const int out = unary(Opc::Log, n.args[0], dst);
      sec_.code.back().fn = kLogOfPowerBase;
      return out;
    }
    std::vector<int> cells;
    for (int a : n.args) cells.push_back(expr(a));
    // Arguments go to consecutive cells.
    bool consecutive = true;
    for (std::size_t i = 1; i < cells.size(); ++i)
      if (cells[i] != cells[0] + static_cast<int>(i)) consecutive = false;
    int first = cells.empty() ? 0 : cells[0];
    if (!consecutive) {
      first = temp();
      for (std::size_t i = 1; i < cells.size(); ++i) temp();
      for (std::size_t i = 0; i < cells.size(); ++i) emit(Opc::Mov, first + static_cast<int>(i), cells[i]);
    }
    int out = target(dst);
    emit(Opc::Fn, out, first, static_cast<int>(cells.size()), 0, static_cast<int>(n.fn));
    return out;
  }

  struct Loop {
    std::vector<int> breaks;
    std::vector<int> continues;
  };

  void stmt(const Stmt& s) {
    cur_.line = s.line;
    cur_.column = s.column;
    cur_.statement = s.source_index;
    switch (s.kind) {
      case StmtKind::Assign:
        if (s.array() >= 0) assign_element(s);
        else assign(s);
        return;
      case StmtKind::Group: list(s.body()); return;
      case StmtKind::If: if_stmt(s); return;
      case StmtKind::DoIter: do_iter(s); return;
      case StmtKind::DoWhile: do_while(s); return;
      case StmtKind::DoUntil: do_until(s); return;
      case StmtKind::Select: select(s); return;
      case StmtKind::Leave:
        if (!loops_.empty()) loops_.back().breaks.push_back(emit(Opc::Jmp, 0, 0));
        return;
      case StmtKind::Continue:
        if (!loops_.empty()) loops_.back().continues.push_back(emit(Opc::Jmp, 0, 0));
        return;
      case StmtKind::Return: emit(Opc::Halt, 0, kExecOk); return;
      case StmtKind::Delete: emit(Opc::Halt, 0, kExecRejected); return;
      case StmtKind::Stop: emit(Opc::Halt, 0, kExecFatal); return;
      case StmtKind::Null: return;
    }
  }

  void assign_element(const Stmt& s) {
    const ArrayInfo& a = P_.arrays[static_cast<std::size_t>(s.array())];
    int sub = expr(s.subscript());
    int val = expr(s.expr);
    int in = emit(Opc::StoreIdx, val, table(s.array()), static_cast<int>(a.elements.size()), sub);
    sec_.code[static_cast<std::size_t>(in)].flags = kCheck;
    for (int el : a.elements) invalidate(el);
  }

  void assign(const Stmt& s) {
    const SymInfo& si = P_.info[static_cast<std::size_t>(s.target)];
    if (si.is_char) {
      const auto declared = P_.char_lengths.find(s.target);
      emit(Opc::StrSet, si.str_slot, s.expr, declared == P_.char_lengths.end() ? 0 : declared->second);
      return;
    }
    int dst = cell_of(s.target);
    std::size_t before = sec_.code.size();
    int r = expr(s.expr, dst);
    if (r != dst) emit(Opc::Mov, dst, r);
    if (sec_.code.size() > before && !s.shared_part) sec_.code.back().flags |= kCheck;
    invalidate(s.target);
    // The target now holds the value of its expression, for later statements.
    const Node& en = E_.node(s.expr);
    if (en.op != NodeOp::Var && en.op != NodeOp::Const) {
      std::vector<int> vars;
      E_.collect_vars(s.expr, &vars);
      if (std::find(vars.begin(), vars.end(), s.target) == vars.end()) remember(s.expr, dst);
    }
  }

  void if_stmt(const Stmt& s) {
    int c = expr(s.expr);
    int jz = emit(Opc::Jz, 0, c, 0);
    memo_.clear();
    list(s.body());
    if (s.has_else && !s.else_body().empty()) {
      int jmp = emit(Opc::Jmp, 0, 0);
      sec_.code[static_cast<std::size_t>(jz)].b = here();
      memo_.clear();
      list(s.else_body());
      sec_.code[static_cast<std::size_t>(jmp)].a = here();
    } else {
      sec_.code[static_cast<std::size_t>(jz)].b = here();
    }
    memo_.clear();
  }

  void do_iter(const Stmt& s) {
    int idx = cell_of(s.target);
    expr(s.expr, idx);
    invalidate(s.target);
    int to = temp();
    expr(s.to(), to);
    int by = temp();
    if (s.by() >= 0) expr(s.by(), by);
    else emit(Opc::Mov, by, const_cell(1.0));
    memo_.clear();
    int head = here();
    int done = emit(Opc::ForDone, 0, idx, to, by);
    loops_.emplace_back();
    loops_.back().breaks.push_back(done);
    if (s.while_cond() >= 0) {
      int c = expr(s.while_cond());
      loops_.back().breaks.push_back(emit(Opc::Jz, 0, c, 0));
    }
    list(s.body());
    int cont = here();
    memo_.clear();
    if (s.until_cond() >= 0) {
      int c = expr(s.until_cond());
      int jnz = emit(Opc::Jnz, 0, c, 0);
      loops_.back().breaks.push_back(jnz);
    }
    emit(Opc::Add, idx, idx, by);
    emit(Opc::Back, 0, head);
    close_loop(cont);
  }

  void do_while(const Stmt& s) {
    memo_.clear();
    int head = here();
    int c = expr(s.expr);
    loops_.emplace_back();
    loops_.back().breaks.push_back(emit(Opc::Jz, 0, c, 0));
    list(s.body());
    memo_.clear();
    emit(Opc::Back, 0, head);
    close_loop(head);
  }

  void do_until(const Stmt& s) {
    memo_.clear();
    int head = here();
    loops_.emplace_back();
    list(s.body());
    int cont = here();
    memo_.clear();
    int c = expr(s.expr);
    loops_.back().breaks.push_back(emit(Opc::Jnz, 0, c, 0));
    emit(Opc::Back, 0, head);
    close_loop(cont);
  }

  // The condition of WHEN list i: true when the SELECT value (in cell v, or
  // none when v < 0) equals one of its values.
  int when_condition(const Stmt& s, std::size_t i, int v) {
    int cond = -1;
    for (int val : s.when_values()[i]) {
      int t;
      if (v >= 0) {
        int c = expr(val);
        t = temp();
        emit(is_char(s.expr) ? Opc::StrEval : Opc::Eq, t, v, c);
        if (is_char(s.expr)) sec_.code.back().a = E_.binary(NodeOp::Eq, s.expr, val);
      } else {
        t = expr(val);
      }
      if (cond < 0) {
        cond = t;
      } else {
        int o = temp();
        emit(Opc::Or, o, cond, t);
        cond = o;
      }
    }
    return cond;
  }

  void select(const Stmt& s) {
    int v = -1;
    if (s.expr >= 0) {
      v = temp();
      expr(s.expr, v);
    }
    std::vector<int> ends;
    for (std::size_t i = 0; i < s.when_values().size(); ++i) {
      memo_.clear();
      int cond = when_condition(s, i, v);
      int jz = emit(Opc::Jz, 0, cond, 0);
      memo_.clear();
      list(s.when_bodies()[i]);
      ends.push_back(emit(Opc::Jmp, 0, 0));
      sec_.code[static_cast<std::size_t>(jz)].b = here();
    }
    memo_.clear();
    list(s.else_body());
    for (int j : ends) sec_.code[static_cast<std::size_t>(j)].a = here();
    memo_.clear();
  }

  void close_loop(int cont) {
    Loop l = std::move(loops_.back());
    loops_.pop_back();
    int exit = here();
    for (int j : l.breaks) {
      Instr& in = sec_.code[static_cast<std::size_t>(j)];
      if (in.op == Opc::ForDone) in.dst = exit;
      else if (in.op == Opc::Jmp) in.a = exit;
      else in.b = exit;
    }
    for (int j : l.continues) sec_.code[static_cast<std::size_t>(j)].a = cont;
    memo_.clear();
  }

  Program::Impl& P_;
  ExprPool& E_;
  CompiledCode& cc_;
  CodeSection& sec_;
  Memo memo_;
  std::uint32_t clock_ = 0;                    // assignments so far
  std::vector<std::uint32_t> written_symbol_;  // by symbol: when last assigned
  std::vector<std::uint32_t> written_cell_;    // by cell: when last assigned
  std::vector<DepsSpan> deps_span_;            // by node
  std::vector<int> deps_syms_;                 // the symbols of the spans
  std::vector<std::uint8_t> uses_;             // by node: occurrences in the statements, two for two or more
  std::vector<Loop> loops_;
  std::size_t reserved_ = 0;  // the room count_uses reserved for the code
  Place cur_;
  std::vector<int>& places_;
};

// What a statement (with everything nested in it) reads and assigns.
void statement_uses(const Program::Impl& P, const Stmt& s, std::vector<int>* reads, std::vector<int>* writes) {
  for (int e : {s.expr, s.subscript(), s.to(), s.by(), s.while_cond(), s.until_cond()}) {
    if (e < 0) continue;
    P.pool.collect_vars(e, reads);
    std::vector<std::int32_t> arrays;
    P.pool.collect_arrays(e, &arrays);
    for (int a : arrays)
      for (int el : P.arrays[static_cast<std::size_t>(a)].elements) reads->push_back(el);
  }
  for (const auto& values : s.when_values())
    for (int e : values) P.pool.collect_vars(e, reads);
  if (s.kind == StmtKind::Assign && s.array() >= 0) {
    for (int el : P.arrays[static_cast<std::size_t>(s.array())].elements) writes->push_back(el);
  } else if ((s.kind == StmtKind::Assign || s.kind == StmtKind::DoIter) && s.target >= 0) {
    writes->push_back(s.target);
  }
  for (const auto* list : {&s.body(), &s.else_body()})
    for (const Stmt& t : *list) statement_uses(P, t, reads, writes);
  for (const auto& body : s.when_bodies())
    for (const Stmt& t : body) statement_uses(P, t, reads, writes);
}

// The top-level statements of the program (with their derivative
// statements) that the compiled expressions need: those that assign a
// symbol an expression reads, directly or through other such statements.
// The expressions use only parameters and what the program computes from
// them, so this part runs without an observation: the rest of the program
// (which reads the data) is left out. The statements are read where they
// stand, in runs of the pieces of the program: a copy of them would cost a
// statement apiece while the code is made from it, and lists of reads and
// assignments of their own an allocation or two apiece.
Program::Impl::StatementSpans expression_slice(const Program::Impl& P) {
  if (P.generated_exprs.empty()) return {};
  const Program::Impl::StatementSpans program = P.with_derivatives();
  std::size_t statements = 0;
  for (const std::span<const Stmt> part : program) statements += part.size();
  // Statement i reads uses[from[2i]..from[2i+1]) and assigns
  // uses[from[2i+1]..from[2i+2]).
  std::vector<int> uses;
  std::vector<std::uint32_t> from;
  from.reserve(2 * statements + 1);
  from.push_back(0);
  std::vector<int> r, w;
  for (const std::span<const Stmt> part : program)
    for (const Stmt& s : part) {
      r.clear();
      w.clear();
      statement_uses(P, s, &r, &w);
      uses.insert(uses.end(), r.begin(), r.end());
      from.push_back(static_cast<std::uint32_t>(uses.size()));
      uses.insert(uses.end(), w.begin(), w.end());
      from.push_back(static_cast<std::uint32_t>(uses.size()));
    }
  std::vector<char> needed(P.info.size(), 0);
  for (const Stmt& s : P.generated_exprs) {
    r.clear();
    w.clear();
    statement_uses(P, s, &r, &w);
    for (int x : r) needed[static_cast<std::size_t>(x)] = 1;
  }
  std::vector<char> keep(statements, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = statements; i-- > 0;) {
      if (keep[i]) continue;
      bool assigns_needed = false;
      for (std::uint32_t k = from[2 * i + 1]; k < from[2 * i + 2]; ++k)
        assigns_needed = assigns_needed || needed[static_cast<std::size_t>(uses[k])];
      if (!assigns_needed) continue;
      keep[i] = 1;
      changed = true;
      for (std::uint32_t k = from[2 * i]; k < from[2 * i + 1]; ++k) needed[static_cast<std::size_t>(uses[k])] = 1;
    }
  }
  Program::Impl::StatementSpans out;
  std::size_t i = 0;
  for (const std::span<const Stmt> part : program) {
    std::size_t run = 0;  // kept statements before j, not yet in `out`
    for (std::size_t j = 0; j < part.size(); ++j, ++i) {
      if (keep[i]) {
        ++run;
        continue;
      }
      if (run > 0) out.push_back(part.subspan(j - run, run));
      run = 0;
    }
    if (run > 0) out.push_back(part.subspan(part.size() - run, run));
  }
  return out;
}

}  // namespace

void generate_code(Program::Impl& P, CompiledCode* cc) {
  std::vector<int> places;
  {
    Codegen g(P, *cc, cc->plain, places);
    g.count_uses({P.stmts});
    g.list(P.stmts);
    g.finish();
  }
  {
    Codegen g(P, *cc, cc->derivs, places);
    const Program::Impl::StatementSpans program = P.with_derivatives();
    g.count_uses(program);
    for (const std::span<const Stmt> part : program) g.list(part);
    g.finish();
  }
  {
    Program::Impl::StatementSpans slice = expression_slice(P);
    Codegen g(P, *cc, cc->with_exprs, places);
    slice.emplace_back(P.generated_exprs);
    g.count_uses(slice);
    for (const std::span<const Stmt> part : slice) g.list(part);
    g.finish();
  }
  cc->frame_size = P.frame.size();
  cc->string_slots = P.string_slots;
}

std::string list_instructions(const CodeSection& sec) {
  static const char* const names[] = {
      "halt", "mov", "add",  "sub", "mul", "div", "neg",  "muladd",  "mulsub",  "submul",   "mul3",   "pow",
      "exp",  "log", "sqrt", "fn",  "eq",  "ne",  "lt",   "le",      "gt",      "ge",       "and",    "or",
      "not",  "min", "max",  "jmp", "jz",  "jnz", "back", "fordone", "loadidx", "storeidx", "strset", "streval"};
  std::string out;
  char buf[96];
  for (std::size_t i = 0; i < sec.code.size(); ++i) {
    const Instr& in = sec.code[i];
    std::snprintf(buf, sizeof buf, "%5zu  %-8s %6d %6d %6d %6d%s\n", i, names[static_cast<int>(in.op)], in.dst, in.a,
                  in.b, in.c, (in.flags & kCheck) ? "  check" : "");
    out += buf;
  }
  return out;
}

}  // namespace kov::lang
