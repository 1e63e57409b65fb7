// Block plans: which code sections can run over blocks of observations, and
// the columns their values take (see vm.h). A section qualifies when it is
// straight-line code whose every value depends on the current observation
// only; each value gets a column, reused once nobody reads it again.
#include <algorithm>
#include <atomic>
#include <limits>
#include <span>

#include "platform/lang/program_impl.h"
#include "platform/lang/vm.h"

namespace kov::lang {

namespace {

// Cells an instruction reads, for the instructions a block section may hold;
// false for the rest (jumps, arrays, character values, early halts).
bool block_reads(const Instr& in, std::vector<int>* reads) {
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
      for (int k = 0; k < in.b; ++k) reads->push_back(in.a + k);
      return true;
    default: return false;
  }
}

// What each cell of the frame is. A table of a word and a byte by cell: the
// layout is made when the code is, at the compiler's peak; the few cells
// bound outside the frame are looked up.
struct CellKinds {
  static constexpr std::uint8_t kLiteral = 1;  // constants
  static constexpr std::uint8_t kReset0 = 2;   // set to missing before each observation
  static constexpr std::uint8_t kInput = 4;    // data-input cells
  std::vector<int> sym;                        // cell -> symbol id, or -1 (temporaries)
  std::vector<std::uint8_t> flags;             // by cell
  std::vector<std::pair<int, int>> externals;  // (cell, external index), by cell
  bool literal(std::size_t c) const { return (flags[c] & kLiteral) != 0; }
  bool reset0(std::size_t c) const { return (flags[c] & kReset0) != 0; }
  bool input(std::size_t c) const { return (flags[c] & kInput) != 0; }
  int external(std::size_t c) const {  // the external index of cell c, or -1
    const auto it = std::lower_bound(externals.begin(), externals.end(), std::pair<int, int>(static_cast<int>(c), -1));
    return it != externals.end() && it->first == static_cast<int>(c) ? it->second : -1;
  }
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
      if (i + 1 != sec.code.size() || in.a != kExecOk) return false;
      continue;
    }
    if (!block_reads(in, &reads)) return false;
    for (int r : reads) {
      auto u = static_cast<std::size_t>(r);
      if (!written[u] && !live[u] && !k.literal(u)) {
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
    if (written[u] && !k.reset0(u) && !k.input(u)) return false;
  }
  return true;
}

// The values of a section, numbered: -1 - column for those in shared columns,
// else the index of the writing instruction. Per instruction: the values of
// its operands (flat, instruction i's from first_operand[i] to
// first_operand[i + 1]) and the last instruction that reads its own value;
// cur ends as each cell's final value.
struct Values {
  std::vector<int> cur;
  std::vector<int> operands;
  std::vector<std::size_t> first_operand;
  std::vector<int> last_use;
};

Values number_values(const CodeSection& sec, std::size_t count, const std::vector<int>& shared_col) {
  const std::size_t N = shared_col.size();
  Values val;
  val.cur.assign(N, std::numeric_limits<int>::min());
  for (std::size_t c = 0; c < N; ++c) {
    if (shared_col[c] >= 0) val.cur[c] = -1 - shared_col[c];
  }
  val.first_operand.reserve(count + 1);
  val.last_use.resize(count);
  std::vector<int> reads;
  for (std::size_t i = 0; i < count; ++i) {
    block_reads(sec.code[i], &reads);
    val.first_operand.push_back(val.operands.size());
    for (int r : reads) {
      int v = val.cur[static_cast<std::size_t>(r)];
      val.operands.push_back(v);
      if (v >= 0) val.last_use[static_cast<std::size_t>(v)] = static_cast<int>(i);
    }
    val.last_use[i] = static_cast<int>(i);
    val.cur[static_cast<std::size_t>(sec.code[i].dst)] = static_cast<int>(i);
  }
  val.first_operand.push_back(val.operands.size());
  return val;
}

// The block instruction of `in`, its operands in columns (the destination is set by the caller).
BlockOp block_op(const Instr& in, const std::vector<int>& operand_cols, BlockPlan* plan) {
  BlockOp op;
  op.op = in.op;
  op.fn = in.fn;
  if (in.op == Opc::Fn) {
    op.a = static_cast<int>(plan->fn_args.size());
    op.b = in.b;
    plan->fn_args.insert(plan->fn_args.end(), operand_cols.begin(), operand_cols.end());
  } else {
    if (operand_cols.size() > 0) op.a = operand_cols[0];
    if (operand_cols.size() > 1) op.b = operand_cols[1];
    if (operand_cols.size() > 2) op.c = operand_cols[2];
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
  return op;
}

// How many values of a section stay to the end of its run, each in a column
// of its own: the final values of the symbols it writes.
int kept_values(const CodeSection& sec, std::size_t count, const CellKinds& k) {
  std::vector<char> written(k.sym.size(), 0);
  int kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<std::size_t>(sec.code[i].dst);
    if (k.sym[c] >= 0 && !written[c]) ++kept;
    written[c] = 1;
  }
  return kept;
}

// Second pass: instructions over columns. Each write gets a fresh column, so an
// instruction never writes a column it reads; columns of values nobody reads
// again are reused, which keeps the block's working set small. False, with
// the plan left empty, when the section needs more than kMaxBlockColumns.
bool plan_section(const CodeSection& sec, const CellKinds& k, const std::vector<int>& shared_col, int shared,
                  BlockPlan* plan) {
  const std::size_t N = k.sym.size();
  const std::size_t count = sec.code.size() - 1;  // without the final halt
  if (shared + kept_values(sec, count, k) > kMaxBlockColumns) {
    // Too many columns whatever the order: a long program is told so before
    // its values are numbered, which would cost several words an instruction.
    *plan = BlockPlan{};
    return false;
  }
  const Values val = number_values(sec, count, shared_col);
  const std::vector<int>& cur = val.cur;
  // Final values of symbols stay to the end of the run.
  std::vector<char> keep(count, 0);
  for (std::size_t c = 0; c < N; ++c)
    if (k.sym[c] >= 0 && cur[c] >= 0) keep[static_cast<std::size_t>(cur[c])] = 1;
  std::vector<int> column(count, -1), free_cols, operand_cols;
  int next = shared;
  auto col_of = [&](int v) { return v < 0 ? -1 - v : column[static_cast<std::size_t>(v)]; };
  plan->ops.clear();
  plan->fn_args.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const int> ov(val.operands.data() + val.first_operand[i],
                                  val.first_operand[i + 1] - val.first_operand[i]);
    operand_cols.clear();
    for (int v : ov) operand_cols.push_back(col_of(v));
    BlockOp op = block_op(sec.code[i], operand_cols, plan);
    int d;
    if (!free_cols.empty()) {
      d = free_cols.back();
      free_cols.pop_back();
    } else if (next < kMaxBlockColumns) {
      d = next++;
    } else {
      *plan = BlockPlan{};
      return false;
    }
    column[i] = d;
    op.dst = d;
    plan->ops.push_back(op);
    // Columns whose last reader this was go back to the pool (after the
    // destination was taken, so that it never equals an operand).
    for (std::size_t q = 0; q < ov.size(); ++q) {
      int v = ov[q];
      if (v < 0 || keep[static_cast<std::size_t>(v)] ||
          val.last_use[static_cast<std::size_t>(v)] != static_cast<int>(i))
        continue;
      if (std::find(ov.begin(), ov.begin() + static_cast<std::ptrdiff_t>(q), v) !=
          ov.begin() + static_cast<std::ptrdiff_t>(q))
        continue;
      if (v != static_cast<int>(i)) free_cols.push_back(column[static_cast<std::size_t>(v)]);
    }
    if (!keep[i] && val.last_use[i] == static_cast<int>(i)) free_cols.push_back(d);  // nobody reads it
  }
  plan->columns = next;
  plan->restore.clear();
  plan->ext.clear();
  plan->result.clear();
  for (std::size_t c = 0; c < N; ++c) {
    int v = cur[c];
    if (v == std::numeric_limits<int>::min() || k.literal(c)) continue;
    bool computed = v >= 0;
    if (k.sym[c] < 0) continue;                    // temporaries are nobody's to observe
    if (!computed && shared_col[c] < 0) continue;  // not staged (not a constant: above)
    int col = col_of(v);
    plan->restore.emplace_back(static_cast<int>(c), col);
    if (const int e = k.external(c); e >= 0) plan->ext.emplace_back(e, col);
    if (computed) plan->result.emplace_back(k.sym[c], col);
  }
  std::sort(plan->result.begin(), plan->result.end());
  plan->capable = true;
  return true;
}

