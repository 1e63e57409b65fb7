// WHERE conditions compiled over a data set's variables, and the selection the
// data layer keeps from them: BY groups and counts see selected observations only.
#include "platform/lang/where_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/data/csv.h"
#include "platform/data/library.h"
#include "platform/lang/program.h"

namespace kov::lang {
namespace {

namespace fs = std::filesystem;

// Three BY groups; y is missing in two rows, site is character.
const char* kData =
    "site,x,y\n"
    "A,1,10\n"
    "A,2,.\n"
    "A,3,30\n"
    "B,1,11\n"
    "B,2,21\n"
    "C,1,.\n"
    "C,2,22\n"
    "C,3,32\n";

class WhereFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kov-where-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "growth.csv") << kData;
    DataLibraryOptions o;
    o.data_dir = dir_;
    o.out_dir = dir_;
    lib_ = std::make_unique<DataLibrary>(o, reporter_);
  }
  void TearDown() override {
    lib_.reset();
    fs::remove_all(dir_);
  }
  // Observation numbers selected by the conditions (each on line 1, column 7 of "where <c>;").
  std::vector<std::size_t> selected(const std::vector<std::string>& conditions) {
    DataSet* d = lib_->open_input("growth");
    std::vector<WhereCondition> cs;
    std::string source;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      cs.push_back({conditions[i], static_cast<int>(i) + 1, 7});
      source += "where " + conditions[i] + ";\n";
    }
    d->set_where(compile_where(cs, d->table(), source, "w.kov"));
    std::vector<std::size_t> obs;
    for (std::size_t p = 0; p < d->selected_count(); ++p) obs.push_back(d->observation_of(p));
    return obs;
  }

  fs::path dir_;
  CollectingReporter reporter_;
  std::unique_ptr<DataLibrary> lib_;
};

using Obs = std::vector<std::size_t>;

TEST_F(WhereFilterTest, ConditionsSelectObservations) {
  struct Case {
    std::vector<std::string> conditions;
    Obs want;
  };
  const Case cases[] = {
      {{"x >= 2"}, {2, 3, 5, 7, 8}},
      {{"y > 15"}, {3, 5, 7, 8}},   // missing is lowest: never above 15
      {{"y < 15"}, {1, 2, 4, 6}},   // ... and below every number
      {{"y"}, {1, 3, 4, 5, 7, 8}},  // a missing condition rejects
      {{"y = ."}, {2, 6}},
      {{"x - 1"}, {2, 3, 5, 7, 8}},  // 0 rejects
      {{"log(x - 1) > 0"}, {3, 8}},  // log(0) fails: missing, rejected
      {{"site = 'B'"}, {4, 5}},
      {{"site ^= 'A'", "x > 1"}, {5, 7, 8}},  // several WHERE statements: all hold
      {{"SITE in ('A', 'C') and Y > 20"}, {3, 7, 8}},
      {{"x > 5"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(selected(c.conditions), c.want) << c.conditions[0];
}

TEST_F(WhereFilterTest, ByGroupsAndCountsSeeTheSelection) {
  lib_->set_by(ByStatement{{{"site", false}}, false});
  DataSet* d = lib_->open_input("growth");
  d->set_where(compile_where({{"y ^= . and x ^= 1", 1, 7}}, d->table(), "where y ^= . and x ^= 1;", "w.kov"));
  ASSERT_EQ(d->prepare_by(lib_->by()), 0);
  ASSERT_EQ(d->groups().count(), 3u);
  EXPECT_EQ(d->groups().starts, (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(d->selected_count(), 4u);
  std::vector<double> ys;
  for (std::size_t p = 0; p < d->selected_count(); ++p) ys.push_back(d->table().number(d->observation_of(p) - 1, 2));
  EXPECT_EQ(ys, (std::vector<double>{30, 21, 22, 32}));
}

TEST_F(WhereFilterTest, NamesOutsideTheDataSetAndTypeMismatchesAreCompileErrors) {
  DataSet* d = lib_->open_input("growth");
  struct Case {
    const char* condition;
    const char* message;
    int column;
  };
  const Case cases[] = {
      {"x > 1 and pred > 0", "WHERE uses pred, which is not a variable of data set growth", 19},
      {"site = 1", "a character value is compared with a number", 14},
      // A value whose quotes were forgotten is a name, and the name is what
      // is wrong, not the comparison it makes with a character value.
      {"site = treated", "WHERE uses treated, which is not a variable of data set growth", 16},
      {"treated = site", "WHERE uses treated, which is not a variable of data set growth", 9},
      {"site in ('A', B)", "WHERE uses B, which is not a variable of data set growth", 23},
      {"x > 1 and site = b", "WHERE uses b, which is not a variable of data set growth", 26},
      {"x > (1", "", 0},
  };
  for (const Case& c : cases) {
    const std::string source = "  where " + std::string(c.condition) + ";\n";
    try {
      compile_where({{c.condition, 1, 9}}, d->table(), source, "w.kov");
      ADD_FAILURE() << c.condition;
    } catch (const CompileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.line(), 1);
      if (c.column) {
        EXPECT_EQ(e.column(), c.column) << e.formatted();
      }
      EXPECT_NE(e.formatted().find("w.kov:1:"), std::string::npos) << e.formatted();
      EXPECT_EQ(CompileError::kReturnCode, 3000);
    }
  }
}

}  // namespace
}  // namespace kov::lang
