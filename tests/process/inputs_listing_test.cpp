// The check that keeps a report from replacing a data set the program reads
// fails closed: whichever allocation fails while kov lists the program's
// inputs (operator new, or malloc and its family in any library), the
// command stops before anything is opened for writing. The refused run's
// allocations are counted, and each in turn fails: the 1st to the last of
// the listing, and those around it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/process/process_runs.h"

namespace {

using namespace kov_process;

constexpr char kData[] =
    "state,conc,rate\ntreated,0.02,76\ntreated,0.06,97\ntreated,0.11,123\n"
    "treated,0.22,159\ntreated,0.56,191\ntreated,1.1,207\n";

// Two steps: the inputs are read by DATA= of each and by PDATA=.
constexpr char kProgram[] =
    "proc dorv data=other;\n"
    "  parms vmax=200 k=0.05;\n"
    "  model rate = vmax*conc/(k + conc);\n"
    "run;\n"
    "proc dorv data=Puromycin;\n"
    "  parms / pdata=starts;\n"
    "  model rate = vmax*conc/(k + conc);\n"
    "run;\n";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(InputsListing, AFailedAllocationNeverLetsAReportReplaceAnInput) {
  if (kSanitized) GTEST_SKIP() << "an operator new preloaded fights the sanitizers' allocator";
  const fs::path base = fs::temp_directory_path() / ("kov_inputs_listing_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // The file's name differs from the data set's in case: found by reading
  // the folder, whose listing takes memory of its own.
  const std::vector<std::string> inputs = {"puromycin.csv", "other.csv", "starts.csv"};
  auto prepare = [&](const fs::path& dir) {
    fs::create_directories(dir);
    write_file(dir / "puromycin.csv", kData);
    write_file(dir / "other.csv", kData);
    write_file(dir / "starts.csv", "vmax,k\n200,0.05\n");
    write_file(dir / "p.kov", kProgram);
  };
  auto launch = [&](const fs::path& dir, std::vector<std::string> env) {
    Launch l;
    l.dir = dir;
    l.args = {"--data-dir", ".", "--out-dir", "out", "--json", "puromycin.csv", "p.kov"};
    l.env = std::move(env);
    l.env.push_back(std::string("LD_PRELOAD=") + KOV_FAILING_NEW);
    return l;
  };
  for (const bool malloc_too : {false, true}) {
    SCOPED_TRACE(malloc_too ? "operator new and malloc" : "operator new");
    const std::string mode = std::string("KOV_FAIL_MALLOC=") + (malloc_too ? "1" : "0");
    const fs::path ref = base / (malloc_too ? "ref_malloc" : "ref_new");
    prepare(ref);
    const Ended refused = run_one(launch(ref, {mode, "KOV_COUNT_ALLOCATIONS=" + (ref / "count").string()}));
    ASSERT_EQ(refused.exit_status(), 2) << slurp(ref / "err.txt");
    ASSERT_NE(slurp(ref / "err.txt").find("it would be overwritten"), std::string::npos) << slurp(ref / "err.txt");
    const unsigned long long count = std::strtoull(slurp(ref / "count").c_str(), nullptr, 10);
    ASSERT_GT(count, 50u);
    std::vector<Launch> launches;
    for (unsigned long long n = 1; n <= count; ++n) {
      const fs::path dir = base / ((malloc_too ? "m" : "n") + std::to_string(n));
      prepare(dir);
      launches.push_back(launch(dir, {mode, "KOV_FAIL_ALLOCATION=" + std::to_string(n)}));
    }
    const std::set<std::string> before = names_in(launches.front().dir);
    std::size_t memory_errors = 0;
    run_all(launches, processors(), 60, [&](std::size_t i, const Ended& e) {
      const fs::path& dir = launches[i].dir;
      const std::string err = slurp(dir / "err.txt");
      SCOPED_TRACE("allocation " + std::to_string(i + 1) + " of " + std::to_string(count) + " failed; log: " + err);
      EXPECT_TRUE(e.exited()) << e.said();
      EXPECT_TRUE(e.exit_status() == 1 || e.exit_status() == 2) << e.said();
      if (e.exit_status() == 1) {
        ++memory_errors;
        EXPECT_NE(err.find("memory"), std::string::npos);
      }
      EXPECT_EQ(slurp(dir / "puromycin.csv"), kData);
      // Nothing opened for writing: no report, no output folder, no
      // temporary file.
      std::set<std::string> after = names_in(dir);
      after.erase("out.txt");
      after.erase("err.txt");
      EXPECT_EQ(after, before);
      fs::remove_all(dir);
    });
    // The listing is among the allocations tried: some of them end the run
    // with the memory error.
    EXPECT_GT(memory_errors, 0u);
  }
  fs::remove_all(base);
}

}  // namespace
