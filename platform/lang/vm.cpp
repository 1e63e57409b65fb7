#include "platform/lang/vm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/lang/program_impl.h"
#include "platform/lang/program_math.h"

namespace kov::lang {

namespace {

// ---- code generation ----------------------------------------------------------------

class Codegen {
 public:
  Codegen(Program::Impl& P, CompiledCode& cc, CodeSection& sec) : P_(P), E_(P.pool), cc_(cc), sec_(sec) {}

  void list(const std::vector<Stmt>& stmts) {
    for (const Stmt& s : stmts) stmt(s);
  }

  void finish() { emit(Opc::Halt, 0, 0); }

 private:
  struct MemoEntry {
    int node;
    int cell;
    std::vector<int> deps;  // symbols whose assignment invalidates the entry
  };

  int cell_of(int sym) const { return P_.info[static_cast<std::size_t>(sym)].cell; }

  int const_cell(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    auto it = P_.const_cells.find(bits);
    if (it != P_.const_cells.end()) return cell_of(it->second);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return cell_of(P_.constant_symbol(v, text));
  }

  int temp() { return P_.frame.allocate(0.0); }

  int place_index() {
    if (!cc_.places.empty()) {
      const Place& p = cc_.places.back();
      if (p.line == cur_.line && p.column == cur_.column && p.statement == cur_.statement)
        return static_cast<int>(cc_.places.size()) - 1;
    }
    cc_.places.push_back(cur_);
    return static_cast<int>(cc_.places.size()) - 1;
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
    int cell = cell_of(sym);
    memo_.erase(std::remove_if(memo_.begin(), memo_.end(),
                               [&](const MemoEntry& m) {
                                 if (m.cell == cell) return true;
                                 return std::find(m.deps.begin(), m.deps.end(), sym) != m.deps.end();
                               }),
                memo_.end());
  }

  int lookup(int node) const {
    for (const MemoEntry& m : memo_)
      if (m.node == node) return m.cell;
    return -1;
  }

  void remember(int node, int cell) {
    MemoEntry m;
    m.node = node;
    m.cell = cell;
    E_.collect_vars(node, &m.deps);
    std::vector<int> arrays;
    E_.collect_arrays(node, &arrays);
    for (int a : arrays)
      for (int el : P_.arrays[static_cast<std::size_t>(a)].elements) m.deps.push_back(el);
    memo_.push_back(std::move(m));
  }

  bool is_char(int e) const {
    const Node& n = E_.node(e);
    switch (n.op) {
      case NodeOp::Str: case NodeOp::Concat: return true;
      case NodeOp::Var: return P_.info[static_cast<std::size_t>(n.sym)].is_char;
      case NodeOp::Index: return P_.arrays[static_cast<std::size_t>(n.sym)].is_char;
      case NodeOp::Cond: return is_char(n.args[1]);
      default: return false;
    }
  }

  bool involves_char(int e) const {
    if (is_char(e)) return true;
    for (int a : E_.node(e).args)
      if (involves_char(a)) return true;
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
    if (dst < 0) remember(e, out);
    return out;
  }

  int target(int dst) { return dst >= 0 ? dst : temp(); }

