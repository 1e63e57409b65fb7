// The bootstrap statistics through the host's result table and statistics
// extensions, against base R on the same samples (testdata/bootstrap_stats.R:
// sd, cov, cor, quantile(type = 2) and the bias-corrected limits by their
// formula); then the groups with too few converged samples, the level
// requests and the failures of the extensions.
#include "module/resample/bootstrap_intervals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "platform/bootstat/bootstat.h"
#include "platform/ext/record_store.h"

namespace kovdorv {
namespace {

// Each extension is given back through its own release pointer, never with delete; unique_ptr does
// not call the deleter when it holds null.
struct Released {
  void operator()(HostExtension* e) const { e->release(e); }
};
using ExtensionPtr = std::unique_ptr<HostExtension, Released>;

// The converged rows in a record store, and the step-long table library.
class Samples {
 public:
  // The extensions are made in the initialiser list because the body already needs the record
  // store extension to create the service. The service is held by a raw pointer, so the destructor
  // has to release it.
  Samples()
      : stores_(kov::make_record_store_extension()),
        tables_(kov::make_table_extension()),
        stats_(kov::make_bootstrap_stats_extension()) {
    auto* rx = static_cast<RecordStoreExtension*>(stores_.get());
    service_ = rx->create_service(rx, 0);
  }
  // Teardown goes from the dependent objects outwards: the store is closed through the service,
  // then the library and the service are released, and only after this body do the unique_ptr
  // members release the extensions behind them. The null checks cover a test that never called
  // reset or never had a table library made.
  ~Samples() {
    if (store_ != nullptr) service_->close_store(service_, 0, store_);
    if (library_ != nullptr) library_->release(library_);
    service_->release(service_);
  }
  // Starts an empty store for p parameters, closing the previous one so that it does not leak. It
  // must come before add and input, which both use store_.
  void reset(std::int32_t p) {
    if (store_ != nullptr) service_->close_store(service_, 0, store_);
    RecordStoreDescription d;
    // Eight bytes for each column, the three leading ones (index, seed, SSE) and p estimates: p =
    // 3 gives records of 48 bytes.
    d.record_size = 8 * static_cast<std::uint64_t>(p + 3);
    d.records_per_chunk = 16;
    store_ = service_->create_store(service_, 0, &d);
  }
  // The row must hold p + 3 doubles for the p last given to reset, since append receives a pointer
  // and no length. ASSERT_EQ returns from this function alone, so a failed append marks the test
  // as failed but lets it run on.
  void add(const std::vector<double>& row) { ASSERT_EQ(service_->append(service_, 0, store_, row.data()), 0); }
  // Estimates and counts are borrowed by pointer, so both vectors must outlive the computation
  // that uses the result. The library is passed as the address of library_: a library made in one
  // computation is there for the next and is released by the destructor. The thread count keeps
  // its default of 1.
  BootstrapStatsInput input(std::int32_t p, const std::vector<double>& estimates,
                            const std::vector<std::int32_t>& counts, std::int32_t failed, double alpha) {
    BootstrapStatsInput in;
    in.table_extension = static_cast<TableExtension*>(tables_.get());
    in.stats_extension = static_cast<BootstrapStatsExtension*>(stats_.get());
    in.library = &library_;
    in.service = service_;
    in.store = store_;
    in.p = p;
    in.failed = failed;
    in.alpha = alpha;
    in.estimates = estimates.data();
    in.count_at_or_below = counts.data();
    return in;
  }

 private:
  ExtensionPtr stores_, tables_, stats_;
  RecordStoreService* service_ = nullptr;
  RecordStore* store_ = nullptr;
  TableLibrary* library_ = nullptr;
};

// Expected values by key. The rows, estimates, covariances and correlations do not depend on alpha
// and are held once; the counts, standard deviations and limits are looked up in a Level, one for
// each alpha in the file.
struct RFixture {
  std::vector<std::vector<double>> rows;
  std::vector<double> estimates, cov, cor;
  struct Level {
    double alpha;
    std::map<std::string, std::vector<double>> values;
  };
  std::vector<Level> levels;

