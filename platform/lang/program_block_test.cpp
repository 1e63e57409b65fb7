// Block execution against one-observation-at-a-time execution: every
// symbol's value and every run's result must be the same, bit for bit, with
// slots that meet missing values, domain errors or overflow re-run one at a
// time. The models are those of the derivative fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lang/program.h"
#include "platform/lang/vm.h"

namespace kov::lang {
namespace {

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct Model {
  std::string name, program;
  std::vector<std::pair<std::string, double>> params;
  std::vector<std::string> userder;
};

// The models of testdata/deriv_fixtures.txt (programs and parameter values).
std::vector<Model> load_models() {
  std::ifstream in("testdata/deriv_fixtures.txt");
  EXPECT_TRUE(in.good()) << "fixture file missing";
  std::vector<Model> models;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) == 0) {
      models.emplace_back();
      models.back().name = line.substr(5);
    } else if (models.empty()) {
      continue;
    } else if (line.rfind("| ", 0) == 0) {
      models.back().program += line.substr(2) + "\n";
    } else if (line.rfind("params ", 0) == 0) {
      std::istringstream is(line.substr(7));
      std::string t;
      while (is >> t) {
        auto eq = t.find('=');
        models.back().params.emplace_back(t.substr(0, eq), std::stod(t.substr(eq + 1)));
      }
    } else if (line.rfind("userder", 0) == 0) {
      std::istringstream is(line.substr(7));
      std::string t;
      while (is >> t) models.back().userder.push_back(t);
    }
  }
  return models;
}

// A program with first and second derivatives requested as the procedure
// does, parameters in the caller's memory.
struct Compiled {
  std::unique_ptr<Program> prog;
  std::vector<double> values;
};

Compiled compile(const Model& m) {
  Compiled c;
  c.prog = Program::parse(m.program, m.name + ".kov");
  Program& p = *c.prog;
  std::vector<HostSymbol*> params, generated;
  c.values.resize(m.params.size());
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    params.push_back(p.add_parameter(m.params[i].first, {m.params[i].second}));
    c.values[i] = m.params[i].second;
    if (std::find(m.userder.begin(), m.userder.end(), m.params[i].first) == m.userder.end())
      generated.push_back(params.back());
  }
  for (std::size_t i = 0; i < params.size(); ++i) params[i]->value = &c.values[i];
  CodeBlock first{}, second{};
  p.derive(&first, {p.find("MODEL.y")}, generated, 101);
  std::vector<HostSymbol*> F;
  std::size_t gi = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (gi < generated.size() && generated[gi] == params[i]) F.push_back(first.derivatives.items[gi++]);
    else F.push_back(p.find("DER." + m.params[i].first));
  }
  p.derive(&second, F, params, 201);
  p.finalize();
  return c;
}

// Values of x: ordinary ones with missing values, domain errors and overflow among them.
std::vector<double> observations(int n) {
  const double special[] = {missing_value(), 0.0, -1.0, -2.5, 1e200, -1e200, 800.0, -800.0, 1e-310};
  std::vector<double> xs;
  for (int i = 0; i < n; ++i) xs.push_back(i % 17 == 5 ? special[(i / 17) % 9] : 0.05 + 5.0 * ((i * 37) % 101) / 101.0);
  return xs;
}

std::vector<const HostSymbol*> numeric_symbols(const Program& p) {
  std::vector<const HostSymbol*> v;
  for (const HostSymbol* s : p.every_symbol())
    if (s->type == 'n' && s->value != nullptr) v.push_back(s);
  return v;
}

std::vector<std::uint64_t> snapshot(const std::vector<const HostSymbol*>& syms) {
  std::vector<std::uint64_t> v;
  for (const HostSymbol* s : syms) v.push_back(bits(*s->value));
  return v;
}

struct Outcome {
  ExecResult result;
  std::vector<std::uint64_t> cells;
};

