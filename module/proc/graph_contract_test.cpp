// The graph contract between the module's graph writers and the host's
// graph templates (module/abi/graph_names.def). Whole steps that draw every
// kind of graph send their requests through the JSON document; the host's
// templates build a scene from each while recording every name they read.
// Every name a template reads must be in the list and sent by some writer;
// every name the writers send must be in the list; every name of the list
// must be sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/graph_names.h"
#include "platform/output/graph_templates.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/step_test_support.h"
#include "tests/support/step_graphs.h"

namespace {

using kovdorv::testing::graphs_of;
using kovdorv::testing::StepGraphs;
using kovdorv::testing::StepRunResult;
using Names = std::set<std::string>;

// One regressor, weighted; two regressors; two BY groups of the enzyme data
// for the profile and bootstrap graphs.
const char kOne[] = "x,y,w\n1,2.1,1\n2,3.9,2\n3,6.2,1\n4,7.9,2\n5,10.2,1\n6,12.5,2\n7,13.8,1\n";
const char kTwo[] =
    "x1,x2,y\n0.1,1.2,2.3\n0.5,0.3,2.9\n0.9,1.7,4.6\n1.4,0.8,4.9\n1.8,2.2,6.9\n2.3,1.1,6.8\n2.9,2.6,9.1\n3.2,0.4,7.7\n";
const char kEnzyme[] =
    "conc,rate\n0.02,76\n0.02,47\n0.06,97\n0.06,107\n0.11,123\n0.11,139\n0.22,159\n0.22,152\n0.56,191\n0.56,201\n"
    "1.10,207\n1.10,200\n";
// The data sets' variables: the graphs' data carry them as columns and the
// requests name them.
const Names kVariables = {"x", "y", "w", "x1", "x2", "conc", "rate"};

Names list_of(const auto& names) { return Names(std::begin(names), std::end(names)); }

Names missing_from(const Names& names, const Names& in) {
  Names out;
  for (const std::string& n : names)
    if (in.count(n) == 0) out.insert(n);
  return out;
}

std::string joined(const Names& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

class GraphContract : public kovdorv::testing::StepTest {
 protected:
  // What the writers sent and what the templates read over every step.
  Names sent_variables, sent_columns, templates_built;
  kov::graph::TemplateReads reads;

  void send(const char* file, const std::string& data, const std::string& step) {
    write(file, data);
    prepare_ = [](kov::Runtime& rt) {
      kov::OutputOptions oo = kov::output_system(rt.host()).options();
      oo.graphics = true;
      kov::configure_output(rt.host(), oo);
    };
    want_json_ = true;
    const StepRunResult r = run(step);
    ASSERT_EQ(r.rc, 0) << r.log;
    kov::graph::record_template_reads(&reads);
    const StepGraphs g = graphs_of(r.json);
    kov::graph::record_template_reads(nullptr);
    for (size_t i = 0; i < g.graphs.size(); ++i) {
      EXPECT_TRUE(g.scenes[i].message.empty()) << g.graphs[i].name << ": " << g.scenes[i].message;
      templates_built.insert(g.scenes[i].template_name);
      for (const auto& [name, value] : g.graphs[i].dynamics) sent_variables.insert(name);
      for (const auto& table : g.graphs[i].data)
        if (table != nullptr)
          for (const kov::Column& c : table->columns) sent_columns.insert(c.name);
    }
  }
};

TEST_F(GraphContract, TemplatesReadOnlyListedNamesThatTheWritersSend) {
  send("one.csv", kOne,
       "proc dorv data=one plots(stats=all)=(diagnostics(labelobs) residuals(smooth) fit);\n"
       " parms b=1 c=0.1;\n model y = b*x + c*x*x;\n _weight_ = w;\nrun;\n");
  send("one.csv", kOne,
       "proc dorv data=one plots(unpack)=diagnostics;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n");
  send("two.csv", kTwo,
       "proc dorv data=two plots(stats=all)=(residuals(smooth) fit(contleg obs=outline));\n"
       " parms a=0 b1=1 b2=1;\n model y = a + b1*x1 + b2*x2;\nrun;\n");
  send("enzyme.csv", kEnzyme,
       "proc dorv data=enzyme;\n parms vmax=200 k=0.05;\n model rate = vmax*conc/(k + conc);\n"
       " profile vmax k / all;\n bootstrap / seed=3 bootplots(all);\nrun;\n");

  // Every template of the registry was built from a request of the module.
  Names registry;
  for (const kov::graph::GraphTemplate& t : kov::graph::graph_templates()) registry.insert(t.name);
  EXPECT_EQ(missing_from(registry, templates_built), Names{});

  const Names variables = list_of(kovdorv::graph_names::kVariables);
  const Names columns = list_of(kovdorv::graph_names::kColumns);

  // The templates read listed names, each sent by some writer.
  EXPECT_EQ(missing_from(reads.variables, variables), Names{});
  EXPECT_EQ(missing_from(reads.variables, sent_variables), Names{});
  EXPECT_EQ(missing_from(missing_from(reads.columns, kVariables), columns), Names{});
  EXPECT_EQ(missing_from(reads.columns, sent_columns), Names{});
  // The writers send listed names, and every listed name.
  EXPECT_EQ(missing_from(sent_variables, variables), Names{});
  EXPECT_EQ(missing_from(variables, sent_variables), Names{}) << joined(missing_from(variables, sent_variables));
  EXPECT_EQ(missing_from(columns, sent_columns), Names{});
  EXPECT_EQ(missing_from(missing_from(sent_columns, kVariables), columns), Names{});
}

}  // namespace
