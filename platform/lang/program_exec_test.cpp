// Execution semantics of compiled programs: reset modes, RETAIN, missing
// values, domain errors with their place, statuses, control flow, bindings,
// threads, the statement walk and dependencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/lang/program.h"

namespace kov::lang {
namespace {

double& val(Program& p, const char* name) {
  HostSymbol* s = p.find(name);
  EXPECT_NE(s, nullptr) << name;
  return *s->value;
}

TEST(ProgramExec, ResetModesAndRetain) {
  auto p = Program::parse("retain s 10 n;\ns = s + x;\nn = sum(n, 1);\nt = 2*x;\n");
  p->reset(1);
  EXPECT_EQ(val(*p, "s"), 10);
  EXPECT_TRUE(is_missing(val(*p, "n")));
  for (double x : {1.0, 2.0, 4.0}) {
    p->reset(0);
    EXPECT_TRUE(is_missing(val(*p, "t")));  // computed, not retained: missing before each observation
    val(*p, "x") = x;
    ASSERT_EQ(p->execute(false).status, 0);
    EXPECT_EQ(val(*p, "t"), 2 * x);
  }
  EXPECT_EQ(val(*p, "s"), 17);
  EXPECT_EQ(val(*p, "n"), 3);
  p->reset(1);  // a new pass starts from the initial values
  EXPECT_EQ(val(*p, "s"), 10);
  auto init = p->initial_value_symbols();
  ASSERT_EQ(init.size(), 1u);
  EXPECT_STREQ(init[0]->name, "s");
}

// Values computed once and reused: one computed before a choice serves both
// alternatives and what follows; one computed in an alternative serves
// neither the other alternative nor what follows, nested choices included.
TEST(ProgramExec, ValuesReusedAcrossChoicesOnlyWhereComputed) {
  auto p = Program::parse(
      "p = exp(a*x);\n"
      "q = ifn(x > 1, exp(a*x) + b*x, ifn(x < 0, b*x + exp(a*x), exp(a*x)*b*x));\n"
      "r = ifn(q > 2, b*x, a*x) + b*x + exp(a*x);\n"
      "t = ifn(ifn(x > 3, b*x > 1, a*x > 1), a*x + ifn(b > 1, b*x, exp(a*x)), b*x);\n");
  struct Case {
    double a, b, x;
  };
  const Case cases[] = {{0.5, 2, 2}, {0.5, 2, -1}, {0.5, 2, 0.5}, {2, 0.5, 4}, {2, 0.5, 0.25}, {-1, 3, 5}};
  p->reset(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " b=" << c.b << " x=" << c.x);
    p->reset(0);
    val(*p, "a") = c.a;
    val(*p, "b") = c.b;
    val(*p, "x") = c.x;
    ASSERT_EQ(p->execute(false).status, 0);
    const double e = std::exp(c.a * c.x), bx = c.b * c.x, ax = c.a * c.x;
    const double q = c.x > 1 ? e + bx : c.x < 0 ? bx + e : e * bx;
    const bool pick = c.x > 3 ? bx > 1 : ax > 1;
    EXPECT_DOUBLE_EQ(val(*p, "p"), e);
    EXPECT_DOUBLE_EQ(val(*p, "q"), q);
    EXPECT_DOUBLE_EQ(val(*p, "r"), (q > 2 ? bx : ax) + bx + e);
    EXPECT_DOUBLE_EQ(val(*p, "t"), pick ? ax + (c.b > 1 ? bx : e) : bx);
  }
}

// A value that occurs twice, in two statements or twice in one, nested in
// another expression or as a statement's whole value, is computed once in
// straight-line code, also inside a DO group of an IF.
TEST(ProgramExec, ValueOccurringTwiceIsComputedOnce) {
  struct Case {
    const char* program;
    const char* instruction;
  } cases[] = {
      {"u = exp(a*x) + 1;\nv = exp(a*x) + 2;\n", "exp"},
      {"u = a*x + b;\nv = (a*x + b)*2;\n", "muladd"},
      {"v = exp(x/a)*exp(x/a);\n", "exp"},
      {"v = exp(x/a)*exp(x/a);\n", "div"},
      {"if x > 1 then do; u = sqrt(a + x); v = sqrt(a + x) + 1; end;\n", "sqrt"},
      {"u = ifn(x > 1, 2, 3) + log(a);\nv = log(a);\n", "log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Program::parse(c.program);
    p->finalize();
    const std::string code = p->list_bytecode(false);
    const std::string word = std::string("  ") + c.instruction + " ";
    std::size_t count = 0;
    for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << code;
  }
}

TEST(ProgramExec, MissingValuesPropagateAndCompareLowest) {
  auto p = Program::parse(
      "y = x + 1;\n"
      "if x = . then ism = 1; else ism = 0;\n"
      "low = (x < -1e300);\n"
      "m = max(x, 3) + min(x, 5) + sum(x, 2) + mean(x, 4, 6);\n"
      "z = missing(x) + (x <> 7);\n");
  p->reset(1);
  p->reset(0);
  val(*p, "x") = missing_value();
  ExecResult r = p->execute(false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, 0);
  EXPECT_GE(r.missing_generated, 1);
  EXPECT_TRUE(is_missing(val(*p, "y")));
  std::uint64_t bits;
  double y = val(*p, "y");
  std::memcpy(&bits, &y, 8);
  EXPECT_EQ(bits, 0xFFFFD10000000000ull);
  EXPECT_EQ(val(*p, "ism"), 1);
  EXPECT_EQ(val(*p, "low"), 1);
  EXPECT_EQ(val(*p, "m"), 3 + 5 + 2 + 5);
  EXPECT_EQ(val(*p, "z"), 8);
}

TEST(ProgramExec, DomainErrorsAreCountedWithTheirPlace) {
  struct Case {
    const char* program;
    double x;
    const char* message;
  } cases[] = {
      {"a = 1;\n  y = log(x);", -1, "invalid argument to function LOG"},
      {"a = 1;\n  y = 1/x;", 0, "division by zero"},
      {"a = 1;\n  y = exp(x);", 1000, "overflow in function EXP"},
      {"a = 1;\n  y = sqrt(x);", -4, "invalid argument to function SQRT"},
      {"a = 1;\n  y = arsin(x);", 2, "invalid argument to function ARSIN"},
      {"a = 1;\n  y = x*x*x;", 1e200, "arithmetic overflow"},
      {"a = 1;\n  y = lgamma(x);", 0, "invalid argument to function LGAMMA"},
      {"a = 1;\n  y = x**0.5;", -2, "invalid arguments or overflow in a power"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Program::parse(c.program);
    p->reset(1);
    p->reset(0);
    val(*p, "x") = c.x;
    ExecResult r = p->execute(false);
    EXPECT_EQ(r.status, kExecError);
    EXPECT_EQ(r.errors, 1);
    EXPECT_TRUE(is_missing(val(*p, "y")));
    EXPECT_EQ(r.first.line, 2);
    EXPECT_EQ(r.first.column, 3);
    EXPECT_EQ(r.first.statement, 1);
    ASSERT_NE(r.first.message, nullptr);
    EXPECT_STREQ(r.first.message, c.message);
  }
}

// A simplification that would drop an operand keeps it when the operand can
// fail or be missing: the observation fails as the unfolded expression would
// (a constant held in a variable, which is never folded, is the reference).
// Where the operand is fine the value is the folded one.
TEST(ProgramExec, FoldingKeepsOperandsThatCanFail) {
  struct Case {
    const char* program;
    double fails_at;  // x where the operand fails (or is missing)
    double fine_at;
    double value;  // of y where the operand is fine
  } cases[] = {
      {"y = 0*log(x);", -1, 2, 0},
      {"y = log(x)*0 + 1;", -1, 2, 1},
      {"y = 2*(0*sqrt(x));", -4, 4, 0},
      {"y = 0/log(x);", 1, 2, 0},
      {"y = 0/x;", 0, 2, 0},
      {"y = log(x) - log(x);", -1, 2, 0},
      {"y = log(x)**0;", -1, 2, 1},
      {"y = 0*x;", missing_value(), 2, 0},  // a missing x: no error, a missing y
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Program::parse(c.program);
    p->reset(1);
    for (const bool fails : {true, false}) {
      p->reset(0);
      val(*p, "x") = fails ? c.fails_at : c.fine_at;
      const ExecResult r = p->execute(false);
      if (fails && is_missing(c.fails_at)) {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(is_missing(val(*p, "y")));
      } else if (fails) {
        EXPECT_EQ(r.status, kExecError);
        EXPECT_EQ(r.errors, 1);
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(val(*p, "y"), c.value);
      }
    }
  }
}

TEST(ProgramExec, Statuses) {
  struct Case {
    const char* program;
    int status;
  } cases[] = {
      {"y = 1;", kExecOk},
      {"if x > 0 then delete; y = 1;", kExecRejected},
      {"y = 1; if x > 0 then return; y = 2;", kExecOk},
      {"if x > 0 then stop;", kExecFatal},
      {"do while (1); y = 1; end;", kExecFatal},
      {"array a{3}; i = x + 3; a{i} = 1;", kExecFatal},
      {"do i = 1 to 3 by x - 1; end;", kExecFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Program::parse(c.program);
    p->define("x", 'v', 'n');
    p->reset(1);
    p->reset(0);
    val(*p, "x") = 1;
    EXPECT_EQ(p->execute(false).status, c.status);
  }
}

TEST(ProgramExec, LoopLimitStopsARunawayLoopAtItsCount) {
  // 1,000 back edges are allowed and the 1,001st stops the execution: n counts
  // the bodies that ran (the loop runs n up to the limit, then is stopped).
  const struct {
    long limit;
    const char* program;
    int status;
  } cases[] = {
      {1000, "n = 0; do while (n < 1000); n = n + 1; end;", kExecOk},
      {1000, "n = 0; do while (n < 1002); n = n + 1; end;", kExecFatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Program::parse(c.program);
    p->set_loop_limit(c.limit);
    p->reset(1);
    p->reset(0);
    const ExecResult r = p->execute(false);
    EXPECT_EQ(r.status, c.status);
    if (c.status == kExecFatal) {
      ASSERT_NE(r.first.message, nullptr);
      EXPECT_STREQ(r.first.message, "a loop ran more times in one observation than its limit allows");
    }
  }
}

TEST(ProgramExec, ControlFlow) {
  auto p = Program::parse(
      "s = 0;\n"
      "do i = 10 to 1 by -3; s = s + i; end;\n"  // 10 7 4 1
      "k = 0;\n"
      "do until (k >= 5); k = k + 2; end;\n"  // 6
      "c = 0;\n"
      "do j = 1 to 10;\n"
      "  if j = 3 then continue;\n"
      "  if j > 5 then leave;\n"
      "  c = c + j;\n"  // 1 2 4 5
      "end;\n"
      "select (x);\n"
      "  when (1, 2) w = 'low';\n"
      "  when (3) w = 'three';\n"
      "  otherwise w = 'high';\n"
      "end;\n"
      "select;\n"
      "  when (x in (3 4 5)) q = 1;\n"
      "  otherwise q = 2;\n"
      "end;\n"
      "t = w || '!';\n"
      "eqt = (w = 'three  ');\n"
      "mm = (x <> 10) + (x >< 1);\n"
      "p = 2 ** 3 ** 2;\n"
      "ng = -2 ** 2;\n"
      "if x > 2 then if x > 5 then n = 2; else n = 1; else n = 0;\n");
  p->reset(1);
  p->reset(0);
  val(*p, "x") = 3;
  ASSERT_EQ(p->execute(false).status, 0);
  EXPECT_EQ(val(*p, "s"), 22);
  EXPECT_EQ(val(*p, "i"), -2);
  EXPECT_EQ(val(*p, "k"), 6);
  EXPECT_EQ(val(*p, "c"), 12);
  EXPECT_EQ(val(*p, "q"), 1);
  EXPECT_EQ(val(*p, "eqt"), 1);
  EXPECT_EQ(val(*p, "mm"), 11);
  EXPECT_EQ(val(*p, "p"), 512);
  EXPECT_EQ(val(*p, "ng"), -4);
  EXPECT_EQ(val(*p, "n"), 1);
  EXPECT_EQ(p->find("w")->type, 'c');
}

TEST(ProgramExec, ExternalCellsAndParameters) {
  auto p = Program::parse("MODEL.y = a + b*x + _ITER_;\n_WEIGHT_ = 1/x;\n");
  double iter = -1;
  HostSymbol* it = p->define_external("_iter_", &iter);  // rebinds the symbol the program already reads
  EXPECT_EQ(it, p->find("_ITER_"));
  EXPECT_EQ(p->define_external("_N_", nullptr), nullptr);
  double params[2] = {1, 2};
  HostSymbol* a = p->add_parameter("a", {0});
  HostSymbol* b = p->add_parameter("b", {0});
  a->value = &params[0];
  b->value = &params[1];
  p->finalize();
  p->reset(1);
  p->reset(0);
  val(*p, "x") = 4;
  ASSERT_EQ(p->execute(false).status, 0);
  EXPECT_EQ(val(*p, "MODEL.y"), 1 + 8 - 1);
  EXPECT_EQ(val(*p, "_weight_"), 0.25);
  params[1] = 3;
  iter = 5;
  p->reset(0);
  val(*p, "x") = 4;
  p->execute(false);
  EXPECT_EQ(val(*p, "MODEL.y"), 1 + 12 + 5);
  EXPECT_EQ(p->parameters().size(), 2u);
  EXPECT_EQ(b->param_index, 1);
}

// Literal constants and generated derivatives get their host records only
// when asked for: each one once, linked into the walk of the symbols, with
// the kind and value the code gives it.
TEST(ProgramExec, GeneratedSymbolsGetTheirRecordsWhenAskedFor) {
  auto p = Program::parse("t = a*exp(-b*x);\nMODEL.y = t + 2*a + 2.5;\n");
  double params[2] = {1.5, 0.5};
  HostSymbol* a = p->add_parameter("a", {0});
  HostSymbol* b = p->add_parameter("b", {0});
  a->value = &params[0];
  b->value = &params[1];
  CodeBlock blk{};
  p->derive(&blk, {p->find("MODEL.y")}, {a, b}, kovdorv::kDeriveFirst);
  ASSERT_EQ(blk.entry_count, 2);
  HostSymbol* constant = p->constant(2.5, "2.5");
  EXPECT_EQ(p->constant(2.5, "2.5"), constant);
  p->finalize();
  p->reset(1);
  p->reset(0);
  val(*p, "x") = 2;
  ASSERT_EQ(p->execute(true).status, 0);
  const double e = std::exp(-0.5 * 2);
  struct Case {
    const HostSymbol* symbol;
    std::string_view name;
    char kind;
    double value;
  } cases[] = {
      {blk.entries[0].symbol, "@d.MODEL.y/a", kovdorv::kSymVariable, e + 2},
      {blk.entries[1].symbol, "@d.MODEL.y/b", kovdorv::kSymVariable, -1.5 * 2 * e},
      {constant, "2.5", kovdorv::kSymLiteral, 2.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string_view(c.symbol->name, c.symbol->name_length), c.name);
    EXPECT_EQ(c.symbol->kind, c.kind) << c.name;
    EXPECT_DOUBLE_EQ(*c.symbol->value, c.value) << c.name;
    int walked = 0;
    for (const HostSymbol* s = p->first_symbol(); s != nullptr; s = s->next) walked += s == c.symbol ? 1 : 0;
    EXPECT_EQ(walked, 1) << c.name;
  }
  // Every symbol, asked for at once, keeps the records made before.
  const std::vector<HostSymbol*> all = p->every_symbol();
  EXPECT_EQ(std::count(all.begin(), all.end(), constant), 1);
  EXPECT_EQ(all[static_cast<std::size_t>(constant->id)], constant);
  int walked = 0;
  for (const HostSymbol* s = p->first_symbol(); s != nullptr; s = s->next) ++walked;
  EXPECT_EQ(walked, static_cast<int>(all.size()));
}

TEST(ProgramExec, InstancesRunOnThreads) {
  auto p = Program::parse("retain s 0;\nt = exp(-b*x);\nMODEL.y = a*t;\ns = s + MODEL.y;\n");
  HostSymbol* a = p->add_parameter("a", {2});
  HostSymbol* b = p->add_parameter("b", {0.3});
  CodeBlock blk{};
  p->derive(&blk, {p->find("MODEL.y")}, {a, b}, 101);
  p->finalize();
  HostSymbol* x = p->find("x");
  HostSymbol* s = p->find("s");
  HostSymbol* db = blk.derivatives.items[1];
  std::vector<double> sums(4), dsum(4);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t) {
    th.emplace_back([&, t] {
      auto inst = p->new_instance();
      inst->cell(a) = 2;
      inst->cell(b) = 0.3 + 0.1 * t;
      inst->reset(1);
      double acc = 0;
      for (int i = 0; i < 1000; ++i) {
        inst->reset(0);
        inst->cell(x) = i * 0.01;
        inst->execute(true);
        acc += inst->cell(db);
      }
      sums[static_cast<std::size_t>(t)] = inst->cell(s);
      dsum[static_cast<std::size_t>(t)] = acc;
    });
  }
  for (auto& t : th) t.join();
  for (int t = 0; t < 4; ++t) {
    double bb = 0.3 + 0.1 * t, want = 0, dwant = 0;
    for (int i = 0; i < 1000; ++i) {
      want += 2 * std::exp(-bb * i * 0.01);
      dwant += -2 * i * 0.01 * std::exp(-bb * i * 0.01);
    }
    EXPECT_NEAR(sums[static_cast<std::size_t>(t)], want, 1e-9 * want);
    EXPECT_NEAR(dsum[static_cast<std::size_t>(t)], dwant, 1e-9 * std::fabs(dwant));
  }
}

TEST(ProgramExec, StatementWalkAndDependencies) {
  auto p = Program::parse(
      "t = a*x;\n"
      "start: if z > 0 then u = t + b;\n"
      "model y = u + c;\n"
      "w = y * 2;\n");
  std::vector<std::string> texts;
  std::vector<long> labels;
  for (ProgramStatement* st = p->first_statement(); st; st = st->next) {
    texts.emplace_back(st->text, static_cast<std::size_t>(st->text_length));
    labels.push_back(st->label_length);
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], "start:if z > 0 then u = t + b;");
  EXPECT_EQ(labels[1], 5);
  EXPECT_EQ(texts[2], "MODEL y = u + c;");
  HostSymbol* y = p->find("y");
  ProgramStatement* s3 = p->first_statement()->next->next;
  EXPECT_TRUE(p->statement_has_symbol(s3, y));
  EXPECT_TRUE(p->statement_has_symbol(s3->next, y));
  EXPECT_FALSE(p->statement_has_symbol(p->first_statement(), y));
  std::vector<std::string> deps;
  for (HostSymbol* d : p->dependencies(p->find("MODEL.y"))) deps.emplace_back(d->name);
  EXPECT_EQ(deps, (std::vector<std::string>{"t", "a", "x", "z", "u", "b", "c"}));
  EXPECT_TRUE(p->dependencies(p->find("a")).empty());
  std::string xref = p->list_cross_reference();
  EXPECT_NE(xref.find("\n  u         num   2         3\n"), std::string::npos) << xref;
  // A statement added after a walk is walked to the next time, its symbols
  // its own, not the last one's before it.
  p->append_statements("v = w + 1;", 5);
  ProgramStatement* last = p->first_statement();
  while (last->next != nullptr) last = last->next;
  EXPECT_EQ(std::string_view(last->text, static_cast<std::size_t>(last->text_length)), "v = w + 1;");
  EXPECT_EQ(last->line, 5);
  EXPECT_TRUE(p->statement_has_symbol(last, p->find("v")));
  EXPECT_FALSE(p->statement_has_symbol(s3->next, p->find("v")));
}

// Statement texts read from a text that outlives the program are those a
// program without one keeps: where the lasting text holds the statement as
// it stands it is used in place; a label, a MODEL written in small letters
// or a statement the lasting text holds otherwise (blanked between IF and
// ELSE, another line) are kept by the program.
TEST(ProgramExec, StatementTextsReadFromASharedText) {
  const std::string lasting =
      "parms a=1;\n"
      "t = a*x;\n"
      "start: u = t + 1;\n"
      "model y = u + c;\n"
      "if z > 0 then w = 1; bounds a>0; else w = 2;\n"
      "v = 3;\n";
  std::string program = lasting;  // what the step hands the compiler: other statements blanked
  program.replace(0, 9, std::string(9, ' '));
  program.replace(program.find("bounds"), 11, std::string(11, ' '));
  program.replace(program.find("v = 3"), 5, "v = 4");
  const std::vector<std::string> expected = {"t = a*x;", "start:u = t + 1;", "MODEL y = u + c;",
                                             "if z > 0 then w = 1;             else w = 2;", "v = 4;"};
  for (const std::size_t from : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(from);
    Program p;
    p.share_text(lasting, from);
    p.append_statements(std::string(from, '\n') + program, 1, 1);
    std::vector<std::string> texts;
    std::vector<bool> in_lasting;
    for (ProgramStatement* st = p.first_statement(); st; st = st->next) {
      texts.emplace_back(st->text, static_cast<std::size_t>(st->text_length));
      in_lasting.push_back(st->text >= lasting.data() && st->text < lasting.data() + lasting.size());
    }
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(in_lasting, (std::vector<bool>{true, false, false, false, false}));
  }
}

TEST(ProgramExec, RejoinedTokenTextCompilesToTheSameProgram) {
  // The refit engine rebuilds program text from blank-separated tokens.
  const char* original = "length grp $ 5;\nt=(x-c)/d; if t>0 then u=log(1+t*t); else u=0;\nMODEL.y=a*u+b;\n";
  const char* rejoined =
      "length grp $     5 ; t = ( x - c ) / d ; if t > 0 then u = log ( 1 + t * t ) ; else u = 0 ; "
      " MODEL.y = a * u + b ;  _P_WEIGHTED_SSE_ = _weight_ * ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  auto p1 = Program::parse(original);
  auto p2 = Program::parse(rejoined);
  for (auto* p : {p1.get(), p2.get()}) {
    p->reset(1);
    p->reset(0);
    for (const char* n : {"a", "b", "c", "d"}) val(*p, n) = 1.5;
    val(*p, "x") = 4;
  }
  val(*p2, "y") = 2;
  val(*p2, "_WEIGHT_") = 1;
  ASSERT_EQ(p1->execute(false).status, 0);
  ASSERT_EQ(p2->execute(false).status, 0);
  EXPECT_EQ(val(*p1, "MODEL.y"), val(*p2, "MODEL.y"));
  double r = val(*p2, "MODEL.y") - 2;
  EXPECT_DOUBLE_EQ(val(*p2, "_P_WEIGHTED_SSE_"), r * r);
  EXPECT_EQ(p2->find("grp")->type, 'c');
  EXPECT_EQ(p2->find("grp")->length, 5);
}

}  // namespace
}  // namespace kov::lang

namespace kov::lang {
namespace {

// CONTROL variables are never reset: not before an observation (as RETAIN
// ones) and not at the start of a pass (where RETAIN ones take their
// initial values again).
TEST(ProgramExec, ControlVariablesCarryAcrossPasses) {
  auto p = Program::parse("control c;\nretain r;\nc = sum(c, 1);\nr = sum(r, 1);\nt = sum(t, 1);\n");
  for (int pass = 1; pass <= 2; ++pass) {
    p->reset(1);
    for (int obs = 1; obs <= 3; ++obs) {
      p->reset(0);
      ASSERT_EQ(p->execute(false).status, 0);
      EXPECT_EQ(val(*p, "t"), 1);
      EXPECT_EQ(val(*p, "r"), obs);
      EXPECT_EQ(val(*p, "c"), 3 * (pass - 1) + obs);
    }
  }
}

}  // namespace
}  // namespace kov::lang
