#include "platform/lang/shared_parts.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kov::lang {

namespace {

constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return std::min(kSaturated, a + b); }

struct Part {
  std::uint64_t size = 1;         // operations when written out
  std::uint64_t occurrences = 0;  // times written out in the roots
  int temp = -1;                  // its temporary, when it gets one
  int rewritten = -1;             // the node with its parts replaced by their temporaries
};

// Arguments of node n that the rewriting enters: none for a conditional.
bool opaque(const Node& n) { return n.op == NodeOp::Cond; }

bool may_share(const ExprPool& E, const Node& n) {
  if (n.op == NodeOp::Var || n.op == NodeOp::Const || n.op == NodeOp::Str || n.is_char) return false;
  for (int a : n.args)
    if (E.node(a).is_char) return false;
  return true;
}

}  // namespace

void share_parts(Program::Impl& P, const std::vector<int*>& roots, const Stmt& at, std::vector<Stmt>& out) {
  ExprPool& E = P.pool;
  // The parts the roots reach, by node. Arguments are made before the nodes
  // that hold them, so increasing ids go from the leaves up.
  std::unordered_map<int, Part> parts;
  std::vector<int> ids, stack;
  for (int* r : roots) stack.push_back(*r);
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (!parts.try_emplace(x).second) continue;
    ids.push_back(x);
    const Node& n = E.node(x);
    if (!opaque(n))
      for (int a : n.args) stack.push_back(a);
  }
  std::sort(ids.begin(), ids.end());
  for (int x : ids) {
    const Node& n = E.node(x);
    Part& p = parts[x];
    if (!opaque(n))
      for (int a : n.args) p.size = saturating_add(p.size, parts[a].size);
  }
  for (int* r : roots) parts[*r].occurrences += 1;
  bool any = false;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const Node& n = E.node(*it);
    Part& p = parts[*it];
    if (p.occurrences > 1 && p.size >= static_cast<std::uint64_t>(kSharedPartSize) && may_share(E, n)) {
      p.temp = 0;  // chosen; the symbol is made below
      any = true;
    }
    if (opaque(n)) continue;
    // A part in a temporary is written out once, whatever reads it.
    const std::uint64_t each = p.temp >= 0 ? 1 : p.occurrences;
    for (int a : n.args) {
      Part& q = parts[a];
      q.occurrences = saturating_add(q.occurrences, each);
    }
  }
  if (!any) return;
  for (int x : ids) {
    Part& p = parts[x];
    p.rewritten = x;
    const Node n = E.node(x);
    if (!opaque(n)) {
      std::vector<int> args;
      bool changed = false;
      for (int a : n.args) {
        const Part& q = parts[a];
        args.push_back(q.temp >= 0 ? E.var(q.temp) : q.rewritten);
        changed = changed || args.back() != a;
      }
      if (changed) p.rewritten = E.remake(x, std::move(args));
    }
    if (p.temp < 0) continue;
    p.temp = P.add_symbol("@t" + std::to_string(P.symbols_counted()));
    P.info[static_cast<std::size_t>(p.temp)].hidden = true;
    out.push_back(generated_assignment(p.temp, p.rewritten, at));
    out.back().shared_part = true;
  }
  for (int* r : roots) {
    const Part& p = parts[*r];
    *r = p.temp >= 0 ? E.var(p.temp) : p.rewritten;
  }
}

}  // namespace kov::lang