CellKinds cell_kinds(const Program::Impl& P, const CompiledCode& cc) {
  const std::size_t N = static_cast<std::size_t>(cc.frame_size);
  CellKinds k;
  k.sym.assign(N, -1);
  k.flags.assign(N, 0);
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    if (si.cell < 0 || static_cast<std::size_t>(si.cell) >= N) continue;
    auto c = static_cast<std::size_t>(si.cell);
    if (si.is_char) continue;
    k.sym[c] = static_cast<int>(i);
    if (si.literal || P.literal_kind(static_cast<int>(i))) k.flags[c] |= CellKinds::kLiteral;
    if (P.input_count_of(static_cast<int>(i)) > 0) k.flags[c] |= CellKinds::kInput;
  }
  for (int c : cc.reset0) k.flags[static_cast<std::size_t>(c)] |= CellKinds::kReset0;
  // A cell bound twice keeps its last external, as a table by cell would.
  for (std::size_t e = cc.externals.size(); e-- > 0;)
    k.externals.emplace_back(cc.externals[e].first, static_cast<int>(e));
  std::stable_sort(k.externals.begin(), k.externals.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  k.externals.erase(std::unique(k.externals.begin(), k.externals.end(),
                                [](const auto& x, const auto& y) { return x.first == y.first; }),
                    k.externals.end());
  return k;
}

