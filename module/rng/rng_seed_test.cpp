// MurmurHash3, the double conversions, the automatic seeds and the
// library's messages under their options.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "tests/support/rng_test_support.h"

namespace kovdorv {
namespace {

using testing::RngHost;
using testing::ScriptedRdrand;

// Zero is a fixed point of fmix64, because neither the xor-shifts nor the multiplications can
// bring a set bit into it.
TEST(MurmurHash, FinalisersAndPublishedVectors) {
  EXPECT_EQ(fmix64(1), 0xB456BCFC34C2CB2Cull);
  EXPECT_EQ(fmix64(0), 0u);
  EXPECT_EQ(fmix32(1), 0x514E28B7u);
  struct Row {
    const char* text;
    uint32_t seed;
    uint32_t hash;
  };
  // "test" is one whole block without a tail, while "Hello, world!" has 13 bytes, three blocks and
  // a tail of one.
  for (const Row& r : {Row{"", 0, 0}, Row{"", 1, 0x514E28B7u}, Row{"", 0xFFFFFFFFu, 0x81F16F39u},
                       Row{"test", 0, 0xBA6BD213u}, Row{"Hello, world!", 1234, 0xFAF6CDB3u}}) {
    EXPECT_EQ(hash_murmur3_32(r.text, static_cast<int32_t>(std::strlen(r.text)), r.seed), r.hash) << r.text;
  }
}

// The hash suite's verification code of the x86_32 hash: keys {}, {0},
// {0,1}, ..., {0..254} hashed with seed 256 - i, the 256 hashes hashed with
// seed 0; the first four bytes, little-endian.
TEST(MurmurHash, X86VerificationCode) {
  uint8_t key[256];
  uint8_t hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // The length is i, so round 0 hashes no bytes and the byte just stored first counts in round i
    // + 1. The lengths 0 to 255 reach every tail size of the switch.
    const uint32_t h = hash_murmur3_32(key, i, static_cast<uint32_t>(256 - i));
    std::memcpy(hashes + 4 * i, &h, 4);
  }
  EXPECT_EQ(hash_murmur3_32(hashes, 1024, 0), 0xB0F57EE3u);
}

TEST(MurmurHash, FoldedWideHashPadsAnOddCountWithTheMixedSeed) {
  const uint64_t three[3] = {0, 15, 1};
  const uint64_t four[4] = {0, 15, 1, fmix64(5489)};
  // An odd count hashes as if fmix64(seed) followed, over an even length.
  EXPECT_EQ(hash_murmur3_128_folded(three, 3, 5489), 0x8413828C4A6C93B2ull);
  // The padding word also counts in the hashed length, 32 bytes for three words; without that the
  // two sides would differ.
  EXPECT_EQ(hash_murmur3_128_folded(three, 3, 5489), hash_murmur3_128_folded(four, 4, 5489));
  const uint64_t two[2] = {0, 15};
  const uint64_t padded_two[2] = {0, fmix64(9)};
  const uint64_t one[1] = {0};
  EXPECT_EQ(hash_murmur3_128_folded(one, 1, 9), hash_murmur3_128_folded(padded_two, 2, 9));
  EXPECT_NE(hash_murmur3_128_folded(two, 2, 9), hash_murmur3_128_folded(one, 1, 9));
}

TEST(DoubleConversions, DefinedForEveryDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(truncate_to_u64(nan), 0u);
  EXPECT_EQ(truncate_to_u64(-inf), 0u);
  EXPECT_EQ(truncate_to_u64(-5.0), 0u);
  EXPECT_EQ(truncate_to_u64(0.9), 0u);
  EXPECT_EQ(truncate_to_u64(7.9), 7u);
  EXPECT_EQ(truncate_to_u64(0x1p63), uint64_t{1} << 63);
  // The largest double below 2^64, which is 2^64 - 2048, checks that the two-part cast loses
  // nothing.
  EXPECT_EQ(truncate_to_u64(0x1.fffffffffffffp63), 0xFFFFFFFFFFFFF800ull);
  EXPECT_EQ(truncate_to_u64(0x1p64), ~uint64_t{0});
  EXPECT_EQ(truncate_to_u64(inf), ~uint64_t{0});
  EXPECT_EQ(truncate_to_i64(nan), 0);
  EXPECT_EQ(truncate_to_i64(-5.5), -5);
  EXPECT_EQ(truncate_to_i64(inf), INT64_MAX);
  EXPECT_EQ(truncate_to_i64(-inf), INT64_MIN);
  EXPECT_TRUE(is_rng_missing(rng_missing_value()));
  // An ordinary NaN must not count as missing: convert_seed returns 0 for a missing seed but folds
  // other NaNs to 1.
  EXPECT_FALSE(is_rng_missing(nan));
}

TEST(ConvertSeed, KeepsWholeSeedsAndFoldsTheRest) {
  RngHost h;
  const uint64_t u32max = 0xFFFFFFFFu;
  struct Row {
    double x;
    uint64_t largest;
    double expected;
  };
  // 1.5 has the mantissa 0.75, so with d = 2^53 it folds to 0.5 * (2^53 - 2) + 1 = 2^52. 5e9 is
  // whole but above the largest seed and is folded too, whereas 4294967295 equals it and is kept.
  // Infinity is given the mantissa 0.5, which folds to 1.
  for (const Row& r :
       {Row{3.0, u32max, 3.0}, Row{0.5, u32max, 1.0}, Row{2.5, u32max, 1073741824.0}, Row{5e9, u32max, 705032704.0},
        Row{1.5, ~uint64_t{0}, 4503599627370496.0}, Row{-1.0, 7, 0.0}, Row{0.0, u32max, 0.0},
        Row{rng_missing_value(), u32max, 0.0}, Row{4294967295.0, u32max, 4294967295.0},
        Row{std::numeric_limits<double>::infinity(), u32max, 1.0}}) {
    EXPECT_EQ(convert_seed(r.x, r.largest), r.expected) << r.x;
  }
  EXPECT_TRUE(h.reports.empty());
  // A largest seed below 2 leaves no room: the result is reported.
  h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
  // d - 2 wraps to 2^64 - 1 here, so half of it lands far above d = 1.
  convert_seed(0.75, 1);
  EXPECT_EQ(h.count(RNG_MSG_SEED_OUT_OF_RANGE), 1);
}

TEST(AutomaticSeeds, DebugOptionWins) {
  RngHost h;
  h.rdrand_present = true;
  ScriptedRdrand::install({5, 6});
  h.set_option("qzbug.RNGSEED", 42.0);
  EXPECT_EQ(make_seed64(), 42u);
  EXPECT_EQ(make_seed32(), 42);
  EXPECT_EQ(ScriptedRdrand::calls, 0);
  h.set_option("qzbug.RNGSEED", 0.5);  // integer part 0: unset
  // 5 is only the word to compare with, so 6 is taken, and it is too small to be shifted.
  EXPECT_EQ(make_seed64(), 6u);
}

TEST(AutomaticSeeds, InstructionValuesAreShiftedOrBroughtIntoRange) {
  RngHost h;
  h.rdrand_present = true;
  struct Row {
    std::vector<uint64_t> reads;  // the second read of a good pair is the value
    uint64_t seed64;
  };
  // 2048 is the last word kept whole and 2049 the first one shifted. The third row uses the
  // largest word that is not refused as all ones; it gives 2^53 - 1.
  for (const Row& r : {Row{{1, 2048}, 2048}, Row{{1, 2049}, 1}, Row{{1, 0xFFFFFFFFFFFFFFFEull}, 0x1FFFFFFFFFFFFFull}}) {
    ScriptedRdrand::install(r.reads);
    EXPECT_EQ(make_seed64(), r.seed64);
  }
  struct Row32 {
    std::vector<uint64_t> reads;
    int32_t seed32;
  };
  // Only the low 31 bits count: 0x80000000 leaves 0 and 0x7FFFFFFF is all ones, so both become 1,
  // while 0xFFFFFFFE gives the upper end, 2^31 - 2.
  for (const Row32& r : {Row32{{1, 0x12345678}, 0x12345678}, Row32{{1, 0x80000000u}, 1},
                         Row32{{1, 0xFFFFFFFEu}, 0x7FFFFFFE}, Row32{{1, 0x7FFFFFFFu}, 1}}) {
    ScriptedRdrand::install(r.reads);
    EXPECT_EQ(make_seed32(), r.seed32);
  }
  EXPECT_EQ(h.clock_readings, 0);
}

// Without the instruction (or with no valid processor block) the seeds come
// from the clock, read until it changes.
TEST(AutomaticSeeds, ClockSeedsWithoutTheInstruction) {
  for (bool valid_block : {true, false}) {
    RngHost h;
    h.rdrand_present = !valid_block;  // an invalid block hides the instruction
    h.cpu_block_valid = valid_block;
    ScriptedRdrand::install({1, 2});
    EXPECT_EQ(has_hardware_rng(), 0);
    // t0 = 1000, t = 1000.25: x = t (1 + 4 ulp) / 0.25 = 4001.0000000000036.
    EXPECT_EQ(make_seed32(), 4001);
    // Readings 1000.5 and 1000.75: h = 1e9 t + system + 2 process + 1.
    EXPECT_EQ(make_seed64(), fmix64(uint64_t{1000750000000} + 77 + 2 * 5 + 1) >> 11);
    EXPECT_EQ(ScriptedRdrand::calls, 0);
  }
}

TEST(AutomaticSeeds, ClockThatNeverMovesStillGivesASeed) {
  RngHost h;
  h.clock_step = 0.0;
  // The difference of the readings is 0, so the seed is the reading itself.
  EXPECT_EQ(make_seed32(), 1000 & 0x7FFFFFFF);
  // One first reading and then the full 10,000,000 of the polling loop.
  EXPECT_EQ(h.clock_readings, 10000001);
}

// The instruction is read at most ten times for one value: a failing or
// stuck one (all ones, or the same word again and again) gives the clock's
// seed and a warning; a word that differs from the one before it by the tenth
// read is the seed.
TEST(AutomaticSeeds, FaultyInstructionFallsBackToTheClock) {
  const std::vector<uint64_t> nine_sevens(9, 7), ten_sevens(10, 7);
  auto then = [](std::vector<uint64_t> reads, uint64_t last) {
    reads.push_back(last);
    return reads;
  };
  struct Row {
    std::vector<uint64_t> reads;
    bool failing;
    int32_t seed;
  };
  // {1, 2} would be a good pair, so only the failed status can refuse it. After nine sevens the 8
  // is the tenth read and is taken; after ten it would be the eleventh and is not reached.
  for (const Row& r : {Row{{9}, false, 4001}, Row{{~uint64_t{0}}, false, 4001}, Row{{1, 2}, true, 4001},
                       Row{then(nine_sevens, 8), false, 8}, Row{then(ten_sevens, 8), false, 4001}}) {
    RngHost h;
    h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
    h.rdrand_present = true;
    ScriptedRdrand::install(r.reads, r.failing);
    EXPECT_EQ(make_seed32(), r.seed) << r.reads.size();
    EXPECT_EQ(ScriptedRdrand::calls, RDRAND_TRIES) << r.reads.size();
    EXPECT_EQ(h.count(RNG_MSG_HARDWARE_FAILED), r.seed == 4001 ? 1 : 0) << r.reads.size();
  }
  RngHost h;
  h.rdrand_present = true;
  ScriptedRdrand::install({9});
  uint64_t v = 0;
  EXPECT_FALSE(read_rdrand_u64(&v));
  EXPECT_EQ(ScriptedRdrand::calls, RDRAND_TRIES);
}

TEST(RngMessages, ThresholdSeverityAndDefaults) {
  RngHost h;
  for (int32_t severity : {1, 2, 3, 4}) report_rng_message(severity, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
  ASSERT_EQ(h.reports.size(), 1u);  // errors only by default
  EXPECT_EQ(h.reports[0].severity, 4);

  h.reports.clear();
  h.set_option("OSENV.KOV_RNG_MESSAGES", "none");
  report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
  EXPECT_TRUE(h.reports.empty());

  h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
  report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "MT1998", int64_t{2500});
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].severity, 2);  // information shown as a note

  h.reports.clear();
  // Back at the errors-only default, the message can show only because its severity is raised
  // before the threshold is applied.
  h.clear_option("OSENV.KOV_RNG_MESSAGES");
  h.set_option("OSENV.KOV_RNG_SEVERITY", "error");
  report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "MT1998", int64_t{2500});
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].severity, 4);
  EXPECT_EQ(h.host.internal_errors(), 0);
  EXPECT_TRUE(h.host.logged("MT1998 keeps 2500 bytes")) << h.host.log_text();
}

