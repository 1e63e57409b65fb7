// Derivatives of model programs against high-precision references
// (testdata/deriv_fixtures.txt, made by testdata/make_deriv_fixtures.py with
// mpmath), and the structure of the derivative code blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/lang/program.h"

namespace kov::lang {
namespace {

struct Obs {
  std::map<std::string, double> data;
  double f = 0;
  std::vector<double> g, h;
};

struct Case {
  std::string name, program;
  std::vector<std::pair<std::string, double>> params;
  std::vector<std::string> userder;
  std::vector<Obs> obs;
};

std::vector<double> numbers(std::istringstream& is) {
  std::vector<double> v;
  std::string t;
  while (is >> t) v.push_back(std::stod(t));
  return v;
}

std::vector<Case> load_cases() {
  std::ifstream in("testdata/deriv_fixtures.txt");
  EXPECT_TRUE(in.good()) << "fixture file missing";
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) == 0) {
      cases.emplace_back();
      cases.back().name = line.substr(5);
      continue;
    }
    if (cases.empty()) continue;
    Case& c = cases.back();
    std::istringstream is(line.size() > 2 ? line.substr(line.find(' ') + 1) : "");
    if (line.rfind("| ", 0) == 0) {
      c.program += line.substr(2) + "\n";
    } else if (line.rfind("params ", 0) == 0 || line.rfind("obs ", 0) == 0) {
      std::vector<std::pair<std::string, double>> kv;
      std::string t;
      while (is >> t) {
        auto eq = t.find('=');
        kv.emplace_back(t.substr(0, eq), std::stod(t.substr(eq + 1)));
      }
      if (line[0] == 'p') {
        c.params = kv;
      } else {
        c.obs.emplace_back();
        for (auto& [k, v] : kv) c.obs.back().data[k] = v;
      }
    } else if (line.rfind("userder", 0) == 0) {
      std::string t;
      while (is >> t) c.userder.push_back(t);
    } else if (line.rfind("f ", 0) == 0) {
      c.obs.back().f = numbers(is)[0];
    } else if (line.rfind("g ", 0) == 0) {
      c.obs.back().g = numbers(is);
    } else if (line.rfind("h ", 0) == 0) {
      c.obs.back().h = numbers(is);
    }
  }
  return cases;
}

void expect_close(double got, double want, const std::string& what) {
  double tol = 1e-11 * std::max(1.0, std::fabs(want));
  EXPECT_NEAR(got, want, tol) << what;
}

// Runs the derivative requests the way the procedure does: generated first
// derivatives for parameters without DER. statements, then second derivatives
// of all first-derivative symbols.
TEST(ProgramDerivatives, MatchHighPrecisionReferences) {
  auto cases = load_cases();
  ASSERT_GE(cases.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = Program::parse(c.program, c.name + ".kov");
    std::vector<HostSymbol*> params, generated;
    std::vector<double> values(c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      params.push_back(prog->add_parameter(c.params[i].first, {c.params[i].second}));
      values[i] = c.params[i].second;
      bool user = std::find(c.userder.begin(), c.userder.end(), c.params[i].first) != c.userder.end();
      if (!user) generated.push_back(params.back());
    }
    // Parameters live in the caller's memory, as in the procedure.
    for (std::size_t i = 0; i < params.size(); ++i) params[i]->value = &values[i];
    HostSymbol* model = prog->find("MODEL.y");
    ASSERT_NE(model, nullptr);
    CodeBlock first{}, second{};
    prog->derive(&first, {model}, generated, 101);
    std::vector<HostSymbol*> F;
    std::size_t gi = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (gi < generated.size() && generated[gi] == params[i]) {
        ASSERT_EQ(first.has_derivative[gi], 1) << params[i]->name;
        F.push_back(first.derivatives.items[gi++]);
      } else {
        F.push_back(prog->find("DER." + c.params[i].first));
      }
    }
    prog->derive(&second, F, params, 201);
    prog->finalize();
    std::vector<HostSymbol*> data;
    prog->reset(1);
    for (std::size_t k = 0; k < c.obs.size(); ++k) {
      const Obs& o = c.obs[k];
      prog->reset(0);
      for (auto& [name, v] : o.data) *prog->find(name)->value = v;
      ExecResult r = prog->execute(true);
      ASSERT_EQ(r.status, 0) << r.first.message;
      std::string at = " at observation " + std::to_string(k + 1);
      expect_close(*model->value, o.f, "value" + at);
      for (std::size_t i = 0; i < F.size(); ++i) expect_close(*F[i]->value, o.g[i], "d/d" + c.params[i].first + at);
      std::vector<double> h(o.h.size(), 0.0);
      for (int e = 0; e < second.entry_count; ++e) {
        const auto& en = second.entries[e];
        ASSERT_LE(en.column, en.row);
        h[static_cast<std::size_t>(en.row * (en.row + 1) / 2 + en.column)] = *en.symbol->value;
      }
      for (std::size_t i = 0; i < h.size(); ++i) expect_close(h[i], o.h[i], "hessian[" + std::to_string(i) + "]" + at);
    }
  }
}