// The shared columns: first the cells the block sections read before writing
// them, the data-input cells and the externals (staged), then the constants
// the sections read. Sets shared_col (cell -> column, or -1): a cell is
// staged or a constant, never both.
void lay_out_shared(const Program::Impl& P, const CompiledCode& cc, const CellKinds& k,
                    const std::vector<int>* live_plain, const std::vector<int>* live_derivs,
                    std::vector<int>* shared_col, BlockLayout* L) {
  const std::size_t N = k.sym.size();
  auto stage = [&](int c) {
    auto u = static_cast<std::size_t>(c);
    if ((*shared_col)[u] >= 0 || k.literal(u)) return;
    (*shared_col)[u] = static_cast<int>(L->staged.size());
    L->staged.push_back(c);
    L->staged_ext.push_back(k.external(u));
  };
  if (live_plain)
    for (int c : *live_plain) stage(c);
  if (live_derivs)
    for (int c : *live_derivs) stage(c);
  for (std::size_t c = 0, e = 0; c < N; ++c) {  // in the order of the cells, the externals' among them
    const bool bound = e < k.externals.size() && k.externals[e].first == static_cast<int>(c);
    if (bound) ++e;
    if (k.input(c) || bound) stage(static_cast<int>(c));
  }
  int next = static_cast<int>(L->staged.size());
  std::vector<int> reads;
  for (const CodeSection* sec : {&cc.plain, &cc.derivs}) {
    if (sec == &cc.plain ? !live_plain : !live_derivs) continue;
    for (const Instr& in : sec->code) {
      if (in.op == Opc::Halt) continue;
      block_reads(in, &reads);
      for (int r : reads) {
        auto u = static_cast<std::size_t>(r);
        if (k.literal(u) && (*shared_col)[u] < 0) {
          (*shared_col)[u] = next++;
          L->constants.emplace_back((*shared_col)[u], P.frame.data()[r]);
        }
      }
    }
  }
  L->shared = next;
}

// What the caller sets before each observation, for sections run one at a time.
void plan_snapshots(const Program::Impl& P, const CompiledCode& cc, const CellKinds& k, BlockLayout* L) {
  const std::size_t N = k.sym.size();
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    if (si.is_char || si.cell < 0 || static_cast<std::size_t>(si.cell) >= N) continue;
    auto c = static_cast<std::size_t>(si.cell);
    if (k.literal(c)) continue;
    // Generated derivative symbols are never assigned by the source; those of
    // retained symbols carry like their base.
    bool caller_set = !si.assigned && !si.retained && si.base < 0;
    if (const int e = k.external(c); e >= 0) {
      if (caller_set) L->snap_ext.push_back(e);
      continue;
    }
    if (caller_set || k.reset0(c) || k.input(c)) L->snap_cells.push_back(si.cell);
  }
  L->snap_strings = cc.reset0_strings;
  for (std::size_t t = 0; t < P.text_cells.size(); ++t)
    if (!P.info[static_cast<std::size_t>(P.text_cells[t].sym)].assigned) L->snap_texts.push_back(static_cast<int>(t));
}

}  // namespace

void build_block_layout(const Program::Impl& P, CompiledCode* cc) {
  static std::atomic<long> generations{0};
  BlockLayout L;
  L.generation = ++generations;
  const std::size_t N = static_cast<std::size_t>(cc->frame_size);
  const CellKinds k = cell_kinds(P, *cc);
  std::vector<int> live_plain, live_derivs;
  bool plain_ok = analyse_section(cc->plain, k, &live_plain);
  bool derivs_ok = analyse_section(cc->derivs, k, &live_derivs);
  std::vector<int> shared_col(N, -1);
  lay_out_shared(P, *cc, k, plain_ok ? &live_plain : nullptr, derivs_ok ? &live_derivs : nullptr, &shared_col, &L);
  plain_ok = plain_ok && L.shared <= kMaxBlockColumns;
  derivs_ok = derivs_ok && L.shared <= kMaxBlockColumns;
  if (plain_ok) plain_ok = plan_section(cc->plain, k, shared_col, L.shared, &L.plain);
  if (derivs_ok) derivs_ok = plan_section(cc->derivs, k, shared_col, L.shared, &L.derivs);
  plan_snapshots(P, *cc, k, &L);
  // A section that runs one observation at a time beside one in blocks keeps
  // a snapshot per slot of what the caller sets; that storage has the same
  // bound as the columns.
  const std::size_t snapped = L.snap_cells.size() + L.snap_ext.size();
  if (plain_ok != derivs_ok && snapped > static_cast<std::size_t>(kMaxBlockColumns)) plain_ok = derivs_ok = false;
  if (!plain_ok && !derivs_ok) {
    // Nothing runs in blocks: no columns are ever made.
    L.plain = BlockPlan{};
    L.derivs = BlockPlan{};
    L.constants.clear();
    L.staged.clear();
    L.staged_ext.clear();
    L.shared = 0;
  }
  cc->block = std::move(L);
}

}  // namespace kov::lang
