/*
 * Compiles the statements of a model program into instructions over one array of double cells, and
 * runs them either one observation at a time or over blocks of observations held in columns.
 * generate_code fills three sections that share the frame's cells, the array tables and the list
 * of source places. build_block_layout must come after it, since it reads the finished sections
 * and makes column plans for those that have no jumps, arrays or character values. run_code
 * interprets a section on a frame and reports errors with their place, while run_block executes a
 * plan and only marks the slots whose values need attention.
 */
#include "platform/lang/vm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/lang/program_impl.h"
#include "platform/lang/program_math.h"

namespace kov::lang {

namespace {

// ---- code generation ----------------------------------------------------------------

class Codegen {
 public:
  // The program is taken by non-const reference because compiling changes it: temporaries and
  // constants are added to its frame, and a character SELECT adds nodes to its pool.
  Codegen(Program::Impl& P, CompiledCode& cc, CodeSection& sec) : P_(P), E_(P.pool), cc_(cc), sec_(sec) {}

  void list(const std::vector<Stmt>& stmts) {
    for (const Stmt& s : stmts) stmt(s);
  }

  // The closing Halt is required: run_code has no bounds test on its instruction pointer, and
  // plan_section drops the last instruction on the understanding that it is this one.
  void finish() { emit(Opc::Halt, 0, 0); }

 private:
  // Values computed so far in straight-line code: node -> cell, with the
  // nodes that read each symbol and those held in each cell, so that an
  // assignment forgets exactly what it changes.
  struct Memo {
    std::unordered_map<int, int> cell;
    // These two lists may still name nodes that `cell` has dropped or moved elsewhere since, so
    // invalidate looks each node up in `cell` again before it erases anything.
    std::unordered_map<int, std::vector<int>> by_symbol;
    std::unordered_map<int, std::vector<int>> by_cell;
    void clear() {
      cell.clear();
      by_symbol.clear();
      by_cell.clear();
    }
  };

  // Symbols a node reads, sorted; nullptr when more than kMaxDeps (such a
  // node is recomputed rather than remembered). Built from the arguments'
  // and kept, so each node is looked at once.
  static constexpr std::size_t kMaxDeps = 64;
  // For a*b + a the result is {a, b}: each argument's list is appended, then sorted and made
  // unique. The returned pointer stays good while deps_ grows, because unordered_map does not move
  // its elements.
  const std::vector<int>* deps(int node) {
    auto it = deps_.find(node);
    if (it != deps_.end()) return it->second.first ? &it->second.second : nullptr;
    const Node n = E_.node(node);
    std::vector<int> d;
    bool ok = true;
    if (n.op == NodeOp::Var) d.push_back(n.sym);
    if (n.op == NodeOp::Index) {
      // Which element is read is known only at run time, so an indexed read depends on all
      // elements of the array.
      const auto& els = P_.arrays[static_cast<std::size_t>(n.sym)].elements;
      d.insert(d.end(), els.begin(), els.end());
    }
    for (int a : n.args) {
      const std::vector<int>* da = deps(a);
      if (!da) {
        // An argument over the limit puts the parent over it too, since the parent reads at least
        // the same symbols.
        ok = false;
        break;
      }
      d.insert(d.end(), da->begin(), da->end());
    }
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
    // Counted after duplicates are removed: 64 different symbols are within the limit, 65 are not.
    // The failure is stored as well, so the node is not walked again.
    if (d.size() > kMaxDeps) ok = false;
    if (!ok) d.clear();
    auto& slot = deps_[node];
    slot = {ok, std::move(d)};
    return ok ? &slot.second : nullptr;
  }

  int cell_of(int sym) const { return P_.info[static_cast<std::size_t>(sym)].cell; }

  // Looks a constant up by its bit pattern rather than by ==, which keeps 0.0 and -0.0 apart and
  // lets a NaN find the entry with its own bits.
  int const_cell(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    auto it = P_.const_cells.find(bits);
    if (it != P_.const_cells.end()) return cell_of(it->second);
    char text[40];
    // Seventeen significant digits tell any two different doubles apart, so 0.1 is named
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", v);
    return cell_of(P_.constant_symbol(v, text));
  }

  // Cells taken here are not handed back, so a value remembered in a temporary is not overwritten
  // by a later temporary. The price is a frame that grows with the length of the program.
  int temp() { return P_.frame.allocate(0.0); }

  // Compares with the last entry only. The instructions of one statement are emitted in a run and
  // share a single entry; coming back to an earlier place adds a new one.
  int place_index() {
    if (!cc_.places.empty()) {
      const Place& p = cc_.places.back();
      if (p.line == cur_.line && p.column == cur_.column && p.statement == cur_.statement)
        return static_cast<int>(cc_.places.size()) - 1;
    }
    cc_.places.push_back(cur_);
    return static_cast<int>(cc_.places.size()) - 1;
  }

  // Returns the index of the new instruction, which callers keep in order to fill in a jump target
  // later. `code` and `place` must grow together, because an error finds its place by the
  // instruction's index.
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

  // Index of the next instruction to be emitted, used as a jump target. It must be taken at the
  // point where control is to arrive, before anything else is emitted.
  int here() const { return static_cast<int>(sec_.code.size()); }

  // Forgets what an assignment to `sym` makes untrue, in two steps. After t = a*b the product is
  // held in t's cell: assigning a changes the product, and assigning t overwrites the copy, so
  // either one must drop it.
  void invalidate(int sym) {
    auto forget = [&](std::unordered_map<int, std::vector<int>>& index, int key, auto&& keep) {
      auto it = index.find(key);
      if (it == index.end()) return;
      for (int node : it->second) {
        auto c = memo_.cell.find(node);
        if (c != memo_.cell.end() && !keep(c->second)) memo_.cell.erase(c);
      }
      index.erase(it);
    };
    forget(memo_.by_symbol, sym, [](int) { return false; });
    const int cell = cell_of(sym);
    // A node listed under this cell may have been remembered in another cell since; that copy is
    // still good and is kept.
    forget(memo_.by_cell, cell, [cell](int held) { return held != cell; });
  }

  int lookup(int node) const {
    auto it = memo_.cell.find(node);
    return it == memo_.cell.end() ? -1 : it->second;
  }

  void remember(int node, int cell) {
    // Recursion over the arguments, within the expression depth limit.
    const std::vector<int>* d = deps(node);
    // Without a list of symbols no later assignment could find the node to forget it, so it is not
    // remembered at all.
    if (!d) return;
    memo_.cell[node] = cell;
    for (int sym : *d) memo_.by_symbol[sym].push_back(node);
    memo_.by_cell[cell].push_back(node);
  }

  bool is_char(int e) const {
    const Node& n = E_.node(e);
    switch (n.op) {
      case NodeOp::Str:
      case NodeOp::Concat: return true;
      case NodeOp::Var: return P_.info[static_cast<std::size_t>(n.sym)].is_char;
      case NodeOp::Index: return P_.arrays[static_cast<std::size_t>(n.sym)].is_char;
      // The first branch alone decides the type of a conditional.
      case NodeOp::Cond: return is_char(n.args[1]);
      default: return false;
    }
  }

  // The answer is kept for each node because compute asks again at every level of an expression;
  // walking the whole subtree each time would make deep expressions costly.
  bool involves_char(int e) {
    auto it = involves_char_.find(e);
    if (it != involves_char_.end()) return it->second;
    bool r = is_char(e);
    for (std::size_t i = 0; !r && i < E_.node(e).args.size(); ++i) r = involves_char(E_.node(e).args[i]);
    involves_char_[e] = r;
    return r;
  }