// The generated first and second derivatives are those of the value the
// program leaves in the model variable, whichever way it assigns it: plain
// reassignment (a later MODEL statement replaces an earlier one), branches,
// RETURN, loops, DO groups, SELECT, and values RETAINed from the observation
// before. The reference is the compiled program itself, differentiated by
// central differences of its values over the same run of observations.
TEST(ProgramDerivatives, FollowEveryWayTheModelIsAssigned) {
  struct Case {
    const char* program;
    std::vector<double> xs;  // the observations, run in order after one reset(1)
  } cases[] = {
      {"model y = a*exp(b*x); model y = a + b*x;", {0.5, 2}},
      {"model y = a*b; model y = a + exp(b*x);", {0.5, 2}},
      {"model y = a + b*x; model y = a*exp(b*x);", {0.5, 2}},
      {"model y = a*exp(b*x); model y = 3*a;", {0.5, 2}},
      {"t = a*exp(b*x); t = a + b; model y = t*x;", {0.5, 2}},
      {"model y = a*exp(b*x);\nif x > 1 then return;\nmodel y = a + b*x;", {0.5, 2}},
      {"model y = a + b*x;\nif x > 1 then return;\nmodel y = a*exp(b*x);", {0.5, 2}},
      {"if x > 1 then model y = a + b*x; else model y = a*exp(b*x);", {0.5, 2}},
      {"if x > 1 then model y = a*exp(b*x);\nmodel y = 3*a + b;", {0.5, 2}},
      {"model y = 2*a;\nif x > 1 then model y = a*exp(b*x);", {0.5, 2}},
      {"do; model y = a*exp(b*x); end;\nmodel y = a + b*x;", {0.5, 2}},
      {"do i = 1 to 3; model y = a*i + b*x; end;", {0.5, 2}},
      {"t = 2*a; do i = 1 to 2; t = t + b*x; end; model y = t*t;", {0.5, 2}},
      {"k = 0; s = a; do while (k < 3); k = k + 1; s = s*b + x; end; model y = s;", {0.5, 2}},
      {"select; when (x > 1) model y = a*x; otherwise model y = exp(b); end;\nMODEL.y = MODEL.y + a*b;", {0.5, 2}},
      {"model y = a; MODEL.y = MODEL.y*exp(b*x);", {0.5, 2}},
      {"retain s 0; s = s + a*x; model y = s + b;", {0.5, 2, 3}},
      {"retain t 5; model y = t*b + x; t = a;", {0.5, 2, 3}},
      {"retain t 5; t = a; model y = t*b + x;", {0.5, 2, 3}},
  };
  const std::vector<double> at{1.3, 0.4};  // a, b
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto prog = Program::parse(c.program);
    std::vector<double> values = at;
    std::vector<HostSymbol*> params{prog->add_parameter("a", {at[0]}), prog->add_parameter("b", {at[1]})};
    for (std::size_t i = 0; i < params.size(); ++i) params[i]->value = &values[i];
    HostSymbol* model = prog->find("MODEL.y");
    HostSymbol* xsym = prog->find("x");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(xsym, nullptr);
    CodeBlock first{}, second{};
    prog->derive(&first, {model}, params, 101);
    std::vector<HostSymbol*> F;
    for (int k = 0; k < 2; ++k) F.push_back(first.has_derivative[k] ? first.derivatives.items[k] : nullptr);
    std::vector<HostSymbol*> Fs;
    for (HostSymbol* f : F)
      if (f) Fs.push_back(f);
    ASSERT_EQ(Fs.size(), 2u);
    prog->derive(&second, Fs, params, 201);
    prog->finalize();
    // Runs every observation at parameters p; per observation the value, the
    // first derivatives and the packed second derivatives (0 where absent).
    struct Row {
      double f;
      double g[2];
      double h[3];
    };
    auto run = [&](const std::vector<double>& p) -> std::vector<Row> {
      values = p;
      std::vector<Row> rows;
      prog->reset(1);
      for (double x : c.xs) {
        prog->reset(0);
        *xsym->value = x;
        ExecResult r = prog->execute(true);
        EXPECT_EQ(r.status, 0) << (r.first.message ? r.first.message : "");
        Row row{*model->value, {*F[0]->value, *F[1]->value}, {0, 0, 0}};
        for (int e = 0; e < second.entry_count; ++e) {
          const auto& en = second.entries[e];
          row.h[en.row * (en.row + 1) / 2 + en.column] = *en.symbol->value;
        }
        rows.push_back(row);
      }
      return rows;
    };
    const std::vector<Row> base = run(at);
    for (int k = 0; k < 2; ++k) {
      const double h = 1e-5 * std::max(1.0, std::fabs(at[static_cast<std::size_t>(k)]));
      std::vector<double> up = at, down = at;
      up[static_cast<std::size_t>(k)] += h;
      down[static_cast<std::size_t>(k)] -= h;
      const std::vector<Row> ru = run(up), rd = run(down);
      for (std::size_t o = 0; o < base.size(); ++o) {
        const std::string where = " at observation " + std::to_string(o + 1);
        const double fd = (ru[o].f - rd[o].f) / (2 * h);
        EXPECT_NEAR(base[o].g[k], fd, 1e-6 * (1 + std::fabs(fd))) << "d/dp" << k << where;
        for (int l = 0; l < 2; ++l) {
          const double fd2 = (ru[o].g[l] - rd[o].g[l]) / (2 * h);
          const int hi = std::max(k, l), lo = std::min(k, l);
          EXPECT_NEAR(base[o].h[hi * (hi + 1) / 2 + lo], fd2, 1e-6 * (1 + std::fabs(fd2)))
              << "d2/dp" << k << "dp" << l << where;
        }
      }
    }
  }
}