  static RFixture load() {
    RFixture f;
    // A file that cannot be opened gives an empty fixture and no error here; the check for 57 rows
    // in the first test is what reports it.
    std::ifstream in("testdata/bootstrap_stats.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string key;
      s >> key;
      std::vector<double> v;
      for (double x; s >> x;) v.push_back(x);
      // The order of lines matters: "alpha" opens a level, and a key not named in this chain goes
      // to the level opened last, so "sd" after "alpha 0.05" belongs to 0.05. Such a key before
      // the first alpha line is dropped.
      if (key == "row") f.rows.push_back(v);
      else if (key == "estimates") f.estimates = v;
      else if (key == "cov") f.cov = v;
      else if (key == "cor") f.cor = v;
      else if (key == "alpha") f.levels.push_back({v.at(0), {}});
      else if (!f.levels.empty()) f.levels.back().values[key] = v;
    }
    return f;
  }
};

// The tolerance is relative above magnitude 1 and absolute below it: 1e-10 for an expected 0.5,
// 2.5e-8 for 250. The size check returns before the loop could index past a shorter result, and a
// NaN in the result fails, as it is near nothing.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-10 * std::max(1.0, std::fabs(want[k]))) << what << " " << k;
}

// True for an empty vector as well, so a caller that needs the values to exist has to check the
// size separately.
bool all_missing(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isnan(x)) return false;
  return true;
}

TEST(BootstrapStatistics, EqualBaseROnTheSameSamples) {
  const RFixture f = RFixture::load();
  ASSERT_EQ(f.rows.size(), 57u);
  const std::int32_t p = 3;
  Samples s;
  s.reset(p);
  for (const auto& row : f.rows) s.add(row);
  for (const RFixture::Level& level : f.levels) {
    SCOPED_TRACE(level.alpha);
    // The computation takes the counts as input, so they are built here with the same "at or
    // below" rule as the bias correction, then checked against R's. Column 3 + l skips index, seed
    // and SSE.
    std::vector<std::int32_t> counts(p, 0);
    for (const auto& row : f.rows)
      for (std::int32_t l = 0; l < p; ++l) counts[l] += row[3 + l] <= f.estimates[l] ? 1 : 0;
    const std::vector<double>& want_counts = level.values.at("count");
    for (std::int32_t l = 0; l < p; ++l) EXPECT_EQ(counts[l], want_counts[l]);
    BootstrapRequest rq;
    // 60 requested less the 3 passed as failed leaves the 57 rows in the store.
    rq.sample_count = 60;  // three of them failed
    rq.want_bc = rq.want_percentile = rq.want_normal = true;
    rq.want_matrix = rq.want_both_matrices = rq.want_correlation = true;
    BootstrapIntervals out;
    ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(p, f.estimates, counts, 3, level.alpha), out),
              BootstrapStatsOutcome::Done);
    EXPECT_EQ(out.converged, 57);
    expect_close(out.std_dev, level.values.at("sd"), "sd");
    expect_close(out.bc_lower, level.values.at("bc_lower"), "bc_lower");
    expect_close(out.bc_upper, level.values.at("bc_upper"), "bc_upper");
    expect_close(out.perc_lower, level.values.at("perc_lower"), "perc_lower");
    expect_close(out.perc_upper, level.values.at("perc_upper"), "perc_upper");
    expect_close(out.normal_lower, level.values.at("normal_lower"), "normal_lower");
    expect_close(out.normal_upper, level.values.at("normal_upper"), "normal_upper");
    // Correlations first, covariances second.
    expect_close(std::vector<double>(out.matrices.begin(), out.matrices.begin() + 6), f.cor, "cor");
    // A packed lower triangle of order 3 has 3 * 4 / 2 = 6 entries, so the second matrix starts at
    // offset 6.
    expect_close(std::vector<double>(out.matrices.begin() + 6, out.matrices.end()), f.cov, "cov");
  }
}