  // Returns where the array's element cells start in cc_.tables, laying them out on first use.
  // With arrays of 3 and 2 elements first used in that order, the starts are 0 and 3. The tables
  // belong to the compiled code, so later sections reuse them.
  int table(int array) {
    while (static_cast<int>(cc_.table_offset.size()) <= array) cc_.table_offset.push_back(-1);
    // The reference is taken after the growth above, which may move the vector's storage.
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
    // A variable or constant already lives in a cell, so no instruction is needed unless the
    // caller wants the value elsewhere. The returned cell can therefore be the variable's own, and
    // callers must not write to it.
    if (n.op == NodeOp::Var || n.op == NodeOp::Const) {
      int c = n.op == NodeOp::Var ? cell_of(n.sym) : const_cell(n.value);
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
    // A value put in the caller's cell is not remembered here, because that cell may be a variable
    // whose old contents have yet to be invalidated. The Assign case does it itself once that is
    // done.
    if (dst < 0) remember(e, out);
    return out;
  }

  int target(int dst) { return dst >= 0 ? dst : temp(); }

  // On each path only the last instruction writes dst, after the operands have been read. That is
  // what lets x = x + 1 be compiled straight into x's own cell.
  int compute(int e, const Node& n0, int dst) {
    const Node n = n0;  // the pool may grow while compiling constants
    // A character value anywhere below sends the whole expression to eval_slow. Here the
    // instruction's `a` is a node index, not a cell.
    if (involves_char(e)) {
      int out = target(dst);
      emit(Opc::StrEval, out, e);
      return out;
    }
    auto A = [&](int i) { return n.args[static_cast<std::size_t>(i)]; };
    switch (n.op) {
      case NodeOp::Neg: {
        const Node& inner = E_.node(A(0));
        // A product that is already in a cell is not fused: negating the cell saves the
        // multiplication.
        if (inner.op == NodeOp::Mul && lookup(A(0)) < 0) {  // -(x*y) as 0 - x*y
          int x = expr(inner.args[0]), y = expr(inner.args[1]);
          int out = target(dst);
          emit(Opc::SubMul, out, x, y, const_cell(0.0));
          return out;
        }
        int a = expr(A(0));
        int out = target(dst);
        emit(Opc::Neg, out, a);
        return out;
      }
      case NodeOp::Not: {
        int a = expr(A(0));
        int out = target(dst);
        emit(Opc::Not, out, a);
        return out;
      }
      case NodeOp::Add:
      case NodeOp::Sub: {
        // Fuse a product into the addition when it is not computed already.
        const Node& l = E_.node(A(0));
        const Node& r = E_.node(A(1));
        // The left product is tried first, so a*b + c*d computes c*d into a cell of its own and
        // fuses a*b with the addition.
        if (l.op == NodeOp::Mul && lookup(A(0)) < 0) {
          int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(A(1));
          int out = target(dst);
          // The two subtractions differ in direction: MulSub is x*y - z and SubMul, used below, is
          // z - x*y. With x = 2, y = 3 and z = 10 they give -4 and 4.
          emit(n.op == NodeOp::Add ? Opc::MulAdd : Opc::MulSub, out, x, y, z);
          return out;
        }
        if (r.op == NodeOp::Mul && lookup(A(1)) < 0) {
          int z = expr(A(0)), x = expr(r.args[0]), y = expr(r.args[1]);
          int out = target(dst);
          emit(n.op == NodeOp::Add ? Opc::MulAdd : Opc::SubMul, out, x, y, z);
          return out;
        }
        int a = expr(A(0)), b = expr(A(1));
        int out = target(dst);
        emit(n.op == NodeOp::Add ? Opc::Add : Opc::Sub, out, a, b);
        return out;
      }
      case NodeOp::Mul: {
        const Node& l = E_.node(A(0));
        const Node& r = E_.node(A(1));
        if (l.op == NodeOp::Mul && lookup(A(0)) < 0) {
          int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(A(1));
          int out = target(dst);
          emit(Opc::Mul3, out, x, y, z);
          return out;
        }
        // x*(y*z) also becomes Mul3, which multiplies from left to right, so rounding follows
        // (x*y)*z.
        if (r.op == NodeOp::Mul && lookup(A(1)) < 0) {
          int x = expr(A(0)), y = expr(r.args[0]), z = expr(r.args[1]);
          int out = target(dst);
          emit(Opc::Mul3, out, x, y, z);
          return out;
        }
        int a = expr(A(0)), b = expr(A(1));
        int out = target(dst);
        emit(Opc::Mul, out, a, b);
        return out;
      }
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
        // Both operands are computed before the instruction, also for And and Or, so an error in
        // the right operand is counted even when the left one settles the result.
        int a = expr(A(0)), b = expr(A(1));
        int out = target(dst);
        Opc op = Opc::Mul;
        switch (n.op) {
          case NodeOp::Mul: op = Opc::Mul; break;
          case NodeOp::Div: op = Opc::Div; break;
          case NodeOp::Pow: op = Opc::Pow; break;
          case NodeOp::Eq: op = Opc::Eq; break;
          case NodeOp::Ne: op = Opc::Ne; break;
          case NodeOp::Lt: op = Opc::Lt; break;
          case NodeOp::Le: op = Opc::Le; break;
          case NodeOp::Gt: op = Opc::Gt; break;
          case NodeOp::Ge: op = Opc::Ge; break;
          case NodeOp::And: op = Opc::And; break;
          case NodeOp::Or: op = Opc::Or; break;
          case NodeOp::Min: op = Opc::Min; break;
          default: op = Opc::Max; break;
        }
        emit(op, out, a, b);
        return out;
      }
      case NodeOp::Cond: {
        // Only the chosen branch runs, so its domain errors are the only ones counted.
        int c = expr(A(0));
        int out = target(dst);
        // The shape for c ? a : b is Jz c to L1, a into out, Jmp to L2, L1: b into out, L2.
        // Targets are emitted as 0 and filled in once their position is known.
        int jz = emit(Opc::Jz, 0, c, 0);
        // What one branch computes exists only if that branch ran. Each branch therefore starts
        // from the values known after the condition, and the code after the join goes back to
        // them.
        auto saved = memo_;
        expr(A(1), out);
        int jmp = emit(Opc::Jmp, 0, 0);
        sec_.code[static_cast<std::size_t>(jz)].b = here();
        memo_ = saved;
        expr(A(2), out);
        sec_.code[static_cast<std::size_t>(jmp)].a = here();
        memo_ = saved;
        return out;
      }
      case NodeOp::Index: {
        int sub = expr(A(0));
        int out = target(dst);
        // The operands are the array's start in the tables, its number of elements and the cell of
        // the subscript; the bounds are tested when the instruction runs.
        emit(Opc::LoadIdx, out, table(n.sym),
             static_cast<int>(P_.arrays[static_cast<std::size_t>(n.sym)].elements.size()), sub);
        return out;
      }
      case NodeOp::Call: {
        if (n.fn == Fn::Exp || n.fn == Fn::Log || n.fn == Fn::Sqrt) {
          int a = expr(A(0));
          int out = target(dst);
          emit(n.fn == Fn::Exp ? Opc::Exp : n.fn == Fn::Log ? Opc::Log : Opc::Sqrt, out, a);
          return out;
        }
        std::vector<int> cells;
        for (int a : n.args) cells.push_back(expr(a));
        // Arguments go to consecutive cells.
        bool consecutive = true;
        // Arguments that already sit in neighbouring cells, say 7, 8 and 9, are used in place. The
        // order counts too: 7, 9, 8 is copied.
        for (std::size_t i = 1; i < cells.size(); ++i)
          if (cells[i] != cells[0] + static_cast<int>(i)) consecutive = false;
        int first = cells.empty() ? 0 : cells[0];
        if (!consecutive) {
          // Only `first` is kept, which relies on the frame handing out neighbouring cells when
          // nothing else allocates in between. The arguments are all compiled before this point
          // for that reason.
          first = temp();
          for (std::size_t i = 1; i < cells.size(); ++i) temp();
          for (std::size_t i = 0; i < cells.size(); ++i) emit(Opc::Mov, first + static_cast<int>(i), cells[i]);
        }
        int out = target(dst);
        emit(Opc::Fn, out, first, static_cast<int>(cells.size()), 0, static_cast<int>(n.fn));
        return out;
      }
      default: {
        int out = target(dst);
        emit(Opc::StrEval, out, e);
        return out;
      }
    }
  }

  // Indexes of jumps out of the loop and to its next round, emitted before their targets exist.
  // close_loop fills them in.
  struct Loop {
    std::vector<int> breaks;
    std::vector<int> continues;
  };

