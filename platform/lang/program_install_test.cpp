// The compiler services of vector 148 as the procedure calls them, through the
// module's stubs on a full host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/program_records.h"
#include "module/abi/statement_records.h"
#include "platform/core/host.h"
#include "platform/data/library.h"
#include "platform/runtime/test_host.h"
#include "tests/support/failing_allocation.h"

namespace kov {
namespace {

using namespace kovdorv;

// These tests drive the compiler services in the order a procedure needs them: open a context,
// parse a step, collect symbols, derive, bind cells, finish the bindings, then reset and execute
// for each observation. The Compiled fixture does the opening and parsing in its constructor, and
// every test works on the context it leaves. Results are read back through symbol value pointers,
// the fixture's status cells and the host's log. The remaining tests cover a syntax error, the
// statement cursor, failed allocations and character input from a CSV file.
int32_t g_callbacks = 0;
int32_t count_statement(ProgramContext*) { return ++g_callbacks, 0; }

// Holds one parsed step. The three status cells are members because their addresses are handed to
// the host, and the tests read or set them long after the constructor has returned. The destructor
// body frees the context before any member goes, so the host is still alive at that moment.
struct Compiled {
  testing::ScopedHost host;
  int32_t error_flag = 0, shortfall = 0, status_word = 0;
  ProgramContext ctx{};
  CallRecord call{};

  explicit Compiled(const char* step) {
    host->set_step_source(StepSource{step, "fit.kov", 1, 1});
    CompilerStatus st{&error_flag, &shortfall, &status_word, 0, nullptr};
    EXPECT_EQ(host_code_init(&st, &ctx), 0);
    // The counter is global and shared by all tests, so it is cleared before each parse.
    g_callbacks = 0;
    host_code_parse(nullptr, &call, 0, 0, 0, &count_statement, nullptr, 1, &ctx);
  }
  ~Compiled() { host_code_free(&ctx); }
  // The service takes a name with an explicit length.
  HostSymbol* find(const char* n) { return host_sym_find(n, static_cast<int32_t>(std::strlen(n)), &ctx); }
};

TEST(ProgramServices, SetUpDeriveBindAndExecuteLikeTheProcedure) {
  Compiled c(
      "proc dorv data=d;\n"
      "  parms a=2 b=0.5 c=1;\n"
      "  t = exp(-b*x);\n"
      "  model y = a*t + 0*c;\n"
      "  _weight_ = 1/x;\n"
      "  estimate 'ratio' a/b;\n"
      "run;\n");
  ASSERT_EQ(c.call.parse_error, 0);
  EXPECT_GT(g_callbacks, 3);
  ASSERT_NE(c.call.first_statement, nullptr);

  HostSymList params{};
  ASSERT_EQ(host_symlist_collect(&params, kCategoryParameters, -1, &c.ctx), 0);
  ASSERT_EQ(params.count, 3);
  EXPECT_EQ(std::string(params.items[1]->name), "b");

  // Special variables in the procedure's cells; _ITER_ rebinds a symbol the program may read.
  double model_cell = 0, iter_cell = -1;
  HostSymbol* m = host_var_define("_MODEL_", 7, 'n', 8, &model_cell, &c.ctx);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->value, &model_cell);
  EXPECT_NE(host_var_define("_ITER_", 6, 'n', 8, &iter_cell, &c.ctx), nullptr);

  HostSymList model{};
  host_symlist_init(&model, 1, &c.ctx);
  host_sym_prefix(&model, "MODEL.", &c.ctx);
  ASSERT_EQ(model.count, 1);

  double pvals[3] = {2, 0.5, 1};
  // The symbols point straight at pvals, so the array must outlive every execution below. The
  // order is that of the PARMS statement: a=2, b=0.5, c=1.
  for (int i = 0; i < 3; ++i) params.items[i]->value = &pvals[i];

  CodeBlock first{};
  ASSERT_EQ(host_code_derive(&first, &model, &params, kDeriveFirst, 'p', 1, 0, &c.ctx), 0);
  EXPECT_EQ(first.has_derivative[0], 1);
  EXPECT_EQ(first.has_derivative[1], 1);
  EXPECT_EQ(first.has_derivative[2], 0);  // c does not change the model: dropped by the procedure
  HostSymbol* dropped = params.items[2];
  // The list is both source and destination. After the call index 0 is a and index 1 is b, which
  // the derivative subscripts below rely on.
  host_symlist_remove(&params, 1, &dropped, &params, &c.ctx);
  ASSERT_EQ(params.count, 2);

