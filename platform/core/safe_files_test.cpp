// Whole-file replacement, the temporaries a killed run leaves, named pipes
// and their readers, and telling whether two paths name one file.
#include "platform/core/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kov {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SafeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kov-safe-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The pid of a process that has ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A named pipe the user names is opened when first written, waiting for its
// reader until the run is interrupted; without that wait (a graph file) one
// that nobody reads is refused at once.
TEST_F(SafeFiles, ANamedPipeIsOpenedWhenWrittenWaitingForItsReader) {
  const fs::path fifo = dir_ / "p.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string why;
  {
    ResultFile probed;
    EXPECT_FALSE(probed.open(fifo.string(), why));
    EXPECT_EQ(why, "the named pipe has no reader");
  }
  int polls = 0;
  {
    ResultFile waiting;
    waiting.wait_for_readers([&polls] { return ++polls == 3; });
    ASSERT_TRUE(waiting.open(fifo.string(), why)) << why;
    EXPECT_TRUE(waiting.is_stream());
    EXPECT_EQ(waiting.fd(), -1);  // nothing opened yet
    EXPECT_FALSE(waiting.write("lost", why));
    EXPECT_EQ(why, "the run was interrupted while it waited for a reader of the named pipe");
    EXPECT_EQ(polls, 3);
  }
  // With a reader there, the first write opens the pipe and the reader gets
  // the bytes.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    ResultFile waiting;
    waiting.wait_for_readers([] { return true; });
    ASSERT_TRUE(waiting.open(fifo.string(), why)) << why;
    ASSERT_TRUE(waiting.write("report", why)) << why;
  }
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 6);
  EXPECT_STREQ(got, "report");
  ::close(reader);
}

TEST_F(SafeFiles, AReplacementThatCannotBeWrittenLeavesThePreviousFile) {
  const fs::path target = dir_ / "report.html";
  std::string why;
  ASSERT_TRUE(replace_file(target, "previous, complete", why)) << why;
  // A device that fills up: writes beyond the limit fail (EFBIG).
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  limit = old;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool replaced = replace_file(target, std::string(5000, 'x'), why);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(why, std::strerror(EFBIG));
  EXPECT_EQ(text_of(target), "previous, complete");
  // Nothing but the report is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SafeFiles, TemporariesOfEndedProcessesAreRemovedOthersStay) {
  const std::string gone = std::string(kTemporaryPrefix) + std::to_string(ended_pid()) + "-est.csv.Ab12Cd";
  const std::string mine = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-est.csv.Ef34Gh";
  const std::string running = std::string(kTemporaryPrefix) + "1-est.csv.Ij56Kl";  // init runs
  for (const std::string& name : {gone, mine, running, std::string("est.csv"), std::string(".kovtmp-x-est.csv")})
    std::ofstream(dir_ / name) << "rows";
  EXPECT_EQ(remove_stale_temporaries(dir_), 1);
  EXPECT_FALSE(fs::exists(dir_ / gone));
  for (const char* kept : {"est.csv", ".kovtmp-x-est.csv"}) EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_TRUE(fs::exists(dir_ / mine));
  EXPECT_TRUE(fs::exists(dir_ / running));
  // A temporary of this process is named so a later run can tell it.
  fs::path tmp;
  std::string why;
  const int fd = open_temporary(dir_ / "est.csv", tmp, why);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  EXPECT_EQ(tmp.filename().string().rfind(std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-est.csv.", 0),
            0u)
      << tmp;
}

TEST_F(SafeFiles, SameFileByIdentityOrByNormalisedPath) {
  std::ofstream(dir_ / "d.csv") << "a\n1\n";
  std::ofstream(dir_ / "e.csv") << "a\n1\n";
  fs::create_directories(dir_ / "sub");
  fs::create_hard_link(dir_ / "d.csv", dir_ / "alias.csv");
  fs::create_symlink(dir_ / "d.csv", dir_ / "link.csv");
  const struct {
    fs::path a, b;
    bool same;
  } cases[] = {
      {dir_ / "d.csv", dir_ / "sub" / ".." / "d.csv", true},
      {dir_ / "d.csv", dir_ / "alias.csv", true},  // a hard link: another name, the same file
      {dir_ / "link.csv", dir_ / "d.csv", true},
      {dir_ / "d.csv", dir_ / "e.csv", false},                    // equal contents, two files
      {dir_ / "new.csv", dir_ / "sub" / ".." / "new.csv", true},  // not there yet: by path
      {dir_ / "new.csv", dir_ / "other.csv", false},
      {dir_ / "d.csv", dir_ / "new.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kov