void expect_same_result(const ExecResult& got, const ExecResult& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.errors, want.errors);
  EXPECT_EQ(got.missing_generated, want.missing_generated);
  EXPECT_EQ(got.first.line, want.first.line);
  EXPECT_EQ(got.first.column, want.first.column);
  EXPECT_EQ(got.first.statement, want.first.statement);
  EXPECT_EQ(got.first.message == nullptr, want.first.message == nullptr);
  if (got.first.message != nullptr && want.first.message != nullptr) {
    EXPECT_STREQ(got.first.message, want.first.message);
  }
}

// Runs `xs` one at a time on the main instance, then again in blocks (the
// last one partial), fetching the slots in order; returns the number of slots
// the block path computed itself. by_plan: each slot staged by the copies of
// the staging plan instead of block_stage.
int expect_blocks_match_scalar(Program& p, const std::vector<double>& xs, bool derivatives, bool by_plan = false) {
  HostSymbol* x = p.find("x");
  EXPECT_NE(x, nullptr);
  if (x == nullptr) return 0;
  const auto syms = numeric_symbols(p);
  p.reset(1);
  std::vector<Outcome> scalar;
  for (double v : xs) {
    p.reset(0);
    *x->value = v;
    Outcome o;
    o.result = p.execute(derivatives);
    o.cells = snapshot(syms);
    scalar.push_back(o);
  }
  Instance& inst = p.main_instance();
  p.reset(1);
  int computed = 0;
  const int total = static_cast<int>(xs.size());
  for (int start = 0; start < total; start += Instance::kBlockSize) {
    const int n = std::min(Instance::kBlockSize, total - start);
    int pairs = 0;
    double* const* plan = by_plan ? inst.block_stage_plan(&pairs) : nullptr;
    EXPECT_EQ(plan != nullptr, by_plan);
    for (int j = 0; j < n; ++j) {
      p.reset(0);
      *x->value = xs[static_cast<std::size_t>(start + j)];
      if (plan == nullptr) inst.block_stage(j);
      for (int k = 0; k < pairs; ++k) plan[2 * k + 1][j] = *plan[2 * k];
    }
    inst.block_run(n, derivatives);
    const std::uint8_t* rerun = inst.block_rerun_flags();
    std::vector<const double*> cols;
    for (const HostSymbol* s : syms) cols.push_back(inst.block_column(s));
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE("observation " + std::to_string(start + j) +
                   ", x = " + std::to_string(xs[static_cast<std::size_t>(start + j)]));
      const Outcome& o = scalar[static_cast<std::size_t>(start + j)];
      if (!rerun[j]) {
        ++computed;
        for (std::size_t k = 0; k < syms.size(); ++k)
          if (cols[k] != nullptr) {
            EXPECT_EQ(bits(cols[k][j]), o.cells[k]) << syms[k]->name;
          }
      }
      expect_same_result(inst.block_fetch(j), o.result);
      EXPECT_EQ(snapshot(syms), o.cells);
    }
  }
  return computed;
}

TEST(ProgramBlock, ModelsMatchOneAtATimeBitForBit) {
  const std::vector<std::string> block_models = {"exponential",  "logistic", "rational", "gaussian_peaks",
                                                 "intermediate", "user_der", "functions"};
  const auto xs = observations(600);  // two full blocks and a partial one
  auto models = load_models();
  ASSERT_GE(models.size(), 12u);
  for (const Model& m : models) {
    SCOPED_TRACE(m.name);
    Compiled c = compile(m);
    bool expected = std::find(block_models.begin(), block_models.end(), m.name) != block_models.end();
    Instance& inst = c.prog->main_instance();
    // The derivatives of abs, min and max branch.
    EXPECT_EQ(inst.block_capable(true), expected && m.name != "functions");
    EXPECT_EQ(inst.block_capable(false), expected);
    // The staging plan exists when no slot needs a one-at-a-time snapshot.
    int pairs = -1;
    const bool planned = inst.block_stage_plan(&pairs) != nullptr;
    EXPECT_EQ(planned, inst.block_capable(false) && inst.block_capable(true));
    if (planned) {
      EXPECT_GE(pairs, static_cast<int>(m.params.size()));  // the parameters at least
    } else {
      EXPECT_EQ(pairs, 0);
    }
    for (bool derivatives : {false, true}) {
      if (planned) {
        SCOPED_TRACE("staged by the plan");
        expect_blocks_match_scalar(*c.prog, xs, derivatives, true);
      }
      int computed = expect_blocks_match_scalar(*c.prog, xs, derivatives);
      // Ordinary observations are computed by the block path, not re-run.
      if (inst.block_capable(derivatives) && m.name != "functions") {
        EXPECT_GE(computed, 500);
      }
      if (!inst.block_capable(derivatives)) {
        EXPECT_EQ(computed, 0);
      }
    }
  }
}

