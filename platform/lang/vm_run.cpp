// The interpreter of compiled programs: one observation at a time over a
// frame of cells (run_code, threaded dispatch), or a block of observations
// at a time over columns (run_block). Both give the same bits: neither
// contracts a*b + c into a fused multiply-add.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/vector_clones.h"
#include "platform/lang/program_impl.h"
#include "platform/lang/program_math.h"
#include "platform/lang/vm.h"

namespace kov::lang {

namespace {

// A missing value (NaN, the one value unequal to itself) counts as false, as 0 does; other values,
// negative ones included, are true.
inline bool truth(double v) { return v == v && v != 0.0; }
// Orders a missing value below every number, so sorting out < never depends on how NaN compares:
// missing < 5 is true, while 5 < missing and missing < missing are both false.
inline bool lt(double a, double b) {
  bool na = a != a, nb = b != b;
  if (na | nb) return na && !nb;
  return a < b;
}
// Two missing values are equal here, unlike plain NaN ==, so a program can test for a missing
// value with an ordinary comparison.
inline bool eq(double a, double b) {
  bool na = a != a, nb = b != b;
  if (na | nb) return na && nb;
  return a == b;
}

// A result of eval_slow. Only the member chosen by is_str has meaning; the other keeps its
// default, so a character value read as a number gives 0.
struct Value {
  bool is_str = false;
  double num = 0;
  std::string str;
};

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A comparison of two values, both character or both numeric.
double compare(NodeOp op, const Value& a, const Value& b) {
  if (a.is_str) {
    // Character values compare as if padded with blanks.
    std::string x = rtrim(a.str), y = rtrim(b.str);
    // c is -1, 0 or 1, and each operator tests its sign. "A " and "A" both trim to "A", so c is 0
    // and Eq, Le and Ge hold.
    int c = x < y ? -1 : (x == y ? 0 : 1);
    switch (op) {
      case NodeOp::Eq: return c == 0;
      case NodeOp::Ne: return c != 0;
      case NodeOp::Lt: return c < 0;
      case NodeOp::Le: return c <= 0;
      case NodeOp::Gt: return c > 0;
      default: return c >= 0;
    }
  }
  switch (op) {
    case NodeOp::Eq: return eq(a.num, b.num);
    case NodeOp::Ne: return !eq(a.num, b.num);
    case NodeOp::Lt: return lt(a.num, b.num);
    // Le and Ge are built from lt and eq rather than from a negated lt, which keeps the rule for
    // missing values in those two helpers alone.
    case NodeOp::Le: return lt(a.num, b.num) || eq(a.num, b.num);
    case NodeOp::Gt: return lt(b.num, a.num);
    default: return lt(b.num, a.num) || eq(a.num, b.num);
  }
}

// Evaluates the tree under node e by recursion, taking numbers from the frame f and text from
// strs. It serves the StrSet and StrEval instructions, whose operands may be character values that
// have no cell. A subscript out of range sets *err but does not stop the walk, and nothing here
// clears the flag, so the caller starts it at false and tests it afterwards.
Value eval_slow(const Program::Impl& P, const double* f, const std::vector<std::string>& strs, int e, bool* err) {
  const Node& n = P.pool.node(e);
  Value v;
  auto num = [&](int i) { return eval_slow(P, f, strs, n.args[static_cast<std::size_t>(i)], err).num; };
  switch (n.op) {
    case NodeOp::Const: v.num = P.pool.value(n); return v;
    case NodeOp::Str:
      v.is_str = true;
      v.str = P.pool.text(n);
      return v;
    case NodeOp::Var: {
      // The symbol's type decides where its value lives: character variables have a slot in strs,
      // numeric ones a cell in the frame.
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
      v.num = compare(n.op, a, b);
      return v;
    }
    // The right operand is evaluated only if the left does not settle the result, so a bad
    // subscript on the right of a false And raises nothing.
    case NodeOp::And: v.num = truth(num(0)) && truth(num(1)); return v;
    case NodeOp::Or: v.num = truth(num(0)) || truth(num(1)); return v;
    case NodeOp::Not: v.num = !truth(num(0)); return v;
    // Only the chosen branch is evaluated. A missing condition is not true and takes the last
    // argument.
    case NodeOp::Cond:
      return truth(num(0)) ? eval_slow(P, f, strs, n.args[1], err) : eval_slow(P, f, strs, n.args[2], err);
    case NodeOp::Index: {
      double s = num(0);
      const ArrayInfo& a = P.arrays[static_cast<std::size_t>(n.sym)];
      int k = static_cast<int>(s);
      // The test is written as a negation so that a missing subscript, which fails every
      // comparison, lands in the error branch. Subscripts start at 1: with three elements, 3 reads
      // elements[2] and 4 sets the flag.
      if (!(s >= 1 && k <= static_cast<int>(a.elements.size()))) {
        *err = true;
        v.num = missing_value();
        return v;
      }
      // The elements are symbol numbers, not cells, so each goes through info and an array may
      // lead to text as well as numbers.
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

// A power's base that is not positive, met in the power's derivative with
// respect to its exponent (the logarithm of the base).
constexpr const char* kPowerBaseMessage =
    "the base of ** is not positive, so the power has no derivative with respect to its exponent";

// Messages of the functions' domain errors, made once.
const char* fn_error_message(Fn f) {
  // The strings are built on first use and never changed, because the results keep the pointers
  // from c_str(). The index is the value of Fn, so the loop must make an entry for each value,
  // also for functions that have no name.
  static const std::vector<std::string> msgs = [] {
    std::vector<std::string> m;
    for (int i = 0; i < static_cast<int>(Fn::End_); ++i) {
      const char* name = fn_info(static_cast<Fn>(i)).name;
      if (static_cast<Fn>(i) == Fn::PowLog) m.emplace_back(kPowerBaseMessage);
      else m.push_back(std::string("invalid argument to function ") + (name ? name : "(in a derivative)"));
    }
    return m;
  }();
  return msgs[static_cast<std::size_t>(f)].c_str();
}

// What the handlers of one run_code call share in order to report errors. It owns nothing: res is
// the local result of that call, and cc and sec must outlive the run.
struct RunState {
  ExecResult* res;
  const CompiledCode* cc;
  const CodeSection* sec;
  const char* msg = nullptr;

  __attribute__((noinline)) void error(const Instr* at, const char* m) {
    // Only the first error keeps its place and message; later ones just raise the count. The place
    // list runs parallel to the code, so the instruction's offset in the section finds its entry.
    if (res->errors++ == 0) {
      const Place& p =
          cc->places[static_cast<std::size_t>(sec->place[static_cast<std::size_t>(at - sec->code.data())])];
      res->first.line = p.line;
      res->first.column = p.column;
      res->first.statement = p.statement;
      res->first.message = m;
    }
  }
  __attribute__((noinline)) void fatal(const Instr* at, const char* m) {
    // Setting the count back to 0 makes error() treat this one as the first, so the fatal error
    // replaces the place and message of an earlier counted error. The count then ends at 1.
    res->errors = 0;
    error(at, m);
    res->status = kExecFatal;
  }
  // A variable's new value is not finite: overflow becomes a counted error and a
  // missing value; a missing value that came from a missing operand is only counted.
  __attribute__((noinline)) double not_finite(const Instr* at, double v) {
    // 1e200 * 1e200 is infinite and becomes an error plus a missing value. A missing operand plus
    // 1 is NaN, which passes through and only raises missing_generated.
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

// The expression is computed in full before the cell is written, so dst may also be an operand.
// Only instructions flagged kCheck replace an infinite result; without the flag it is stored as it
// is.
#define KOV_STORE(expr)                                                         \
  do {                                                                          \
    double v_ = (expr);                                                         \
    if ((pc->flags & kCheck) && !std::isfinite(v_)) v_ = rs.not_finite(pc, v_); \
    f[pc->dst] = v_;                                                            \
  } while (0)

// Nothing tests for the end of the code, so each path through a section must reach an instruction
// that returns, such as a halt.
#define KOV_NEXT()                          \
  do {                                      \
    ++pc;                                   \
    goto* labels[static_cast<int>(pc->op)]; \
  } while (0)
// Targets are instruction indexes counted from the start of the section, not offsets from the
// current instruction.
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
  // The labels must stand in the order of Opc, since the opcode is the index. This checks only
  // their number: two swapped entries would compile and run the wrong handler.
  static_assert(sizeof(labels) / sizeof(labels[0]) == static_cast<int>(Opc::StrEval) + 1);
  ExecResult res;
  RunState rs{&res, &cc, &sec};
  const double missing = missing_value();
  const Instr* code = sec.code.data();
  const Instr* pc = code;
  // Counts the backward jumps of all loops in this run together, so nested loops share one limit.
  long backs = 0;
  const long max_back_edges = P.loop_limit;
  goto* labels[static_cast<int>(pc->op)];

op_halt:
  // The halt carries a status in a. A plain end with counted errors becomes kExecError, while a
  // fatal halt without a recorded message is reported as a STOP. If an error was recorded before
  // the STOP, its message and place are kept.
  if (pc->a != kExecOk) res.status = pc->a;
  if (res.status == kExecOk && res.errors > 0) res.status = kExecError;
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
  // A zero divisor is handled before dividing: 5 / 0 is a counted error, missing / 0 is not, and
  // both store a missing value. A missing divisor is not equal to 0 and goes on to the ordinary
  // store.
  if (__builtin_expect(b == 0.0, 0)) {
    if (a == a) rs.error(pc, "division by zero");
    f[pc->dst] = missing;
    KOV_NEXT();
  }
  KOV_STORE(a / b);
  KOV_NEXT();
}
op_pow : {
  double a = f[pc->a], b = f[pc->b];
  double v = std::pow(a, b);
  // An error is counted only if both operands were present; otherwise the missing value just
  // propagates. std::pow gives 1 for an exponent of 0 even with a missing base, and that finite
  // result is kept.
  if (!std::isfinite(v)) {
    if (a == a && b == b) rs.error(pc, "invalid arguments or overflow in a power");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_exp : {
  double v = std::exp(f[pc->a]);
  // Only positive overflow is caught, as for exp(1000). A missing argument gives NaN, which does
  // not equal HUGE_VAL and is stored without an error.
  if (__builtin_expect(v == HUGE_VAL, 0)) {
    rs.error(pc, "overflow in function EXP");
    v = missing;
  }
  f[pc->dst] = v;
  KOV_NEXT();
}
op_log : {
  double a = f[pc->a];
  // A missing argument fails this test too, and a == a in the other branch then keeps it from
  // being counted as an error.
  if (__builtin_expect(a > 0, 1)) {
    f[pc->dst] = std::log(a);
  } else {
    // The same instruction also computes the logarithm in a power's derivative; fn tells the two
    // apart so that the message names the power.
    if (a == a) rs.error(pc, pc->fn == kLogOfPowerBase ? kPowerBaseMessage : "invalid argument to function LOG");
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
  // The arguments lie in pc->b consecutive cells from pc->a on. The function's own return value is
  // stored even when it reports an error.
  double v = eval_fn(static_cast<Fn>(pc->fn), f + pc->a, pc->b, &derr);
  if (derr) rs.error(pc, fn_error_message(static_cast<Fn>(pc->fn)));
  f[pc->dst] = v;
  KOV_NEXT();
}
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
  f[pc->dst] = lt(f[pc->a], f[pc->b]) || eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_gt:
  f[pc->dst] = lt(f[pc->b], f[pc->a]);
  KOV_NEXT();
op_ge:
  f[pc->dst] = lt(f[pc->b], f[pc->a]) || eq(f[pc->a], f[pc->b]);
  KOV_NEXT();
op_and:
  // Both operands have been computed into cells by now, so the short circuit here skips only a
  // test.
  f[pc->dst] = truth(f[pc->a]) && truth(f[pc->b]);
  KOV_NEXT();
op_or:
  f[pc->dst] = truth(f[pc->a]) || truth(f[pc->b]);
  KOV_NEXT();
op_not:
  f[pc->dst] = !truth(f[pc->a]);
  KOV_NEXT();
op_min : {
  double a = f[pc->a], b = f[pc->b];
  // A missing operand is ignored: min(missing, 3) is 3, and the result is missing only if both
  // are.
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
  // A missing condition is not true, so it jumps here and does not jump in the handler below.
  if (!truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_jnz:
  if (truth(f[pc->a])) KOV_JUMP(pc->b);
  KOV_NEXT();
op_back:
  // With a limit of 3, three backward jumps pass and the fourth ends the run. This is what stops a
  // loop whose condition never turns false.
  if (++backs > max_back_edges) {
    // The message is static text (kept by pointer in the result).
    rs.fatal(pc, max_back_edges == 10000000 ? "a loop ran more than 10000000 times in one observation"
                                            : "a loop ran more times in one observation than its limit allows");
    return res;
  }
  KOV_JUMP(pc->a);
op_fordone : {
  double i = f[pc->a], to = f[pc->b], by = f[pc->c];
  // A zero step would never reach the bound, so it is refused before the loop test, as is a
  // missing one.
  if (by == 0.0 || by != by) {
    rs.fatal(pc, "DO loop step is zero or missing");
    return res;
  }
  if (i != i || to != to) KOV_JUMP(pc->dst);  // a missing bound ends the loop
  // dst holds the jump target for leaving the loop. From 1 to 3 by 1 the body runs for 1, 2 and 3,
  // and 4 > 3 leaves; a negative step turns the test around.
  if (by > 0 ? i > to : i < to) KOV_JUMP(pc->dst);
  KOV_NEXT();
}
op_loadidx:
op_storeidx : {
  double sub = f[pc->c];
  // b is the number of elements, so for 3 of them the range is 1 up to but not including 4, and
  // the floor test then refuses 2.5. A missing subscript fails the first comparison. Both tests
  // come before the cast to int below, which needs a value in range.
  if (!(sub >= 1 && sub < pc->b + 1.0) || sub != std::floor(sub)) {
    rs.fatal(pc, "array subscript out of range");
    return res;
  }
  // The table entries from a on hold the cells of the elements, so these need not be adjacent in
  // the frame. With a = 10 and a subscript of 3 the cell is tables[12].
  int cell = cc.tables[static_cast<std::size_t>(pc->a + static_cast<int>(sub) - 1)];
  if (pc->op == Opc::LoadIdx) {
    f[pc->dst] = f[cell];
  } else {
    // In a store dst names the source cell. Its value is checked on the way to the element, and
    // the source cell itself stays as it was.
    double v = f[pc->dst];
    if ((pc->flags & kCheck) && !std::isfinite(v)) v = rs.not_finite(pc, v);
    f[cell] = v;
  }
  KOV_NEXT();
}
op_strset : {
  {  // the value goes before the next jump
    bool err = false;
    Value v = eval_slow(P, f, strs, pc->a, &err);
    std::string& held = strs[static_cast<std::size_t>(pc->dst)];
    // Text is stored before err is tested; on an error the run ends here, so no later instruction
    // reads it. With b = 4, "placebo" is held as "plac", and b = 0 means no cut.
    held = v.str;
    // A variable with a LENGTH holds the value cut to that length.
    if (pc->b > 0 && held.size() > static_cast<std::size_t>(pc->b)) held.resize(static_cast<std::size_t>(pc->b));
    if (err) {
      rs.fatal(pc, "array subscript out of range");
      return res;
    }
  }
  KOV_NEXT();
}
op_streval : {
  {
    // The inner braces destroy v, which owns a string, before the computed goto leaves the
    // handler.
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

// ---- block execution -------------------------------------------------------------------

namespace {

constexpr int kStride = kColumnStride;

// Slots run through the whole section a chunk at a time, so that the chunk's
// columns stay in the first-level cache. A whole chunk always runs (slots past
// the block's count compute harmless leftovers), which gives the loops a fixed
// trip count the compiler vectorises without remainder code.
constexpr int kChunk = 64;
// A block is a whole number of chunks, so the last chunk stays inside its column. A stride that is
// a multiple of 8 doubles, or 64 bytes, keeps every column aligned if the first one is.
static_assert(Instance::kBlockSize % kChunk == 0 && kStride % 8 == 0);

// Runs one operation over a chunk. NaN added to bad[i] stays there whatever is added later, so one
// bad step marks the row for the rest of the plan. The column keeps the infinite or missing value;
// no error is counted or placed here.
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

// Compiled for the baseline and for AVX2 (vector_clones.h). Neither contracts
// a*b + c into a fused multiply-add, so both give the one-at-a-time path's
// results.
__attribute__((optimize("fp-contract=off"), KOV_AVX2_CLONES)) void run_chunk(const BlockPlan& plan, double* cols,
                                                                             double* __restrict bad) {
  bad = static_cast<double*>(__builtin_assume_aligned(bad, 64));
  for (const BlockOp& op : plan.ops) {
    auto col = [cols](int k) {
      return static_cast<double*>(__builtin_assume_aligned(cols + static_cast<std::ptrdiff_t>(k) * kStride, 64));
    };
    // __restrict promises that the target column is not one the operation reads, so a plan must
    // never reuse an operand's column as dst.
    double* __restrict d = col(op.dst);
    const double* __restrict a = col(op.a);
    const double* __restrict b = col(op.b);
    const double* __restrict c = col(op.c);
    switch (op.op) {
      case Opc::Mov: KOV_BLOCK_LOOP(a[i]); break;
      case Opc::Add: KOV_BLOCK_LOOP(a[i] + b[i]); break;
      case Opc::Sub: KOV_BLOCK_LOOP(a[i] - b[i]); break;
      case Opc::Mul: KOV_BLOCK_LOOP(a[i] * b[i]); break;
      // There are no tests for bad operands as in run_code: 1 / 0, log(0) and sqrt(-1) give an
      // infinity or NaN, which shows up in bad if the operation is checked.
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
      // Here a is an offset into fn_args and b the number of arguments, not columns. eval_fn wants
      // its arguments side by side, so they are gathered row by row, on the stack for up to 64 of
      // them.
      case Opc::Fn: {
        double args[64];
        std::vector<double> many;
        double* x = args;
        if (op.b > 64) {
          many.resize(static_cast<std::size_t>(op.b));
          x = many.data();
        }
        const std::int32_t* ac = plan.fn_args.data() + op.a;
        for (int i = 0; i < kChunk; ++i) {
          // Argument q of row i comes from column ac[q]: with ac = {4, 9}, row 3 reads element 3
          // of columns 4 and 9.
          for (int q = 0; q < op.b; ++q) x[q] = cols[static_cast<std::ptrdiff_t>(ac[q]) * kStride + i];
          bool derr = false;
          double v = eval_fn(static_cast<Fn>(op.fn), x, op.b, &derr);
          d[i] = v;
          // A domain error marks the row even if the returned value is finite, and this happens
          // whether or not op.check is set.
          bad[i] += derr ? std::numeric_limits<double>::quiet_NaN() : v - v;
        }
        break;
      }
      // Jumps, subscripted access and text have no column form and would be passed over with dst
      // unchanged, so a plan must not contain them.
      default: break;
    }
  }
}

#undef KOV_BLOCK_LOOP

}  // namespace

// Rounds n up to whole chunks: n = 100 computes rows 0 to 127, so columns and bad need room for
// that many. bad must be 64-byte aligned and set to 0 by the caller, because the chunks only add
// to it.
void run_block(const BlockPlan& plan, double* columns, int n, double* bad) {
  for (int s0 = 0; s0 < n; s0 += kChunk) run_chunk(plan, columns + s0, bad + s0);
}

}  // namespace kov::lang