  void stmt(const Stmt& s) {
    // Every instruction emitted from here on carries this place until another statement is
    // compiled, and run-time errors are reported with it.
    cur_.line = s.line;
    cur_.column = s.column;
    cur_.statement = s.source_index;
    switch (s.kind) {
      case StmtKind::Assign: {
        if (s.array >= 0) {
          const ArrayInfo& a = P_.arrays[static_cast<std::size_t>(s.array)];
          int sub = expr(s.subscript);
          int val = expr(s.expr);
          // In StoreIdx `dst` is the cell the value is read from; the cell written is found
          // through the table at run time.
          int in = emit(Opc::StoreIdx, val, table(s.array), static_cast<int>(a.elements.size()), sub);
          sec_.code[static_cast<std::size_t>(in)].flags = kCheck;
          // The subscript is not known while compiling, so any element may have changed.
          for (int el : a.elements) invalidate(el);
          return;
        }
        const SymInfo& si = P_.info[static_cast<std::size_t>(s.target)];
        if (si.is_char) {
          emit(Opc::StrSet, si.str_slot, s.expr);
          return;
        }
        int dst = cell_of(s.target);
        std::size_t before = sec_.code.size();
        int r = expr(s.expr, dst);
        if (r != dst) emit(Opc::Mov, dst, r);
        // The flag goes on the last instruction emitted for the statement, not on the earlier ones
        // that fill temporaries. x = x emits nothing, and the size test keeps the flag off the
        // previous statement's instruction. Statements marked shared_part go without it.
        if (sec_.code.size() > before && !s.shared_part) sec_.code.back().flags |= kCheck;
        // This has to precede the remember below: it forgets whatever the target's cell held, and
        // would drop the new entry as well.
        invalidate(s.target);
        // The target now holds the value of its expression, for later statements.
        const Node& en = E_.node(s.expr);
        if (en.op != NodeOp::Var && en.op != NodeOp::Const) {
          std::vector<int> vars;
          E_.collect_vars(s.expr, &vars);
          // After t = a*b a later a*b is read from t. After x = x + 1 the cell holds the sum made
          // from the old x, which is not x + 1 for the new one, so such an expression is not
          // remembered.
          if (std::find(vars.begin(), vars.end(), s.target) == vars.end()) remember(s.expr, dst);
        }
        return;
      }
      case StmtKind::Group: list(s.body); return;
      case StmtKind::If: {
        int c = expr(s.expr);
        int jz = emit(Opc::Jz, 0, c, 0);
        // The body may assign variables and may not run at all, so no remembered value is carried
        // into it, from one branch to the other, or past the end.
        memo_.clear();
        list(s.body);
        if (s.has_else && !s.else_body.empty()) {
          int jmp = emit(Opc::Jmp, 0, 0);
          sec_.code[static_cast<std::size_t>(jz)].b = here();
          memo_.clear();
          list(s.else_body);
          sec_.code[static_cast<std::size_t>(jmp)].a = here();
        } else {
          sec_.code[static_cast<std::size_t>(jz)].b = here();
        }
        memo_.clear();
        return;
      }
      case StmtKind::DoIter: {
        int idx = cell_of(s.target);
        // The index gets its start value before the bounds are computed, so in do i = 1 to i + 3
        // the bound is 4.
        expr(s.expr, idx);
        invalidate(s.target);
        // The bound and the step are copied into cells of their own and computed once; assigning
        // their variables inside the body does not change the number of rounds.
        int to = temp();
        expr(s.to, to);
        int by = temp();
        if (s.by >= 0) expr(s.by, by);
        else emit(Opc::Mov, by, const_cell(1.0));
        // The head is also reached from the end of the body, where values computed before the loop
        // may no longer hold.
        memo_.clear();
        int head = here();
        // Tested before the first round as well, so a loop whose start is already past its bound
        // does not run its body.
        int done = emit(Opc::ForDone, 0, idx, to, by);
        // The entry must exist before the body is compiled, for the LEAVE and CONTINUE statements
        // in it to attach to.
        loops_.emplace_back();
        loops_.back().breaks.push_back(done);
        if (s.while_cond >= 0) {
          int c = expr(s.while_cond);
          loops_.back().breaks.push_back(emit(Opc::Jz, 0, c, 0));
        }
        list(s.body);
        // CONTINUE lands here, so it still goes through the UNTIL test and the step.
        int cont = here();
        memo_.clear();
        // UNTIL is tested before the step is added, so the index keeps the value of the last
        // round. When the bound ends the loop the index is one step past it: do i = 1 to 3 leaves
        // i at 4.
        if (s.until_cond >= 0) {
          int c = expr(s.until_cond);
          int jnz = emit(Opc::Jnz, 0, c, 0);
          loops_.back().breaks.push_back(jnz);
        }
        emit(Opc::Add, idx, idx, by);
        // Back is a jump that also counts, which lets run_code stop a loop that does not end.
        emit(Opc::Back, 0, head);
        close_loop(cont);
        return;
      }
      case StmtKind::DoWhile: {
        memo_.clear();
        int head = here();
        int c = expr(s.expr);
        loops_.emplace_back();
        loops_.back().breaks.push_back(emit(Opc::Jz, 0, c, 0));
        list(s.body);
        memo_.clear();
        emit(Opc::Back, 0, head);
        // CONTINUE goes to the head, where the condition is computed afresh.
        close_loop(head);
        return;
      }
      case StmtKind::DoUntil: {
        memo_.clear();
        int head = here();
        loops_.emplace_back();
        list(s.body);
        // CONTINUE goes to the condition, not to the head: the test at the end of a round is not
        // skipped.
        int cont = here();
        memo_.clear();
        int c = expr(s.expr);
        loops_.back().breaks.push_back(emit(Opc::Jnz, 0, c, 0));
        emit(Opc::Back, 0, head);
        close_loop(cont);
        return;
      }
      case StmtKind::Select: {
        // Stays -1 for a SELECT without an expression, whose WHEN values are conditions in
        // themselves. Otherwise the expression is computed once into a cell that all the
        // comparisons read.
        int v = -1;
        if (s.expr >= 0) {
          v = temp();
          expr(s.expr, v);
        }
        std::vector<int> ends;
        for (std::size_t i = 0; i < s.when_values.size(); ++i) {
          // Control arrives here from a failed test, without having run the body just above, so
          // nothing remembered there may be used.
          memo_.clear();
          int cond = -1;
          for (int val : s.when_values[i]) {
            int t;
            if (v >= 0) {
              int c = expr(val);
              t = temp();
              emit(is_char(s.expr) ? Opc::StrEval : Opc::Eq, t, v, c);
              // Character values have no cells to compare, so the operand is replaced by a new
              // node for "expression = value", which eval_slow works out from the strings.
              if (is_char(s.expr)) sec_.code.back().a = E_.binary(NodeOp::Eq, s.expr, val);
            } else {
              t = expr(val);
            }
            // The values of one WHEN are joined with Or: when (1, 2) becomes (v = 1) or (v = 2),
            // and a missing v matches a missing value.
            if (cond < 0) {
              cond = t;
            } else {
              int o = temp();
              emit(Opc::Or, o, cond, t);
              cond = o;
            }
          }
          int jz = emit(Opc::Jz, 0, cond, 0);
          memo_.clear();
          list(s.when_bodies[i]);
          // A body that has run jumps past the remaining ones, so at most one is executed. These
          // jumps are filled in after the last body.
          ends.push_back(emit(Opc::Jmp, 0, 0));
          sec_.code[static_cast<std::size_t>(jz)].b = here();
        }
        memo_.clear();
        list(s.else_body);
        for (int j : ends) sec_.code[static_cast<std::size_t>(j)].a = here();
        memo_.clear();
        return;
      }
      case StmtKind::Leave:
        // Outside a loop LEAVE emits nothing, and the same holds for CONTINUE below.
        if (!loops_.empty()) loops_.back().breaks.push_back(emit(Opc::Jmp, 0, 0));
        return;
      case StmtKind::Continue:
        if (!loops_.empty()) loops_.back().continues.push_back(emit(Opc::Jmp, 0, 0));
        return;
      // These three stop the section at once and differ only in the status carried in `a`. Such a
      // Halt before the end also keeps the section out of block execution.
      case StmtKind::Return: emit(Opc::Halt, 0, kExecOk); return;
      case StmtKind::Delete: emit(Opc::Halt, 0, kExecRejected); return;
      case StmtKind::Stop: emit(Opc::Halt, 0, kExecFatal); return;
      case StmtKind::Null: return;
    }
  }

  // Call this after the loop's last instruction has been emitted, since the exit is taken to be
  // the next position. The field that holds a target depends on the instruction: dst for ForDone,
  // a for Jmp, b for Jz and Jnz.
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
    // The exit is reached from several points of the loop, each with different values computed.
    memo_.clear();
  }