// Programs whose observations cannot run side by side: control flow, arrays,
// and values carried from one observation to the next. Forced through the
// block calls anyway, every slot is re-run and, fetched in order, they give
// the one-at-a-time sequence.
TEST(ProgramBlock, NonQualifyingProgramsRunOneAtATime) {
  struct Case {
    const char* name;
    const char* program;
  } cases[] = {
      {"if", "if x > 1 then y = a*x; else y = a;\n"},
      {"loop", "y = 0;\ndo i = 1 to 3; y = y + a*x; end;\n"},
      {"array", "array v{2} v1-v2;\nv1 = x; v2 = a;\nk = 1 + (x > 1);\ny = v{k}*x;\n"},
      {"retain", "retain s 0;\ns = s + a*x;\ny = s;\n"},
      {"lag", "retain last;\ny = x - last;\nlast = x;\n"},
      {"parameter assigned", "y = a*x;\na = a + 1;\n"},
      {"delete", "y = a*x;\ndelete;\n"},
      {"character", "w = 'lo';\nif x > 1 then w = 'hi';\ny = a*x + (w = 'hi');\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Program::parse(c.program);
    double a = 1.5;
    p->add_parameter("a", {a})->value = &a;
    p->finalize();
    EXPECT_FALSE(p->main_instance().block_capable(false));
    EXPECT_EQ(p->main_instance().block_stage_plan(nullptr), nullptr);
    a = 1.5;
    std::vector<double> xs = {0.5, 2.0, missing_value(), 3.0, -1.0};
    // The scalar run assigns the parameter in one case; both runs start from 1.5.
    p->reset(1);
    std::vector<Outcome> scalar;
    const auto syms = numeric_symbols(*p);
    for (double v : xs) {
      p->reset(0);
      *p->find("x")->value = v;
      Outcome o;
      o.result = p->execute(false);
      o.cells = snapshot(syms);
      scalar.push_back(o);
    }
    a = 1.5;
    p->reset(1);
    Instance& inst = p->main_instance();
    for (std::size_t j = 0; j < xs.size(); ++j) {
      p->reset(0);
      *p->find("x")->value = xs[j];
      inst.block_stage(static_cast<int>(j));
    }
    inst.block_run(static_cast<int>(xs.size()), false);
    for (std::size_t j = 0; j < xs.size(); ++j) {
      SCOPED_TRACE("observation " + std::to_string(j));
      EXPECT_EQ(inst.block_rerun_flags()[j], 1);
      expect_same_result(inst.block_fetch(static_cast<int>(j)), scalar[j].result);
      EXPECT_EQ(snapshot(syms), scalar[j].cells);
    }
  }
}

// A straight-line program keeps a column for every variable and constant it
// computes or reads; one that would need more than kMaxBlockColumns runs one
// observation at a time instead (its block storage grew by 2 KB a statement),
// with the same results through the block calls.
TEST(ProgramBlock, ProgramsBeyondTheColumnLimitRunOneAtATime) {
  const struct {
    int statements;  // each a variable and a constant of its own
    bool blocks;
  } cases[] = {{kMaxBlockColumns / 4, true}, {kMaxBlockColumns / 2 + 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.statements) + " statements");
    std::string text;
    for (int k = 1; k <= c.statements; ++k) text += "z" + std::to_string(k) + " = x*a + " + std::to_string(k) + ";\n";
    text += "MODEL.y = z" + std::to_string(c.statements) + ";\n";
    auto p = Program::parse(text);
    double a = 1.5;
    HostSymbol* pa = p->add_parameter("a", {a});
    pa->value = &a;
    CodeBlock first{};
    p->derive(&first, {p->find("MODEL.y")}, {pa}, 101);
    p->finalize();
    Instance& inst = p->main_instance();
    EXPECT_EQ(inst.block_capable(false), c.blocks);
    EXPECT_EQ(inst.block_capable(true), c.blocks);
    EXPECT_EQ(inst.block_stage_plan(nullptr) != nullptr, c.blocks);
    const auto xs = observations(300);
    for (bool derivatives : {false, true}) {
      const int computed = expect_blocks_match_scalar(*p, xs, derivatives);
      if (c.blocks) {
        EXPECT_GT(computed, 250);
      } else {
        EXPECT_EQ(computed, 0);
      }
    }
  }
}

