// The BY values the host learns while the procedure reads its input data set
// by group: only the step's DATA= data set sets them, with the variables'
// formats, and they are gone when the step ends.
#include "platform/data/by_line.h"

#include <gtest/gtest.h>

#include "module/abi/host_services.h"
#include "module/abi/statement_records.h"
#include "platform/data/data_test_support.h"

namespace kov {
namespace {

using namespace kovdorv;

class ByLineData : public kov::testing::DataLibraryTest {
 protected:
  void SetUp() override {
    DataLibraryTest::SetUp();
    host_.set_by_group_listener([this](const std::vector<ByValue>& v) { heard_.push_back(v.size()); });
  }
  // Hands the step the statements the parser would: DATA= is `input`.
  void make_step_input(kovdorv::DataSet* input) {
    ProcOptions proc;
    proc.data.given = true;
    proc.data.data_set = input;
    proc_node_.options = proc;
    call_.first_statement = &proc_node_;
    host_.step_record()->call_record = &call_;
  }
  std::string values() const {
    std::string s;
    for (const ByValue& v : host_.by_group())
      s += v.name + "=" + (v.numeric ? std::to_string(v.number) : "'" + v.text + "'") + ";";
    return s;
  }

  StatementNode proc_node_;
  CallRecord call_;
  std::vector<size_t> heard_;  // the listener's calls: how many values each time
};

// Each group of DATA= (DESCENDING here) replaces the values; reading past the
// last group clears them; the character value loses its trailing blanks.
TEST_F(ByLineData, StepInputGroupsSetTheValuesInTurn) {
  write_file("d.csv", "site,g,y\nWest ,2,1\nWest ,1,2\nEast,5,3\n");
  lib_->set_by({{{"site", true}, {"g", true}}, false});
  kovdorv::DataSet* d = lib_->open_input("d")->stream();
  make_step_input(d);
  std::vector<std::string> seen;
  while (host_ds_next_by_group(d, 0) > 0) seen.push_back(values());
  EXPECT_EQ(seen, (std::vector<std::string>{"site='West';g=2.000000;", "site='West';g=1.000000;",
                                            "site='East';g=5.000000;"}));
  EXPECT_TRUE(host_.by_group().empty());
  EXPECT_EQ(heard_, (std::vector<size_t>{2, 2, 2, 0}));
}

// PDATA= (or any other data set) read by BY group is not the step's input:
// the host's values stay those of DATA=. Without a parsed step nothing is set.
TEST_F(ByLineData, OtherDataSetsLeaveTheValuesAlone) {
  write_file("d.csv", "g,y\n1,1\n2,2\n");
  write_file("p.csv", "g,Parameter,Estimate\n7,a,1\n");
  lib_->set_by({{{"g", false}}, false});
  kovdorv::DataSet* d = lib_->open_input("d")->stream();
  kovdorv::DataSet* p = lib_->open_input("p")->stream();
  ASSERT_GT(host_ds_next_by_group(p, 0), 0);
  EXPECT_TRUE(host_.by_group().empty());  // no step statements yet
  make_step_input(d);
  ASSERT_GT(host_ds_next_by_group(d, 0), 0);
  EXPECT_EQ(values(), "g=1.000000;");
  EXPECT_EQ(host_ds_next_by_group(p, 0), 0);  // p past its last group
  EXPECT_EQ(values(), "g=1.000000;");
  EXPECT_EQ(heard_, (std::vector<size_t>{1}));
}

// The variable's format comes along; the end of the step clears the values
// (and tells the listener) so that the next step starts without a BY line.
TEST_F(ByLineData, FormatsTravelAndTheStepEndClears) {
  write_file("d.csv", "dose,y\n0.5,1\n");
  write_file("d.meta.json",
             R"({"name":"d","variables":[{"name":"dose","format":"F","format_width":6,"format_decimals":2},)"
             R"({"name":"y"}]})");
  lib_->set_by({{{"dose", false}}, false});
  kovdorv::DataSet* d = lib_->open_input("d")->stream();
  make_step_input(d);
  ASSERT_GT(host_ds_next_by_group(d, 0), 0);
  ASSERT_EQ(host_.by_group().size(), 1u);
  const ByValue& v = host_.by_group()[0];
  EXPECT_EQ(v.format, "F");
  EXPECT_EQ(v.format_width, 6);
  EXPECT_EQ(v.format_decimals, 2);
  EXPECT_EQ(v.number, 0.5);
  host_.end_step();
  EXPECT_TRUE(host_.by_group().empty());
  EXPECT_EQ(heard_, (std::vector<size_t>{1, 0}));
}

}  // namespace
}  // namespace kov
