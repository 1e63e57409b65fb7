// Compiling and binding the refit program (compiled_program.h).
#include "platform/refit/compiled_program.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>

namespace kov::refit {

// Adds the parameters to the program and files each symbol under the index its record gives, so
// records may come in any order. There are exactly count records, each index lies in 0 to count -
// 1 and none may repeat, so success means every slot is filled. parameters_set changes only at the
// end, which makes finish refuse after a partial failure.
std::int32_t CompiledProgram::set_parameters(const kovdorv::RefitParameterRecord* r, std::int32_t count,
                                             std::int32_t expected) {
  if (parameters_set || count != expected || (count > 0 && r == nullptr)) return 1;
  params.assign(static_cast<std::size_t>(count), nullptr);
  for (std::int32_t i = 0; i < count; ++i) {
    if (r[i].name == nullptr || r[i].name_length <= 0 || r[i].index < 0 || r[i].index >= count) return 1;
    auto& slot = params[static_cast<std::size_t>(r[i].index)];
    if (slot != nullptr) return 1;
    // Failures come back as status codes instead of exceptions. bad_alloc is caught first because
    // it derives from std::exception and would otherwise be reported as a plain 1.
    try {
      slot = program->add_parameter(std::string_view(r[i].name, static_cast<std::size_t>(r[i].name_length)), {0.0});
    } catch (const std::bad_alloc&) {
      return kovdorv::kRefitNoMemory;
    } catch (const std::exception&) {
      return 1;
    }
    if (slot == nullptr) return 1;
  }
  parameters_set = true;
  return 0;
}

// Ties each variable to where its value comes from. For a supplied variable, location is a slot
// number among the supplied values; for one read from the record, it is a byte offset.
std::int32_t CompiledProgram::set_variables(const kovdorv::RefitVariableRecord* r, std::int32_t count,
                                            const kovdorv::RefitEngineDescription& d, std::int64_t record_size) {
  if (variables_set || count != d.variable_count || (count > 0 && r == nullptr)) return 1;
  const std::int32_t supplied_count = d.supplied_per_observation;
  if (supplied_count != d.carried_count + 1) return 1;
  supplied.assign(static_cast<std::size_t>(supplied_count), nullptr);
  lang::Program& prog = *program;
  for (std::int32_t i = 0; i < count; ++i) {
    const kovdorv::RefitVariableRecord& v = r[i];
    if (v.name == nullptr || v.name_length <= 0) return 1;
    const std::string name(v.name, static_cast<std::size_t>(v.name_length));
    kovdorv::HostSymbol* s = prog.find(name);
    if (s == nullptr) {
      // A numeric variable the program does not name is defined here, so it still gets a symbol to
      // hold its slot or field.
      if (!v.numeric) return 1;  // a character variable the program never names
      s = prog.define(name, 'v', 'n');
    }
    if (v.source == kovdorv::kRefitSupplied) {
      if (!v.numeric || v.location < 0 || v.location >= supplied_count) return 1;
      auto& slot = supplied[static_cast<std::size_t>(v.location)];
      if (slot != nullptr) return 1;
      slot = s;
    } else if (v.source == kovdorv::kRefitFromRecord) {
      const std::int32_t width = v.numeric ? 8 : v.storage_length;
      // The field must lie wholly inside the record: with a record of 24 bytes, a numeric field at
      // offset 16 ends at 24 and just fits, and one at 17 is refused.
      if (v.location < 0 || width <= 0 || v.location + width > record_size) return 1;
      fields.push_back({s, v.location, width, v.numeric != 0});
    } else {
      return 1;
    }
  }
  // The number of supplied records is not checked against supplied_count, so a slot nobody claimed
  // shows up only here.
  for (auto* s : supplied)
    if (s == nullptr) return 1;
  variables_set = true;
  return 0;
}

// Needs both setters to have succeeded; a repeated call after success returns 0 without deriving
// again. It finds the objective and target, derives the target by each parameter and, if wanted,
// derives those results once more.
std::int32_t CompiledProgram::finish() {
  if (ready) return 0;
  if (!parameters_set || !variables_set) return kovdorv::kRefitRefused;
  lang::Program& prog = *program;
  kovdorv::CodeBlock block{}, second_block{};
  // The parameters the target depends on, which alone have second
  // derivatives.
  std::vector<std::size_t> kept;
  try {
    objective = prog.find(kovdorv::kRefitObjectiveName);
    const auto targets = prog.symbols_with_prefix("MODEL.");
    if (objective == nullptr || targets.empty()) return kovdorv::kRefitRefused;
    target = targets.front();
    // The weight counts only when the objective is computed from it.
    kovdorv::HostSymbol* w = prog.find("_WEIGHT_");
    for (kovdorv::HostSymbol* s : prog.dependencies(objective))
      if (w != nullptr && s == w) weight = w;
    const lang::InterruptsIgnoredWhileCompiling refits_stop_themselves;
    prog.derive(&block, {target}, params, 101);
    derivs.assign(params.size(), nullptr);
    // A null entry means the target has no derivative by that parameter; the index still matches
    // params.
    for (std::size_t j = 0; j < params.size(); ++j)
      if (block.has_derivative[j] != 0) derivs[j] = block.derivatives.items[j];
    // Packed lower triangle of a symmetric matrix: three parameters need 3 * 4 / 2 = 6 slots. It
    // is sized even when second derivatives are not wanted, and its entries then stay null.
    second.assign(params.size() * (params.size() + 1) / 2, nullptr);
    if (want_second) {
      std::vector<kovdorv::HostSymbol*> firsts, variables;
      for (std::size_t j = 0; j < params.size(); ++j)
        if (derivs[j] != nullptr) {
          // Remembers which parameter each position in the shortened lists stands for, so the
          // entries can be mapped back below.
          kept.push_back(j);
          firsts.push_back(derivs[j]);
          variables.push_back(params[j]);
        }
      if (!kept.empty()) prog.derive(&second_block, firsts, variables, 201);
    }
    prog.finalize();
  } catch (const std::bad_alloc&) {
    return kovdorv::kRefitNoMemory;
  } catch (const std::exception&) {
    return kovdorv::kRefitRefused;
  }
  for (std::int32_t i = 0; i < second_block.entry_count; ++i) {
    const kovdorv::DerivEntry& e = second_block.entries[i];
    if (e.row < 0 || e.column < 0 || static_cast<std::size_t>(e.row) >= kept.size() ||
        static_cast<std::size_t>(e.column) >= kept.size())
      continue;
    // Row and column count within kept. With kept = {0, 2}, row 1 and column 0 give a = 2, b = 0
    // and slot 2 * 3 / 2 + 0 = 3. Taking the larger index first sends (row, column) and (column,
    // row) to the same slot.
    const std::size_t a = std::max(kept[static_cast<std::size_t>(e.row)], kept[static_cast<std::size_t>(e.column)]);
    const std::size_t b = std::min(kept[static_cast<std::size_t>(e.row)], kept[static_cast<std::size_t>(e.column)]);
    second[a * (a + 1) / 2 + b] = e.symbol;
  }
  ready = true;
  return 0;
}

// Call after finish has succeeded, on a fresh object, since the lists are appended to and not
// cleared. Each list keeps the order of its counterpart in the compiled program, and a null symbol
// becomes a null pointer, so a missing derivative or weight can be tested for. The pointers lead
// into this instance and are good only while it lives.
void BoundInstance::bind(const CompiledProgram& c) {
  instance = c.program->new_instance();
  lang::Instance& in = *instance;
  auto cell = [&](const kovdorv::HostSymbol* s) { return s != nullptr ? &in.cell(s) : nullptr; };
  for (const kovdorv::HostSymbol* s : c.params) params.push_back(cell(s));
  for (const kovdorv::HostSymbol* s : c.derivs) derivs.push_back(cell(s));
  for (const kovdorv::HostSymbol* s : c.second) second.push_back(cell(s));
  for (const kovdorv::HostSymbol* s : c.supplied) supplied.push_back(cell(s));
  // Exactly one of the two pointers is set, the number cell or the text, which tells a reader how
  // to take the bytes at the offset.
  for (const CompiledProgram::Field& f : c.fields)
    fields.push_back(
        {f.numeric ? cell(f.symbol) : nullptr, f.numeric ? nullptr : &in.text(f.symbol), f.offset, f.length});
  objective = cell(c.objective);
  target = cell(c.target);
  weight = cell(c.weight);
}

}  // namespace kov::refit
