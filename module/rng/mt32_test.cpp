// The two builds of the 32-bit Mersenne Twister's block refill give the same
// words, and the build the draws use is the one the processor and the host's
// feature word allow.
#include "module/rng/mt32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "module/abi/host_records.h"
#include "module/host/code_paths.h"

namespace kovdorv {
namespace {

TEST(Mt32Builds, RefillsGiveIdenticalWords) {
  if (!processor_has_avx2()) GTEST_SKIP() << "this processor has no AVX2: the wider build cannot run here";
  // Word arrays from each seeding, and patterns that exercise every bit of
  // the twist: all ones, alternating bits, odd and even words only, and
  // arbitrary words.
  std::vector<Mt32State> starts;
  for (uint32_t seed : {1u, 5489u, 8192u, 4294967295u, 123456789u}) {
    Mt32State s{};
    mt32_init_1998(&s, seed);
    starts.push_back(s);
    mt32_init_2002(&s, seed);
    starts.push_back(s);
  }
  for (uint32_t fill : {0xFFFFFFFFu, 0xAAAAAAAAu, 0x55555555u, 0x80000000u, 0x7FFFFFFFu, 1u}) {
    Mt32State s{};
    for (uint32_t& w : s.mt) w = fill;
    starts.push_back(s);
  }
  std::mt19937 words(20240607);  // arbitrary inputs, not a reference
  for (int t = 0; t < 4; ++t) {
    Mt32State s{};
    for (uint32_t& w : s.mt) w = static_cast<uint32_t>(words());
    starts.push_back(s);
  }
  for (std::size_t c = 0; c < starts.size(); ++c) {
    Mt32State generic = starts[c], wide = starts[c];
    // Several blocks in a row: each refill starts from the previous one's words.
    for (int block = 0; block < 5; ++block) {
      mt32_refill_generic(&generic);
      mt32_refill_avx2(&wide);
      ASSERT_EQ(std::memcmp(generic.mt, wide.mt, sizeof generic.mt), 0) << "case " << c << ", block " << block;
      ASSERT_EQ(generic.position, 0);
      ASSERT_EQ(wide.position, 0);
    }
  }
}

// The first words of the 2002 seeding from 5489, the published generator's
// first outputs, come out of the generic build (and, where it can run, of
// the wider one).
TEST(Mt32Builds, PublishedFirstOutputsFromEachBuild) {
  void (*const builds[])(Mt32State*) = {&mt32_refill_generic, &mt32_refill_avx2};
  for (int b = 0; b < 2; ++b) {
    if (b == 1 && !processor_has_avx2()) continue;
    Mt32State s{};
    mt32_init_2002(&s, 5489);
    builds[b](&s);
    auto tempered = [&](int i) {
      uint32_t y = s.mt[i];
      y ^= y >> 11;
      y ^= (y << 7) & 0x9D2C5680u;
      y ^= (y << 15) & 0xEFC60000u;
      return y ^ (y >> 18);
    };
    EXPECT_EQ(tempered(0), 3499211612u) << b;
    EXPECT_EQ(tempered(1), 581869302u) << b;
    EXPECT_EQ(tempered(2), 3890346734u) << b;
  }
}

TEST(Mt32Builds, ChoiceFollowsProcessorAndHostWord) {
  const struct {
    bool avx2;
    uint32_t word;
    bool wide;
  } cases[] = {
      {true, CPU_FEATURE_AVX, true},   {true, 0, false},  // kov --cpu-features 0
      {false, CPU_FEATURE_AVX, false}, {false, 0, false}, {true, 0xFFFFFFFFu, true}, {true, ~CPU_FEATURE_AVX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_build_allowed(c.avx2, c.word), c.wide) << c.avx2 << " " << c.word;
  EXPECT_STREQ(mt32_refill_build(), use_wide_builds() ? "avx2" : "generic");
  if (!processor_has_avx2()) {
    EXPECT_FALSE(use_wide_builds());
  }
}

}  // namespace
}  // namespace kovdorv
