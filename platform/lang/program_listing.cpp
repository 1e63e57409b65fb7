// Listings of a program: source statements, generated code, derivative
// blocks, dependencies and the cross reference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lang/program_impl.h"

namespace kov::lang {

namespace {

// A missing value prints as a lone ".". Others get up to 15 significant digits, so 0.1 shows as
// 0.1 rather than 0.10000000000000001, and two values that differ only beyond the 15th digit look
// alike.
std::string num(double v) {
  if (is_missing(v)) return ".";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A higher number binds tighter. expr_text compares a child's level with its parent's to decide on
// parentheses, so only the order of the levels and their ties matter. Level 9 is for nodes that
// print as one closed unit, such as names, calls and elements.
int prec(NodeOp op) {
  switch (op) {
    case NodeOp::Or: return 1;
    case NodeOp::And: return 2;
    case NodeOp::Eq:
    case NodeOp::Ne:
    case NodeOp::Lt:
    case NodeOp::Le:
    case NodeOp::Gt:
    case NodeOp::Ge: return 3;
    case NodeOp::Concat: return 4;
    case NodeOp::Add:
    case NodeOp::Sub: return 5;
    case NodeOp::Mul:
    case NodeOp::Div: return 6;
    case NodeOp::Neg:
    case NodeOp::Not: return 7;
    case NodeOp::Pow:
    case NodeOp::Min:
    case NodeOp::Max: return 8;
    default: return 9;
  }
}

// Reached from expr_text only for a function whose FnInfo has no name. Functions without a case of
// their own all print as _FN, so the listing can't tell them apart.
const char* internal_fn_name(Fn f) {
  switch (f) {
    case Fn::NormPdf: return "_NORMPDF";
    case Fn::Polygamma: return "_POLYGAMMA";
    case Fn::SumD: return "_DSUM";
    case Fn::MeanD: return "_DMEAN";
    case Fn::MinSel: return "_MINSEL";
    case Fn::MaxSel: return "_MAXSEL";
    case Fn::PowLog: return "LOG";
    default: return "_FN";
  }
}

std::string parens(const std::string& s) {
  std::string r;
  r.reserve(s.size() + 2);
  r.push_back('(');
  r.append(s);
  r.push_back(')');
  return r;
}

}  // namespace

// Builds the text from the node tree by recursion, with e an index into the pool. Spacing and
// redundant parentheses of the source are not reproduced: parentheses appear only where
// precedence, grouping or a negative constant calls for them.
std::string expr_text(const Program::Impl& P, int e) {
  const Node& n = P.pool.node(e);
  // Renders operand a under a parent of level p. A looser child is always wrapped; one of equal
  // level only when `right` is set, which marks the side the operator does not group on. So a - (b
  // - c) keeps its parentheses, 5 against 5 on the right, while (a - b) - c prints as a - b - c.
  auto sub = [&](int a, int p, bool right) {
    std::string s = expr_text(P, a);
    int q = prec(P.pool.node(a).op);
    if (q < p || (right && q == p && q != 9)) return parens(s);
    return s;
  };
  int p = prec(n.op);
  switch (n.op) {
    // A constant has level 9, so sub would never wrap it. The sign is therefore handled here:
    // subtracting -2 from x prints x - (-2).
    case NodeOp::Const: return P.pool.value(n) < 0 ? parens(num(P.pool.value(n))) : num(P.pool.value(n));
    case NodeOp::Var: return std::string(P.name_of(n.sym));
    case NodeOp::Str: {
      std::string s = "'";
      for (char c : P.pool.text(n)) {
        // A quote inside the string is doubled, so it's is printed as 'it''s'.
        if (c == '\'') s += '\'';
        s += c;
      }
      return s + "'";
    }
    case NodeOp::Neg: return std::string("-").append(sub(n.args[0], p, false));
    case NodeOp::Not: return std::string("NOT ").append(sub(n.args[0], p, false));
    case NodeOp::Cond:
      return "IFN(" + expr_text(P, n.args[0]) + ", " + expr_text(P, n.args[1]) + ", " + expr_text(P, n.args[2]) + ")";
    // For an element, n.sym indexes P.arrays, not the symbols as it does for Var.
    case NodeOp::Index: return P.arrays[static_cast<std::size_t>(n.sym)].name + "{" + expr_text(P, n.args[0]) + "}";
    case NodeOp::Call: {
      const FnInfo& fi = fn_info(n.fn);
      std::string s = fi.name ? fi.name : internal_fn_name(n.fn);
      s += "(";
      for (std::size_t i = 0; i < n.args.size(); ++i) {
        if (i) s += ", ";
        s += expr_text(P, n.args[i]);
      }
      return s + ")";
    }
    default: break;
  }
  // Stays "?" for a node kind that has no case below. Everything that gets this far is printed as
  // binary, so it must have two arguments.
  const char* op = "?";
  switch (n.op) {
    case NodeOp::Add: op = " + "; break;
    case NodeOp::Sub: op = " - "; break;
    case NodeOp::Mul: op = " * "; break;
    case NodeOp::Div: op = " / "; break;
    case NodeOp::Pow: op = " ** "; break;
    case NodeOp::Eq: op = " = "; break;
    case NodeOp::Ne: op = " ^= "; break;
    case NodeOp::Lt: op = " < "; break;
    case NodeOp::Le: op = " <= "; break;
    case NodeOp::Gt: op = " > "; break;
    case NodeOp::Ge: op = " >= "; break;
    case NodeOp::And: op = " & "; break;
    case NodeOp::Or: op = " | "; break;
    case NodeOp::Min: op = " >< "; break;
    case NodeOp::Max: op = " <> "; break;
    case NodeOp::Concat: op = " || "; break;
    default: break;
  }
  // Level 8 groups to the right, so there it is the left operand that needs parentheses on a tie:
  // (a ** b) ** c keeps them and a ** (b ** c) prints as a ** b ** c. For the other operators the
  // flags are swapped.
  bool right_assoc = n.op == NodeOp::Pow || n.op == NodeOp::Min || n.op == NodeOp::Max;
  return sub(n.args[0], p, right_assoc) + op + sub(n.args[1], p, !right_assoc);
}

namespace {

// Appends the statements to os, indented by 2 * depth + 2 spaces, and recurses with a larger depth
// for nested bodies. Bodies are always written between DO and END, even a single statement, so an
// ELSE can't attach to the wrong IF.
void list_stmts(const Program::Impl& P, std::span<const Stmt> list, int depth, std::ostringstream& os) {
  std::string ind(static_cast<std::size_t>(2 * depth + 2), ' ');
  for (const Stmt& s : list) {
    switch (s.kind) {
      case StmtKind::Assign:
        // A non-negative array() marks an assignment to an element, which is named by the array
        // and its subscript; otherwise s.target names the variable.
        if (s.array() >= 0)
          os << ind << P.arrays[static_cast<std::size_t>(s.array())].name << "{" << expr_text(P, s.subscript())
             << "} = " << expr_text(P, s.expr) << ";\n";
        else os << ind << P.name_of(s.target) << " = " << expr_text(P, s.expr) << ";\n";
        break;
      case StmtKind::If:
        os << ind << "IF " << expr_text(P, s.expr) << " THEN DO;\n";
        list_stmts(P, s.body(), depth + 1, os);
        if (s.has_else) {
          os << ind << "END; ELSE DO;\n";
          list_stmts(P, s.else_body(), depth + 1, os);
        }
        os << ind << "END;\n";
        break;
      case StmtKind::Group:
        os << ind << "DO;\n";
        list_stmts(P, s.body(), depth + 1, os);
        os << ind << "END;\n";
        break;
      case StmtKind::DoIter:
        os << ind << "DO " << P.name_of(s.target) << " = " << expr_text(P, s.expr) << " TO " << expr_text(P, s.to());
        // A negative expression index means that the clause was not given, so BY, WHILE and UNTIL
        // are each printed only when present.
        if (s.by() >= 0) os << " BY " << expr_text(P, s.by());
        if (s.while_cond() >= 0) os << " WHILE(" << expr_text(P, s.while_cond()) << ")";
        if (s.until_cond() >= 0) os << " UNTIL(" << expr_text(P, s.until_cond()) << ")";
        os << ";\n";
        list_stmts(P, s.body(), depth + 1, os);
        os << ind << "END;\n";
        break;
      case StmtKind::DoWhile:
      case StmtKind::DoUntil:
        os << ind << "DO " << (s.kind == StmtKind::DoWhile ? "WHILE(" : "UNTIL(") << expr_text(P, s.expr) << ");\n";
        list_stmts(P, s.body(), depth + 1, os);
        os << ind << "END;\n";
        break;
      case StmtKind::Select:
        os << ind << "SELECT";
        if (s.expr >= 0) os << "(" << expr_text(P, s.expr) << ")";
        os << ";\n";
        for (std::size_t i = 0; i < s.when_values().size(); ++i) {
          os << ind << "  WHEN (";
          for (std::size_t j = 0; j < s.when_values()[i].size(); ++j)
            os << (j ? ", " : "") << expr_text(P, s.when_values()[i][j]);
          os << ") DO;\n";
          // Two levels deeper, because WHEN itself already stands one level inside SELECT.
          list_stmts(P, s.when_bodies()[i], depth + 2, os);
          os << ind << "  END;\n";
        }
        if (s.has_else) {
          os << ind << "  OTHERWISE DO;\n";
          list_stmts(P, s.else_body(), depth + 2, os);
          os << ind << "  END;\n";
        }
        os << ind << "END;\n";
        break;
      case StmtKind::Leave: os << ind << "LEAVE;\n"; break;
      case StmtKind::Continue: os << ind << "CONTINUE;\n"; break;
      case StmtKind::Return: os << ind << "RETURN;\n"; break;
      case StmtKind::Delete: os << ind << "DELETE;\n"; break;
      case StmtKind::Stop: os << ind << "STOP;\n"; break;
      case StmtKind::Null: break;
    }
  }
}

// Collects the assignments to the plain variable sym at any nesting depth; assignments to array
// elements are passed over. The bodies are visited whatever the statement's kind. A SELECT's
// OTHERWISE is searched before its WHENs, so the order can differ from the listing's. The pointers
// refer into the given lists and last only as long as those do.
void find_assignments(std::span<const Stmt> list, int sym, std::vector<const Stmt*>* out) {
  for (const Stmt& s : list) {
    if (s.kind == StmtKind::Assign && s.array() < 0 && s.target == sym) out->push_back(&s);
    find_assignments(s.body(), sym, out);
    find_assignments(s.else_body(), sym, out);
    for (const auto& b : s.when_bodies()) find_assignments(b, sym, out);
  }
}

}  // namespace

std::string Program::list_program() const {
  std::ostringstream os;
  os << "Program statements\n";
  int i = 1;
  for (const Program::Impl::SourceStatement& s : impl_->sources) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5d  line %-5d ", i++, s.line);
    // The text is taken by its stored length, so it need not be terminated.
    os << buf << std::string_view(s.text, static_cast<std::size_t>(s.text_length)) << "\n";
  }
  return os.str();
}

std::string Program::list_code() const {
  Impl& P = *impl_;
  std::ostringstream os;
  os << "Model program with derivatives\n";
  // With neither generated statements nor directions, the program's own statements are the whole
  // listing. Otherwise with_derivatives() supplies the sequence in parts, printed one after the
  // other as a single program.
  if (P.generated.empty() && P.directions.empty()) list_stmts(P, P.stmts, 0, os);
  else {
    for (const std::span<const Stmt> part : P.with_derivatives()) list_stmts(P, part, 0, os);
  }
  if (!P.generated_exprs.empty()) {
    os << "Expressions\n";
    list_stmts(P, P.generated_exprs, 0, os);
  }
  return os.str();
}

// Prints one entry per derivative with its row and column, its name and the expressions assigned
// to it. A null block, or one without entries, gives "No derivatives.".
std::string Program::list_block(const CodeBlock* block) const {
  const Impl& P = *impl_;
  std::ostringstream os;
  if (block == nullptr || block->entries == nullptr) return "No derivatives.\n";
  os << (block->order == kovdorv::kDeriveSecond ? "Second derivatives\n" : "First derivatives\n");
  const Impl::StatementSpans program = P.with_derivatives();
  for (int i = 0; i < block->entry_count; ++i) {
    const kovdorv::DerivEntry& e = block->entries[i];
    const SymInfo& si = P.info[static_cast<std::size_t>(e.symbol->id)];
    std::string name;
    // The second direction is tested first because a second derivative has a base too, and would
    // otherwise be named as a first derivative. dir1 and dir2 are positions in P.directions, which
    // holds the symbol ids.
    if (si.dir2 >= 0)
      name = "d2(" + P.sym_name(si.base) + ")/d(" + P.sym_name(P.directions[static_cast<std::size_t>(si.dir1)]) +
             ")d(" + P.sym_name(P.directions[static_cast<std::size_t>(si.dir2)]) + ")";
    else if (si.base >= 0)
      name = "d(" + P.sym_name(si.base) + ")/d(" + P.sym_name(P.directions[static_cast<std::size_t>(si.dir1)]) + ")";
    else name = P.name_of(e.symbol->id);
    os << "  [" << e.row << "," << e.column << "] " << name;
    // A literal's value is read from its symbol, with no search for assignments.
    if (si.literal) {
      os << " = " << num(*e.symbol->value) << "  (constant)\n";
      continue;
    }
    std::vector<const Stmt*> defs;
    for (const std::span<const Stmt> part : program) find_assignments(part, e.symbol->id, &defs);
    find_assignments(P.generated_exprs, e.symbol->id, &defs);
    if (defs.empty()) os << " = 0\n";
    // A derivative assigned in several places, as in the branches of an IF, gets one line per
    // assignment, the later ones starting with "or".
    for (std::size_t k = 0; k < defs.size(); ++k)
      os << (k ? "      or " : " = ") << expr_text(P, defs[k]->expr) << "   (line " << defs[k]->line << ")\n";
  }
  return os.str();
}

std::string Program::list_dependencies() const {
  const Impl& P = *impl_;
  std::ostringstream os;
  os << "Dependencies\n";
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    if (si.hidden || !si.assigned) continue;
    auto deps = dependencies(&impl_->record(static_cast<int>(i)));
    os << "  " << P.name_of(static_cast<int>(i)) << ":";
    if (deps.empty()) os << " (constants only)";
    for (HostSymbol* d : deps) os << " " << P.name_of(d->id);
    os << "\n";
  }
  return os.str();
}

