// BOUNDS statements as linear inequality constraints of the fit. Every
// comparison of a chain such as 0 <= a b <= 10 gives one constraint per
// (left, right) operand pair, in the order the comparisons are written; the
// statements' constraints are listed last statement first and named Bound0,
// Bound1, ... in that order. A side is a parameter or a number; a comparison
// of two parameters (a >= b) relates them. A strict comparison (< or >)
// keeps a small margin.
#include <cmath>
#include <string>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/bounds.h"

namespace kovdorv {
namespace {

int32_t parameter_index(const StepSetup& run, const ParsedOperand& op) {
  if (op.is_number) return -1;
  for (size_t k = 0; k < run.parameters.size(); ++k) {
    const StepParameter& p = run.parameters[k];
    if (p.name.size() != op.name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < p.name.size() && same; ++i)
      same =
          std::toupper(static_cast<unsigned char>(p.name[i])) == std::toupper(static_cast<unsigned char>(op.name[i]));
    if (same) return static_cast<int32_t>(k);
  }
  return -1;
}

// One comparison left <= right (or left < right). Returns nonzero after a message.
int32_t add_comparison(StepRun& run, const ParsedOperand& left, const ParsedOperand& right, bool strict,
                       std::vector<ParamBound>& out) {
  const int32_t li = parameter_index(run, left), ri = parameter_index(run, right);
  for (const ParsedOperand* side : {&left, &right}) {
    if (!side->is_number && parameter_index(run, *side) < 0) {
      host_msg_put(kProcCatalogue, proc_msg::kBoundsNameUnknown, static_cast<int64_t>(side->name.size()),
                   side->name.c_str());
      return 1;
    }
  }
  ParamBound b;
  b.strict = strict;
  b.text = left.name + (strict ? " < " : " <= ") + right.name;
  if (li >= 0 && li == ri) {
    // A parameter compared with itself: a <= a always holds, a < a never.
    if (strict) {
      host_msg_put(kProcCatalogue, proc_msg::kBoundsNeverHold, static_cast<int64_t>(b.text.size()), b.text.c_str());
      return 1;
    }
    return 0;
  }
  if (li >= 0 && ri >= 0) {  // two parameters: left <= right
    b.param = li;
    b.other = ri;
    out.push_back(b);
    return 0;
  }
  if (li < 0 && ri < 0) {
    // Two numbers: no parameter is involved; a false one makes the problem infeasible.
    if (left.value > right.value || (strict && left.value == right.value)) {
      host_msg_put(kProcCatalogue, proc_msg::kBoundsNeverHold, static_cast<int64_t>(b.text.size()), b.text.c_str());
      return 1;
    }
    return 0;
  }
  if (ri >= 0) {  // number <= parameter: a lower bound
    b.param = ri;
    b.value = left.value;
    b.upper = false;
  } else {  // parameter <= number: an upper bound
    b.param = li;
    b.value = right.value;
    b.upper = true;
  }
  out.push_back(b);
  return 0;
}

}  // namespace

int32_t setup_bounds(StepRun& run) {
  std::vector<std::vector<ParamBound>> per_statement;
  for (StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const BoundsStatement* st = n->as<BoundsStatement>();
    if (st == nullptr) continue;
    std::vector<ParamBound> mine;
    for (const BoundChain& chain : st->chains) {
      int32_t previous = 0;
      for (size_t g = 0; g < chain.groups.size(); ++g) {
        const int32_t start = chain.groups[g].start;
        const int32_t end =
            g + 1 < chain.groups.size() ? chain.groups[g + 1].start : static_cast<int32_t>(chain.operands.size());
        const int32_t op = chain.groups[g].op;
        for (int32_t l = previous; l < start; ++l)
          for (int32_t r = start; r < end; ++r) {
            const ParsedOperand& L = chain.operands[static_cast<size_t>(l)];
            const ParsedOperand& R = chain.operands[static_cast<size_t>(r)];
            int32_t failed = 0;
            if (op == BOUND_LE) failed = add_comparison(run, L, R, false, mine);
            else if (op == BOUND_LT) failed = add_comparison(run, L, R, true, mine);
            else if (op == BOUND_GE) failed = add_comparison(run, R, L, false, mine);
            else if (op == BOUND_GT) failed = add_comparison(run, R, L, true, mine);
            if (failed != 0) return 1;
          }
        previous = start;
      }
    }
    per_statement.push_back(std::move(mine));
  }
  run.bounds.clear();
  for (auto it = per_statement.rbegin(); it != per_statement.rend(); ++it)
    run.bounds.insert(run.bounds.end(), it->begin(), it->end());
  for (size_t i = 0; i < run.bounds.size(); ++i) run.bounds[i].name = "Bound" + std::to_string(i);
  return 0;
}

std::vector<RefitConstraint> bounds_constraints(const std::vector<ParamBound>& bounds, std::vector<std::int32_t>& terms,
                                                std::vector<double>& coefficients) {
  std::vector<RefitConstraint> out;
  std::size_t pairs = 0;
  for (const ParamBound& b : bounds) pairs += b.other >= 0 ? 1 : 0;
  terms.assign(2 * pairs, 0);
  coefficients.assign(2 * pairs, 0.0);
  std::size_t at = 0;
  for (const ParamBound& b : bounds) {
    RefitConstraint c;
    if (b.other >= 0) {
      c.form = kConstraintSumOfTerms;
      c.sense = kConstraintLe;
      c.rhs = 0;
      c.index = 2;
      terms[at] = b.param;
      terms[at + 1] = b.other;
      coefficients[at] = 1.0;
      coefficients[at + 1] = -1.0;
      c.term_indices = &terms[at];
      c.term_coefficients = &coefficients[at];
      at += 2;
    } else {
      c.form = kConstraintOneParameter;
      c.sense = b.upper ? kConstraintLe : kConstraintGe;
      c.rhs = b.value;
      c.index = b.param;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace kovdorv