// u**v with a negative u and an integer v has a value but no derivative with
// respect to v (it needs log(u)): the failure names the ** the program wrote,
// at the statement's place, not a LOG the program does not have. The
// program's own LOG keeps its message.
TEST(ProgramDerivatives, PowerBaseFailureNamesTheOperator) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"e = 1;\n  MODEL.y = e0 + (dose/ec50)**hill;",
       "the base of ** is not positive, so the power has no derivative with respect to its exponent"},
      {"e = 1;\n  MODEL.y = e0 + log(dose/ec50)*hill;", "invalid argument to function LOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto prog = Program::parse(c.program);
    std::vector<double> values{1, -2, 2};  // e0, ec50, hill
    std::vector<HostSymbol*> params{prog->add_parameter("e0", {1}), prog->add_parameter("ec50", {-2}),
                                    prog->add_parameter("hill", {2})};
    for (std::size_t i = 0; i < params.size(); ++i) params[i]->value = &values[i];
    CodeBlock first{};
    prog->derive(&first, {prog->find("MODEL.y")}, params, 101);
    prog->finalize();
    prog->reset(1);
    prog->reset(0);
    *prog->find("dose")->value = 1;
    const ExecResult r = prog->execute(true);
    EXPECT_EQ(r.status, kExecError);
    EXPECT_EQ(r.first.line, 2);
    EXPECT_EQ(r.first.column, 3);
    ASSERT_NE(r.first.message, nullptr);
    EXPECT_STREQ(r.first.message, c.message);
  }
}

