// Formats as a FORMAT statement writes them and as data sets carry them, and
// a step's formats on its input data set.
#include "platform/data/var_format.h"

#include <gtest/gtest.h>

#include "platform/data/data_test_support.h"
#include "platform/data/dataset.h"

namespace kov {
namespace {

// Each written form: what it reads as (name, width, decimals, decimals code)
// or that it is refused.
TEST(VarFormat, WrittenForms) {
  struct Case {
    const char* text;
    bool valid;
    const char* name = "";
    int width = 0, decimals = 0, code = 0;
    const char* text_back = "";
  } cases[] = {
      {"8.2", true, "F", 8, 2, 2, "8.2"},
      {"f8.2", true, "F", 8, 2, 2, "8.2"},
      {"5.", true, "F", 5, 0, 0, "5."},
      {"BEST12.", true, "BEST", 12, 0, 89, "BEST12."},
      {"best.", true, "BEST", 12, 0, 89, "BEST12."},
      {"E10.", true, "E", 10, 0, -99, "E10."},
      {"e12.3", true, "E", 12, 3, -3, "E12.3"},
      {"PVALUE6.4", true, "PVALUE", 6, 4, 4, "PVALUE6.4"},
      {"pvalue.", true, "PVALUE", 6, 4, 4, "PVALUE6.4"},
      {"$8.", true, "$", 8, 0, 0, "$8."},
      {"$char10.", true, "$", 10, 0, 0, "$10."},
      {"32.31", true, "F", 32, 31, 31, "32.31"},
      {"33.2", false},     // wider than a cell
      {"0.", false},       // no width
      {"3.3", false},      // as many decimals as the width
      {"best8.2", false},  // BEST chooses its decimals
      {"e6.", false},      // too narrow for a mantissa and an exponent
      {"e10.4", false},    // decimals that do not fit
      {"date9.", false},   // not a format of this system
      {"8", false},        // no period
      {"8.2x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = parse_var_format(c.text);
    ASSERT_EQ(f.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->decimals, c.decimals);
    EXPECT_EQ(decimals_code(*f), c.code);
    EXPECT_EQ(f->text(), c.text_back);
    // A numeric format survives the width and code a descriptor carries
    // (PVALUE is shown with its decimals).
    if (!f->character() && f->name != "PVALUE") {
      const VarFormat back = format_from_code(f->width, decimals_code(*f));
      EXPECT_EQ(back.text(), f->text());
    }
    // And the name, width and decimals a data set's description keeps.
    Variable v;
    set_format(v, *f);
    const auto kept = format_of(v);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->text(), f->text());
  }
  // A description that holds the whole format in its name.
  Variable v;
  v.format = "F8.2";
  ASSERT_TRUE(format_of(v).has_value());
  EXPECT_EQ(format_of(v)->text(), "8.2");
  v.format = "DATE9.";
  EXPECT_FALSE(format_of(v).has_value());
}

class StepFormats : public testing::DataLibraryTest {};

// A step's format shows in that data set's descriptors and in the variables
// it copies, not in the loaded table another step reads.
TEST_F(StepFormats, StayWithTheDataSetOfTheStep) {
  write_file("d.csv", "x,y\n1,2\n3,4\n");
  DataSet* first = lib_->open_input("d");
  DataSet* second = lib_->open_input("d");
  ASSERT_EQ(&first->table(), &second->table()) << "both read the loaded table";
  const int x = first->find_var("x");
  ASSERT_GT(x, 0);
  EXPECT_EQ(first->descriptor(x)->has_format, 0);
  first->set_variable_format(static_cast<std::size_t>(x - 1), *parse_var_format("e10.3"));
  const kovdorv::VarDescriptor* d = first->descriptor(x);
  EXPECT_EQ(d->has_format, 1);
  EXPECT_EQ(d->format_width, 10);
  EXPECT_EQ(d->format_decimals, -3);
  EXPECT_EQ(first->variables()[static_cast<std::size_t>(x - 1)].format, "E");
  EXPECT_EQ(second->descriptor(x)->has_format, 0);
  EXPECT_TRUE(second->table().vars[static_cast<std::size_t>(x - 1)].format.empty());
}

}  // namespace
}  // namespace kov