  Program::Impl& P_;
  ExprPool& E_;
  CompiledCode& cc_;
  CodeSection& sec_;
  Memo memo_;
  std::unordered_map<int, std::pair<bool, std::vector<int>>> deps_;  // by node: (at most kMaxDeps, the symbols)
  std::unordered_map<int, bool> involves_char_;                      // by node
  // The innermost loop is last; LEAVE and CONTINUE refer to that one.
  std::vector<Loop> loops_;
  Place cur_;
};

// ---- execution ---------------------------------------------------------------------------

inline bool truth(double v) { return v == v && v != 0.0; }
// Missing values are NaNs and order below every number: lt(missing, -5) is true, while lt(-5,
// missing) and lt(missing, missing) are false.
inline bool lt(double a, double b) {
  bool na = a != a, nb = b != b;
  if (na | nb) return na && !nb;
  return a < b;
}
// Two missing values are equal here, unlike NaNs under the == of C++.
inline bool eq(double a, double b) {
  bool na = a != a, nb = b != b;
  if (na | nb) return na && nb;
  return a == b;
}

struct Value {
  bool is_str = false;
  double num = 0;
  std::string str;
};

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Walks the expression tree for values that have no cell: strings come from strs by slot, numbers
// from f by cell. *err is set on a bad subscript and not reset, so the caller must start it at
// false.
Value eval_slow(const Program::Impl& P, const double* f, const std::vector<std::string>& strs, int e, bool* err) {
  const Node& n = P.pool.node(e);
  Value v;
  auto num = [&](int i) { return eval_slow(P, f, strs, n.args[static_cast<std::size_t>(i)], err).num; };
  switch (n.op) {
    case NodeOp::Const: v.num = n.value; return v;
    case NodeOp::Str:
      v.is_str = true;
      v.str = n.text;
      return v;
    case NodeOp::Var: {
      const SymInfo& si = P.info[static_cast<std::size_t>(n.sym)];
      if (si.is_char) {
        v.is_str = true;
        v.str = strs[static_cast<std::size_t>(si.str_slot)];
      } else {
        v.num = f[si.cell];
      }
      return v;
    }
    case NodeOp::Concat: {
      Value a = eval_slow(P, f, strs, n.args[0], err), b = eval_slow(P, f, strs, n.args[1], err);
      v.is_str = true;
      v.str = a.str + b.str;
      return v;
    }
    case NodeOp::Eq:
    case NodeOp::Ne:
    case NodeOp::Lt:
    case NodeOp::Le:
    case NodeOp::Gt:
    case NodeOp::Ge: {
      Value a = eval_slow(P, f, strs, n.args[0], err), b = eval_slow(P, f, strs, n.args[1], err);
      int c;
      if (a.is_str) {
        // Character values compare as if padded with blanks.
        std::string x = rtrim(a.str), y = rtrim(b.str);
        c = x < y ? -1 : (x == y ? 0 : 1);
        switch (n.op) {
          case NodeOp::Eq: v.num = c == 0; break;
          case NodeOp::Ne: v.num = c != 0; break;
          case NodeOp::Lt: v.num = c < 0; break;
          case NodeOp::Le: v.num = c <= 0; break;
          case NodeOp::Gt: v.num = c > 0; break;
          default: v.num = c >= 0; break;
        }
      } else {
        // The same lt and eq as in run_code, so missing values order alike on both paths.
        switch (n.op) {
          case NodeOp::Eq: v.num = eq(a.num, b.num); break;
          case NodeOp::Ne: v.num = !eq(a.num, b.num); break;
          case NodeOp::Lt: v.num = lt(a.num, b.num); break;
          case NodeOp::Le: v.num = lt(a.num, b.num) || eq(a.num, b.num); break;
          case NodeOp::Gt: v.num = lt(b.num, a.num); break;
          default: v.num = lt(b.num, a.num) || eq(a.num, b.num); break;
        }
      }
      return v;
    }
    // Here the right side is skipped when the left one settles the result, and a bad subscript in
    // it then goes unreported; the And and Or instructions work on two finished values.
    case NodeOp::And: v.num = truth(num(0)) && truth(num(1)); return v;
    case NodeOp::Or: v.num = truth(num(0)) || truth(num(1)); return v;
    case NodeOp::Not: v.num = !truth(num(0)); return v;
    case NodeOp::Cond:
      return truth(num(0)) ? eval_slow(P, f, strs, n.args[1], err) : eval_slow(P, f, strs, n.args[2], err);
    case NodeOp::Index: {
      double s = num(0);
      const ArrayInfo& a = P.arrays[static_cast<std::size_t>(n.sym)];
      int k = static_cast<int>(s);
      if (!(s >= 1 && k <= static_cast<int>(a.elements.size()))) {
        *err = true;
        v.num = missing_value();
        return v;
      }
      const SymInfo& si = P.info[static_cast<std::size_t>(a.elements[static_cast<std::size_t>(k - 1)])];
      if (si.is_char) {
        v.is_str = true;
        v.str = strs[static_cast<std::size_t>(si.str_slot)];
      } else {
        v.num = f[si.cell];
      }
      return v;
    }
    default: v.num = missing_value(); return v;
  }
}

}  // namespace

namespace {

// What a statement (with everything nested in it) reads and assigns.
void statement_uses(const Program::Impl& P, const Stmt& s, std::vector<int>* reads, std::vector<int>* writes) {
  // A negative index marks a part the statement does not have. An indexed read counts as reading
  // every element, since the subscript is not known here.
  for (int e : {s.expr, s.subscript, s.to, s.by, s.while_cond, s.until_cond}) {
    if (e < 0) continue;
    P.pool.collect_vars(e, reads);
    std::vector<std::int32_t> arrays;
    P.pool.collect_arrays(e, &arrays);
    for (int a : arrays)
      for (int el : P.arrays[static_cast<std::size_t>(a)].elements) reads->push_back(el);
  }
  for (const auto& values : s.when_values)
    for (int e : values) P.pool.collect_vars(e, reads);
  if (s.kind == StmtKind::Assign && s.array >= 0) {
    // Any element may be the one assigned, so all of them count as written.
    for (int el : P.arrays[static_cast<std::size_t>(s.array)].elements) writes->push_back(el);
  } else if ((s.kind == StmtKind::Assign || s.kind == StmtKind::DoIter) && s.target >= 0) {
    writes->push_back(s.target);
  }
  for (const auto* list : {&s.body, &s.else_body})
    for (const Stmt& t : *list) statement_uses(P, t, reads, writes);
  for (const auto& body : s.when_bodies)
    for (const Stmt& t : body) statement_uses(P, t, reads, writes);
}

// The top-level statements of the program (with their derivative
// statements) that the compiled expressions need: those that assign a
// symbol an expression reads, directly or through other such statements.
// The expressions use only parameters and what the program computes from
// them, so this part runs without an observation: the rest of the program
// (which reads the data) is left out.
std::vector<Stmt> expression_slice(const Program::Impl& P) {
  // With no expressions the slice is empty and the third section holds nothing but its Halt.
  if (P.generated_exprs.empty()) return {};
  const std::vector<Stmt>& top = P.generated;
  std::vector<std::vector<int>> reads(top.size()), writes(top.size());
  for (std::size_t i = 0; i < top.size(); ++i) statement_uses(P, top[i], &reads[i], &writes[i]);
  std::vector<char> needed(P.info.size(), 0);
  // The search starts from what the expressions read; what they assign does not matter here.
  for (const Stmt& s : P.generated_exprs) {
    std::vector<int> r, w;
    statement_uses(P, s, &r, &w);
    for (int x : r) needed[static_cast<std::size_t>(x)] = 1;
  }
  std::vector<char> keep(top.size(), 0);
  // Going backwards, one pass follows a chain: for a = p*2; b = a + 1 and an expression reading b,
  // the second statement is kept and marks a, then the first is kept. Another pass is needed when
  // a kept statement reads a symbol assigned further down. It ends because statements are only
  // ever added.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = top.size(); i-- > 0;) {
      if (keep[i]) continue;
      bool assigns_needed = false;
      for (int x : writes[i]) assigns_needed = assigns_needed || needed[static_cast<std::size_t>(x)];
      if (!assigns_needed) continue;
      keep[i] = 1;
      changed = true;
      for (int x : reads[i]) needed[static_cast<std::size_t>(x)] = 1;
    }
  }
  std::vector<Stmt> out;
  // The kept statements go out in program order, whatever order they were found in.
  for (std::size_t i = 0; i < top.size(); ++i)
    if (keep[i]) out.push_back(top[i]);
  return out;
}

}  // namespace

void generate_code(Program::Impl& P, CompiledCode* cc) {
  {
    // Each section gets a generator of its own, because remembered values hold only for code that
    // ran earlier in the same section.
    Codegen g(P, *cc, cc->plain);
    g.list(P.stmts);
    g.finish();
  }
  {
    Codegen g(P, *cc, cc->derivs);
    g.list(P.generated);
    g.finish();
  }
  {
    const std::vector<Stmt> slice = expression_slice(P);
    Codegen g(P, *cc, cc->with_exprs);
    g.list(slice);
    g.list(P.generated_exprs);
    g.finish();
  }
  // Read after all three sections are compiled, since each one may add temporaries and constants
  // to the frame.
  cc->frame_size = P.frame.size();
  cc->string_slots = P.string_slots;
}