TEST(ProgramDerivatives, ConstantDerivativesAreLiterals) {
  // Linear parameters have constant derivatives; a parameter the model does not
  // use has none; a derivative that is zero in every branch is a literal zero.
  auto prog = Program::parse(
      "t = exp(-b*x);\n"
      "if x > 2 then MODEL.y = a + c*t;\n"
      "else MODEL.y = a + c*t + 0*d;\n");
  auto* a = prog->add_parameter("a", {1});
  auto* b = prog->add_parameter("b", {0.5});
  auto* c = prog->add_parameter("c", {2});
  auto* d = prog->add_parameter("d", {3});
  auto* e = prog->add_parameter("e", {4});  // not in the program at all
  CodeBlock first{};
  prog->derive(&first, {prog->find("MODEL.y")}, {a, b, c, d, e}, 101);
  EXPECT_EQ(first.var_count, 5);
  std::vector<int> flags(first.has_derivative, first.has_derivative + 5);
  EXPECT_EQ(flags, (std::vector<int>{1, 1, 1, 0, 0}));
  ASSERT_NE(first.derivatives.items[0], nullptr);
  EXPECT_EQ(first.derivatives.items[0]->kind, 'l');
  EXPECT_EQ(*first.derivatives.items[0]->value, 1.0);
  EXPECT_EQ(first.derivatives.items[1]->kind, 'v');
  EXPECT_EQ(first.derivatives.items[2]->kind, 'v');
  EXPECT_EQ(first.derivatives.items[3], nullptr);

  CodeBlock second{};
  std::vector<HostSymbol*> F{first.derivatives.items[0], first.derivatives.items[1], first.derivatives.items[2]};
  prog->derive(&second, F, {a, b, c}, 201);
  // Entries: (1,1) d2/db2 and (2,1) d2/dcdb only; the rest are zero.
  std::vector<std::pair<int, int>> rc;
  for (int i = 0; i < second.entry_count; ++i) rc.emplace_back(second.entries[i].row, second.entries[i].column);
  EXPECT_EQ(rc, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}}));
  std::string listing = prog->list_block(&second);
  EXPECT_NE(listing.find("d2(MODEL.y)/d(b)d(b)"), std::string::npos) << listing;
}

TEST(ProgramDerivatives, ExpressionsCompileWithFirstDerivatives) {
  auto prog = Program::parse("r = a/b;\nMODEL.y = r*x;\n");
  auto* a = prog->add_parameter("a", {3});
  auto* b = prog->add_parameter("b", {2});
  HostSymbol* e1 = prog->add_expression("a*b + log(b)", "@est1");
  HostSymbol* e2 = prog->add_expression("2*r", "@est2");
  HostSymbol* e3 = prog->add_expression("a - 3*b", "@est3");
  CodeBlock blk{};
  prog->compile_expressions(&blk, {e1, e2, e3}, {a, b});
  EXPECT_EQ(blk.results.count, 3);
  std::map<std::pair<int, int>, HostSymbol*> ent;
  for (int i = 0; i < blk.entry_count; ++i) ent[{blk.entries[i].row, blk.entries[i].column}] = blk.entries[i].symbol;
  ASSERT_EQ(ent.size(), 6u);
  EXPECT_EQ(ent[std::make_pair(2, 0)]->kind, 'l');
  EXPECT_EQ(*ent[std::make_pair(2, 1)]->value, -3.0);
  prog->finalize();
  *prog->find("x")->value = 1;
  ExecResult r = prog->execute_expressions();
  ASSERT_EQ(r.status, 0);
  EXPECT_DOUBLE_EQ(*e1->value, 6 + std::log(2.0));
  EXPECT_DOUBLE_EQ(*e2->value, 3.0);
  EXPECT_DOUBLE_EQ(*ent[std::make_pair(0, 0)]->value, 2.0);
  EXPECT_DOUBLE_EQ(*ent[std::make_pair(0, 1)]->value, 3.0 + 0.5);
  EXPECT_DOUBLE_EQ(*ent[std::make_pair(1, 0)]->value, 1.0);   // d(2a/b)/da
  EXPECT_DOUBLE_EQ(*ent[std::make_pair(1, 1)]->value, -1.5);  // -2a/b^2
}

// The values of a block's entries by (row, column).
std::map<std::pair<int, int>, double> entry_values(const CodeBlock& blk) {
  std::map<std::pair<int, int>, double> d;
  for (int i = 0; i < blk.entry_count; ++i)
    d[{blk.entries[i].row, blk.entries[i].column}] = *blk.entries[i].symbol->value;
  return d;
}