// Flattens the per-statement symbol entries into uses, sorts them by symbol, then walks them in
// step with P.info to make one row per symbol. Rows are gathered before printing because the
// column widths depend on all of them.
std::string Program::list_cross_reference() const {
  const Impl& P = *impl_;
  // Statements become the lines they start on; two statements on one line
  // name it once.
  auto lines = [&P](const std::vector<int>& stmts) {
    std::vector<int> out;
    for (int s : stmts) {
      // A statement index outside P.sources falls back to the index plus one: 4 is shown as 5.
      const int line = s >= 0 && static_cast<std::size_t>(s) < P.sources.size()
                           ? P.sources[static_cast<std::size_t>(s)].line
                           : s + 1;
      if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    }
    std::string text;
    for (int l : out) text += (text.empty() ? "" : " ") + std::to_string(l);
    return text.empty() ? std::string("-") : text;
  };
  struct Row {
    std::string name, type, set, used;
  };
  std::vector<Row> rows;
  // 8 is the length of the headings "Variable" and "Assigned". The widths must never fall below a
  // cell's length, since the padding is an unsigned subtraction.
  std::size_t name_width = 8, set_width = 8;
  // The uses by symbol, each symbol's in statement order.
  struct SymbolUse {
    std::int32_t symbol;
    std::uint32_t statement : 31;
    std::uint32_t assigns : 1;
  };
  std::vector<SymbolUse> uses;
  for (std::size_t st = 0; st < P.symbols_from.size(); ++st) {
    // A statement's entries run up to where the next one's start, and the last statement's to the
    // end. With starts 0, 2, 5 and 7 entries, statement 1 owns entries 2 to 4.
    const std::size_t end = st + 1 < P.symbols_from.size() ? P.symbols_from[st + 1] : P.statement_symbols.size();
    for (std::size_t k = P.symbols_from[st]; k < end; ++k) {
      const std::uint32_t entry = P.statement_symbols[k];
      const auto statement = static_cast<std::uint32_t>(st);
      // An entry may carry both flags, and then yields two uses, so the statement is listed under
      // both Assigned and Used.
      if (entry & StatementSymbol::kAssigns) uses.push_back({StatementSymbol::symbol(entry), statement, 1});
      if (entry & StatementSymbol::kReads) uses.push_back({StatementSymbol::symbol(entry), statement, 0});
    }
  }
  // Stability matters: uses was filled in statement order, and only the symbol is compared, so a
  // plain sort could mix up the line numbers within a symbol.
  std::stable_sort(uses.begin(), uses.end(),
                   [](const SymbolUse& x, const SymbolUse& y) { return x.symbol < y.symbol; });
  auto next_use = uses.begin();
  std::vector<int> defined_at, used_at;
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    defined_at.clear();
    used_at.clear();
    // This must run before the test that skips hidden symbols. If a skipped symbol's uses were
    // left unread, next_use would stay on them and no later symbol would match.
    for (; next_use != uses.end() && next_use->symbol == static_cast<std::int32_t>(i); ++next_use)
      (next_use->assigns ? defined_at : used_at).push_back(next_use->statement);
    // Only what the program's statements name: not the generated symbols,
    // nor variables the host or the procedure defined that no statement uses.
    if (si.hidden || (defined_at.empty() && used_at.empty())) continue;
    rows.push_back({P.sym_name(static_cast<int>(i)), si.is_char ? "char" : "num", lines(defined_at), lines(used_at)});
    name_width = std::max(name_width, rows.back().name.size());
    set_width = std::max(set_width, rows.back().set.size());
  }
  std::ostringstream os;
  auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    // The type column is 6 wide, so a type name longer than that would make the unsigned padding
    // wrap around.
    std::string line = "  " + a + std::string(name_width - a.size() + 2, ' ') + b + std::string(6 - b.size(), ' ') + c +
                       std::string(set_width - c.size() + 2, ' ') + d;
    os << line << "\n";
  };
  os << "Cross reference (line numbers)\n";
  row("Variable", "Type", "Assigned", "Used");
  for (const Row& r : rows) row(r.name, r.type, r.set, r.used);
  return os.str();
}

}  // namespace kov::lang
