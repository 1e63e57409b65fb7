// The in-memory record store: records come back as appended across chunk
// boundaries, whatever the chunk size asked for (0 and more than fits are
// cut to something that works), and a record size of 0 only counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ext/record_store.h"

namespace kov {
namespace {

using namespace kovdorv;

struct ServiceDeleter {
  void operator()(RecordStoreService* s) const { s->release(s); }
};

std::unique_ptr<RecordStoreService, ServiceDeleter> make_service() {
  static HostExtension* ext = make_record_store_extension();
  auto* rs = static_cast<RecordStoreExtension*>(ext);
  return std::unique_ptr<RecordStoreService, ServiceDeleter>(rs->create_service(rs, 0));
}

TEST(RecordStore, RecordsComeBackAcrossChunks) {
  auto svc = make_service();
  ASSERT_TRUE(svc);
  struct Case {
    std::uint64_t size, per_chunk;
  } cases[] = {{24, 1}, {24, 7}, {24, 0}, {8, std::uint64_t{1} << 62}, {3, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_chunk);
    GroupRecordStore store(svc.get());
    ASSERT_TRUE(store.open({c.size, c.per_chunk}));
    std::vector<unsigned char> rec(c.size), back(c.size);
    for (int i = 0; i < 50; ++i) {
      for (std::size_t b = 0; b < c.size; ++b) rec[b] = static_cast<unsigned char>(i * 7 + b);
      ASSERT_TRUE(store.append(rec.data()));
    }
    EXPECT_EQ(store.count(), 50u);
    for (int i : {0, 6, 7, 8, 49}) {
      ASSERT_TRUE(store.read(static_cast<std::uint64_t>(i), back.data()));
      for (std::size_t b = 0; b < c.size; ++b) EXPECT_EQ(back[b], static_cast<unsigned char>(i * 7 + b));
    }
    EXPECT_FALSE(store.read(50, back.data()));
  }
}

TEST(RecordStore, SizeZeroCountsAndAGroupsStoreEndsWithItsScope) {
  auto svc = make_service();
  GroupRecordStore store(svc.get());
  ASSERT_TRUE(store.open({0, 0}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.append(nullptr));
  EXPECT_EQ(store.count(), 3u);
  EXPECT_TRUE(store.read(2, nullptr));
  EXPECT_FALSE(store.read(3, nullptr));
  // A second group's store starts empty: opening again closes the first.
  ASSERT_TRUE(store.open({8, 4}));
  EXPECT_EQ(store.count(), 0u);
  store.close();
  EXPECT_FALSE(store.is_open());
  EXPECT_FALSE(store.append("12345678"));
  GroupRecordStore none(nullptr);
  EXPECT_FALSE(none.open({8, 4}));
}

}  // namespace
}  // namespace kov