// The expressions run with only the statements they need: what the program
// computes from the parameters (with its derivatives, through branches on
// parameters), never the statements that read the data, which here would
// fail on the observation in the cells (x = 0) or stop the run.
TEST(ProgramDerivatives, ExpressionsRunWithoutTheDataStatements) {
  auto prog = Program::parse(
      "t = a/b;\nif a > 0 then ed = log(t); else ed = -log(t);\nlx = log(x);\n"
      "if x = 0 then stop;\nMODEL.y = t*lx;\n");
  auto* a = prog->add_parameter("a", {6});
  auto* b = prog->add_parameter("b", {2});
  HostSymbol* e1 = prog->add_expression("ed", "@est1");
  HostSymbol* e2 = prog->add_expression("a*b", "@est2");
  CodeBlock blk{};
  prog->compile_expressions(&blk, {e1, e2}, {a, b});
  prog->finalize();
  *prog->find("x")->value = 0;
  ExecResult r = prog->execute_expressions();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, 0);
  EXPECT_DOUBLE_EQ(*e1->value, std::log(3.0));
  EXPECT_DOUBLE_EQ(*e2->value, 12.0);
  std::map<std::pair<int, int>, double> d = entry_values(blk);
  EXPECT_DOUBLE_EQ(d[std::make_pair(0, 0)], 1.0 / 6);   // d log(a/b) / da
  EXPECT_DOUBLE_EQ(d[std::make_pair(0, 1)], -1.0 / 2);  // d log(a/b) / db
  // The model's own run still reads the data and stops.
  EXPECT_EQ(prog->execute(true).status, kExecFatal);
}

// A statement the expressions need that comes after statements they leave
// out is run in its place, and an error in it is placed at it in every
// section of the code: the expressions', the model's with its derivatives
// and the model's alone.
TEST(ProgramDerivatives, ExpressionsRunWhatTheyNeedAfterTheDataStatements) {
  auto prog = Program::parse(
      "t = a/b;\nlx = log(x);\nif x = 0 then stop;\n  s = log(t - 2) + a;\nw = lx*2;\n"
      "MODEL.y = t*lx + s*w;\n");
  auto* a = prog->add_parameter("a", {6});
  auto* b = prog->add_parameter("b", {2});
  HostSymbol* e1 = prog->add_expression("s*b", "@est1");
  CodeBlock first{}, blk{};
  prog->derive(&first, {prog->find("MODEL.y")}, {a, b}, kovdorv::kDeriveFirst);
  prog->compile_expressions(&blk, {e1}, {a, b});
  prog->finalize();
  *prog->find("x")->value = 0;
  ExecResult r = prog->execute_expressions();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, 0);
  EXPECT_DOUBLE_EQ(*e1->value, 2 * 6.0);  // log(3 - 2) = 0
  std::map<std::pair<int, int>, double> d = entry_values(blk);
  EXPECT_DOUBLE_EQ(d[std::make_pair(0, 0)], 2 * (1 + 1.0 / 2));   // b * (1/(t - 2) * 1/b + 1)
  EXPECT_DOUBLE_EQ(d[std::make_pair(0, 1)], 6 + 2 * (-6.0 / 4));  // s + b * (1/(t - 2) * -a/b^2)
  *b->value = 6;                                                  // t - 2 < 0
  *prog->find("x")->value = 1;
  const ExecResult in_expressions = prog->execute_expressions();
  const ExecResult with_derivatives = prog->execute(true);
  const ExecResult alone = prog->execute(false);
  for (const ExecResult& e : {in_expressions, with_derivatives, alone}) {
    EXPECT_EQ(e.errors, 1);
    EXPECT_EQ(e.first.line, 4);
    EXPECT_EQ(e.first.column, 3);
    EXPECT_EQ(e.first.statement, 3);
  }
}

