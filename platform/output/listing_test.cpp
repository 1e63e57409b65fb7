/*
 * Checks the listing from two sides: through the host's service functions, with a test host and
 * its output system, and through a ListingEngine standing alone. The fixture sets a small page and
 * fetches the layout record that the services share with the engine, so a test can move the column
 * or the indent directly and see the effect in the next line. Results are read back as the
 * listing's text or as the items of the step's document, after the step has ended. The last test
 * compares the engine's printf with the host formatter, directive by directive.
 */
#include "platform/output/listing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "module/abi/host_services.h"
#include "module/abi/listing_records.h"
#include "module/abi/output.h"
#include "platform/core/catalogue.h"
#include "platform/core/format.h"
#include "platform/output/install.h"
#include "platform/output/number_format.h"
#include "platform/output/output_system.h"
#include "platform/runtime/test_host.h"

namespace kov {
namespace {

using namespace kovdorv;
using kov::testing::ScopedHost;

// sys is initialised from host, so host must stay declared before it. The page of 12 lines lets a
// test fill it with few calls.
struct ListingServices : ::testing::Test {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  ListingLayout* layout = nullptr;
  void SetUp() override {
    OutputOptions o;
    o.line_size = 60;
    o.page_size = 12;
    sys.configure(o);
    ListingLayout* slot = nullptr;
    layout = host_list_layout(owner_handle(), &slot);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(slot, layout);
  }
  // Ends the step before reading, so a test calls it once, after its last line.
  std::string text() {
    sys.end_step();
    return sys.listing_text();
  }
};

TEST_F(ListingServices, PutsFieldsRulesAndStartColumn) {
  EXPECT_EQ(layout->line_size, 60);
  // "abc" fills columns 5 to 7, the blanks 8 to 10, "xy" 11 and 12, and "!" lands in 13.
  host_list_put(0, "abc", -1, 5);  // start column 5
  host_list_put(0, "xyz", 2, -3);  // three blanks, then 2 characters
  host_list_put(0, "!", 1, 0);     // continues
  host_list_newline(0);
  EXPECT_EQ(sys.listing_text(), "    abc   xy!\n") << "a finished line is written at once";
  host_list_put_field(0, "name", -1, 6, 0);
  host_list_put_field(0, "toolongname", -1, 4, 0);
  host_list_put(0, "|", 1, 0);
  host_list_newline(0);
  host_list_put_repeated(0, "=", 1, 7, 1);
  host_list_newline(0);
  // The engine keeps the start column from line to line, so it is set back to 1 below. The value
  // 11 puts 10 blanks before the text.
  layout->start_column = 11;  // a centred block
  host_list_put(0, "centred", -1, 0);
  host_list_newline(0);
  layout->start_column = 1;
  EXPECT_EQ(text(),
            "    abc   xy!\n"
            "name  tool|\n"
            "=======\n"
            "          centred\n");
}

TEST_F(ListingServices, CellsWrittenIntoTheLineBuffer) {
  // As the matrix printer does: label, then cells formatted in place.
  host_list_put(0, "row1", -1, 0);
  // Cell c starts at column L + p + 1 + c * s, that is 9, 19 and 29, and each is 8 wide, so the
  // last one ends at column 36.
  int L = 6, p = 2, w = 8, s = 10;
  double xs[] = {1.5, -0.25, missing_value()};
  for (int c = 0; c < 3; ++c) {
    FormatRequest r{};
    r.width = w;
    r.decimals = 3;
    r.value = &xs[c];
    r.value_size = 8;
    r.buffer = layout->line_buffer + L + p + 1 + c * s;
    r.buffer_width = w;
    if (c == 2) host_text_format_missing(&r);
    else host_text_format_number(&r);
  }
  // The engine cannot see direct writes: without this move to column 36 the line would end after
  // "row1", at column 4.
  layout->current_column = L + 3 * s;
  layout->line_kind = 'd';
  host_list_newline(0);
  EXPECT_EQ(text(), "row1       1.500    -0.250         .\n");
}

// Counts lines against the page of 12: the empty line, "a", its blank line and "b" leave 8, then
// the new page sets the count back to 12.
TEST_F(ListingServices, NewlineSkipAndPages) {
  host_list_newline(0);  // an empty line still counts
  host_list_put(0, "a", -1, 0);
  host_list_skip_lines(2);  // ends "a", one blank line
  host_list_skip_lines(1);  // nothing on the line: nothing
  host_list_put(0, "b", -1, 0);
  host_list_new_page(0);  // ends "b", next line starts a page
  EXPECT_EQ(layout->lines_left, 12);
  host_list_put(0, "c", -1, 0);
  host_list_newline(0);
  EXPECT_EQ(layout->lines_left, 11);
  // Takes lines_left from 11 to 0, which resets it to 12 and marks the next line, "d", with a page
  // break.
  for (int i = 0; i < 11; ++i) host_list_newline(0);  // fills the page: a break follows by itself
  host_list_put(0, "d", -1, 0);
  host_list_newline(0);
  std::string t = text();
  // The second empty line after "b" is the page break, which the listing's text shows as a blank
  // line.
  EXPECT_EQ(t.substr(0, 10), "\na\n\nb\n\nc\n\n");
  EXPECT_EQ(t.substr(t.size() - 4), "\n\nd\n");
}

TEST_F(ListingServices, PrintfDirectives) {
  host_list_printf("%a%s", "Heading");
  host_list_newline(0);
  // Three blanks, then the first 4 characters of the text. The next calls continue the same line,
  // as printf does not end it.
  host_list_printf("%+*t%-1.*s", int64_t{3}, int64_t{4}, "abcdefg");
  // The arguments are taken in order: 2 columns to advance, width 10, decimals code 89, then the
  // number, which fills its field as "3.14159265".
  host_list_printf("%+*t%*.$f", int64_t{2}, int64_t{10}, int64_t{89}, 3.14159265358979);
  host_list_printf("%+*t%*.$f", int64_t{1}, int64_t{6}, int64_t{2}, 2.5);
  // A missing value still fills its width: one blank from the tab, then "." right-aligned in 4
  // columns.
  host_list_printf("%+*t%*.$f", int64_t{1}, int64_t{4}, int64_t{89}, missing_value());
  host_list_newline(0);
  host_list_printf("%s ", "x1");
  host_list_printf("%s ", "x2");
  host_list_printf("n=%d p=%g", int64_t{7}, 0.5);
  host_list_newline(0);
  EXPECT_EQ(host.internal_errors(), 0) << host.log_text();
  // Comes after the check for no errors, since the mismatch itself is counted as one. It adds no
  // line, so the block below still has three.
  host_list_printf("%s", 2.5);  // a double where a text is due
  EXPECT_EQ(host.internal_errors(), 1);
  sys.end_step();
  const auto& items = sys.documents().back()->items();
  ASSERT_EQ(items.size(), 1u);
  const auto& block = *std::get<std::shared_ptr<TextBlock>>(items[0]);
  ASSERT_EQ(block.lines.size(), 3u);
  EXPECT_EQ(block.lines[0].text, "Heading");
  // The heading kind belongs to one line; the next is data again without being told.
  EXPECT_EQ(block.lines[0].kind, 'h');
  EXPECT_EQ(block.lines[1].text, "   abcd  3.14159265   2.50    .");
  EXPECT_EQ(block.lines[1].kind, 'd');
  EXPECT_EQ(block.lines[2].text, "x1 x2 n=7 p=0.5");
}

// Nine of 12 lines are used, so asking for 5 starts a new page. The second half sends messages to
// a manager object to open and close a named block.
TEST_F(ListingServices, KeepTogetherAndTextBlocks) {
  for (int i = 0; i < 9; ++i) host_list_newline(0);  // 3 lines left
  host_list_printf("%1.*n", int64_t{5});             // 5 lines do not fit: new page
  EXPECT_EQ(layout->lines_left, 12);
  // Lines inside a named text block go to that block; log listing text joins the line.
  OutputObject* root = nullptr;
  host_kernel_root_object(&root, owner_handle());
  AttrSlot c[3] = {attr_text(ATTR_DESTINATION, "yom", 3), attr_text(ATTR_OBJECT_KIND, "manager", 7),
                   attr_handle(ATTR_RESULT, nullptr)};
  ASSERT_EQ(send_object_message(root, nullptr, MSG_CREATE_OBJECT, 3, c), 0);
  // The create call returns the new manager through the third slot, which went in as null.
  OutputObject* mgr = c[2].value.handle;
  AttrSlot b[2] = {attr_string(ATTR_NAME, host_text_new("SingularRows", -1)),
                   attr_string(ATTR_LABEL, host_text_new("Singular Rows", -1))};
  ASSERT_EQ(send_object_message(mgr, nullptr, MSG_BEGIN_TEXT_BLOCK, 2, b), 0);
  // The log's text and the printf share one line: "Rows:" and " theta2" join, and the trailing
  // blank is cut when the line ends.
  host.host().log().listing("Rows:", false);
  host_list_printf("%s ", " theta2");
  host_list_newline(0);
  ASSERT_EQ(send_object_message(mgr, nullptr, MSG_END_TEXT_BLOCK, 0, nullptr), 0);
  sys.end_step();
  const auto& items = sys.documents().back()->items();
  // The nine empty lines form the first item; the named block is the second.
  ASSERT_EQ(items.size(), 2u);
  const auto& block = *std::get<std::shared_ptr<TextBlock>>(items[1]);
  EXPECT_EQ(block.name, "SingularRows");
  ASSERT_EQ(block.lines.size(), 1u);
  EXPECT_EQ(block.lines[0].text, "Rows: theta2");
}

TEST_F(ListingServices, NumberServicesFillExactlyTheirFields) {
  char buf[16];
  struct Case {
    const char* what;
    double x;
    int w, d;
    const char* want;
  } cases[] = {
      {"fixed", 2.5, 8, 3, "   2.500"},
      {"best", 1.0 / 3, 8, 89, "0.333333"},
      {"exponent", 12345.678, 9, -2, "   1.23E4"},
      {"special missing", special_missing_value(), 4, 2, "    "},
  };
  // The buffer is filled with '#' each time, so a byte written just past the field shows up.
  for (const auto& c : cases) {
    std::memset(buf, '#', sizeof buf);
    FormatRequest r{};
    r.width = c.w;
    r.decimals = c.d;
    r.value = &c.x;
    r.value_size = 8;
    r.buffer = buf;
    r.buffer_width = c.w;
    EXPECT_EQ(is_special(c.x) ? host_text_format_missing(&r) : host_text_format_number(&r), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.w)), c.want) << c.what;
    EXPECT_EQ(buf[c.w], '#') << c.what << ": wrote past the field";
  }
  std::memset(buf, '#', sizeof buf);
  // Compares seven characters for a width of 6: the last must still be '#', so no terminator was
  // written.
  host_text_format_fixed(0.0001, 6, 4, buf);
  EXPECT_EQ(std::string(buf, 7), "0.0001#");
  // The field form aligns to the right, while the plain form below aligns to the left and pads
  // with blanks.
  host_text_format_int_field(42, 5, buf);
  EXPECT_EQ(std::string(buf, 5), "   42");
  host_text_format_int(42, 5, buf);
  EXPECT_EQ(std::string(buf, 5), "42   ");
  // 0.5 with 7 decimals takes 9 of 10 columns and 123 with 3 decimals takes 7 of 8, so one column
  // stays free in both.
  EXPECT_EQ(host_num_decimals(0.5, 10), 7);
  EXPECT_EQ(host_num_decimals(123.0, 8), 3);
}