namespace {

// Messages of the functions' domain errors, made once.
const char* fn_error_message(Fn f) {
  // The strings live as long as the program, which matters because the result of a run keeps only
  // a pointer to the message.
  static const std::vector<std::string> msgs = [] {
    std::vector<std::string> m;
    // The loop includes Count_ itself, so that value has a message too; functions without a name
    // get the text for derivatives.
    for (int i = 0; i <= static_cast<int>(Fn::Count_); ++i) {
      const char* name = fn_info(static_cast<Fn>(i)).name;
      m.push_back(std::string("invalid argument to function ") + (name ? name : "(in a derivative)"));
    }
    return m;
  }();
  return msgs[static_cast<std::size_t>(f)].c_str();
}

struct RunState {
  ExecResult* res;
  const CompiledCode* cc;
  const CodeSection* sec;
  const char* msg = nullptr;

  __attribute__((noinline)) void error(const Instr* at, const char* m) {
    // Only the first error keeps its message and place; later ones are just counted.
    if (res->errors++ == 0) {
      // The instruction's distance from the start of the section is its index in `place`, which in
      // turn gives the entry in `places`.
      const Place& p =
          cc->places[static_cast<std::size_t>(sec->place[static_cast<std::size_t>(at - sec->code.data())])];
      res->first.line = p.line;
      res->first.column = p.column;
      res->first.statement = p.statement;
      res->first.message = m;
    }
  }
  __attribute__((noinline)) void fatal(const Instr* at, const char* m) {
    // Setting the count to 0 makes error() record this failure as the first, in place of any
    // ordinary error seen before it. The count ends at 1.
    res->errors = 0;
    error(at, m);
    res->status = kExecFatal;
  }
  // A variable's new value is not finite: overflow becomes a counted error and a
  // missing value; a missing value that came from a missing operand is only counted.
  __attribute__((noinline)) double not_finite(const Instr* at, double v) {
    if (std::isinf(v)) {
      error(at, "arithmetic overflow");
      return kovdorv_missing();
    }
    ++res->missing_generated;
    return v;
  }
  static double kovdorv_missing() { return missing_value(); }
};

}  // namespace

// The value is complete before the cell is written, so dst may be one of the operands. Only
// instructions flagged with kCheck look for non-finite results; an infinity or NaN in a temporary
// passes through unchanged.
#define KOV_STORE(expr)                                                         \
  do {                                                                          \
    double v_ = (expr);                                                         \
    if ((pc->flags & kCheck) && !std::isfinite(v_)) v_ = rs.not_finite(pc, v_); \
    f[pc->dst] = v_;                                                            \
  } while (0)

// Steps on without a bounds test, counting on the Halt that ends each section.
#define KOV_NEXT()                          \
  do {                                      \
    ++pc;                                   \
    goto* labels[static_cast<int>(pc->op)]; \
  } while (0)
#define KOV_JUMP(target)                    \
  do {                                      \
    pc = code + (target);                   \
    goto* labels[static_cast<int>(pc->op)]; \
  } while (0)