// Long programs compile in time proportional to their length: a chain of
// 8,000 assignments through the parameters, each reading the one before,
// gets its first and second derivatives (the search for the derivative
// assignments nothing needs once took a pass over the program per link).
// The derivatives are those of the closed form y = a*(1 + n*b*x).
TEST(ProgramDerivatives, LongChainsCompileWithExactDerivatives) {
  constexpr int n = 8000;
  std::string text = "u0 = a;\n";
  for (int i = 1; i <= n; ++i) text += "u" + std::to_string(i) + " = u" + std::to_string(i - 1) + " + a*b*x;\n";
  text += "MODEL.y = u" + std::to_string(n) + ";\n";
  auto prog = Program::parse(text);
  auto* a = prog->add_parameter("a", {1.5});
  auto* b = prog->add_parameter("b", {0.25});
  CodeBlock first{}, second{};
  prog->derive(&first, {prog->find("MODEL.y")}, {a, b}, 101);
  ASSERT_EQ(first.has_derivative[0], 1);
  ASSERT_EQ(first.has_derivative[1], 1);
  prog->derive(&second, {first.derivatives.items[0], first.derivatives.items[1]}, {a, b}, 201);
  prog->finalize();
  prog->reset(1);
  prog->reset(0);
  *prog->find("x")->value = 2;
  ASSERT_EQ(prog->execute(true).status, 0);
  const double x = 2, av = 1.5, bv = 0.25;
  EXPECT_DOUBLE_EQ(*prog->find("MODEL.y")->value, av * (1 + n * bv * x));
  EXPECT_DOUBLE_EQ(*first.derivatives.items[0]->value, 1 + n * bv * x);  // dy/da
  EXPECT_DOUBLE_EQ(*first.derivatives.items[1]->value, n * av * x);      // dy/db
  std::map<std::pair<int, int>, double> h;
  for (int e = 0; e < second.entry_count; ++e)
    h[{second.entries[e].row, second.entries[e].column}] = *second.entries[e].symbol->value;
  EXPECT_DOUBLE_EQ(h[std::make_pair(1, 0)], n * x);  // d2y/da db; the squares are 0
  EXPECT_EQ(h.count(std::make_pair(0, 0)) ? h[std::make_pair(0, 0)] : 0.0, 0.0);
  EXPECT_EQ(h.count(std::make_pair(1, 1)) ? h[std::make_pair(1, 1)] : 0.0, 0.0);
}

// `text` with parameters a and b, whose values are `values` (two), finished;
// with the first derivatives of MODEL.y in `first` when it is given.
auto finished_with_ab(const char* text, std::vector<double>& values, CodeBlock* first) {
  auto prog = Program::parse(text);
  std::vector<HostSymbol*> params{prog->add_parameter("a", {2}), prog->add_parameter("b", {3})};
  for (std::size_t i = 0; i < params.size(); ++i) params[i]->value = &values[i];
  if (first != nullptr) prog->derive(first, {prog->find("MODEL.y")}, params, 101);
  prog->finalize();
  return prog;
}

