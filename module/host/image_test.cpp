/*
 * Calls the module's two exports as a host would and checks what they hand back. The version query
 * is tested for its exact size and texts, the load entry for the globals it stores and the record
 * it returns. The last test follows that record to the procedure entry and calls it.
 */
#include "module/host/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/abi/host_test_double.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

TEST(VersionQuery, CopiesExactly208BytesAndReturns0) {
  // Several fills are needed: over 0x00 alone, reserved bytes that were never written would still
  // look zeroed.
  for (const unsigned char fill : {0x00, 0xCC, 0xFF}) {
    unsigned char buffer[256];
    std::memset(buffer, fill, sizeof buffer);
    EXPECT_EQ(qzsalbk1(buffer), 0);
    EXPECT_EQ(std::memcmp(buffer, &version_record, 208), 0);
    for (int i = 136; i < 208; ++i) ASSERT_EQ(buffer[i], 0) << i;
    // Bytes from 208 on must keep the fill, which shows that the copy stops at the record's end.
    for (int i = 208; i < 256; ++i) ASSERT_EQ(buffer[i], fill) << i;
  }
  VersionRecord copy;
  qzsalbk1(&copy);
  // The pointers lead to the module's own texts.
  EXPECT_STREQ(copy.vendor1, "mekt");
  EXPECT_STREQ(copy.version_word, "version");
  EXPECT_STREQ(copy.separator, "::");
  EXPECT_STREQ(copy.empty1, "");
  // The lengths are one less than the sizes asserted in image.cpp, which count the NUL.
  EXPECT_EQ(std::strlen(copy.release_id), 18u);
  EXPECT_EQ(std::strlen(copy.build_branch), 30u);
  EXPECT_EQ(std::strlen(copy.build_id), 20u);
  EXPECT_EQ(std::strlen(copy.build_label4), 4u);
  EXPECT_EQ(std::strlen(copy.build_label9), 9u);
  EXPECT_EQ(std::strlen(copy.platform), 5u);
  const std::string stamp = copy.time_stamp;
  EXPECT_EQ(stamp.size(), 28u);
  // Weekday, blank, month with day, blank and time take 3 + 1 + 6 + 1 + 8 = 19 characters.
  EXPECT_EQ(stamp.substr(19, 5), " UTC ");
  const std::string hotfix = copy.hotfix, description = copy.image_description;
  EXPECT_EQ(hotfix.size(), 65u);
  EXPECT_EQ(hotfix.rfind("KOV_VERSION_HOTFIX_NUMBER=", 0), 0u);
  // The marker is 26 characters long; from there on the field must be blank.
  EXPECT_EQ(hotfix.find_first_not_of(' ', 26), std::string::npos);
  EXPECT_EQ(description.size(), 65u);
  EXPECT_EQ(description.rfind("SALBEK_IMAGE_DESCRIPTION=", 0), 0u);
  EXPECT_EQ(description.find_first_not_of(' ', 25), std::string::npos);
  EXPECT_EQ(qzsalbk1(nullptr), 0);
}

TEST(ModuleLoad, KeepsTheContextAndReturnsTheImageRecord) {
  FakeHost host;
  const uint32_t features = 0x20;
  HostProcessorInfo processor{&features};
  host.context.processor = &processor;
  int data = 0;
  for (void* second : {static_cast<void*>(&data), static_cast<void*>(nullptr)}) {
    // Cleared on each pass, so that values left by the previous load cannot satisfy the checks.
    host_cpu_features = 0;
    kernel_services = nullptr;
    ImageInformation* info = mcn_main(&host.context, second);
    EXPECT_EQ(host_context, &host.context);
    EXPECT_EQ(host_load_data, second);
    EXPECT_EQ(host_cpu_features, 0x20u);
    EXPECT_EQ(kernel_services, &host.services);
    ASSERT_EQ(info, &image_information);
    EXPECT_STREQ(info->marker, "KOV_Image_Information=");
    EXPECT_EQ(info->marker[22], 0);
    EXPECT_EQ(info->tag, 0xB0BDEBEDu);
    EXPECT_EQ(info->eight, 8u);
    EXPECT_STREQ(info->level, "001");
    ASSERT_EQ(info->descriptors, info->list);
    ASSERT_NE(info->descriptors[0], nullptr);
    EXPECT_EQ(info->descriptors[1], nullptr);
    const ProcedureDescriptor* d = info->descriptors[0];
    // The length is given because the name fills its eight characters without a terminator.
    EXPECT_EQ(std::string(d->name, 8), "kovdorv ");
    EXPECT_EQ(d->marker, 0xFFFF0000u);
    EXPECT_EQ(d->size_a, 1024u);
    EXPECT_EQ(d->size_b, 1024u);
    EXPECT_EQ(d->three, 3u);
    EXPECT_NE(d->entry, nullptr);
  }
  // A host without processor information gives an empty feature word.
  host.context.processor = nullptr;
  // The feature word still holds 0x20 from the loop, so reading 0 afterwards proves that the load
  // overwrote it.
  mcn_main(&host.context, nullptr);
  EXPECT_EQ(host_cpu_features, 0u);
  EXPECT_EQ(kovdorv_image_entry(0), 1);
  EXPECT_EQ(kovdorv_image_entry(3), 1);
}

TEST(ModuleLoad, DescriptorEntryWithoutTheProcedureReports1012) {
  FakeHost host;
  // The entry is reached through the returned record, the way a host finds it, and must report the
  // failure both as a code and as one internal error.
  const ProcedureDescriptor* d = mcn_main(&host.context, nullptr)->descriptors[0];
  EXPECT_EQ(d->entry(), 1012);
  ASSERT_EQ(host.internal_errors.size(), 1u);
  EXPECT_NE(host.internal_errors[0].find("not built"), std::string::npos);
}

}  // namespace
}  // namespace kovdorv