// The correlations do not depend on the units of the estimates: the same
// samples and estimates times 1e-12 (standard deviations near 1e-12, their
// products far below the double's precision) or 1e12 give the same
// correlations and the covariances times the square.
TEST(BootstrapStatistics, CorrelationsInAnyUnits) {
  const RFixture f = RFixture::load();
  const std::int32_t p = 3;
  // Zeros will do, because the counts matter only to the bias-corrected limits and these requests
  // leave want_bc off.
  const std::vector<std::int32_t> counts = {0, 0, 0};
  for (const double c : {1e-12, 1e12}) {
    SCOPED_TRACE(c);
    Samples s;
    s.reset(p);
    // Each row is copied, so that the second factor scales the fixture's values and not the
    // already scaled ones.
    for (std::vector<double> row : f.rows) {
      for (std::int32_t l = 0; l < p; ++l) row[3 + l] *= c;
      s.add(row);
    }
    std::vector<double> estimates = f.estimates, cov = f.cov;
    for (double& e : estimates) e *= c;
    for (double& v : cov) v *= c * c;
    BootstrapRequest rq;
    rq.sample_count = 57;
    rq.want_matrix = rq.want_both_matrices = rq.want_correlation = true;
    BootstrapIntervals out;
    ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(p, estimates, counts, 0, 0.05), out),
              BootstrapStatsOutcome::Done);
    expect_close(std::vector<double>(out.matrices.begin(), out.matrices.begin() + 6), f.cor, "cor");
    // Purely relative, unlike expect_close: at c = 1e-12 the covariances shrink by 1e-24, and an
    // absolute tolerance of 1e-10 would accept any value near zero.
    for (std::size_t k = 0; k < cov.size(); ++k)
      EXPECT_NEAR(out.matrices[6 + k], cov[k], 1e-10 * std::fabs(cov[k])) << "cov " << k;
  }
}

// One matrix alone holds the covariances (BOOTCOV) or the correlations
// (BOOTCORR); with the normal kind alone no quantile level is asked for.
TEST(BootstrapStatistics, SingleMatrixAndNormalLimitsAlone) {
  const RFixture f = RFixture::load();
  Samples s;
  s.reset(3);
  for (const auto& row : f.rows) s.add(row);
  const std::vector<std::int32_t> counts = {0, 0, 0};
  // The same store serves both requests; comparing the whole of out.matrices also proves that it
  // holds a single triangle.
  for (const bool corr : {false, true}) {
    BootstrapRequest rq;
    rq.sample_count = 57;
    rq.want_normal = true;
    rq.want_matrix = true;
    rq.want_correlation = corr;
    BootstrapIntervals out;
    ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(3, f.estimates, counts, 0, 0.05), out),
              BootstrapStatsOutcome::Done);
    expect_close(out.matrices, corr ? f.cor : f.cov, corr ? "cor" : "cov");
    expect_close(out.normal_lower, f.levels.at(0).values.at("normal_lower"), "normal_lower");
    EXPECT_TRUE(all_missing(out.bc_lower) && all_missing(out.perc_upper));
  }
  BootstrapRequest rq;
  rq.want_normal = true;
  EXPECT_TRUE(bootstrap_levels(rq, 3, 0.05, counts.data(), 57).empty());
  rq.want_percentile = true;
  // Percentile levels are shared by the parameters, so p = 3 still gives one pair: 0.1 / 2 = 0.05
  // and 1 - 0.05 = 0.95.
  EXPECT_EQ(bootstrap_levels(rq, 3, 0.1, counts.data(), 57), (std::vector<double>{0.05, 0.95}));
}