  int compute(int e, const Node& n0, int dst) {
    const Node n = n0;  // the pool may grow while compiling constants
    if (involves_char(e)) {
      int out = target(dst);
      emit(Opc::StrEval, out, e);
      return out;
    }
    auto A = [&](int i) { return n.args[static_cast<std::size_t>(i)]; };
    switch (n.op) {
      case NodeOp::Neg: {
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
      case NodeOp::Add: case NodeOp::Sub: {
        // Fuse a product into the addition when it is not computed already.
        const Node& l = E_.node(A(0));
        const Node& r = E_.node(A(1));
        if (l.op == NodeOp::Mul && lookup(A(0)) < 0) {
          int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(A(1));
          int out = target(dst);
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
      case NodeOp::Mul: case NodeOp::Div: case NodeOp::Pow: case NodeOp::Eq: case NodeOp::Ne: case NodeOp::Lt:
      case NodeOp::Le: case NodeOp::Gt: case NodeOp::Ge: case NodeOp::And: case NodeOp::Or: case NodeOp::Min:
      case NodeOp::Max: {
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
        int jz = emit(Opc::Jz, 0, c, 0);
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
        emit(Opc::LoadIdx, out, table(n.sym), static_cast<int>(P_.arrays[static_cast<std::size_t>(n.sym)].elements.size()),
             sub);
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
      default: {
        int out = target(dst);
        emit(Opc::StrEval, out, e);
        return out;
      }
    }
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
      case StmtKind::Assign: {
        if (s.array >= 0) {
          const ArrayInfo& a = P_.arrays[static_cast<std::size_t>(s.array)];
          int sub = expr(s.subscript);
          int val = expr(s.expr);
          int in = emit(Opc::StoreIdx, val, table(s.array), static_cast<int>(a.elements.size()), sub);
          sec_.code[static_cast<std::size_t>(in)].flags = kCheck;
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
        if (sec_.code.size() > before) sec_.code.back().flags |= kCheck;
        invalidate(s.target);
        // The target now holds the value of its expression, for later statements.
        const Node& en = E_.node(s.expr);
        if (en.op != NodeOp::Var && en.op != NodeOp::Const) {
          std::vector<int> vars;
          E_.collect_vars(s.expr, &vars);
          if (std::find(vars.begin(), vars.end(), s.target) == vars.end()) remember(s.expr, dst);
        }
        return;
      }
      case StmtKind::Group:
        list(s.body);
        return;
      case StmtKind::If: {
        int c = expr(s.expr);
        int jz = emit(Opc::Jz, 0, c, 0);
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
        expr(s.expr, idx);
        invalidate(s.target);
        int to = temp();
        expr(s.to, to);
        int by = temp();
        if (s.by >= 0)
          expr(s.by, by);
        else
          emit(Opc::Mov, by, const_cell(1.0));
        memo_.clear();
        int head = here();
        int done = emit(Opc::ForDone, 0, idx, to, by);
        loops_.emplace_back();
        loops_.back().breaks.push_back(done);
        if (s.while_cond >= 0) {
          int c = expr(s.while_cond);
          loops_.back().breaks.push_back(emit(Opc::Jz, 0, c, 0));
        }
        list(s.body);
        int cont = here();
        memo_.clear();
        if (s.until_cond >= 0) {
          int c = expr(s.until_cond);
          int jnz = emit(Opc::Jnz, 0, c, 0);
          loops_.back().breaks.push_back(jnz);
        }
        emit(Opc::Add, idx, idx, by);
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
        close_loop(head);
        return;
      }
      case StmtKind::DoUntil: {
        memo_.clear();
        int head = here();
        loops_.emplace_back();
        list(s.body);
        int cont = here();
        memo_.clear();
        int c = expr(s.expr);
        loops_.back().breaks.push_back(emit(Opc::Jnz, 0, c, 0));
        emit(Opc::Back, 0, head);
        close_loop(cont);
        return;
      }
      case StmtKind::Select: {
        int v = -1;
        if (s.expr >= 0) {
          v = temp();
          expr(s.expr, v);
        }
        std::vector<int> ends;
        for (std::size_t i = 0; i < s.when_values.size(); ++i) {
          memo_.clear();
          int cond = -1;
          for (int val : s.when_values[i]) {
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
          int jz = emit(Opc::Jz, 0, cond, 0);
          memo_.clear();
          list(s.when_bodies[i]);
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
        if (!loops_.empty()) loops_.back().breaks.push_back(emit(Opc::Jmp, 0, 0));
        return;
      case StmtKind::Continue:
        if (!loops_.empty()) loops_.back().continues.push_back(emit(Opc::Jmp, 0, 0));
        return;
      case StmtKind::Return:
        emit(Opc::Halt, 0, kExecOk);
        return;
      case StmtKind::Delete:
        emit(Opc::Halt, 0, kExecRejected);
        return;
      case StmtKind::Stop:
        emit(Opc::Halt, 0, kExecFatal);
        return;
      case StmtKind::Null:
        return;
    }
  }

  void close_loop(int cont) {
    Loop l = std::move(loops_.back());
    loops_.pop_back();
    int exit = here();
    for (int j : l.breaks) {
      Instr& in = sec_.code[static_cast<std::size_t>(j)];
      if (in.op == Opc::ForDone)
        in.dst = exit;
      else if (in.op == Opc::Jmp)
        in.a = exit;
      else
        in.b = exit;
    }
    for (int j : l.continues) sec_.code[static_cast<std::size_t>(j)].a = cont;
    memo_.clear();
  }

  Program::Impl& P_;
  ExprPool& E_;
  CompiledCode& cc_;
  CodeSection& sec_;
  std::vector<MemoEntry> memo_;
  std::vector<Loop> loops_;
  Place cur_;
};

// ---- execution ---------------------------------------------------------------------------

inline bool truth(double v) { return v == v && v != 0.0; }
inline bool lt(double a, double b) {
  bool na = a != a, nb = b != b;
  if (na | nb) return na && !nb;
  return a < b;
}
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

Value eval_slow(const Program::Impl& P, const double* f, const std::vector<std::string>& strs, int e, bool* err) {
  const Node& n = P.pool.node(e);
  Value v;
  auto num = [&](int i) { return eval_slow(P, f, strs, n.args[static_cast<std::size_t>(i)], err).num; };
  switch (n.op) {
    case NodeOp::Const: v.num = n.value; return v;
    case NodeOp::Str: v.is_str = true; v.str = n.text; return v;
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
    case NodeOp::Eq: case NodeOp::Ne: case NodeOp::Lt: case NodeOp::Le: case NodeOp::Gt: case NodeOp::Ge: {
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
    default:
      v.num = missing_value();
      return v;
  }
}

}  // namespace

void generate_code(Program::Impl& P, CompiledCode* cc) {
  {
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
    Codegen g(P, *cc, cc->with_exprs);
    g.list(P.generated);
    g.list(P.generated_exprs);
    g.finish();
  }
  cc->frame_size = P.frame.size();
  cc->string_slots = P.string_slots;
}

#define KOV_CHECK_RESULT(v)                               \
  do {                                                    \
    if ((pc->flags & kCheck) && !std::isfinite(v)) {      \
      if (std::isinf(v)) {                                \
        (v) = missing;                                    \
        error(pc, "arithmetic overflow");                 \
      } else {                                            \
        ++res.missing_generated;                          \
      }                                                   \
    }                                                     \
  } while (0)

ExecResult run_code(const Program::Impl& P, const CompiledCode& cc, const CodeSection& sec, double* f,
                    std::vector<std::string>& strs) {
  ExecResult res;
  const double missing = missing_value();
  const Instr* code = sec.code.data();
  const Instr* pc = code;
  long backs = 0;
  constexpr long kMaxBackEdges = 10000000;
  auto error = [&](const Instr* at, const char* msg) {
    if (res.errors++ == 0) {
      const Place& p = cc.places[static_cast<std::size_t>(sec.place[static_cast<std::size_t>(at - code)])];
      res.first.line = p.line;
      res.first.column = p.column;
      res.first.statement = p.statement;
      res.first.message = msg;
    }
  };
  auto fatal = [&](const Instr* at, const char* msg) {
    res.errors = 0;
    error(at, msg);
    res.status = kExecFatal;
  };
  while (true) {
    switch (pc->op) {
      case Opc::Halt:
        if (pc->a != kExecOk) res.status = pc->a;
        if (res.status == kExecOk && res.errors > 0) res.status = kExecError;
        if (pc->a == kExecFatal && res.first.message.empty()) fatal(pc, "STOP statement");
        return res;
      case Opc::Mov: {
        double v = f[pc->a];
        KOV_CHECK_RESULT(v);
        f[pc->dst] = v;
        break;
      }
      case Opc::Add: { double v = f[pc->a] + f[pc->b]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::Sub: { double v = f[pc->a] - f[pc->b]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::Mul: { double v = f[pc->a] * f[pc->b]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::MulAdd: { double v = f[pc->a] * f[pc->b] + f[pc->c]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::MulSub: { double v = f[pc->a] * f[pc->b] - f[pc->c]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::SubMul: { double v = f[pc->c] - f[pc->a] * f[pc->b]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::Neg: { double v = -f[pc->a]; KOV_CHECK_RESULT(v); f[pc->dst] = v; break; }
      case Opc::Div: {
        double a = f[pc->a], b = f[pc->b];
        double v;
        if (b == 0.0) {
          v = missing;
          if (a == a) error(pc, "division by zero");
        } else {
          v = a / b;
          KOV_CHECK_RESULT(v);
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Pow: {
        double a = f[pc->a], b = f[pc->b];
        double v = std::pow(a, b);
        if (!std::isfinite(v)) {
          if (a == a && b == b) error(pc, "invalid arguments or overflow in a power");
          v = missing;
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Exp: {
        double a = f[pc->a];
        double v = std::exp(a);
        if (v == HUGE_VAL) {
          error(pc, "overflow in function EXP");
          v = missing;
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Log: {
        double a = f[pc->a];
        double v;
        if (a > 0) {
          v = std::log(a);
        } else {
          v = missing;
          if (a == a) error(pc, "invalid argument to function LOG");
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Sqrt: {
        double a = f[pc->a];
        double v;
        if (a >= 0) {
          v = std::sqrt(a);
        } else {
          v = missing;
          if (a == a) error(pc, "invalid argument to function SQRT");
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Fn: {
        bool derr = false;
        double v = eval_fn(static_cast<Fn>(pc->fn), f + pc->a, pc->b, &derr);
        if (derr) {
          static thread_local std::string msg;
          const char* name = fn_info(static_cast<Fn>(pc->fn)).name;
          msg = std::string("invalid argument to function ") + (name ? name : "(derivative)");
          error(pc, msg.c_str());
        }
        f[pc->dst] = v;
        break;
      }
      case Opc::Eq: f[pc->dst] = eq(f[pc->a], f[pc->b]); break;
      case Opc::Ne: f[pc->dst] = !eq(f[pc->a], f[pc->b]); break;
      case Opc::Lt: f[pc->dst] = lt(f[pc->a], f[pc->b]); break;
      case Opc::Le: f[pc->dst] = lt(f[pc->a], f[pc->b]) || eq(f[pc->a], f[pc->b]); break;
      case Opc::Gt: f[pc->dst] = lt(f[pc->b], f[pc->a]); break;
      case Opc::Ge: f[pc->dst] = lt(f[pc->b], f[pc->a]) || eq(f[pc->a], f[pc->b]); break;
      case Opc::And: f[pc->dst] = truth(f[pc->a]) && truth(f[pc->b]); break;
      case Opc::Or: f[pc->dst] = truth(f[pc->a]) || truth(f[pc->b]); break;
      case Opc::Not: f[pc->dst] = !truth(f[pc->a]); break;
      case Opc::Min: {
        double a = f[pc->a], b = f[pc->b];
        f[pc->dst] = a != a ? b : (b != b ? a : (a <= b ? a : b));
        break;
      }
      case Opc::Max: {
        double a = f[pc->a], b = f[pc->b];
        f[pc->dst] = a != a ? b : (b != b ? a : (a >= b ? a : b));
        break;
      }
      case Opc::Jmp: pc = code + pc->a; continue;
      case Opc::Jz:
        if (!truth(f[pc->a])) {
          pc = code + pc->b;
          continue;
        }
        break;
      case Opc::Jnz:
        if (truth(f[pc->a])) {
          pc = code + pc->b;
          continue;
        }
        break;
      case Opc::Back:
        if (++backs > kMaxBackEdges) {
          fatal(pc, "a loop ran more than 10000000 times in one observation");
          return res;
        }
        pc = code + pc->a;
        continue;
      case Opc::ForDone: {
        double i = f[pc->a], to = f[pc->b], by = f[pc->c];
        if (i != i || to != to || by != by || by == 0.0) {
          if (by == 0.0 || by != by) {
            fatal(pc, "DO loop step is zero or missing");
            return res;
          }
          pc = code + pc->dst;  // a missing bound ends the loop
          continue;
        }
        if (by > 0 ? i > to : i < to) {
          pc = code + pc->dst;
          continue;
        }
        break;
      }
      case Opc::LoadIdx: case Opc::StoreIdx: {
        double s = f[pc->c];
        if (!(s >= 1 && s < pc->b + 1.0) || s != std::floor(s)) {
          fatal(pc, "array subscript out of range");
          return res;
        }
        int cell = cc.tables[static_cast<std::size_t>(pc->a + static_cast<int>(s) - 1)];
        if (pc->op == Opc::LoadIdx) {
          f[pc->dst] = f[cell];
        } else {
          double v = f[pc->dst];
          KOV_CHECK_RESULT(v);
          f[cell] = v;
        }
        break;
      }
      case Opc::StrSet: {
        bool err = false;
        Value v = eval_slow(P, f, strs, pc->a, &err);
        strs[static_cast<std::size_t>(pc->dst)] = v.str;
        if (err) {
          fatal(pc, "array subscript out of range");
          return res;
        }
        break;
      }
      case Opc::StrEval: {
        bool err = false;
        Value v = eval_slow(P, f, strs, pc->a, &err);
        f[pc->dst] = v.num;
        if (err) {
          fatal(pc, "array subscript out of range");
          return res;
        }
        break;
      }
    }
    ++pc;
  }
}

}  // namespace kov::lang
