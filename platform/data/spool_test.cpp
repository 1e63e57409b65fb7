#include "platform/data/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data/csv.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

// Rows of a number, a text that sometimes needs quotes, and a number that
// is sometimes missing, in the record layout the library gives them.
Table sample_rows(std::size_t rows, unsigned seed) {
  Table t;
  t.name = "rows";
  t.vars.resize(3);
  t.vars[0].name = "x";
  t.vars[1].name = "label";
  t.vars[1].type = VarType::character;
  t.vars[1].length = 6;
  t.vars[2].name = "y";
  t.layout();
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  const char* labels[] = {"a", "b,c", "say \"", "      ", "."};
  t.data.resize(rows * static_cast<std::size_t>(t.record_length));
  t.nobs = rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const double x = u(gen), y = r % 7 == 3 ? missing_value() : u(gen) * 1e-9;
    std::memcpy(t.record(r) + t.vars[0].offset, &x, 8);
    std::memcpy(t.record(r) + t.vars[2].offset, &y, 8);
    char text[6];
    std::memset(text, ' ', sizeof text);
    const char* l = labels[r % 5];
    std::memcpy(text, l, std::strlen(l));
    std::memcpy(t.record(r) + t.vars[1].offset, text, sizeof text);
  }
  return t;
}

// The rows `first` .. `first + count - 1` of `all` as a table of their own.
Table slice(const Table& all, std::size_t first, std::size_t count) {
  Table t = all;
  const auto n = static_cast<std::size_t>(all.record_length);
  t.data.assign(all.data.begin() + static_cast<std::ptrdiff_t>(first * n),
                all.data.begin() + static_cast<std::ptrdiff_t>((first + count) * n));
  t.nobs = count;
  return t;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows of `table` as the spool writes them (no header).
std::string format_csv_rows_text(const Table& table) {
  std::string text(table.nobs * csv_row_room(table) + 1, '\0');
  text.resize(static_cast<std::size_t>(format_csv_rows(table, 0, table.nobs, text.data()) - text.data()));
  return text;
}

// Workers asked for, and the first of their starts that fails (0: none):
// those that start do the work, the caller's thread when none does.
struct Workers {
  unsigned asked;
  unsigned failing_from;
  unsigned started() const { return failing_from == 0 ? asked : failing_from - 1; }
  std::string name() const {
    return "workers_" + std::to_string(asked) +
           (failing_from == 0 ? "" : "_failing_from_" + std::to_string(failing_from));
  }
};

class SpoolWriterTest : public ::testing::TestWithParam<Workers> {
 protected:
  void SetUp() override {
    path_ =
        fs::temp_directory_path() / ("kov_spool_test_" + std::to_string(::getpid()) + "_" + GetParam().name() + ".csv");
  }
  void TearDown() override { fs::remove(path_); }
  // A writer whose worker starts fail as the case says.
  std::unique_ptr<SpoolWriter> writer(int fd, std::uint64_t offset, const Table& shape) {
    const Workers w = GetParam();
    testing::fail_thread_starts(w.failing_from, w.failing_from == 0 ? 0 : w.asked);
    auto made = std::make_unique<SpoolWriter>(fd, offset, shape, w.asked);
    testing::fail_thread_starts(0, 0);
    EXPECT_EQ(made->workers(), w.started());
    return made;
  }
  fs::path path_;
};

// Large chunks between small ones, handed over faster than they are
// written (a small one is formatted before the large one before it): the
// file holds the text of the whole table, in order. A job put beside the
// chunks runs once, on a worker when there is one.
TEST_P(SpoolWriterTest, WritesTheChunksInTheOrderTheyCame) {
  const Table all = sample_rows(12000, 7);
  std::vector<Table> chunks;
  for (std::size_t first = 0, k = 0; first < all.nobs; ++k) {
    const std::size_t count = std::min<std::size_t>(k % 4 == 0 ? 1500 : k % 5 + 1, all.nobs - first);
    chunks.push_back(slice(all, first, count));
    first += count;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string header = csv_header(all);
  ASSERT_TRUE(write_all(fd, header.data(), header.size()));
  std::string why;
  std::atomic<int> side_runs{0};
  std::thread::id side_thread;
  {
    const auto made = writer(fd, header.size(), all);
    SpoolWriter& writer = *made;
    writer.alongside([&] {
      side_thread = std::this_thread::get_id();
      ++side_runs;
    });
    for (Table& chunk : chunks) {
      ASSERT_TRUE(writer.put(chunk, why)) << why;
      EXPECT_EQ(chunk.nobs, 0u);
      EXPECT_TRUE(chunk.data.empty());
    }
    // A job no worker has started by the stop is dropped: the workers get
    // to it before the writer finishes.
    for (int wait = 0; side_runs.load() == 0 && wait < 10000; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(writer.finish(why)) << why;
  }
  ::close(fd);
  EXPECT_EQ(side_runs.load(), 1);
  EXPECT_EQ(side_thread == std::this_thread::get_id(), GetParam().started() == 0);
  const std::string text = file_text(path_), expected = format_csv(all);
  const auto diverge = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
  EXPECT_TRUE(text == expected) << "the file differs from byte " << (diverge.first - text.begin()) << " of "
                                << text.size() << " (" << expected.size() << " expected)";
}

// A write that fails (a full device) fails the writer: put refuses the
// chunks after it, finish reports it, and nothing hangs.
TEST_P(SpoolWriterTest, AFailedWriteIsReportedAndStopsTheRest) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const Table all = sample_rows(3000, 11);
  const auto made = writer(fd, 0, all);
  SpoolWriter& writer = *made;
  std::string why;
  bool refused = false;
  for (std::size_t first = 0; first < all.nobs && !refused; first += 100) {
    Table chunk = slice(all, first, 100);
    refused = !writer.put(chunk, why);
  }
  std::string finish_why;
  EXPECT_FALSE(writer.finish(finish_why));
  EXPECT_EQ(finish_why, std::strerror(ENOSPC));
  if (refused) {
    EXPECT_EQ(why, std::strerror(ENOSPC));
  }
  // After the failure nothing more is taken.
  Table chunk = slice(all, 0, 10);
  EXPECT_FALSE(writer.put(chunk, why));
  ::close(fd);
}

// The one worker is held elsewhere while more chunks come than may wait:
// the caller formats and writes them itself rather than wait for it, in
// their order, and finish does the same with the rest.
TEST(SpoolWriterCaller, FormatsTheWaitingChunksWhenTheWorkersFallBehind) {
  const fs::path path = fs::temp_directory_path() / ("kov_spool_caller_" + std::to_string(::getpid()) + ".csv");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const Table all = sample_rows(2000, 5);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false, timed_out = false;
  std::string why;
  {
    SpoolWriter writer(fd, 0, all, 1);
    writer.alongside([&] {
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      changed.notify_all();
      timed_out = !changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return held; });
    }
    for (std::size_t first = 0; first < 1000; first += 100) {
      Table chunk = slice(all, first, 100);
      ASSERT_TRUE(writer.put(chunk, why)) << why;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (std::size_t first = 1000; first < all.nobs; first += 100) {
      Table chunk = slice(all, first, 100);
      ASSERT_TRUE(writer.put(chunk, why)) << why;
    }
    EXPECT_TRUE(writer.finish(why)) << why;
  }
  ::close(fd);
  EXPECT_FALSE(timed_out) << "put waited for the held worker";
  EXPECT_TRUE(file_text(path) == format_csv_rows_text(all));
  fs::remove(path);
}

// The stand-in for fdatasync: counts its calls and fails with `sync_errno`
// when it is not 0.
std::atomic<int> sync_calls{0};
std::atomic<int> sync_errno{0};
int counted_sync(int) {
  ++sync_calls;
  if (sync_errno == 0) return 0;
  errno = sync_errno;
  return -1;
}

// The file is synced ahead while its rows are written. A sync that fails
// (a write the disk lost, which the kernel reports once) fails the writer,
// as a failed write does: the save's fsync would not see it again. A file
// that takes no sync leaves it to the save. Without workers nothing is
// synced ahead.
TEST(SpoolWriterSync, SyncsAheadAndKeepsWhatASyncReports) {
  const fs::path path = fs::temp_directory_path() / ("kov_spool_sync_" + std::to_string(::getpid()) + ".csv");
  const Table all = sample_rows(2000, 3);
  struct Case {
    unsigned workers;
    int error;
    bool ok;
    bool synced;
  };
  for (const Case& c :
       {Case{2, 0, true, true}, Case{2, EIO, false, true}, Case{2, EINVAL, true, true}, Case{0, EIO, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, error " << c.error);
    sync_calls = 0;
    sync_errno = c.error;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string why;
    bool ok = true;
    {
      SpoolWriter writer(fd, 0, all, c.workers, SpoolSync{&counted_sync, 1});
      for (std::size_t first = 0; first < all.nobs && ok; first += 100) {
        Table chunk = slice(all, first, 100);
        ok = writer.put(chunk, why);
      }
      // A sync asked for runs unless the writer stops first (the save then
      // syncs): on a busy machine its thread may not have started yet.
      for (int wait = 0; c.synced && sync_calls == 0 && wait < 10000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ok = writer.finish(why) && ok;
    }
    ::close(fd);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(sync_calls > 0, c.synced);
    if (c.ok) {
      EXPECT_TRUE(file_text(path) == format_csv_rows_text(all));
    } else {
      EXPECT_EQ(why, std::strerror(c.error));
    }
  }
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Workers, SpoolWriterTest,
                         ::testing::Values(Workers{0, 0}, Workers{1, 0}, Workers{3, 0}, Workers{3, 1}, Workers{3, 2},
                                           Workers{3, 3}),
                         [](const ::testing::TestParamInfo<Workers>& p) { return p.param.name(); });

}  // namespace
}  // namespace kov