// A cell reset before each observation or a data input may be read before the
// program writes it: nothing is carried, so the program qualifies. An external
// the program assigns (an output at the caller's address) gets each slot's value.
TEST(ProgramBlock, CellsResetPerObservationDoNotCarry) {
  auto p = Program::parse("y = sum(prev, x);\nprev = 2*x;\nx = x + 1;\nz = x*a;\nw = 1/x;\n");
  double a = 0.25, w = 0;
  p->add_parameter("a", {a})->value = &a;
  p->define_external("w", &w);
  p->declare_input({"x"});
  p->finalize();
  EXPECT_TRUE(p->main_instance().block_capable(false));
  auto xs = observations(300);
  EXPECT_GT(expect_blocks_match_scalar(*p, xs, false), 0);
  EXPECT_GT(expect_blocks_match_scalar(*p, xs, false, true), 0);
}

// Instances of one program in two threads, each running blocks, give the
// main instance's one-at-a-time results.
TEST(ProgramBlock, InstancesRunBlocksOnThreads) {
  auto models = load_models();
  auto it = std::find_if(models.begin(), models.end(), [](const Model& m) { return m.name == "gaussian_peaks"; });
  ASSERT_NE(it, models.end());
  Compiled c = compile(*it);
  Program& p = *c.prog;
  // Instances read the parameters from their own cells.
  auto prog = Program::parse(it->program);
  std::vector<HostSymbol*> params;
  for (auto& [n, v] : it->params) params.push_back(prog->add_parameter(n, {v}));
  HostSymbol* model = prog->find("MODEL.y");
  CodeBlock first{};
  prog->derive(&first, {model}, params, 101);
  prog->finalize();
  std::vector<const HostSymbol*> outs = {model};
  for (int k = 0; k < first.derivatives.count; ++k) outs.push_back(first.derivatives.items[k]);
  const auto xs = observations(1000);
  HostSymbol* x = prog->find("x");
  std::vector<std::uint64_t> want;
  prog->reset(1);
  for (double v : xs) {
    prog->reset(0);
    *x->value = v;
    prog->execute(true);
    for (const HostSymbol* s : outs) want.push_back(bits(*s->value));
  }
  (void)p;
  auto worker = [&](std::vector<std::uint64_t>* got) {
    auto inst = prog->new_instance();
    inst->reset(1);
    const int total = static_cast<int>(xs.size());
    for (int start = 0; start < total; start += Instance::kBlockSize) {
      const int n = std::min(Instance::kBlockSize, total - start);
      for (int j = 0; j < n; ++j) {
        inst->reset(0);
        inst->cell(x) = xs[static_cast<std::size_t>(start + j)];
        inst->block_stage(j);
      }
      inst->block_run(n, true);
      for (int j = 0; j < n; ++j) {
        if (inst->block_rerun_flags()[j]) {
          inst->block_fetch(j);
          for (const HostSymbol* s : outs) got->push_back(bits(inst->cell(s)));
        } else {
          for (const HostSymbol* s : outs) {
            const double* col = inst->block_column(s);  // none for constant derivatives
            got->push_back(bits(col != nullptr ? col[j] : inst->cell(s)));
          }
        }
      }
    }
  };
  std::vector<std::uint64_t> got1, got2;
  std::thread t1(worker, &got1), t2(worker, &got2);
  t1.join();
  t2.join();
  EXPECT_EQ(got1, want);
  EXPECT_EQ(got2, want);
}

}  // namespace
}  // namespace kov::lang