  // Second derivatives come from differentiating the first ones: F holds dy/da and dy/db, and
  // becomes the list to derive by the same parameters. An entry's row is then its place in F and
  // its column the parameter.
  HostSymList F{};
  host_symlist_init(&F, 2, &c.ctx);
  host_symlist_add(&F, first.derivatives.items[0], &c.ctx);
  host_symlist_add(&F, first.derivatives.items[1], &c.ctx);
  CodeBlock second{};
  ASSERT_EQ(host_code_derive(&second, &F, &params, kDeriveSecond, 'p', 1, 0, &c.ctx), 0);
  for (int i = 0; i < second.entry_count; ++i) EXPECT_LE(second.entries[i].column, second.entries[i].row);

  HostSymList est{};
  host_symlist_init(&est, 1, &c.ctx);
  // The cast gives null for other statement kinds, so the walk stops at the first ESTIMATE or at
  // the end of the chain.
  const StatementNode* node = c.call.first_statement;
  while (node && !node->as<EstimateStatement>()) node = node->next;
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->as<EstimateStatement>()->result_symbols.size(), 1u);
  host_symlist_add(&est, node->as<EstimateStatement>()->result_symbols[0], &c.ctx);
  CodeBlock eblock{};
  HostSymList involved{};
  ASSERT_EQ(host_code_compile_exprs(&eblock, &est, &params, 20, &involved, 0, 1, 1, &c.ctx), 0);
  // One entry for each parameter, since a/b depends on both a and b.
  EXPECT_EQ(eblock.entry_count, 2);
  EXPECT_EQ(host_sym_has_deps(c.ctx.program, est.items[0], 0, 1, 0), 1);

  double* pred = nullptr;
  double* derivs[2] = {};
  // Lower triangle of a 2 by 2 matrix, packed by rows: row 1, column 0 goes to 1*2/2+0 = 1, and
  // row 1, column 1 to slot 2. A slot stays null when the compiler made no entry for it.
  double* second_cells[3] = {};
  host_symlist_bind(&model, &pred, &c.ctx);
  host_symlist_bind(&F, derivs, &c.ctx);
  std::vector<HostSymbol*> s_syms(static_cast<std::size_t>(second.entry_count));
  for (int i = 0; i < second.entry_count; ++i)
    second_cells[second.entries[i].row * (second.entries[i].row + 1) / 2 + second.entries[i].column] =
        second.entries[i].symbol->value;
  // Cells are bound before this call, because it is the step that compiles the program.
  EXPECT_EQ(host_code_bindings_done(&c.ctx), 0);
  EXPECT_EQ(c.error_flag, 0);
  HostSymbol* w = c.find("_WEIGHT_");
  ASSERT_NE(w, nullptr);

  // The call with 1 comes once before the first observation, the call with 0 before each one. x is
  // stored after the reset and before the execution that reads it.
  host_code_reset(1, 0, 0, &c.ctx);
  host_code_reset(0, 0, 0, &c.ctx);
  *c.find("x")->value = 2;
  // Starting from -1 shows that the zero checked below was written by the call.
  int32_t errors = -1, more = -1;
  EXPECT_EQ(host_code_execute(0, 0, 0, 1, 1, 1, 1, 0, &errors, &more, &c.ctx), 0);
  EXPECT_EQ(errors, 0);
  // With x=2 and b=0.5 the exponent is -1. Then y = 2t, dy/da = t, dy/db = -a*x*t = -4t, the mixed
  // second derivative is -x*t = -2t, and the one in b is a*x*x*t = 8t.
  double t = std::exp(-1.0);
  EXPECT_DOUBLE_EQ(*pred, 2 * t);
  EXPECT_DOUBLE_EQ(*derivs[0], t);
  EXPECT_DOUBLE_EQ(*derivs[1], -2 * 2 * t);
  ASSERT_NE(second_cells[1], nullptr);
  EXPECT_DOUBLE_EQ(*second_cells[1], -2 * t);     // d2/db da
  EXPECT_DOUBLE_EQ(*second_cells[2], 2 * 4 * t);  // d2/db2
  EXPECT_DOUBLE_EQ(*w->value, 0.5);