TEST(RngMessages, ErrorLimitZeroSuppressesEveryLaterError) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_ERROR_LIMIT", "0");
  // Errors pass the default threshold, so the empty list must come from the limit, which holds
  // back the first error too.
  report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
  report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
  EXPECT_TRUE(h.reports.empty());
}

TEST(RngMessages, EachClassShowsItsFirst101) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
  // Goes two past the limit with both classes mixed; a counter shared between them would leave
  // each far below 101.
  for (int i = 0; i < 103; ++i) {
    report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
    report_rng_message(1, RNG_MSG_STATE_SIZE, "MT32", int64_t{2500});
  }
  EXPECT_EQ(h.count(RNG_MSG_KEY_INVALID), 101);
  EXPECT_EQ(h.count(RNG_MSG_STATE_SIZE), 101);
}

TEST(RngMessages, UnknownKeywordIsReportedAndTheDefaultApplies) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "loud");
  // A warning stays hidden and an error shows, which is how the errors-only default behaves.
  report_rng_message(3, RNG_MSG_KEY_IGNORED, 2.0, u"XOR64");
  report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X");
  EXPECT_EQ(h.count(0x8C7FE8C9u), 1);
  EXPECT_EQ(h.count(RNG_MSG_KEY_IGNORED), 0);
  EXPECT_EQ(h.count(RNG_MSG_KEY_INVALID), 1);
}

