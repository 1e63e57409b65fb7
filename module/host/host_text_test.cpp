/*
 * Checks that catalogue_text and format_text keep text and terminator within the given size
 * whatever length the service reports, and that combine_return_codes keeps a negative status. The
 * handlers read captured locals, which the tests change between calls. A '#' just behind the
 * stated size reveals a write past it.
 */
#include "module/host/host_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "module/abi/host_test_double.h"
#include "module/host/kernel_calls.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

TEST(BoundedText, CatalogueTextStaysInsideItsBuffer) {
  FakeHost host;
  std::string catalogue_text_value;
  int32_t asked_size = -1;
  host.on<KOV_SVC_host_msg_text>([&](char* buf, int32_t size, int32_t, int32_t, const HostArg*, int32_t) {
    asked_size = size;
    const int32_t n = std::min<int32_t>(size, static_cast<int32_t>(catalogue_text_value.size()));
    std::memcpy(buf, catalogue_text_value.data(), static_cast<size_t>(n));
    return n;  // at most size bytes, no terminator
  });
  struct Row {
    size_t text_length;
    int32_t expected;
  };
  // Size 16 leaves 15 bytes for text: 15 characters fit whole, while 16 and 40 are both cut to 15.
  for (const Row r : {Row{5, 5}, Row{15, 15}, Row{16, 15}, Row{40, 15}}) {
    catalogue_text_value.assign(r.text_length, 'm');
    char buf[17];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(catalogue_text(buf, 16, 305, 74), r.expected) << r.text_length;
    EXPECT_EQ(asked_size, 15);
    EXPECT_EQ(buf[r.expected], '\0');
    EXPECT_EQ(buf[16], '#') << "wrote past the buffer";
  }
}

TEST(BoundedText, FormatTextClampsAWouldBeLength) {
  FakeHost host;
  int32_t reported = 0;
  host.on<KOV_SVC_host_snprintf>([&](char* buf, int64_t size, const char*, const HostArg*, int32_t) {
    std::memset(buf, 'x', static_cast<size_t>(size - 1));
    buf[size - 1] = '\0';
    return reported;  // a faulty host may report more than it wrote
  });
  char buf[9];
  buf[8] = '#';
  reported = 40;
  EXPECT_EQ(format_text(buf, 8, "%*s", int64_t{40}, "x"), 7);
  EXPECT_EQ(buf[7], '\0');
  EXPECT_EQ(buf[8], '#');
  // A negative report counts as length 0, so the terminator replaces the first 'x'.
  reported = -3;
  EXPECT_EQ(format_text(buf, 8, "%s", "x"), 0);
  EXPECT_EQ(buf[0], '\0');
  // Size 0 must return before the service is called; the handler would turn size - 1 into a huge
  // memset length.
  EXPECT_EQ(format_text(buf, 0, "%s", "x"), 0);
}

TEST(ReturnCodes, NegativeStatusIsNeverHidden) {
  struct Row {
    int32_t kept, code, expected;
  };
  // Of two codes that are not negative the larger wins; a negative one beats any positive, and of
  // two negatives the one already kept stays.
  const Row rows[] = {{0, 4, 4},   {4, 0, 4},      {1012, 4, 1012}, {120, 1020, 1020}, {0, -5, -5},
                      {-5, 0, -5}, {-5, 3000, -5}, {4, -7, -7},     {-5, -7, -5}};
  for (const auto& r : rows) EXPECT_EQ(combine_return_codes(r.kept, r.code), r.expected) << r.kept << "," << r.code;
}

}  // namespace
}  // namespace kovdorv