// Fewer converged samples than parameters: every value stays missing, the
// matrices too; a constant parameter has missing correlations and 1 on the
// diagonal.
TEST(BootstrapStatistics, TooFewSamplesAndConstantParameters) {
  Samples s;
  s.reset(3);
  // Index, seed and SSE come first, then three estimates; the second parameter is 2.0 in each row
  // to make it constant.
  s.add({1, 0, 1, 1.0, 2.0, 3.0});
  s.add({2, 5, 1, 1.5, 2.0, 3.5});
  const std::vector<double> est = {1, 2, 3};
  const std::vector<std::int32_t> counts = {1, 2, 1};
  BootstrapRequest rq;
  rq.sample_count = 1000;
  rq.want_bc = rq.want_percentile = rq.want_normal = true;
  rq.want_matrix = rq.want_both_matrices = rq.want_correlation = true;
  BootstrapIntervals out;
  // Two samples for three parameters is still Done: too few samples is a result with missing
  // values, not an error.
  ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(3, est, counts, 998, 0.05), out), BootstrapStatsOutcome::Done);
  EXPECT_EQ(out.converged, 2);
  for (const auto* v : {&out.std_dev, &out.bc_lower, &out.bc_upper, &out.perc_lower, &out.perc_upper, &out.normal_lower,
                        &out.normal_upper, &out.matrices}) {
    // Needed because all_missing accepts an empty vector; the arrays must be sized even when
    // nothing is estimated.
    EXPECT_FALSE(v->empty());
    EXPECT_TRUE(all_missing(*v));
  }
  // The third row brings the samples up to the number of parameters, the smallest count that is
  // estimated. The same `out` is passed again, so the missing values of the first call must be
  // replaced.
  s.add({3, 6, 1, 2.0, 2.0, 4.0});
  ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(3, est, counts, 997, 0.05), out), BootstrapStatsOutcome::Done);
  EXPECT_EQ(out.std_dev[1], 0.0);
  const std::vector<double>& m = out.matrices;  // correlations: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
  EXPECT_EQ(m[0], 1.0);
  EXPECT_TRUE(std::isnan(m[1]));
  EXPECT_EQ(m[2], 1.0);
  // The first and third parameters rise together in steps of 0.5, so their correlation is 1 up to
  // rounding.
  EXPECT_NEAR(m[3], 1.0, 1e-15);
  EXPECT_TRUE(std::isnan(m[4]));
  EXPECT_EQ(m[5], 1.0);
  EXPECT_EQ(m[6 + 2], 0.0);  // the covariances keep the constant's zero
}

// A missing extension or one that cannot make its object: the memory exit
// for the table, the failure exit for the statistics.
TEST(BootstrapStatistics, MissingExtensions) {
  Samples s;
  s.reset(1);
  s.add({1, 0, 1, 1.0});
  const std::vector<double> est = {1};
  const std::vector<std::int32_t> counts = {1};
  BootstrapRequest rq;
  BootstrapIntervals out;
  BootstrapStatsInput in = s.input(1, est, counts, 0, 0.05);
  in.stats_extension = nullptr;
  EXPECT_EQ(compute_bootstrap_statistics(rq, in, out), BootstrapStatsOutcome::FailureExit);
  in.table_extension = nullptr;
  // Both extensions are null by now, and the memory exit is the one reported: the missing table
  // takes precedence.
  EXPECT_EQ(compute_bootstrap_statistics(rq, in, out), BootstrapStatsOutcome::MemoryExit);
}

}  // namespace
}  // namespace kovdorv