// The listing's printf and the host's formatter read a directive alike: for
// every directive of the message catalogue, and the length modifiers of
// 64-bit integers and UTF-16 texts, over a few values of its kinds, the
// listed line is the formatter's text.
TEST(ListingPrintf, CatalogueDirectivesPrintAsTheFormatterPrintsThem) {
  std::set<std::string> directives = {"%qx", "%I64x", "%tx", "%ts", "%ls", "%lx"};
  for (const auto& [key, e] : Catalogue::builtin().entries()) {
    for (std::size_t i = 0; i < e.text.size();) {
      if (e.text[i] != '%') {
        ++i;
        continue;
      }
      const std::size_t start = i++;
      Directive d;
      std::string err;
      ASSERT_TRUE(parse_directive(e.text, i, &d, &err)) << e.text << ": " << err;
      // The set keeps one copy of a directive that occurs in several messages.
      directives.insert(e.text.substr(start, i - start));
    }
  }
  // More than the six given above, so the catalogue must have added its own.
  ASSERT_GT(directives.size(), 12u);
  const double missing = std::bit_cast<double>(uint64_t{0xFFFFD10000000000ull});
  for (const std::string& f : directives) {
    // Parsing starts just after the '%' at index 0, as in the scan above.
    std::size_t at = 1;
    Directive d;
    ASSERT_TRUE(parse_directive(f, at, &d, nullptr));
    std::vector<ArgKind> kinds;
    d.arg_kinds(&kinds);
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<HostArg> args;
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        // When the conversion takes a value, the arguments before the last one feed its stars and
        // get 3; "%*.*f" would take 3, 3 and the number.
        const bool star = d.conversion->takes_value && k + 1 < kinds.size();
        switch (kinds[k]) {
          // Variant 0 gives zero; the others do not fit in 32 bits, so a lost length modifier
          // would change the text.
          case ArgKind::Int: args.push_back(HostArg::of_int(star ? 3 : int64_t{-1234567890123} * variant)); break;
          case ArgKind::Double: {
            const double values[] = {2.5, -123456.789, 1e-7, missing};
            args.push_back(HostArg::of_double(values[variant]));
            break;
          }
          case ArgKind::Text: args.push_back(HostArg::of_text(variant % 2 ? "abcdef" : "a b c d")); break;
          case ArgKind::WideText: args.push_back(HostArg::of_wide(variant % 2 ? u"abcdef" : u"a b c d")); break;
          case ArgKind::TextObject:
          case ArgKind::Pointer: args.push_back(HostArg::of_pointer(nullptr)); break;
        }
      }
      SCOPED_TRACE(f + " variant " + std::to_string(variant));
      std::string formatted, err;
      ASSERT_TRUE(format_host(f, args.data(), static_cast<int32_t>(args.size()), &formatted, &err)) << err;
      std::vector<std::string> lines;
      // Keeps only the text of each line; the engine has its default sizes and needs no host.
      ListingEngine listing([&](ListingLine l) { lines.push_back(l.text); });
      // The brackets keep the padding: without the closing one, emit would cut trailing blanks and
      // the comparison would fail for a left-aligned field.
      ASSERT_TRUE(listing.printf("[" + f + "]", args.data(), static_cast<int32_t>(args.size()), &err)) << err;
      listing.flush();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[" + formatted + "]");
    }
  }
}

}  // namespace
}  // namespace kov
