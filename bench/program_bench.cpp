// Model programs with their derivatives, run by the bytecode interpreter over
// 1,000,000 observations, beside hand-written C++ of the same models.
//   bench_program --benchmark_filter=First   (value and first derivatives)
// Each run sums every observation's results (a sum per observation, so that
// the consumer does not make one long chain of additions that hides the cost
// of the evaluation). "vm" runs one observation per call, "block" runs Instance::kBlockSize
// observations per call. The block target is at most 3 times the hand-written
// time for first derivatives; the second-derivative runs are for reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/large_stack.h"
#include "platform/lang/program.h"
#include "platform/lang/statement.h"
#include "platform/lang/step.h"

namespace {

using kov::lang::CodeBlock;
using kov::lang::HostSymbol;
using kov::lang::Instance;
using kov::lang::Program;

constexpr int kObs = 1000000;

const std::vector<double>& xs() {
  static std::vector<double> v = [] {
    std::vector<double> r(kObs);
    for (int i = 0; i < kObs; ++i) r[static_cast<std::size_t>(i)] = 0.5 + 4.0 * (i % 1000) / 1000.0;
    return r;
  }();
  return v;
}

struct Model {
  const char* text;
  std::vector<std::pair<const char*, double>> params;
};

const Model kModels[] = {
    {"MODEL.y = a*exp(-b*x) + c;", {{"a", 2.5}, {"b", 0.7}, {"c", 0.3}}},
    {"MODEL.y = a / (1 + exp(-(x - b)/c));", {{"a", 10}, {"b", 3}, {"c", 0.8}}},
    {"MODEL.y = (b1 + b2*x + b3*x*x + b4*x*x*x) / (1 + b5*x + b6*x*x + b7*x*x*x);",
     {{"b1", 1288}, {"b2", 1491}, {"b3", 583}, {"b4", 75.4}, {"b5", 0.97}, {"b6", 0.39}, {"b7", 0.05}}},
    {"MODEL.y = a1*exp(-((x - m1)/s1)**2/2) + a2*exp(-((x - m2)/s2)**2/2);",
     {{"a1", 5}, {"m1", 2}, {"s1", 0.5}, {"a2", 3}, {"m2", 4}, {"s2", 1.2}}},
};

struct Compiled {
  std::unique_ptr<Program> prog;
  std::unique_ptr<Instance> inst;
  std::vector<double*> out;  // model, first derivatives, second derivatives
  double* x = nullptr;
};

Compiled compile(const Model& m, bool second) {
  Compiled c;
  c.prog = Program::parse(m.text);
  std::vector<HostSymbol*> params;
  for (auto& [n, v] : m.params) params.push_back(c.prog->add_parameter(n, {v}));
  HostSymbol* model = c.prog->find("MODEL.y");
  CodeBlock b1{}, b2{};
  c.prog->derive(&b1, {model}, params, 101);
  std::vector<HostSymbol*> F(b1.derivatives.items, b1.derivatives.items + b1.derivatives.count);
  if (second) c.prog->derive(&b2, F, params, 201);
  c.prog->finalize();
  c.inst = c.prog->new_instance();
  c.out.push_back(&c.inst->cell(model));
  for (HostSymbol* f : F) c.out.push_back(&c.inst->cell(f));
  for (int i = 0; i < b2.entry_count; ++i) c.out.push_back(&c.inst->cell(b2.entries[i].symbol));
  c.x = &c.inst->cell(c.prog->find("x"));
  c.inst->reset(1);
  return c;
}

void run_vm(benchmark::State& st, int model, bool second, bool with_reset) {
  Compiled c = compile(kModels[model], second);
  const auto& x = xs();
  for (auto _ : st) {
    double acc = 0;
    for (int i = 0; i < kObs; ++i) {
      if (with_reset) c.inst->reset(0);
      *c.x = x[static_cast<std::size_t>(i)];
      c.inst->execute(true);
      double row = 0;
      for (double* o : c.out) row += *o;
      acc += row;
    }
    benchmark::DoNotOptimize(acc);
  }
  st.counters["ns/obs"] = benchmark::Counter(static_cast<double>(kObs) * static_cast<double>(st.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same through the block calls: stage x per slot, run the block, read the
// results from the columns (slots flagged for re-run, none here, are fetched).
// The block_fetch runs make every slot current with block_fetch and read the
// cells instead, as a caller that needs the cells does.
void run_block(benchmark::State& st, int model, bool second, bool fetch) {
  Compiled c = compile(kModels[model], second);
  const auto& x = xs();
  std::vector<const HostSymbol*> syms;
  for (const HostSymbol* s = c.prog->first_symbol(); s != nullptr; s = s->next)
    for (double* o : c.out)
      if (o == &c.inst->cell(s)) syms.push_back(s);
  if (!c.inst->block_capable(true)) {
    st.SkipWithError("the model does not run in blocks");
    return;
  }
  constexpr int B = Instance::kBlockSize;
  std::vector<const double*> cols(syms.size());
  std::vector<double> rows(Instance::kBlockSize);
  std::vector<std::vector<double>> constant(syms.size());  // constant derivatives have no column
  for (auto _ : st) {
    double acc = 0;
    for (int start = 0; start < kObs; start += B) {
      const int n = std::min(B, kObs - start);
      for (int j = 0; j < n; ++j) {
        *c.x = x[static_cast<std::size_t>(start + j)];
        c.inst->block_stage(j);
      }
      c.inst->block_run(n, true);
      if (fetch) {  // every slot made current, results read from the cells
        for (int j = 0; j < n; ++j) {
          c.inst->block_fetch(j);
          double row = 0;
          for (double* o : c.out) row += *o;
          acc += row;
        }
        continue;
      }
      const std::uint8_t* rerun = c.inst->block_rerun_flags();
      for (std::size_t k = 0; k < syms.size(); ++k) {
        cols[k] = c.inst->block_column(syms[k]);
        if (cols[k] == nullptr) {
          constant[k].assign(B, c.inst->cell(syms[k]));
          cols[k] = constant[k].data();
        }
      }
      for (int j = 0; j < n; ++j) {
        if (!rerun[j]) continue;
        c.inst->block_fetch(j);
        double row = 0;
        for (const HostSymbol* s : syms) row += c.inst->cell(s);
        acc += row;
      }
      // Each observation's sum in the same order as the other runs, a column at a time.
      std::fill(rows.begin(), rows.end(), 0.0);
      for (const double* col : cols)
        for (int j = 0; j < n; ++j) rows[static_cast<std::size_t>(j)] += col[j];
      double sum = 0;
      for (int j = 0; j < n; ++j)
        if (!rerun[j]) sum += rows[static_cast<std::size_t>(j)];
      acc += sum;
    }
    benchmark::DoNotOptimize(acc);
  }
  st.counters["ns/obs"] = benchmark::Counter(static_cast<double>(kObs) * static_cast<double>(st.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Hand-written value and gradient of each model.
__attribute__((noinline)) int hand(int model, double x, const double* p, double* out) {
  switch (model) {
    case 0: {
      double e = std::exp(-p[1] * x);
      out[0] = p[0] * e + p[2];
      out[1] = e;
      out[2] = -p[0] * x * e;
      out[3] = 1;
      return 4;
    }
    case 1: {
      double e = std::exp(-(x - p[1]) / p[2]);
      double d = 1 + e;
      double y = p[0] / d;
      double g = p[0] * e / (d * d);
      out[0] = y;
      out[1] = 1 / d;
      out[2] = -g / p[2];
      out[3] = -g * (x - p[1]) / (p[2] * p[2]);
      return 4;
    }
    case 2: {
      double x2 = x * x, x3 = x2 * x;
      double num = p[0] + p[1] * x + p[2] * x2 + p[3] * x3;
      double den = 1 + p[4] * x + p[5] * x2 + p[6] * x3;
      double y = num / den;
      out[0] = y;
      out[1] = 1 / den;
      out[2] = x / den;
      out[3] = x2 / den;
      out[4] = x3 / den;
      out[5] = -y * x / den;
      out[6] = -y * x2 / den;
      out[7] = -y * x3 / den;
      return 8;
    }
    default: {
      double z1 = (x - p[1]) / p[2], z2 = (x - p[4]) / p[5];
      double e1 = std::exp(-z1 * z1 / 2), e2 = std::exp(-z2 * z2 / 2);
      out[0] = p[0] * e1 + p[3] * e2;
      out[1] = e1;
      out[2] = p[0] * e1 * z1 / p[2];
      out[3] = p[0] * e1 * z1 * z1 / p[2];
      out[4] = e2;
      out[5] = p[3] * e2 * z2 / p[5];
      out[6] = p[3] * e2 * z2 * z2 / p[5];
      return 7;
    }
  }
}

void run_hand(benchmark::State& st, int model) {
  std::vector<double> p;
  for (auto& kv : kModels[model].params) p.push_back(kv.second);
  const auto& x = xs();
  double out[16];
  for (auto _ : st) {
    double acc = 0;
    for (int i = 0; i < kObs; ++i) {
      int n = hand(model, x[static_cast<std::size_t>(i)], p.data(), out);
      double row = 0;
      for (int k = 0; k < n; ++k) row += out[k];
      acc += row;
    }
    benchmark::DoNotOptimize(acc);
  }
  st.counters["ns/obs"] = benchmark::Counter(static_cast<double>(kObs) * static_cast<double>(st.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const char* kNames[] = {"exponential", "logistic", "rational", "gaussian2"};

// Compiling a model of many parameters with its first derivatives: a sum of
// range(0) terms b_k*x_j (50 data variables), one parameter per term, written
// as one long sum (range(1) = 0: at most 5,000 terms, the expression depth
// limit) or in groups of 100 terms in parentheses. Time and memory grow with
// the model's size times the number of parameters at most.
//   bench_program --benchmark_filter=Derive
void BM_DeriveManyParameters(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const bool grouped = st.range(1) != 0;
  std::string text = "MODEL.y = b0";
  for (int k = 1; k < n; ++k) {
    const bool open = grouped && k % 100 == 1, close = grouped && (k % 100 == 0 || k == n - 1);
    text += std::string(" + ") + (open ? "(" : "") + "b" + std::to_string(k) + "*x" + std::to_string(k % 50) +
            (close ? ")" : "");
  }
  text += ";\n";
  for (auto _ : st) {
    kov::run_on_large_stack([&] {  // as a step runs
      auto p = Program::parse(text, "many.kov");
      std::vector<HostSymbol*> params;
      for (int k = 0; k < n; ++k) params.push_back(p->add_parameter("b" + std::to_string(k), {1.0}));
      CodeBlock first{};
      p->derive(&first, {p->find("MODEL.y")}, params, 101);
      p->finalize();
      benchmark::DoNotOptimize(first.entry_count);
    });
  }
}
BENCHMARK(BM_DeriveManyParameters)
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Second derivatives of a chain of range(0) exponentials, exp(exp(...exp(a*x))),
// generated, compiled and listed. Each level adds a bounded amount of code, so
// the time grows with the depth.
//   bench_program --benchmark_filter=ExpChain
void BM_DeriveExpChain(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  std::string text = "MODEL.y = ";
  for (int k = 0; k < n; ++k) text += "exp(";
  text += "a*x";
  for (int k = 0; k < n; ++k) text += ")";
  text += ";\n";
  std::size_t listed = 0;
  for (auto _ : st) {
    kov::run_on_large_stack([&] {
      auto p = Program::parse(text, "chain.kov");
      HostSymbol* a = p->add_parameter("a", {0.5});
      CodeBlock first{}, second{};
      p->derive(&first, {p->find("MODEL.y")}, {a}, 101);
      p->derive(&second, {first.derivatives.items[0]}, {a}, 201);
      p->finalize();
      listed = p->list_code().size() + p->list_block(&second).size();
    });
  }
  st.counters["listing_bytes"] = static_cast<double>(listed);
}
BENCHMARK(BM_DeriveExpChain)->Arg(32)->Arg(64)->Arg(128)->Arg(254)->Unit(benchmark::kMillisecond)->Iterations(1);

// Compiling range(0) statements z_k = ifn(x > k, x*k, a): straight-line
// code with a conditional expression in each statement. What the code
// generator remembers before a choice is had back after each alternative
// without a copy of all it remembers, so the time grows with the length.
//   bench_program --benchmark_filter=Choices
void BM_CompileChoices(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  std::string text;
  for (int k = 1; k <= n; ++k) {
    const std::string i = std::to_string(k);
    text += "z" + i + " = ifn(x > " + i + ", x*" + i + ", a);\n";
  }
  text += "MODEL.y = a*x;\n";
  for (auto _ : st) {
    kov::run_on_large_stack([&] {
      auto p = Program::parse(text, "choices.kov");
      HostSymbol* a = p->add_parameter("a", {1.0});
      CodeBlock first{};
      p->derive(&first, {p->find("MODEL.y")}, {a}, 101);
      p->finalize();
      benchmark::DoNotOptimize(first.entry_count);
    });
  }
}
BENCHMARK(BM_CompileChoices)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A program of 16 MB past the limits, read as `kov` reads it: split into its
// steps, then the step's statements read for their options, where the
// compiler's reading refuses the MODEL statement at the 5,001st operation of
// its flat sum of 8,000,000 terms (range(0) 0), or at the 257th of its
// 8,000,000 open parentheses (1). Target: within a second, the text and its
// step's copy the only memory of its size.
//   bench_program --benchmark_filter=PastTheLimits
void BM_ReadPastTheLimits(benchmark::State& st) {
  const int n = 8000000;
  std::string text = "proc dorv data=d;\n  parms a=1;\n  model y = ";
  if (st.range(0) == 0) {
    text += "a*x";
    for (int k = 0; k < n; ++k) text += "+x";
  } else {
    text += std::string(n, '(') + "a*x" + std::string(n, ')');
  }
  text += ";\nrun;\n";
  int line = 0;
  for (auto _ : st) {
    const kov::lang::ProgramSplit split = kov::lang::split_program(text, "past.kov");
    try {
      (void)kov::lang::parse_step_options(split.pieces.at(0).text, "past.kov", split.pieces.at(0).first_line);
    } catch (const kov::lang::SourceError& e) {
      line = e.line();
    }
  }
  if (line != 3) st.SkipWithError("the step was not refused");
}
BENCHMARK(BM_ReadPastTheLimits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int register_all() {
  for (int m = 0; m < 4; ++m) {
    std::string n = kNames[m];
    benchmark::RegisterBenchmark(("First/hand/" + n).c_str(), [m](benchmark::State& s) {
      run_hand(s, m);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("First/vm/" + n).c_str(), [m](benchmark::State& s) {
      run_vm(s, m, false, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("First/vm_with_reset/" + n).c_str(), [m](benchmark::State& s) {
      run_vm(s, m, false, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("First/block/" + n).c_str(), [m](benchmark::State& s) {
      run_block(s, m, false, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("First/block_fetch/" + n).c_str(), [m](benchmark::State& s) {
      run_block(s, m, false, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Second/vm/" + n).c_str(), [m](benchmark::State& s) {
      run_vm(s, m, true, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Second/block/" + n).c_str(), [m](benchmark::State& s) {
      run_block(s, m, true, false);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
