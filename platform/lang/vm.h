// Register bytecode of compiled programs and its interpreter. Operands are
// indices into one flat array of doubles (symbols, constants, temporaries).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/lang/program.h"

namespace kov::lang {

enum class Opc : std::uint8_t {
  Halt,  // a: status
  Mov,   // dst = a
  Add,
  Sub,
  Mul,
  Div,
  Neg,
  MulAdd,  // dst = a*b + c
  MulSub,  // dst = a*b - c
  SubMul,  // dst = c - a*b
  Mul3,    // dst = a*b*c
  Pow,
  Exp,
  Log,
  Sqrt,
  Fn,  // dst = fn(a[0 .. b-1]) (arguments in consecutive cells from a)
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  Min,
  Max,
  Jmp,       // to a
  Jz,        // if a is false or missing: to b
  Jnz,       // if a is true: to b
  Back,      // loop back edge to a (counted against the runaway guard)
  ForDone,   // if index a is past limit b with step c: to dst
  LoadIdx,   // dst = cell of table a (length b) at subscript c
  StoreIdx,  // cell of table a (length b) at subscript c = dst
  StrSet,    // string slot dst = expression node a (character values), cut to b characters when b > 0
  StrEval,   // dst = numeric expression node a that involves character values
};

inline constexpr std::uint8_t kCheck = 1;  // result is a variable's value: check it is finite
// Log's `fn`: the logarithm of the base of a power in the power's derivative
// with respect to its exponent (0: the program's own LOG).
inline constexpr std::uint16_t kLogOfPowerBase = 1;

struct Instr {
  Opc op = Opc::Halt;
  std::uint8_t flags = 0;
  std::uint16_t fn = 0;
  std::int32_t dst = 0, a = 0, b = 0, c = 0;
};

struct Place {
  int line = 0, column = 0, statement = -1;
};

struct CodeSection {
  std::vector<Instr> code;
  std::vector<int> place;  // per instruction: index into CompiledCode::places
};

// A section compiled for block execution: the same instructions over columns
// of Instance::kBlockSize slots. Column k starts at k*kColumnStride of the block
// storage; the stride is not a power of two, so that a loop's operand and result
// columns do not fall on the same cache sets.
inline constexpr int kColumnStride = Instance::kBlockSize + 8;
// The most columns (or per-slot snapshot cells) a program's block storage
// takes, about 17 MB. A longer program runs one observation at a time: its
// storage would grow by a column (2 KB) for every variable and constant it
// keeps, and its columns would no longer fit the processor's caches, where
// the block road gains its speed.
inline constexpr int kMaxBlockColumns = 8192;
struct BlockOp {
  Opc op = Opc::Halt;
  std::uint8_t check = 0;  // a slot whose result is not finite is re-run one at a time
  std::uint16_t fn = 0;
  std::int32_t dst = 0, a = 0, b = 0, c = 0;  // columns (Fn: a = offset in fn_args, b = count)
};

struct BlockPlan {
  bool capable = false;
  std::vector<BlockOp> ops;
  std::vector<std::int32_t> fn_args;
  int columns = 0;                           // columns used, the shared ones included
  std::vector<std::pair<int, int>> restore;  // (cell, column): what fetch puts in the frame
  std::vector<std::pair<int, int>> ext;      // (external, column): main instance: what fetch puts at the address
  std::vector<std::pair<int, int>> result;   // (symbol id, column) of the symbols the section computes, by id
};

// Columns shared by the sections: first the staged cells (set per slot by
// block_stage from what the caller left in the frame), then the constants.
struct BlockLayout {
  long generation = 0;
  std::vector<int> staged;      // column -> cell
  std::vector<int> staged_ext;  // column -> external index (main instance: read at its address), or -1
  std::vector<std::pair<int, double>> constants;  // (column, value)
  int shared = 0;
  BlockPlan plain, derivs;
  // For sections that do not run in blocks: what the caller sets before each
  // observation, snapshot per slot so that fetching the slots in order re-runs
  // them as the one-at-a-time sequence would.
  std::vector<int> snap_cells;
  std::vector<int> snap_ext;      // externals the program does not assign
  std::vector<int> snap_strings;  // string slots reset before each observation
  std::vector<int> snap_texts;    // host text buffers (index into text_cells) the program does not assign
};

struct CompiledCode {
  CodeSection plain;                 // the program without derivatives
  CodeSection derivs;                // with derivative statements
  CodeSection with_exprs;            // the compiled expressions with the statements they need (derivatives too)
  std::deque<Place> places;          // a deque: about one a statement, never copied as it grows
  std::vector<std::int32_t> tables;  // array element cells, per array from its offset
  std::vector<int> table_offset;     // per array number
  std::vector<int> reset0;           // cells set to missing before each observation
  std::vector<std::pair<int, double>> reset1;  // cells set at the start of a pass
  std::vector<int> reset0_strings;
  std::vector<std::pair<int, std::string>> reset1_strings;
  std::vector<std::pair<int, double*>> externals;  // (cell, bound address), copied in and out
  std::vector<std::size_t> written_externals;      // the externals the program assigns, copied out
  int frame_size = 0;
  int string_slots = 0;
  BlockLayout block;
};

// Builds the three code sections from the statement trees of the program.
void generate_code(Program::Impl& P, CompiledCode* out);
// Runs a section over `frame`.
ExecResult run_code(const Program::Impl& P, const CompiledCode& cc, const CodeSection& sec, double* frame,
                    std::vector<std::string>& strings);

std::string list_instructions(const CodeSection& sec);

// Decides which sections run in blocks and lays out their columns; called
// whenever the external bindings change.
void build_block_layout(const Program::Impl& P, CompiledCode* cc);
// Runs a block plan over slots [0, n) of `columns`; bad[i] becomes not finite for
// a slot that met a value the one-at-a-time path treats specially.
void run_block(const BlockPlan& plan, double* columns, int n, double* bad);

}  // namespace kov::lang