TEST(RngMessages, FallbackWarningsShowUnlessTheThresholdIsSet) {
  RngHost h;
  // No threshold is set, yet this warning shows, unlike one sent through report_rng_message.
  report_rng_fallback(RNG_MSG_UNKNOWN_METHOD, u"XOR", "MTHYBRID");
  EXPECT_EQ(h.count(RNG_MSG_UNKNOWN_METHOD), 1);
  EXPECT_TRUE(h.host.logged("WARNING: Random-number generator 'XOR' is unknown; MTHYBRID is used instead."))
      << h.host.log_text();
  h.set_option("OSENV.KOV_RNG_MESSAGES", "errors");
  report_rng_fallback(RNG_MSG_UNKNOWN_METHOD, u"XOR", "MTHYBRID");
  // Still 1 from the first call: an explicit errors-only setting holds the second one back.
  EXPECT_EQ(h.count(RNG_MSG_UNKNOWN_METHOD), 1);
}

TEST(RngMessages, NothingWithoutAMessageInterface) {
  RngHost h;
  h.remove_messages();
  // An error would show at the default threshold; without the interface the call returns 0 and
  // leaves no report.
  EXPECT_EQ(report_rng_message(4, RNG_MSG_KEY_INVALID, 1.0, uint64_t{2}, u"X"), 0u);
  EXPECT_TRUE(h.reports.empty());
}

}  // namespace
}  // namespace kovdorv