namespace kovdorv {
namespace {

// Memory that the statistics object cannot have while it sorts the samples
// or computes what is asked for is the memory exit (the step's memory error
// with its message), any other refusal the failure exit.
struct FailingStats {
  // The replaced functions are plain pointers with no room for test data, so the return codes and
  // the real functions are static. They persist between cases, and each case must set them before
  // computing.
  static inline BootstrapStatsExtension* real = nullptr;
  static inline std::int32_t start_rc = 0, request_rc = 0;
  static inline std::int32_t (*real_start)(BootstrapStats*) = nullptr;
  static inline std::int32_t (*real_request)(BootstrapStats*, const BootstrapStatsRequest*) = nullptr;
  static std::int32_t start(BootstrapStats* self) { return start_rc != 0 ? start_rc : real_start(self); }
  static std::int32_t request(BootstrapStats* self, const BootstrapStatsRequest* r) {
    return request_rc != 0 ? request_rc : real_request(self, r);
  }
  // Makes a real statistics object and swaps two of its function pointers, saving the originals
  // first so that a code of 0 can forward to them. The real extension is passed on, not the copy
  // this was called through.
  static BootstrapStats* create(BootstrapStatsExtension*, const BootstrapStatsDescription* d, std::int64_t zero) {
    BootstrapStats* stats = real->create_stats(real, d, zero);
    real_start = stats->start;
    real_request = stats->set_request;
    stats->start = &start;
    stats->set_request = &request;
    return stats;
  }
};

TEST(BootstrapStatistics, MemoryThatRunsOutInTheStatisticsIsTheMemoryExit) {
  Samples s;
  s.reset(1);
  s.add({1, 0, 1, 1.0});
  s.add({2, 0, 1, 2.0});
  const std::vector<double> est = {1.5};
  const std::vector<std::int32_t> counts = {1};
  BootstrapRequest rq;
  rq.want_percentile = true;
  struct Case {
    std::int32_t start_rc, request_rc;
    BootstrapStatsOutcome want;
  };
  // Each of the two calls fails once with the memory code and once with another code. The last
  // case forwards both, showing that the wrapper itself does not cause the exits.
  for (const Case c : {Case{kBootstrapStatsNoMemory, 0, BootstrapStatsOutcome::MemoryExit},
                       Case{0, kBootstrapStatsNoMemory, BootstrapStatsOutcome::MemoryExit},
                       Case{1, 0, BootstrapStatsOutcome::FailureExit}, Case{0, 1, BootstrapStatsOutcome::FailureExit},
                       Case{0, 0, BootstrapStatsOutcome::Done}}) {
    SCOPED_TRACE("start " + std::to_string(c.start_rc) + ", set_request " + std::to_string(c.request_rc));
    BootstrapStatsInput in = s.input(1, est, counts, 0, 0.05);
    FailingStats::real = in.stats_extension;
    FailingStats::start_rc = c.start_rc;
    FailingStats::request_rc = c.request_rc;
    // A copy, so that the extension owned by Samples keeps its own create_stats for the next case.
    // It lives on the stack and has to outlast the computation.
    BootstrapStatsExtension failing = *in.stats_extension;
    failing.create_stats = &FailingStats::create;
    in.stats_extension = &failing;
    BootstrapIntervals out;
    EXPECT_EQ(compute_bootstrap_statistics(rq, in, out), c.want);
  }
}

// Exactly half of a parameter's samples at or below its estimate gives
// z0 = 0: its bias-corrected limits are the percentile limits, averaged at
// x(25), x(26) and x(975), x(976) of 1000 samples as R's quantile(type = 2)
// does, and the other parameter keeps its own levels
// (testdata/bootstrap_half_at_estimate.R).
TEST(BootstrapStatistics, HalfTheSamplesAtTheEstimateGiveThePercentileLimits) {
  std::vector<std::vector<double>> rows;
  std::vector<double> estimates;
  std::map<std::string, std::vector<double>> want;
  {
    std::ifstream in("testdata/bootstrap_half_at_estimate.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string key;
      s >> key;
      std::vector<double> v;
      for (double x; s >> x;) v.push_back(x);
      if (key == "row") rows.push_back(v);
      else if (key == "estimates") estimates = v;
      else want[key] = v;
    }
  }
  ASSERT_EQ(rows.size(), 1000u);
  Samples s;
  s.reset(2);
  std::vector<std::int32_t> counts(2, 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The file's rows hold just the two estimates, so the index, a seed of 0 and an SSE of 1 are
    // filled in to complete the record.
    s.add({static_cast<double>(k + 1), 0.0, 1.0, rows[k][0], rows[k][1]});
    for (std::size_t l = 0; l < 2; ++l) counts[l] += rows[k][l] <= estimates[l] ? 1 : 0;
  }
  // 500 of 1000 gives z0 = 0 and levels 0.025 and 0.975. 300 of 1000 gives z0 of about -0.524 and
  // levels near 0.0013 and 0.819, so the second parameter would show levels mixed up between
  // parameters.
  ASSERT_EQ(counts, (std::vector<std::int32_t>{500, 300}));
  BootstrapRequest rq;
  rq.sample_count = 1000;
  rq.want_bc = rq.want_percentile = true;
  BootstrapIntervals out;
  ASSERT_EQ(compute_bootstrap_statistics(rq, s.input(2, estimates, counts, 0, 0.05), out), BootstrapStatsOutcome::Done);
  expect_close(out.bc_lower, want.at("bc_lower"), "bc_lower");
  expect_close(out.bc_upper, want.at("bc_upper"), "bc_upper");
  expect_close(out.perc_lower, want.at("perc_lower"), "perc_lower");
  expect_close(out.perc_upper, want.at("perc_upper"), "perc_upper");
  // Exact equality is meant: 1000 * 0.025 is the whole number 25, where two samples are averaged,
  // and a level off by a rounding error would pick one sample instead.
  EXPECT_EQ(out.bc_lower[0], out.perc_lower[0]);
  EXPECT_EQ(out.bc_upper[0], out.perc_upper[0]);
}

}  // namespace
}  // namespace kovdorv
