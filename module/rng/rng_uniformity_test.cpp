// A fixed-seed uniformity check of every reproducible family, drawn through
// a stream's uniform source: a chi-square test of 2^20 uniforms in 1,024
// equal bins, and a serial test of 2^19 consecutive pairs in a 32 x 32 grid.
// Both statistics have 1,023 degrees of freedom; a value above
// 1023 + 6 sqrt(2046) (about 1294, a tail probability near 1e-8) fails. The
// power of each test is shown by a deliberately broken source that it rejects.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/rng/rng_stream.h"
#include "tests/support/rng_test_support.h"

namespace kovdorv {
namespace {

using testing::RngHost;
using Source = std::function<double()>;

constexpr int kBins = 1024;
constexpr int kDraws = 1 << 20;
const double kLimit = 1023.0 + 6.0 * std::sqrt(2.0 * 1023.0);

int bin_of(double u, int bins) {
  const int b = static_cast<int>(u * bins);
  return b < 0 ? 0 : (b >= bins ? bins - 1 : b);
}

double chi_square(const std::vector<int64_t>& counts, double expected) {
  double x = 0;
  for (int64_t c : counts) x += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  return x;
}

double bins_statistic(const Source& next) {
  std::vector<int64_t> counts(kBins);
  for (int i = 0; i < kDraws; ++i) ++counts[static_cast<size_t>(bin_of(next(), kBins))];
  return chi_square(counts, static_cast<double>(kDraws) / kBins);
}

double pairs_statistic(const Source& next) {
  std::vector<int64_t> counts(32 * 32);
  for (int i = 0; i < kDraws / 2; ++i) {
    const int a = bin_of(next(), 32);
    const int b = bin_of(next(), 32);
    ++counts[static_cast<size_t>(32 * a + b)];
  }
  return chi_square(counts, static_cast<double>(kDraws / 2) / (32 * 32));
}

struct Stream {
  std::unique_ptr<RngStream> s = std::make_unique<RngStream>();
  explicit Stream(const char* name) {
    std::memset(s.get(), 0, sizeof *s);
    s->requested_name = name;
    s->requested_seed = 20261214;
    install_variate_methods(s.get());
  }
  Source source() {
    RngStream* p = s.get();
    return [p] { return p->uniform_source(p->state); };
  }
};

TEST(Uniformity, EveryReproducibleFamilyPasses) {
  RngHost h;
  for (const char* name :
       {"MTHYBRID", "MT1998", "MT32", "MT64", "XOR64", "XOR128", "XOR1024", "XOR4096", "XORGENS", "MH3", "RANUNI",
        "PCG32I", "PCG64I", "FRY2X32", "FRY2X64", "FRY4X64", "SUBKEY32", "SUBKEY64"}) {
    Stream s(name);
    ASSERT_EQ(std::string(s.s->method->name), name);
    EXPECT_LT(bins_statistic(s.source()), kLimit) << name;
    // A subtract-key stream is a Weyl sequence: each pair (u, u - k 2^-W)
    // lies on one line, so it fails every serial test by its nature (see
    // docs/random-numbers.md).
    const bool weyl = std::string(name).starts_with("SUBKEY");
    EXPECT_EQ(pairs_statistic(s.source()) < kLimit, !weyl) << name;
  }
}

TEST(Uniformity, BrokenSourcesAreRejected) {
  std::mt19937_64 engine(5);
  auto good = [&engine] { return static_cast<double>(engine() >> 11) * 0x1p-53; };
  EXPECT_LT(bins_statistic(good), kLimit);
  EXPECT_LT(pairs_statistic(good), kLimit);
  // A slight bias toward 0 (u^1.05) fails the bins.
  EXPECT_GT(bins_statistic([&] { return std::pow(good(), 1.05); }), kLimit);
  // Pairs whose second value lies just after the first (within 1/32, modulo
  // 1): each value is uniform, so the bins pass; the pairs fail.
  bool second = false;
  double last = 0;
  auto twice = [&] {
    second = !second;
    last = second ? good() : std::fmod(last + good() / 32.0, 1.0);
    return last;
  };
  EXPECT_LT(bins_statistic(twice), kLimit);
  EXPECT_GT(pairs_statistic(twice), kLimit);
}

}  // namespace
}  // namespace kovdorv
