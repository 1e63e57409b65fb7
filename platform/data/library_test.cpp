// Saving a data set with its description: the two go in place together, also
// when two writers save into one folder at once, and a description that does
// not belong to its file is not used.
#include "platform/data/library.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kov {
namespace {

namespace fs = std::filesystem;

class LibraryPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kov-pairs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  DataLibraryOptions options() const {
    DataLibraryOptions o;
    o.data_dir = dir_;
    o.out_dir = dir_;
    return o;
  }
  // A data set of `rows` rows of one variable, labelled with its row count.
  Table rows_table(int rows) const {
    std::string text = "a\n";
    for (int r = 0; r < rows; ++r) text += std::to_string(r) + "\n";
    Table t = parse_csv(text, "rows");
    t.name = "pair";
    t.label = std::to_string(rows) + " rows";
    t.path = (dir_ / "pair.csv").string();
    return t;
  }

  fs::path dir_;
};

// The spool's writers leave one of the host's processors to the step: with
// one processor (`--threads 1`) or two, one writer; with three, two; with
// eight, the three the library asks for.
TEST_F(LibraryPairs, SpoolWritersFollowTheHostsProcessorCount) {
  for (const auto& [processors, writers] : {std::pair{1u, 1u}, {2u, 1u}, {3u, 2u}, {8u, 3u}}) {
    SCOPED_TRACE(processors);
    DataLibraryOptions o = options();
    o.processors = processors;
    CollectingReporter reporter;
    DataLibrary library(o, reporter);
    Table t = rows_table(50);
    OutputSpool spool;
    ASSERT_TRUE(library.spill(t, spool)) << spool.why;
    ASSERT_NE(spool.writer, nullptr);
    EXPECT_EQ(spool.writer->workers(), writers);
  }
}

// Two writers replace one data set again and again while a reader opens it:
// every read finds the description that was saved with the file it read.
TEST_F(LibraryPairs, WritersAtOnceNeverMixAFileWithAnotherDescription) {
  CollectingReporter first_reporter, second_reporter;
  ASSERT_EQ(DataLibrary(options(), first_reporter).save(rows_table(3)), 0);
  std::atomic<bool> done{false};
  auto writer = [&](int rows, CollectingReporter& reporter) {
    DataLibrary library(options(), reporter);
    const Table t = rows_table(rows);
    for (int k = 0; k < 80; ++k) EXPECT_EQ(library.save(t), 0);
  };
  std::thread a(writer, 3, std::ref(first_reporter)), b(writer, 500, std::ref(second_reporter));
  std::thread reader([&] {
    while (!done) {
      CollectingReporter reporter;
      DataLibrary library(options(), reporter);
      const Table& t = library.open_input("pair")->table();
      ASSERT_EQ(t.label, std::to_string(t.nobs) + " rows");
      EXPECT_TRUE(reporter.warnings.empty()) << reporter.warnings.front();
    }
  });
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_TRUE(first_reporter.errors.empty());
  EXPECT_TRUE(second_reporter.errors.empty());
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind(".kovtmp-", 0), std::string::npos) << e.path();
}

// The description cannot take its place (a folder of that name is in the
// way): the previous data set stays as it was, no temporary is left, and
// the message names the description.
TEST_F(LibraryPairs, ADescriptionThatCannotBeSavedKeepsThePreviousDataSet) {
  CollectingReporter reporter;
  DataLibrary library(options(), reporter);
  ASSERT_EQ(library.save(rows_table(3)), 0);
  std::ifstream in(dir_ / "pair.csv");
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(dir_ / "pair.meta.json");
  fs::create_directories(dir_ / "pair.meta.json" / "in-the-way");
  EXPECT_NE(library.save(rows_table(5)), 0);
  ASSERT_EQ(reporter.errors.size(), 1u);
  EXPECT_NE(reporter.errors[0].find("pair.meta.json"), std::string::npos) << reporter.errors[0];
  std::ifstream again(dir_ / "pair.csv");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind(".kovtmp-", 0), std::string::npos) << e.path();
}