// Each handler keeps its own dispatch jump: without cross-jumping off, GCC merges the
// handlers' common tails into one shared indirect jump, which then predicts badly.
// No contraction into fused multiply-adds, whatever the target: the block path
// (run_chunk) must give the same bits.
__attribute__((optimize("no-crossjumping", "no-gcse", "fp-contract=off"))) ExecResult run_code(
    const Program::Impl& P, const CompiledCode& cc, const CodeSection& sec, double* f, std::vector<std::string>& strs) {
  // Dispatch by computed goto: one indirect jump per instruction, each with its own history.
  static const void* const labels[] = {&&op_halt, &&op_mov,     &&op_add,     &&op_sub,      &&op_mul,    &&op_div,
                                       &&op_neg,  &&op_muladd,  &&op_mulsub,  &&op_submul,   &&op_mul3,   &&op_pow,
                                       &&op_exp,  &&op_log,     &&op_sqrt,    &&op_fn,       &&op_eq,     &&op_ne,
                                       &&op_lt,   &&op_le,      &&op_gt,      &&op_ge,       &&op_and,    &&op_or,
                                       &&op_not,  &&op_min,     &&op_max,     &&op_jmp,      &&op_jz,     &&op_jnz,
                                       &&op_back, &&op_fordone, &&op_loadidx, &&op_storeidx, &&op_strset, &&op_streval};
  // The table is indexed by opcode, so its labels must stand in the order of Opc. This checks the
  // number of entries only; a new opcode has to be put at the matching position by hand, here and
  // in list_instructions.
  static_assert(sizeof(labels) / sizeof(labels[0]) == static_cast<int>(Opc::StrEval) + 1);
  ExecResult res;
  RunState rs{&res, &cc, &sec};
  const double missing = missing_value();
  const Instr* code = sec.code.data();
  const Instr* pc = code;
  // One count for all loops of the run, nested ones included: an outer loop of 10 rounds around an
  // inner one of 100 makes 1010 jumps back.
  long backs = 0;
  const long max_back_edges = P.loop_limit;
  goto* labels[static_cast<int>(pc->op)];

op_halt:
  // Errors turn an ordinary end into kExecError, but a rejected observation keeps its own status.
  if (pc->a != kExecOk) res.status = pc->a;
  if (res.status == kExecOk && res.errors > 0) res.status = kExecError;
  // STOP supplies its own message only when no error came before it; otherwise the first error's
  // message and place stay.
  if (pc->a == kExecFatal && res.first.message == nullptr) rs.fatal(pc, "STOP statement");
  return res;
op_mov:
  KOV_STORE(f[pc->a]);
  KOV_NEXT();
op_add:
  KOV_STORE(f[pc->a] + f[pc->b]);
  KOV_NEXT();
op_sub:
  KOV_STORE(f[pc->a] - f[pc->b]);
  KOV_NEXT();
op_mul:
  KOV_STORE(f[pc->a] * f[pc->b]);
  KOV_NEXT();
op_muladd:
  KOV_STORE(f[pc->a] * f[pc->b] + f[pc->c]);
  KOV_NEXT();
op_mulsub:
  KOV_STORE(f[pc->a] * f[pc->b] - f[pc->c]);
  KOV_NEXT();
op_submul:
  KOV_STORE(f[pc->c] - f[pc->a] * f[pc->b]);
  KOV_NEXT();
op_mul3:
  KOV_STORE(f[pc->a] * f[pc->b] * f[pc->c]);
  KOV_NEXT();
op_neg:
  KOV_STORE(-f[pc->a]);
  KOV_NEXT();
op_div : {
  double a = f[pc->a], b = f[pc->b];
  // A zero divisor is an error only for a known dividend; missing / 0 is quietly missing.
  if (__builtin_expect(b == 0.0, 0)) {
    if (a == a) rs.error(pc, "division by zero");
    // Stored without KOV_STORE, so a flagged instruction does not add this value to
    // missing_generated.
    f[pc->dst] = missing;
    KOV_NEXT();
  }
  KOV_STORE(a / b);
  KOV_NEXT();
}
op_pow : {
  double a = f[pc->a], b = f[pc->b];
  double v = std::pow(a, b);
  // A negative base with a fractional exponent, 0 to a negative power, or an overflow is an error;
  // a NaN that comes from a missing operand is not. Some missing operands still give a number, as
  // std::pow(NaN, 0) is 1.
  if (!std::isfinite(v)) {
    if (a == a && b == b) rs.error(pc, "invalid arguments or overflow in a power");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_exp : {
  double v = std::exp(f[pc->a]);
  // Overflow begins a little above 709.78, so exp(710) is an error. A missing argument gives NaN,
  // which is not equal to HUGE_VAL and is stored without an error.
  if (__builtin_expect(v == HUGE_VAL, 0)) {
    rs.error(pc, "overflow in function EXP");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_log : {
  double a = f[pc->a];
  // The test is false for zero, negative and missing arguments alike; a == a then separates the
  // missing ones, which are not errors.
  if (__builtin_expect(a > 0, 1)) {
    f[pc->dst] = std::log(a);
  } else {
    if (a == a) rs.error(pc, "invalid argument to function LOG");
    f[pc->dst] = missing;
  }
  KOV_NEXT();
}
op_sqrt : {
  double a = f[pc->a];
  if (__builtin_expect(a >= 0, 1)) {
    f[pc->dst] = std::sqrt(a);
  } else {
    if (a == a) rs.error(pc, "invalid argument to function SQRT");
    f[pc->dst] = missing;
  }
  KOV_NEXT();
}
op_fn : {
  bool derr = false;
  // The function reads pc->b values from consecutive cells starting at pc->a. Its result is stored
  // even when it reports an error.
  double v = eval_fn(static_cast<Fn>(pc->fn), f + pc->a, pc->b, &derr);
  if (derr) rs.error(pc, fn_error_message(static_cast<Fn>(pc->fn)));
  f[pc->dst] = v;
  KOV_NEXT();
}
// Comparisons and logic give 0 or 1, so they write the cell directly without the finite check.
op_eq:
  f[pc->dst] = eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_ne:
  f[pc->dst] = !eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_lt:
  f[pc->dst] = lt(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_le:
  // The equality part makes missing <= missing true.
  f[pc->dst] = lt(f[pc->a], f[pc->b]) || eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_gt:
  f[pc->dst] = lt(f[pc->b], f[pc->a]);
  KOV_NEXT();
op_ge:
  f[pc->dst] = lt(f[pc->b], f[pc->a]) || eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_and:
  f[pc->dst] = truth(f[pc->a]) && truth(f[pc->b]);
  KOV_NEXT();
op_or:
  f[pc->dst] = truth(f[pc->a]) || truth(f[pc->b]);
  KOV_NEXT();
op_not:
  f[pc->dst] = !truth(f[pc->a]);
  KOV_NEXT();
// A missing operand is passed over: the smaller of missing and 3 is 3. The result is missing only
// when both are, and Max does the same.
op_min : {
  double a = f[pc->a], b = f[pc->b];
  f[pc->dst] = a != a ? b : (b != b ? a : (a <= b ? a : b));
  KOV_NEXT();
}
op_max : {
  double a = f[pc->a], b = f[pc->b];
  f[pc->dst] = a != a ? b : (b != b ? a : (a >= b ? a : b));
  KOV_NEXT();
}
op_jmp:
  KOV_JUMP(pc->a);
op_jz:
  // A missing condition counts as false, so Jz jumps on it and Jnz below does not.
  if (!truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_jnz:
  if (truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_back:
  if (++backs > max_back_edges) {
    // The message is static text (kept by pointer in the result).
    rs.fatal(pc, max_back_edges == 10000000 ? "a loop ran more than 10000000 times in one observation"
                                            : "a loop ran more times in one observation than its limit allows");
    return res;
  }
  KOV_JUMP(pc->a);
op_fordone : {
  double i = f[pc->a], to = f[pc->b], by = f[pc->c];
  // A zero step would never reach the bound, and a missing one has no direction.
  if (by == 0.0 || by != by) {
    rs.fatal(pc, "DO loop step is zero or missing");
    return res;
  }
  if (i != i || to != to) KOV_JUMP(pc->dst);  // a missing bound ends the loop
  // The sign of the step decides the direction: from 5 to 1 by -2 the index takes 5, 3 and 1, and
  // leaves at -1.
  if (by > 0 ? i > to : i < to) KOV_JUMP(pc->dst);
  KOV_NEXT();
}
op_loadidx:
op_storeidx : {
  double sub = f[pc->c];
  // The range test is negated as a whole so that a missing subscript fails it too. With 3
  // elements, 4 fails the range and 3.5 passes it but fails the whole-number test.
  if (!(sub >= 1 && sub < pc->b + 1.0) || sub != std::floor(sub)) {
    rs.fatal(pc, "array subscript out of range");
    return res;
  }
  // Subscripts start at 1, so subscript 1 is the entry at pc->a itself.
  int cell = cc.tables[static_cast<std::size_t>(pc->a + static_cast<int>(sub) - 1)];
  if (pc->op == Opc::LoadIdx) {
    f[pc->dst] = f[cell];
  } else {
    double v = f[pc->dst];
    // An overflow is replaced in the element only; the cell the value came from keeps it.
    if ((pc->flags & kCheck) && !std::isfinite(v)) v = rs.not_finite(pc, v);
    f[cell] = v;
  }
  KOV_NEXT();
}
op_strset : {
  {  // the value goes before the next jump
    bool err = false;
    // For StrSet `a` is a node index and `dst` a slot in strs; neither is a cell of the frame.
    Value v = eval_slow(P, f, strs, pc->a, &err);
    strs[static_cast<std::size_t>(pc->dst)] = v.str;
    if (err) {
      rs.fatal(pc, "array subscript out of range");
      return res;
    }
  }
  KOV_NEXT();
}
op_streval : {
  {
    bool err = false;
    Value v = eval_slow(P, f, strs, pc->a, &err);
    f[pc->dst] = v.num;
    if (err) {
      rs.fatal(pc, "array subscript out of range");
      return res;
    }
  }
  KOV_NEXT();
}
}

#undef KOV_STORE
#undef KOV_NEXT
#undef KOV_JUMP

std::string list_instructions(const CodeSection& sec) {
  // Indexed by opcode, so the names must follow the order of Opc.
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

// ---- block execution -------------------------------------------------------------------

namespace kov::lang {

namespace {

// Distance in doubles between the starts of two neighbouring columns; a column has one slot for
// each observation of the block.
constexpr int kStride = kColumnStride;

// Cells an instruction reads, for the instructions a block section may hold;
// false for the rest (jumps, arrays, character values, early halts).
bool block_reads(const Instr& in, std::vector<int>* reads) {
  // Reads are listed in the order a, b, c with repeats kept, because plan_section matches them to
  // the operands by position.
  reads->clear();
  switch (in.op) {
    case Opc::Mov:
    case Opc::Neg:
    case Opc::Exp:
    case Opc::Log:
    case Opc::Sqrt:
    case Opc::Not: reads->push_back(in.a); return true;
    case Opc::Add:
    case Opc::Sub:
    case Opc::Mul:
    case Opc::Div:
    case Opc::Pow:
    case Opc::Eq:
    case Opc::Ne:
    case Opc::Lt:
    case Opc::Le:
    case Opc::Gt:
    case Opc::Ge:
    case Opc::And:
    case Opc::Or:
    case Opc::Min:
    case Opc::Max:
      reads->push_back(in.a);
      reads->push_back(in.b);
      return true;
    case Opc::MulAdd:
    case Opc::MulSub:
    case Opc::SubMul:
    case Opc::Mul3:
      reads->push_back(in.a);
      reads->push_back(in.b);
      reads->push_back(in.c);
      return true;
    case Opc::Fn:
      // A call with a = 7 and b = 3 reads cells 7, 8 and 9.
      for (int k = 0; k < in.b; ++k) reads->push_back(in.a + k);
      return true;
    default: return false;
  }
}

struct CellKinds {
  std::vector<int> sym;       // cell -> symbol id, or -1 (temporaries)
  std::vector<char> literal;  // constants
  std::vector<char> reset0;   // set to missing before each observation
  std::vector<char> input;    // data-input cells
  std::vector<int> external;  // cell -> external index, or -1
};

// First pass over a section: whether it qualifies, and the cells it reads
// before writing them (in order of first read).
bool analyse_section(const CodeSection& sec, const CellKinds& k, std::vector<int>* live_in) {
  const std::size_t N = k.sym.size();
  std::vector<char> written(N, 0), live(N, 0);
  std::vector<int> reads;
  live_in->clear();
  for (std::size_t i = 0; i < sec.code.size(); ++i) {
    const Instr& in = sec.code[i];
    if (in.op == Opc::Halt) {
      // A Halt anywhere but at the end, or with another status, would stop some observations and
      // not others, which a block cannot do.
      if (i + 1 != sec.code.size() || in.a != kExecOk) return false;
      continue;
    }
    if (!block_reads(in, &reads)) return false;
    for (int r : reads) {
      auto u = static_cast<std::size_t>(r);
      // Reads are looked at before the instruction's own write is recorded, so x = x + 1 counts as
      // reading x first.
      if (!written[u] && !live[u] && !k.literal[u]) {
        live[u] = 1;
        live_in->push_back(r);
      }
    }
    written[static_cast<std::size_t>(in.dst)] = 1;
  }
  // A cell read before it is written and then written carries a value from one
  // observation to the next, unless the caller sets it before each observation.
  for (int r : *live_in) {
    auto u = static_cast<std::size_t>(r);
    // n = n + 1 needs the n left by the previous observation, but a block computes its
    // observations side by side. If n is reset or read from the data each time, nothing is carried
    // and the section qualifies.
    if (written[u] && !k.reset0[u] && !k.input[u]) return false;
  }
  return true;
}

// Second pass: instructions over columns. Each write gets a fresh column, so an
// instruction never writes a column it reads; columns of values nobody reads
// again are reused, which keeps the block's working set small.
void plan_section(const CodeSection& sec, const CellKinds& k, const std::vector<int>& staged_col,
                  const std::vector<int>& const_col, int shared, BlockPlan* plan) {
  const std::size_t N = k.sym.size();
  const std::size_t count = sec.code.size() - 1;  // without the final halt
  // Values: -1 - column for shared columns, else the index of the writing instruction.
  std::vector<int> cur(N, std::numeric_limits<int>::min());
  for (std::size_t c = 0; c < N; ++c) {
    // The encoding leaves numbers from 0 up for instructions: shared column 0 is -1 and column 5
    // is -6. col_of turns it back.
    if (staged_col[c] >= 0) cur[c] = -1 - staged_col[c];
    else if (const_col[c] >= 0) cur[c] = -1 - const_col[c];
  }
  std::vector<std::vector<int>> operand_values(count);
  std::vector<int> last_use(count);
  std::vector<int> reads;
  for (std::size_t i = 0; i < count; ++i) {
    block_reads(sec.code[i], &reads);
    for (int r : reads) {
      int v = cur[static_cast<std::size_t>(r)];
      operand_values[i].push_back(v);
      // Instructions are visited in order, so the last assignment here is the last reader.
      if (v >= 0) last_use[static_cast<std::size_t>(v)] = static_cast<int>(i);
    }
    // A result starts out as last used by its own instruction; if that stands, nobody reads it.
    last_use[i] = static_cast<int>(i);
    cur[static_cast<std::size_t>(sec.code[i].dst)] = static_cast<int>(i);
  }
  // Final values of symbols stay to the end of the run.
  std::vector<char> keep(count, 0);
  for (std::size_t c = 0; c < N; ++c)
    if (k.sym[c] >= 0 && cur[c] >= 0) keep[static_cast<std::size_t>(cur[c])] = 1;
  std::vector<int> column(count, -1), free_cols;
  int next = shared;
  auto col_of = [&](int v) { return v < 0 ? -1 - v : column[static_cast<std::size_t>(v)]; };
  plan->ops.clear();
  plan->fn_args.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const Instr& in = sec.code[i];
    BlockOp op;
    op.op = in.op;
    op.fn = in.fn;
    const auto& ov = operand_values[i];
    // The cells of a call were consecutive but their columns need not be, so the columns are
    // listed in fn_args, with op.a as the start and op.b as the count.
    if (in.op == Opc::Fn) {
      op.a = static_cast<int>(plan->fn_args.size());
      op.b = in.b;
      for (int v : ov) plan->fn_args.push_back(col_of(v));
    } else {
      if (ov.size() > 0) op.a = col_of(ov[0]);
      if (ov.size() > 1) op.b = col_of(ov[1]);
      if (ov.size() > 2) op.c = col_of(ov[2]);
    }
    switch (in.op) {
      case Opc::Div:
      case Opc::Pow:
      case Opc::Exp:
      case Opc::Log:
      case Opc::Sqrt:
      case Opc::Fn:
        op.check = 1;  // the one-at-a-time path treats their non-finite results specially
        break;
      default: op.check = (in.flags & kCheck) ? 1 : 0;
    }
    int d;
    // Suppose 2 columns are shared, t is a temporary and y a variable. t = a*b gets column 2; y =
    // t + a gets column 3, since 2 is still being read; then 2 is released and the next value
    // takes it.
    if (!free_cols.empty()) {
      d = free_cols.back();
      free_cols.pop_back();
    } else {
      d = next++;
    }
    column[i] = d;
    op.dst = d;
    plan->ops.push_back(op);
    // Columns whose last reader this was go back to the pool (after the
    // destination was taken, so that it never equals an operand).
    for (std::size_t q = 0; q < ov.size(); ++q) {
      int v = ov[q];
      // Shared columns, final values of symbols and values with later readers stay where they are.
      if (v < 0 || keep[static_cast<std::size_t>(v)] || last_use[static_cast<std::size_t>(v)] != static_cast<int>(i))
        continue;
      // For t*t the operand appears twice but its column may be released only once; otherwise two
      // later values would be given the same column.
      if (std::find(ov.begin(), ov.begin() + static_cast<std::ptrdiff_t>(q), v) !=
          ov.begin() + static_cast<std::ptrdiff_t>(q))
        continue;
      if (v != static_cast<int>(i)) free_cols.push_back(column[static_cast<std::size_t>(v)]);
    }
    if (!keep[i] && last_use[i] == static_cast<int>(i)) free_cols.push_back(d);  // nobody reads it
  }
  plan->columns = next;
  plan->restore.clear();
  plan->ext.clear();
  plan->result.clear();
  for (std::size_t c = 0; c < N; ++c) {
    int v = cur[c];
    if (v == std::numeric_limits<int>::min() || k.literal[c]) continue;
    bool computed = v >= 0;
    if (k.sym[c] < 0) continue;  // temporaries are nobody's to observe
    if (!computed && staged_col[c] < 0) continue;
    int col = col_of(v);
    // Covers symbols the section computed and staged ones it left alone, so that a frame can be
    // filled with an observation's final values.
    plan->restore.emplace_back(static_cast<int>(c), col);
    if (k.external[c] >= 0) plan->ext.emplace_back(k.external[c], col);
    if (computed) plan->result.emplace_back(k.sym[c], col);
  }
  std::sort(plan->result.begin(), plan->result.end());
  plan->capable = true;
}

}  // namespace

void build_block_layout(const Program::Impl& P, CompiledCode* cc) {
  // Atomic and shared by the whole process, so layouts built on different threads get different
  // numbers too. The first is 1.
  static std::atomic<long> generations{0};
  BlockLayout L;
  L.generation = ++generations;
  const std::size_t N = static_cast<std::size_t>(cc->frame_size);
  CellKinds k;
  k.sym.assign(N, -1);
  k.literal.assign(N, 0);
  k.reset0.assign(N, 0);
  k.input.assign(N, 0);
  k.external.assign(N, -1);
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    if (si.cell < 0 || static_cast<std::size_t>(si.cell) >= N) continue;
    auto c = static_cast<std::size_t>(si.cell);
    // Character symbols keep the default marks, as their values are in the strings and not in
    // columns.
    if (si.is_char) continue;
    k.sym[c] = static_cast<int>(i);
    if (si.literal || P.syms[i].kind == kovdorv::kSymLiteral) k.literal[c] = 1;
    if (P.syms[i].input_count > 0) k.input[c] = 1;
  }
  for (int c : cc->reset0) k.reset0[static_cast<std::size_t>(c)] = 1;
  for (std::size_t e = 0; e < cc->externals.size(); ++e)
    k.external[static_cast<std::size_t>(cc->externals[e].first)] = static_cast<int>(e);

  std::vector<int> live_plain, live_derivs;
  bool plain_ok = analyse_section(cc->plain, k, &live_plain);
  bool derivs_ok = analyse_section(cc->derivs, k, &live_derivs);
  std::vector<int> staged_col(N, -1), const_col(N, -1);
  // Gives a cell the next shared column, once. Literals are left out because they get constant
  // columns further down.
  auto stage = [&](int c) {
    auto u = static_cast<std::size_t>(c);
    if (staged_col[u] >= 0 || k.literal[u]) return;
    staged_col[u] = static_cast<int>(L.staged.size());
    L.staged.push_back(c);
    L.staged_ext.push_back(k.external[u]);
  };
  if (plain_ok)
    for (int c : live_plain) stage(c);
  if (derivs_ok)
    for (int c : live_derivs) stage(c);
  // Inputs and externals are staged even when no qualifying section reads them, so they have a
  // column to be restored from.
  for (std::size_t c = 0; c < N; ++c)
    if (k.input[c] || k.external[c] >= 0) stage(static_cast<int>(c));
  int next = static_cast<int>(L.staged.size());
  std::vector<int> reads;
  for (const CodeSection* sec : {&cc->plain, &cc->derivs}) {
    if (sec == &cc->plain ? !plain_ok : !derivs_ok) continue;
    for (const Instr& in : sec->code) {
      if (in.op == Opc::Halt) continue;
      block_reads(in, &reads);
      for (int r : reads) {
        auto u = static_cast<std::size_t>(r);
        // Both sections use the same column for a literal, and its value is taken from the
        // program's frame.
        if (k.literal[u] && const_col[u] < 0) {
          const_col[u] = next++;
          L.constants.emplace_back(const_col[u], P.frame.data()[r]);
        }
      }
    }
  }
  // With 3 staged cells and 2 constants the staged columns are 0 to 2, the constants 3 and 4, and
  // computed values begin at 5. Both plans number the shared part alike, so the same staged
  // columns serve either.
  L.shared = next;
  if (plain_ok) plan_section(cc->plain, k, staged_col, const_col, L.shared, &L.plain);
  if (derivs_ok) plan_section(cc->derivs, k, staged_col, const_col, L.shared, &L.derivs);

  // What the caller sets before each observation, for sections run one at a time.
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    if (si.is_char || si.cell < 0 || static_cast<std::size_t>(si.cell) >= N) continue;
    auto c = static_cast<std::size_t>(si.cell);
    if (k.literal[c]) continue;
    // Generated derivative symbols are never assigned by the source; those of
    // retained symbols carry like their base.
    bool caller_set = !si.assigned && !si.retained && si.base < 0;
    // An external is listed by its external index, and only if the program leaves it alone; its
    // cell is not listed a second time.
    if (k.external[c] >= 0) {
      if (caller_set) L.snap_ext.push_back(k.external[c]);
      continue;
    }
    if (caller_set || k.reset0[c] || k.input[c]) L.snap_cells.push_back(si.cell);
  }
  L.snap_strings = cc->reset0_strings;
  for (std::size_t t = 0; t < P.text_cells.size(); ++t)
    if (!P.info[static_cast<std::size_t>(P.text_cells[t].sym)].assigned) L.snap_texts.push_back(static_cast<int>(t));
  cc->block = std::move(L);
}

namespace {

// Slots run through the whole section a chunk at a time, so that the chunk's
// columns stay in the first-level cache. A whole chunk always runs (slots past
// the block's count compute harmless leftovers), which gives the loops a fixed
// trip count the compiler vectorises without remainder code.
constexpr int kChunk = 64;
// The first condition keeps a whole last chunk within the block. The second makes each column
// start a multiple of 64 bytes after the first, as run_chunk's alignment promise needs: 8 doubles
// of 8 bytes.
static_assert(Instance::kBlockSize % kChunk == 0 && kStride % 8 == 0);

// EXPR is written in terms of the slot i and run_chunk's a, b and c. The check is decided once for
// the loop and adds no branch for each slot, so the loop can still be vectorised.
#define KOV_BLOCK_LOOP(EXPR)                                       \
  do {                                                             \
    if (op.check) {                                                \
      for (int i = 0; i < kChunk; ++i) {                           \
        double v = (EXPR);                                         \
        d[i] = v;                                                  \
        bad[i] += v - v; /* stays 0 while v is finite, else NaN */ \
      }                                                            \
    } else {                                                       \
      for (int i = 0; i < kChunk; ++i) d[i] = (EXPR);              \
    }                                                              \
  } while (0)

// Compiled twice: for the baseline and for AVX2 (chosen when the processor has
// it). Neither contracts a*b + c into a fused multiply-add, so both give the
// one-at-a-time path's results. ThreadSanitizer builds have one version: the
// dispatcher of the clones runs while the program is loaded, before the
// sanitizer's run time is ready for instrumented code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOV_BLOCK_TARGETS target_clones("avx2", "default")
#else
#define KOV_BLOCK_TARGETS
#endif
__attribute__((optimize("fp-contract=off"), KOV_BLOCK_TARGETS)) void run_chunk(const BlockPlan& plan, double* cols,
                                                                               double* __restrict bad) {
  // A promise to the compiler, not a test: the caller must pass `bad` and the columns aligned to
  // 64 bytes.
  bad = static_cast<double*>(__builtin_assume_aligned(bad, 64));
  for (const BlockOp& op : plan.ops) {
    auto col = [cols](int k) {
      return static_cast<double*>(__builtin_assume_aligned(cols + static_cast<std::ptrdiff_t>(k) * kStride, 64));
    };
    // The no-overlap promise holds because plan_section takes a destination before it releases the
    // operands. Operands may share a column with each other, as they are only read.
    double* __restrict d = col(op.dst);
    const double* __restrict a = col(op.a);
    const double* __restrict b = col(op.b);
    const double* __restrict c = col(op.c);
    switch (op.op) {
      case Opc::Mov: KOV_BLOCK_LOOP(a[i]); break;
      case Opc::Add: KOV_BLOCK_LOOP(a[i] + b[i]); break;
      case Opc::Sub: KOV_BLOCK_LOOP(a[i] - b[i]); break;
      case Opc::Mul: KOV_BLOCK_LOOP(a[i] * b[i]); break;
      // Division by zero is not caught here: it gives an infinity or NaN, and the check, set for
      // every division, marks the slot.
      case Opc::Div: KOV_BLOCK_LOOP(a[i] / b[i]); break;
      case Opc::Neg: KOV_BLOCK_LOOP(-a[i]); break;
      case Opc::MulAdd: KOV_BLOCK_LOOP(a[i] * b[i] + c[i]); break;
      case Opc::MulSub: KOV_BLOCK_LOOP(a[i] * b[i] - c[i]); break;
      case Opc::SubMul: KOV_BLOCK_LOOP(c[i] - a[i] * b[i]); break;
      case Opc::Mul3: KOV_BLOCK_LOOP(a[i] * b[i] * c[i]); break;
      case Opc::Pow: KOV_BLOCK_LOOP(std::pow(a[i], b[i])); break;
      case Opc::Exp: KOV_BLOCK_LOOP(std::exp(a[i])); break;
      case Opc::Log: KOV_BLOCK_LOOP(std::log(a[i])); break;
      case Opc::Sqrt: KOV_BLOCK_LOOP(std::sqrt(a[i])); break;
      case Opc::Eq: KOV_BLOCK_LOOP(static_cast<double>(eq(a[i], b[i]))); break;
      case Opc::Ne: KOV_BLOCK_LOOP(static_cast<double>(!eq(a[i], b[i]))); break;
      case Opc::Lt: KOV_BLOCK_LOOP(static_cast<double>(lt(a[i], b[i]))); break;
      case Opc::Le: KOV_BLOCK_LOOP(static_cast<double>(lt(a[i], b[i]) || eq(a[i], b[i]))); break;
      case Opc::Gt: KOV_BLOCK_LOOP(static_cast<double>(lt(b[i], a[i]))); break;
      case Opc::Ge: KOV_BLOCK_LOOP(static_cast<double>(lt(b[i], a[i]) || eq(a[i], b[i]))); break;
      case Opc::And: KOV_BLOCK_LOOP(static_cast<double>(truth(a[i]) && truth(b[i]))); break;
      case Opc::Or: KOV_BLOCK_LOOP(static_cast<double>(truth(a[i]) || truth(b[i]))); break;
      case Opc::Not: KOV_BLOCK_LOOP(static_cast<double>(!truth(a[i]))); break;
      case Opc::Min: KOV_BLOCK_LOOP(a[i] != a[i] ? b[i] : (b[i] != b[i] ? a[i] : (a[i] <= b[i] ? a[i] : b[i]))); break;
      case Opc::Max: KOV_BLOCK_LOOP(a[i] != a[i] ? b[i] : (b[i] != b[i] ? a[i] : (a[i] >= b[i] ? a[i] : b[i]))); break;
      case Opc::Fn: {
        double args[64];
        std::vector<double> many;
        double* x = args;
        // Up to 64 arguments fit on the stack; longer lists use the vector.
        if (op.b > 64) {
          many.resize(static_cast<std::size_t>(op.b));
          x = many.data();
        }
        const std::int32_t* ac = plan.fn_args.data() + op.a;
        for (int i = 0; i < kChunk; ++i) {
          // eval_fn wants its arguments side by side, so this slot's value is gathered from each
          // argument column.
          for (int q = 0; q < op.b; ++q) x[q] = cols[static_cast<std::ptrdiff_t>(ac[q]) * kStride + i];
          bool derr = false;
          double v = eval_fn(static_cast<Fn>(op.fn), x, op.b, &derr);
          d[i] = v;
          // A reported error marks the slot even if the function returned a finite value.
          bad[i] += derr ? std::numeric_limits<double>::quiet_NaN() : v - v;
        }
        break;
      }
      default: break;
    }
  }
}

#undef KOV_BLOCK_LOOP
#undef KOV_BLOCK_TARGETS

}  // namespace

// Works in whole chunks: for n = 100 they start at 0 and 64, and slots 100 to 127 are computed as
// well, so the arrays must have room for them. Moving `columns` by s0 moves every column by s0
// slots. `bad` is only added to, so the caller has to set it to 0 first; a slot in trouble ends as
// NaN.
void run_block(const BlockPlan& plan, double* columns, int n, double* bad) {
  for (int s0 = 0; s0 < n; s0 += kChunk) run_chunk(plan, columns + s0, bad + s0);
}

}  // namespace kov::lang
