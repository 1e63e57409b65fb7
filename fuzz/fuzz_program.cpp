// Fuzz target: the model-program compiler with derivative generation. The
// input is a step's text (the statement parser picks out the programming
// statements and PARMS); a program that compiles gets its first and second
// derivatives generated, its code made, and runs for two observations.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/core/large_stack.h"
#include "platform/lang/program.h"
#include "platform/lang/statement.h"

namespace {

using kovdorv::HostSymbol;

void compile_and_run(const kovdorv::ParsedStep& step) {
  using kov::lang::Program;
  Program p;
  p.append_statements(kov::lang::program_source(step), 1, 1);
  std::vector<HostSymbol*> params;
  for (const kovdorv::StatementNode& n : step.nodes)
    if (const auto* parms = n.as<kovdorv::ParmsStatement>())
      for (const kovdorv::ParmGroup& g : parms->groups)
        for (const kovdorv::NameRef& name : g.names) params.push_back(p.add_parameter(name.name, g.values));
  std::vector<HostSymbol*> models = p.symbols_with_prefix("MODEL.");
  std::vector<kovdorv::CodeBlock> blocks(2);
  std::vector<HostSymbol*> firsts;
  if (!models.empty() && !params.empty()) {
    p.derive(&blocks[0], {models.front()}, params, 101);
    for (int i = 0; i < blocks[0].var_count; ++i)
      if (blocks[0].has_derivative[i] && blocks[0].derivatives.items[i])
        firsts.push_back(blocks[0].derivatives.items[i]);
    std::vector<HostSymbol*> with;
    for (int i = 0; i < blocks[0].var_count; ++i)
      if (blocks[0].has_derivative[i]) with.push_back(params[static_cast<std::size_t>(i)]);
    if (!firsts.empty()) p.derive(&blocks[1], firsts, with, 201);
  }
  // A runaway loop is stopped by the guard; a lower limit keeps each input
  // within the fuzzer's time limit under its instrumentation.
  p.set_loop_limit(100000);
  p.finalize();
  p.reset(1);
  for (int obs = 0; obs < 2; ++obs) {
    p.reset(0);
    for (HostSymbol* s = p.first_symbol(); s; s = s->next)
      if (s->kind == kovdorv::kSymVariable && s->type == 'n' && s->param_index < 0 && s->value) *s->value = 1.5 + obs;
    (void)p.execute(true);
  }
  (void)p.list_code();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;  // long inputs only slow the search down
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kovdorv::ParsedStep step = kov::lang::parse_step(text, "fuzz.kov");
  if (!step.ok()) return 0;
  // As in a step: on a thread with a large stack.
  kov::run_on_large_stack(
      [&] {
        try {
          compile_and_run(step);
        } catch (const kov::lang::SourceError&) {  // a compile error with its place
        } catch (const std::length_error&) {       // a program beyond the compiler's limits
        }
      },
      std::size_t{64} << 20);
  return 0;
}