// Labels and a name that are not UTF-8 (Latin-1 from a spreadsheet or an old
// editor), in a data set saved whole and in one written ahead: the
// description takes U+FFFD for each invalid sequence, reads back, and no
// temporary is left.
TEST_F(LibraryPairs, TextThatIsNotUtf8IsReplacedInTheDescription) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "written ahead" : "saved whole");
    CollectingReporter reporter;
    DataLibrary library(options(), reporter);
    Table t = rows_table(4);
    t.label = "r\xe9sum\xe9";
    t.vars[0].label = "caf\xe9 \xc3";  // a lone byte and a sequence cut short
    OutputSpool spool;
    if (ahead) {
      ASSERT_TRUE(library.spill(t, spool)) << spool.why;
    }
    EXPECT_EQ(library.save(t, spool), 0);
    EXPECT_TRUE(reporter.errors.empty()) << reporter.errors.front();
    std::ifstream in(dir_ / "pair.meta.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const DataSetMeta m = parse_meta(text, "pair.meta.json");
    EXPECT_EQ(m.label, "r\uFFFDsum\uFFFD");
    ASSERT_EQ(m.vars.size(), 1u);
    EXPECT_EQ(m.vars[0].label, "caf\uFFFD \uFFFD");
    EXPECT_EQ(m.observations, 4);
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().rfind(".kovtmp-", 0), std::string::npos) << e.path();
  }
}

// The description is written without the JSON library's containers (a
// failed allocation leaves one of them unsafe to walk or free): its text is
// what the library's own dump of the same members would be, byte for byte,
// whatever the names, labels (quotes, controls, text that is not UTF-8) and
// formats.
TEST(DataSetDescription, TextIsTheJsonLibrarysDumpOfItsMembers) {
  std::mt19937 pick(65);
  const std::string pieces[] = {"a",
                                "Z9",
                                "\"",
                                "\\",
                                "\n",
                                "\t",
                                std::string(1, '\x01'),
                                "\x7f",
                                "\xe9",
                                "\xc3",
                                "\xc3\xa9",
                                "\xf0\x9f\x98\x80",
                                "\xed\xa0\x80",
                                "/",
                                " ",
                                "\u00e9t\u00e9"};
  auto text = [&](int most) {
    std::string t;
    for (int n = static_cast<int>(pick() % (most + 1)); n > 0; --n) t += pieces[pick() % std::size(pieces)];
    return t;
  };
  for (int round = 0; round < 200; ++round) {
    Table t;
    t.name = text(3);
    t.type = text(2);
    t.label = text(6);
    t.nobs = pick() % 3 == 0 ? 0 : pick();
    for (int v = static_cast<int>(pick() % 4); v > 0; --v) {
      Variable var;
      var.name = text(3);
      var.type = pick() % 2 == 0 ? VarType::numeric : VarType::character;
      var.length = static_cast<std::int32_t>(pick() % 40000);
      var.label = text(5);
      if (pick() % 2 == 0) {
        var.format = text(2);
        var.format_width = static_cast<std::int16_t>(pick() % 40);
        var.format_decimals = static_cast<std::int16_t>(pick() % 10);
      }
      t.vars.push_back(var);
    }
    nlohmann::ordered_json j;
    j["name"] = t.name;
    j["type"] = t.type;
    j["label"] = t.label;
    j["observations"] = t.nobs;
    j["numeric_missing"] = "";
    j["variables"] = nlohmann::ordered_json::array();
    for (const Variable& v : t.vars) {
      nlohmann::ordered_json jv;
      jv["name"] = v.name;
      jv["type"] = v.type == VarType::numeric ? "numeric" : "character";
      jv["length"] = v.length;
      jv["label"] = v.label;
      if (!v.format.empty() || v.format_width != 0) {
        jv["format"] = v.format;
        jv["format_width"] = v.format_width;
        jv["format_decimals"] = v.format_decimals;
      }
      j["variables"].push_back(jv);
    }
    const std::string expected = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    ASSERT_EQ(format_meta(t), expected) << "round " << round;
  }
}

// A description saved with another version of the file (its count of
// observations differs) is not used: its types would not fit the rows.
TEST_F(LibraryPairs, ADescriptionOfAnotherVersionIsNotUsed) {
  std::ofstream(dir_ / "d.csv") << "a,b\n1,2\n3,4\n5,6\n";
  std::ofstream(dir_ / "d.meta.json")
      << R"({"name":"d","type":"DATA","label":"old","observations":2,"variables":[)"
         R"({"name":"a","type":"character","length":4},{"name":"b","type":"numeric"}]})";
  CollectingReporter reporter;
  DataLibrary library(options(), reporter);
  const Table& t = library.open_input("d")->table();
  ASSERT_EQ(reporter.warnings.size(), 1u);
  EXPECT_NE(reporter.warnings[0].find("counts 2 observations, but"), std::string::npos) << reporter.warnings[0];
  EXPECT_EQ(t.nobs, 3u);
  EXPECT_EQ(t.vars[0].type, VarType::numeric);
  EXPECT_EQ(t.label, "");
}

}  // namespace
}  // namespace kov