  // A domain error: status 1, counted, the observation's prediction missing.
  host_code_reset(0, 0, 0, &c.ctx);
  *c.find("x")->value = 0;
  // With x=0 the model itself is defined, exp(0)=1; the error comes from the weight, 1/x.
  EXPECT_EQ(host_code_execute(0, 0, 0, 1, 1, 0, 1, 0, &errors, &more, &c.ctx), 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(host_code_error(1), 0);
  EXPECT_EQ(host_code_error_summary(&c.ctx), 0);
  EXPECT_TRUE(c.host.logged("division by zero")) << c.host.log_text();

  // The ESTIMATE value and its derivatives when the status word is 1.
  c.status_word = 1;
  host_code_reset(0, 0, 0, &c.ctx);
  *c.find("x")->value = 2;
  EXPECT_EQ(host_code_execute(0, 0, 0, 1, 1, 1, 1, 0, &errors, &more, &c.ctx), 0);
  // a/b = 2/0.5 = 4, whatever x is.
  EXPECT_DOUBLE_EQ(*est.items[0]->value, 4.0);
}

TEST(ProgramServices, ParseFailureSetsTheErrorWord) {
  Compiled c("proc dorv data=d;\n  parms a=1;\n  model y = a*exp(;\nrun;\n");
  EXPECT_NE(c.call.parse_error, 0);
  EXPECT_TRUE(c.host.logged("fit.kov:3:")) << c.host.log_text();
}

TEST(ProgramServices, StatementWalk) {
  Compiled c("proc dorv data=d;\n  parms a=1;\n  top: t = a*x;\n  model y = t;\nrun;\n");
  ASSERT_EQ(c.call.parse_error, 0);
  ProgramStatement* cur = nullptr;
  StatementText text{};
  std::vector<std::string> got;
  // A null cursor starts the walk, and a zero return ends it. The text is taken by its length.
  while (host_code_next_stmt(&c.ctx, &cur, 0, 0, &text, 0))
    got.emplace_back(text.text, static_cast<std::size_t>(text.length));
  // PROC, PARMS and RUN are not visited; only the assignment and the MODEL statement are.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "top:t = a*x;");
  EXPECT_EQ(got[1].substr(0, 6), "MODEL ");
  HostSymbol* y = c.find("y");
  // Back to null to walk again from the first statement: t = a*x does not mention y, the MODEL
  // statement does.
  cur = nullptr;
  host_code_next_stmt(&c.ctx, &cur, 0, 0, &text, 0);
  EXPECT_EQ(host_code_stmt_has_sym(&c.ctx, y, 0, cur), 0);
  host_code_next_stmt(&c.ctx, &cur, 0, 0, &text, 0);
  EXPECT_EQ(host_code_stmt_has_sym(&c.ctx, y, 0, cur), 1);
}

// The compiler's work the procedure asks for after the statements, when it
// does not fit in memory: the step's memory error (1016) named at the step,
// the program marked failed, no other error.
TEST(ProgramServices, MemoryShortOfDerivativesOrCodeIsTheStepsMemoryError) {
  const struct {
    const char* what;
    int32_t (*ask)(Compiled&, HostSymList& model, HostSymList& params);
    const char* said;
  } cases[] = {
      {"derivatives",
       [](Compiled& c, HostSymList& model, HostSymList& params) {
         CodeBlock first{};
         return host_code_derive(&first, &model, &params, kDeriveFirst, 'p', 1, 0, &c.ctx);
       },
       "the derivatives of its model program could not be made"},
      {"code",
       [](Compiled& c, HostSymList&, HostSymList&) {
         // The outcome is read from the error cell given at initialization, not from the return
         // value.
         host_code_bindings_done(&c.ctx);
         return c.error_flag != 0 ? -1 : 0;
       },
       "its model program could not be compiled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new context for each case, so the error flag and return code of one failure cannot satisfy
    // the next.
    Compiled c("proc dorv data=d;\n  parms a=2 b=0.5;\n  model y = a*exp(-b*x);\nrun;\n");
    ASSERT_EQ(c.call.parse_error, 0);
    HostSymList params{}, model{};
    ASSERT_EQ(host_symlist_collect(&params, kCategoryParameters, -1, &c.ctx), 0);
    host_symlist_init(&model, 1, &c.ctx);
    host_sym_prefix(&model, "MODEL.", &c.ctx);
    // Armed only after parsing and list building, so the failure falls in the service under test.
    // It is disarmed before the checks, which build strings themselves.
    testing::fail_next_allocation(0);
    const int32_t status = k.ask(c, model, params);
    testing::fail_next_allocation(-1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(c.host.rc(), kMemoryErrorRc);
    EXPECT_TRUE(c.host.logged(std::string("ERROR: fit.kov:1:1: the DORV step does not fit in memory: ") + k.said))
        << c.host.log_text();
    EXPECT_EQ(c.host.internal_errors(), 0);
  }
}

// Character variables of DATA= reach the program as text: the program compares
// them, and an ID name the procedure defines after the input declaration is
// loaded too.
TEST(ProgramServices, CharacterInputVariablesAndLateNamesAreLoaded) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kov-charin-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // library reads it.
  std::ofstream(dir / "d.csv") << "id,site,x,y\nP1,B,1,2\nP22,A,2,3\nP3,B,4,.\n";
  CollectingReporter reporter;
  DataLibraryOptions o;
  o.data_dir = dir;
  o.out_dir = dir;
  {
    DataLibrary library(o, reporter);
    DataLibrary* previous = DataLibrary::current();
    DataLibrary::set_current(&library);
    {
      Compiled c(
          "proc dorv data=d;\n"
          "  parms a=3;\n"
          "  if site = 'B' then k = 2;\n  else k = 1;\n"
          "  tag = site || '!';\n"
          "  model y = k*a*x;\n"
          "run;\n");
      ASSERT_EQ(c.call.parse_error, 0) << c.host.log_text();
      const ProcOptions* proc = c.call.first_statement->as<ProcOptions>();
      ASSERT_NE(proc, nullptr);
      kovdorv::DataSet* input = proc->data.data_set;
      ASSERT_NE(input, nullptr);
      HostSymList model{};
      host_symlist_init(&model, 1, &c.ctx);
      host_sym_prefix(&model, "MODEL.", &c.ctx);
      ASSERT_EQ(model.count, 1);
      // Declared before ID is defined, so the column's type is already known then.
      ASSERT_EQ(host_code_input_declare(input, &c.ctx), 0);
      // The ID statement's name, defined as a number by a procedure that does not know the data.
      HostSymbol* id = host_sym_define("ID", 2, kSymVariable, 'n', &c.ctx);
      ASSERT_NE(id, nullptr);
      // The definition asked for 'n', but the type from the data wins.
      EXPECT_EQ(id->type, 'c');
      EXPECT_EQ(host_code_bindings_done(&c.ctx), 0);
      TransferMap* reader = nullptr;
      // Binding comes after ID is defined, so the reader loads that column as well.
      ASSERT_EQ(host_code_input_bind(input, &reader, nullptr, &c.ctx), 0);
      ASSERT_NE(reader, nullptr);
      HostSymbol* tag = c.find("tag");
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag->type, 'c');

      EXPECT_EQ(host_ds_begin_read(input), 0);
      host_code_reset(1, 0, 0, &c.ctx);
      IoControl io = make_io_control(input);
      std::vector<std::string> ids;
      std::vector<double> preds;
      while (host_ds_stream_read(&io) != nullptr) {
        ASSERT_GE(transfer_observation(reader), 0);
        // This reset follows the transfer, so it must leave the loaded input values in place.
        host_code_reset(0, 0, 0, &c.ctx);
        int32_t errors = 0, more = 0;
        host_code_execute(0, 0, 0, 1, 1, 0, 1, 0, &errors, &more, &c.ctx);
        // A character symbol keeps its text in the value cell, so the pointer is reinterpreted and
        // the length given. Values are blank-padded to the longest, P22, hence "P1 ".
        ids.emplace_back(reinterpret_cast<const char*>(id->value), static_cast<std::size_t>(id->length));
        preds.push_back(*model.items[0]->value);
      }
      EXPECT_EQ(ids, (std::vector<std::string>{"P1 ", "P22", "P3 "}));
      // k*a*x by row: site B gives 2*3*1 = 6, site A 1*3*2 = 6, site B 2*3*4 = 24. The missing y
      // in the last row does not affect its prediction.
      EXPECT_EQ(preds, (std::vector<double>{6, 6, 24}));
    }
    DataLibrary::set_current(previous);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kov