// When the generator keeps no derivative statement (every derivative is a
// constant, or none is asked for) the code with derivatives is made from
// the program's own statements: it lists them and runs them; one derivative
// kept is listed and run with them.
TEST(ProgramDerivatives, NothingGeneratedLeavesTheProgramsOwnCode) {
  const struct {
    const char* program;
    bool derive;
    const char* listed;  // in the listing of the code with derivatives
    double value;        // of MODEL.y, or w, at x = 2
  } cases[] = {
      {"t1 = x*1.5;\nt2 = t1 + a;\nif x > 1 then t3 = t2 + a; else t3 = t1;\nMODEL.y = a + b + t3*0;\n", true,
       "  IF x > 1 THEN DO;\n    t3 = a + t2;\n  END; ELSE DO;\n    t3 = t1;\n", 5},
      {"z = x*2;\nw = z + 1;\n", false, "  w = 1 + z;\n", 5},
      {"t1 = x*1.5;\nt2 = t1 + a;\nMODEL.y = a + b*x + t2;\n", true, "  @d.MODEL.y/b = x;\n", 2 + 3 * 2 + 3 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<double> values{2, 3};
    CodeBlock first{};
    auto prog = finished_with_ab(c.program, values, c.derive ? &first : nullptr);
    EXPECT_NE(prog->list_code().find(c.listed), std::string::npos) << prog->list_code();
    prog->reset(1);
    prog->reset(0);
    *prog->find("x")->value = 2;
    ASSERT_EQ(prog->execute(true).status, 0);
    EXPECT_DOUBLE_EQ(*prog->find(c.derive ? "MODEL.y" : "w")->value, c.value);
  }
}

// The statements before the first one the generator changes or adds to are
// read from the program rather than kept again with the derivatives: the
// code with derivatives still lists and runs each of them once, in order.
TEST(ProgramDerivatives, StatementsBeforeTheFirstDerivativeRunOnce) {
  const struct {
    const char* program;
    const char* first_statement;  // listed once, before the derivative statements
    double value, da, db;         // MODEL.y and its derivatives at x = 2, a = 2, b = 3
  } cases[] = {
      {"z = x + 1;\nif x > 1 then w = z*z; else w = z;\ndo i = 1 to 2; w = w + i; end;\nMODEL.y = a*w + b;\n",
       "  z = 1 + x;\n", 27, 12, 1},
      {"z = x*x;\nt = a*z;\nu = z + 1;\nMODEL.y = t + b*u;\n", "  z = x * x;\n", 23, 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<double> values{2, 3};
    CodeBlock first{};
    auto prog = finished_with_ab(c.program, values, &first);
    const std::string code = prog->list_code();
    const std::size_t at = code.find(c.first_statement);
    ASSERT_NE(at, std::string::npos) << code;
    EXPECT_EQ(code.find(c.first_statement, at + 1), std::string::npos) << code;
    EXPECT_LT(at, code.find("@d.MODEL.y/a")) << code;
    prog->reset(1);
    prog->reset(0);
    *prog->find("x")->value = 2;
    ASSERT_EQ(prog->execute(true).status, 0);
    EXPECT_DOUBLE_EQ(*prog->find("MODEL.y")->value, c.value);
    ASSERT_EQ(first.derivatives.count, 2);
    EXPECT_DOUBLE_EQ(*first.derivatives.items[0]->value, c.da);
    EXPECT_DOUBLE_EQ(*first.derivatives.items[1]->value, c.db);
  }
}

// The code with derivatives reads the statements the generator leaves as
// they stand from the program, wherever they lie: among statements with
// derivatives before them or after them (one that reads its own target), a
// branch whose derivatives all fold to constants, and derivatives made
// ready before a branch. Both listings are those the generator gave when it
// kept a copy of every statement after its first change.
TEST(ProgramDerivatives, StatementsLeftAsTheyStandListInPlace) {
  const char* program =
      "z = x*2;\n"
      "t = a*z;\n"
      "w = b;\n"
      "w = w*a + t;\n"
      "q = a + 1;\n"
      "if x > 1 then u = w + a; else u = t;\n"
      "if x > 5 then v = z + 1; else v = z;\n"
      "if x > 0 then q = a*2;\n"
      "r = z*z;\n"
      "MODEL.y = u + v*b + q + r;\n";
  std::vector<double> values{2, 3};
  CodeBlock first{};
  auto prog = finished_with_ab(program, values, &first);
  EXPECT_EQ(prog->list_code(),
            "Model program with derivatives\n"
            "  z = 2 * x;\n"
            "  t = a * z;\n"
            "  @d.t/a = z;\n"
            "  w = b;\n"
            "  @d.w/a = 0;\n"
            "  @d.w/b = 1;\n"
            "  @d.w/a = w + @d.t/a;\n"
            "  @d.w/b = a;\n"
            "  w = a * w + t;\n"
            "  q = 1 + a;\n"
            "  @d.q/a = 1;\n"
            "  IF x > 1 THEN DO;\n"
            "    u = a + w;\n"
            "    @d.u/a = 1 + @d.w/a;\n"
            "    @d.u/b = @d.w/b;\n"
            "  END; ELSE DO;\n"
            "    u = t;\n"
            "    @d.u/a = @d.t/a;\n"
            "    @d.u/b = 0;\n"
            "  END;\n"
            "  IF x > 5 THEN DO;\n"
            "    v = 1 + z;\n"
            "  END; ELSE DO;\n"
            "    v = z;\n"
            "  END;\n"
            "  @d.q/a = 1;\n"
            "  IF x > 0 THEN DO;\n"
            "    q = 2 * a;\n"
            "    @d.q/a = 2;\n"
            "  END;\n"
            "  r = z * z;\n"
            "  MODEL.y = u + b * v + q + r;\n"
            "  @d.MODEL.y/a = @d.q/a + @d.u/a;\n"
            "  @d.MODEL.y/b = v + @d.u/b;\n");
  EXPECT_EQ(prog->list_block(&first),
            "First derivatives\n"
            "  [0,0] d(MODEL.y)/d(a) = @d.q/a + @d.u/a   (line 10)\n"
            "  [0,1] d(MODEL.y)/d(b) = v + @d.u/b   (line 10)\n");
  prog->reset(1);
  prog->reset(0);
  *prog->find("x")->value = 2;
  ASSERT_EQ(prog->execute(true).status, 0);
  // z = 4, t = 8, w = 2*3 + 8 = 14, u = 16, v = 4, q = 4, r = 16.
  EXPECT_DOUBLE_EQ(*prog->find("MODEL.y")->value, 16 + 4 * 3 + 4 + 16);
  ASSERT_EQ(first.derivatives.count, 2);
  EXPECT_DOUBLE_EQ(*first.derivatives.items[0]->value, (1 + (3 + 4)) + 2);  // du/da = 1 + dw/da, dq/da
  EXPECT_DOUBLE_EQ(*first.derivatives.items[1]->value, 4 + 2);              // v + du/db, du/db = dw/db = a
}

// A constant derivative of a variable assigned once at the top level gets
// no symbol (until it is asked for: the derivatives of c below), but the
// temporaries of shared parts are named as if it had one: the same names
// as where its assignment stands in a branch, where it has a symbol.
TEST(ProgramDerivatives, TemporariesNamedAlikeWhetherOrNotADerivativeHasASymbol) {
  const std::string chain = "MODEL.y = logistic(logistic(logistic(logistic(logistic(a*x + b)))));\n";
  const auto temporaries = [&](const std::string& text) {
    auto prog = Program::parse(text);
    std::vector<HostSymbol*> params{prog->add_parameter("a", {0.7}), prog->add_parameter("b", {-0.3})};
    CodeBlock first{}, of_c{}, second{};
    prog->derive(&first, {prog->find("MODEL.y")}, params, 101);
    prog->derive(&of_c, {prog->find("c")}, params, 101);
    prog->derive(&second, {first.derivatives.items[0], first.derivatives.items[1]}, params, 201);
    prog->finalize();
    const std::string code = prog->list_code();
    std::string names;
    for (std::size_t at = code.find("  @t"); at != std::string::npos; at = code.find("  @t", at + 1))
      names += code.substr(at + 2, code.find(' ', at + 2) - at - 2) + " ";
    return names;
  };
  const std::string top = temporaries("c = a*2;\nd = c + b;\n" + chain);
  EXPECT_NE(top, "");
  EXPECT_EQ(top, temporaries("if x > 0 then c = a*2;\nd = c + b;\n" + chain));
}

// A derivative found constant and left without a symbol is given one when
// it is asked for later, with the constant in it.
TEST(ProgramDerivatives, SkippedDerivativeAskedForLaterHoldsItsConstant) {
  auto prog = Program::parse("c = a*2 + b;\nMODEL.y = a*x + c;\n");
  std::vector<HostSymbol*> params{prog->add_parameter("a", {2}), prog->add_parameter("b", {3})};
  CodeBlock model{}, of_c{};
  prog->derive(&model, {prog->find("MODEL.y")}, params, 101);
  prog->derive(&of_c, {prog->find("c")}, params, 101);
  prog->finalize();
  EXPECT_EQ(prog->list_block(&of_c),
            "First derivatives\n"
            "  [0,0] d(c)/d(a) = 2  (constant)\n"
            "  [0,1] d(c)/d(b) = 1  (constant)\n");
  ASSERT_EQ(of_c.derivatives.count, 2);
  EXPECT_DOUBLE_EQ(*of_c.derivatives.items[0]->value, 2);
  EXPECT_DOUBLE_EQ(*of_c.derivatives.items[1]->value, 1);
}

}  // namespace
}  // namespace kov::lang
