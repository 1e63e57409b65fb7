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
        const Node& inner = E_.node(A(0));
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
      case NodeOp::Mul: {
        const Node& l = E_.node(A(0));
        const Node& r = E_.node(A(1));
        if (l.op == NodeOp::Mul && lookup(A(0)) < 0) {
          int x = expr(l.args[0]), y = expr(l.args[1]), z = expr(A(1));
          int out = target(dst);
          emit(Opc::Mul3, out, x, y, z);
          return out;
        }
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
      case NodeOp::Div: case NodeOp::Pow: case NodeOp::Eq: case NodeOp::Ne: case NodeOp::Lt:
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

namespace {

// Messages of the functions' domain errors, made once.
const char* fn_error_message(Fn f) {
  static const std::vector<std::string> msgs = [] {
    std::vector<std::string> m;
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
    if (res->errors++ == 0) {
      const Place& p = cc->places[static_cast<std::size_t>(sec->place[static_cast<std::size_t>(at - sec->code.data())])];
      res->first.line = p.line;
      res->first.column = p.column;
      res->first.statement = p.statement;
      res->first.message = m;
    }
  }
  __attribute__((noinline)) void fatal(const Instr* at, const char* m) {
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

#define KOV_STORE(expr)                                                     \
  do {                                                                      \
    double v_ = (expr);                                                     \
    if ((pc->flags & kCheck) && !std::isfinite(v_)) v_ = rs.not_finite(pc, v_); \
    f[pc->dst] = v_;                                                        \
  } while (0)

#define KOV_NEXT()                                     \
  do {                                                 \
    ++pc;                                              \
    goto* labels[static_cast<int>(pc->op)];            \
  } while (0)
#define KOV_JUMP(target)                               \
  do {                                                 \
    pc = code + (target);                              \
    goto* labels[static_cast<int>(pc->op)];            \
  } while (0)

// Each handler keeps its own dispatch jump: without cross-jumping off, GCC merges the
// handlers' common tails into one shared indirect jump, which then predicts badly.
__attribute__((optimize("no-crossjumping", "no-gcse")))
ExecResult run_code(const Program::Impl& P, const CompiledCode& cc, const CodeSection& sec, double* f,
                    std::vector<std::string>& strs) {
  // Dispatch by computed goto: one indirect jump per instruction, each with its own history.
  static const void* const labels[] = {
      &&op_halt, &&op_mov,  &&op_add,  &&op_sub, &&op_mul,  &&op_div,     &&op_neg,    &&op_muladd, &&op_mulsub,
      &&op_submul, &&op_mul3, &&op_pow, &&op_exp, &&op_log, &&op_sqrt, &&op_fn,      &&op_eq,     &&op_ne,     &&op_lt,
      &&op_le,   &&op_gt,   &&op_ge,   &&op_and, &&op_or,   &&op_not,     &&op_min,    &&op_max,    &&op_jmp,
      &&op_jz,   &&op_jnz,  &&op_back, &&op_fordone, &&op_loadidx, &&op_storeidx, &&op_strset, &&op_streval};
  static_assert(sizeof(labels) / sizeof(labels[0]) == static_cast<int>(Opc::StrEval) + 1);
  ExecResult res;
  RunState rs{&res, &cc, &sec};
  const double missing = missing_value();
  const Instr* code = sec.code.data();
  const Instr* pc = code;
  long backs = 0;
  constexpr long kMaxBackEdges = 10000000;
  goto* labels[static_cast<int>(pc->op)];

op_halt:
  if (pc->a != kExecOk) res.status = pc->a;
  if (res.status == kExecOk && res.errors > 0) res.status = kExecError;
  if (pc->a == kExecFatal && res.first.message == nullptr) rs.fatal(pc, "STOP statement");
  return res;
op_mov: KOV_STORE(f[pc->a]); KOV_NEXT();
op_add: KOV_STORE(f[pc->a] + f[pc->b]); KOV_NEXT();
op_sub: KOV_STORE(f[pc->a] - f[pc->b]); KOV_NEXT();
op_mul: KOV_STORE(f[pc->a] * f[pc->b]); KOV_NEXT();
op_muladd: KOV_STORE(f[pc->a] * f[pc->b] + f[pc->c]); KOV_NEXT();
op_mulsub: KOV_STORE(f[pc->a] * f[pc->b] - f[pc->c]); KOV_NEXT();
op_submul: KOV_STORE(f[pc->c] - f[pc->a] * f[pc->b]); KOV_NEXT();
op_mul3: KOV_STORE(f[pc->a] * f[pc->b] * f[pc->c]); KOV_NEXT();
op_neg: KOV_STORE(-f[pc->a]); KOV_NEXT();
op_div: {
  double a = f[pc->a], b = f[pc->b];
  if (__builtin_expect(b == 0.0, 0)) {
    if (a == a) rs.error(pc, "division by zero");
    f[pc->dst] = missing;
    KOV_NEXT();
  }
  KOV_STORE(a / b);
  KOV_NEXT();
}
op_pow: {
  double a = f[pc->a], b = f[pc->b];
  double v = std::pow(a, b);
  if (!std::isfinite(v)) {
    if (a == a && b == b) rs.error(pc, "invalid arguments or overflow in a power");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_exp: {
  double v = std::exp(f[pc->a]);
  if (__builtin_expect(v == HUGE_VAL, 0)) {
    rs.error(pc, "overflow in function EXP");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_log: {
  double a = f[pc->a];
  if (__builtin_expect(a > 0, 1)) {
    f[pc->dst] = std::log(a);
  } else {
    if (a == a) rs.error(pc, "invalid argument to function LOG");
    f[pc->dst] = missing;
  }
  KOV_NEXT();
}
op_sqrt: {
  double a = f[pc->a];
  if (__builtin_expect(a >= 0, 1)) {
    f[pc->dst] = std::sqrt(a);
  } else {
    if (a == a) rs.error(pc, "invalid argument to function SQRT");
    f[pc->dst] = missing;
  }
  KOV_NEXT();
}
op_fn: {
  bool derr = false;
  double v = eval_fn(static_cast<Fn>(pc->fn), f + pc->a, pc->b, &derr);
  if (derr) rs.error(pc, fn_error_message(static_cast<Fn>(pc->fn)));
  f[pc->dst] = v;
  KOV_NEXT();
}
op_eq: f[pc->dst] = eq(f[pc->a], f[pc->b]); KOV_NEXT();
op_ne: f[pc->dst] = !eq(f[pc->a], f[pc->b]); KOV_NEXT();
op_lt: f[pc->dst] = lt(f[pc->a], f[pc->b]); KOV_NEXT();
op_le: f[pc->dst] = lt(f[pc->a], f[pc->b]) || eq(f[pc->a], f[pc->b]); KOV_NEXT();
op_gt: f[pc->dst] = lt(f[pc->b], f[pc->a]); KOV_NEXT();
op_ge: f[pc->dst] = lt(f[pc->b], f[pc->a]) || eq(f[pc->a], f[pc->b]); KOV_NEXT();
op_and: f[pc->dst] = truth(f[pc->a]) && truth(f[pc->b]); KOV_NEXT();
op_or: f[pc->dst] = truth(f[pc->a]) || truth(f[pc->b]); KOV_NEXT();
op_not: f[pc->dst] = !truth(f[pc->a]); KOV_NEXT();
op_min: {
  double a = f[pc->a], b = f[pc->b];
  f[pc->dst] = a != a ? b : (b != b ? a : (a <= b ? a : b));
  KOV_NEXT();
}
op_max: {
  double a = f[pc->a], b = f[pc->b];
  f[pc->dst] = a != a ? b : (b != b ? a : (a >= b ? a : b));
  KOV_NEXT();
}
op_jmp: KOV_JUMP(pc->a);
op_jz:
  if (!truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_jnz:
  if (truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_back:
  if (++backs > kMaxBackEdges) {
    rs.fatal(pc, "a loop ran more than 10000000 times in one observation");
    return res;
  }
  KOV_JUMP(pc->a);
op_fordone: {
  double i = f[pc->a], to = f[pc->b], by = f[pc->c];
  if (by == 0.0 || by != by) {
    rs.fatal(pc, "DO loop step is zero or missing");
    return res;
  }
  if (i != i || to != to) KOV_JUMP(pc->dst);  // a missing bound ends the loop
  if (by > 0 ? i > to : i < to) KOV_JUMP(pc->dst);
  KOV_NEXT();
}
op_loadidx:
op_storeidx: {
  double sub = f[pc->c];
  if (!(sub >= 1 && sub < pc->b + 1.0) || sub != std::floor(sub)) {
    rs.fatal(pc, "array subscript out of range");
    return res;
  }
  int cell = cc.tables[static_cast<std::size_t>(pc->a + static_cast<int>(sub) - 1)];
  if (pc->op == Opc::LoadIdx) {
    f[pc->dst] = f[cell];
  } else {
    double v = f[pc->dst];
    if ((pc->flags & kCheck) && !std::isfinite(v)) v = rs.not_finite(pc, v);
    f[cell] = v;
  }
  KOV_NEXT();
}
op_strset: {
  bool err = false;
  Value v = eval_slow(P, f, strs, pc->a, &err);
  strs[static_cast<std::size_t>(pc->dst)] = v.str;
  if (err) {
    rs.fatal(pc, "array subscript out of range");
    return res;
  }
  KOV_NEXT();
}
op_streval: {
  bool err = false;
  Value v = eval_slow(P, f, strs, pc->a, &err);
  f[pc->dst] = v.num;
  if (err) {
    rs.fatal(pc, "array subscript out of range");
    return res;
  }
  KOV_NEXT();
}
}

#undef KOV_STORE
#undef KOV_NEXT
#undef KOV_JUMP

std::string list_instructions(const CodeSection& sec) {
  static const char* const names[] = {"halt", "mov", "add", "sub", "mul", "div", "neg", "muladd", "mulsub", "submul", "mul3",
                                      "pow", "exp", "log", "sqrt", "fn", "eq", "ne", "lt", "le", "gt", "ge", "and",
                                      "or", "not", "min", "max", "jmp", "jz", "jnz", "back", "fordone", "loadidx",
                                      "storeidx", "strset", "streval"};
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
