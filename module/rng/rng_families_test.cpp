// The generator families built so far: known answers against independent
// implementations (the standard library's mt19937, GSL's mt19937_1998, the
// published xorshift64* and MurmurHash3 code run outside the project), the
// seedings, keys and substreams, the uniform forms and the state listings.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "module/rng/lcg_normal.h"
#include "module/rng/mt32.h"
#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_method.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"
#include "tests/support/rng_test_support.h"

#ifdef KOV_HAVE_GSL
#include <gsl/gsl_rng.h>
#endif

namespace kovdorv {
namespace {

using testing::RngHost;
using testing::ScriptedRdrand;

// A family's record with a state of its own.
struct Gen {
  RngMethod m{};
  alignas(16) unsigned char state[RNG_STATE_AREA_BYTES]{};
  explicit Gen(RngInitFn init) { init(&m, 0); }
  void* s() { return state; }
  Mt32State* mt() { return reinterpret_cast<Mt32State*>(state); }
  std::vector<uint32_t> words32(int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(m.next_u32(s()));
    return v;
  }
  std::vector<uint64_t> words64(int n) {
    std::vector<uint64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(m.next_u64(s()));
    return v;
  }
};

using W32 = std::vector<uint32_t>;

TEST(Mt32, PublishedFirstOutputsOfTheThreeSeedings) {
  RngHost h;
  struct Row {
    RngInitFn init;
    uint32_t seed;
    W32 first;
  };
  const Row rows[] = {
      {&init_mt2002_method, 5489, {3499211612u, 581869302u, 3890346734u}},
      {&init_mt2002_method, 1, {1791095845u, 4282876139u, 3093770124u}},
      {&init_mt2002_method, 8192, {1156523123u, 1056510191u, 2642668584u}},
      {&init_mt1998_method, 1, {3796174982u, 4182529786u, 2180050607u}},
      {&init_mt1998_method, 8192, {1798163877u, 3131451807u, 3968410524u}},
      {&init_mthybrid_method, 1, {3796174982u, 4182529786u, 2180050607u}},     // 1998 rule
      {&init_mthybrid_method, 8192, {1156523123u, 1056510191u, 2642668584u}},  // 2002 rule
  };
  for (const Row& r : rows) {
    Gen g(r.init);
    EXPECT_EQ(g.m.seed_u32(g.s(), r.seed), 2);
    EXPECT_EQ(g.mt()->position, 624);
    EXPECT_EQ(g.words32(3), r.first) << g.m.name << " " << r.seed;
  }
  Gen g(&init_mt1998_method);
  g.m.seed_u32(g.s(), 1);
  EXPECT_EQ(g.mt()->mt[1], 69069u);
  EXPECT_EQ(g.mt()->mt[2], 475559465u);
}

// The 2002 seeding is the standard library's mt19937 word for word (no zero
// word occurs in these runs), including the 10,000th output of the default seed.
TEST(Mt32, MatchesStdMt19937) {
  RngHost h;
  Gen g(&init_mt2002_method);
  g.m.seed_u32(g.s(), 5489);
  uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) last = g.m.next_u32(g.s());
  EXPECT_EQ(last, 4123659995u);
  for (uint32_t seed : {1u, 123u, 4294967295u, 8192u * 77u}) {
    std::mt19937 reference(seed);
    Gen a(&init_mt2002_method);
    a.m.seed_u32(a.s(), seed);
    Gen b(&init_mthybrid_method);
    b.m.seed_u32(b.s(), seed);
    const bool hybrid_takes_2002 = (seed & 0x1FFF) == 0;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t expected = reference();
      ASSERT_EQ(a.m.next_u32(a.s()), expected) << seed << " at " << i;
      if (hybrid_takes_2002) {
        ASSERT_EQ(b.m.next_u32(b.s()), expected) << seed << " at " << i;
      }
    }
  }
}

// The 1998 seeding against GSL's mt19937_1998 (GSL maps seed 0 to 4357, so
// only nonzero seeds are compared), and MTHYBRID's split at multiples of 8192.
TEST(Mt32, Matches1998SeedingOfAnIndependentImplementation) {
#ifdef KOV_HAVE_GSL
  RngHost h;
  for (uint32_t seed : {1u, 4357u, 8191u, 8193u, 123456789u, 4294967295u}) {
    gsl_rng* reference = gsl_rng_alloc(gsl_rng_mt19937_1998);
    gsl_rng_set(reference, seed);
    Gen a(&init_mt1998_method);
    a.m.seed_u32(a.s(), seed);
    Gen b(&init_mthybrid_method);
    b.m.seed_u32(b.s(), seed);
    for (int i = 0; i < 2000; ++i) {
      const auto expected = static_cast<uint32_t>(gsl_rng_get(reference));
      ASSERT_EQ(a.m.next_u32(a.s()), expected) << seed << " at " << i;
      ASSERT_EQ(b.m.next_u32(b.s()), expected) << seed << " at " << i;  // no seed here is a multiple of 8192
    }
    gsl_rng_free(reference);
  }
#else
  FAIL() << "GSL (libgsl-dev) is missing: run scripts/setup.sh --tests and configure again";
#endif
}

TEST(Mt32, HybridChoosesItsSeedingByTheLow13Bits) {
  RngHost h;
  for (uint32_t seed : {8191u, 8192u, 8193u, 16384u, 4294959104u}) {
    Gen hybrid(&init_mthybrid_method);
    hybrid.m.seed_u32(hybrid.s(), seed);
    Mt32State expected{};
    if (seed & 0x1FFF) {
      mt32_init_1998(&expected, seed);
    } else {
      mt32_init_2002(&expected, seed);
    }
    EXPECT_EQ(std::memcmp(hybrid.mt()->mt, expected.mt, sizeof expected.mt), 0) << seed;
  }
  // A nonzero 64-bit seed whose halves are equal folds to 0: the 2002 rule.
  Gen g(&init_mthybrid_method);
  EXPECT_EQ(g.m.seed_u64(g.s(), 0x0000000700000007ull), 1);
  EXPECT_EQ(g.mt()->mt[0], 0u);
  EXPECT_EQ(g.mt()->mt[1], 1u);
}

// MT1998 folds such a seed to 0 as well, which would leave its word array all
// zero and its draw without end: it takes an automatic seed instead.
TEST(Mt32, ZeroSeedsNeverLeaveAnAllZeroArray) {
  RngHost h;
  h.set_option("qzbug.RNGSEED", 31.0);
  Gen g(&init_mt1998_method);
  g.m.seed_u64(g.s(), 0x0000000500000005ull);
  EXPECT_EQ(g.mt()->mt[0], 31u);
  g.m.seed_double(g.s(), -1.0);
  EXPECT_EQ(g.mt()->mt[0], 31u);
  EXPECT_EQ(g.m.seed_u64(g.s(), (uint64_t{5} << 32) + 1), 1);
  EXPECT_EQ(g.mt()->mt[0], 4u);  // 5 XOR 1
  g.m.seed_double(g.s(), 7.0);
  EXPECT_EQ(g.mt()->mt[0], 7u);

  // A word array made all zero from a byte key still yields words.
  const std::vector<uint8_t> zeros(2496, 0);
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), zeros.data(), 2496, 0), 2);
  g.mt()->position = 624;
  EXPECT_NE(g.m.next_u32(g.s()), 0u);
}

TEST(Mt32, ZeroWordIsSkippedAndFormsOfTheWord) {
  RngHost h;
  Gen g(&init_mthybrid_method);
  g.m.seed_u32(g.s(), 1);
  g.m.next_u32(g.s());  // refill
  g.mt()->position = 5;
  g.mt()->mt[5] = 0;
  g.mt()->mt[6] = 0x12345678u;
  Gen copy = g;
  copy.mt()->position = 6;
  const uint32_t tempered6 = copy.m.next_u32(copy.s());
  EXPECT_EQ(g.m.next_u32(g.s()), tempered6);
  EXPECT_EQ(g.mt()->position, 7);

  // The forms of one word, read by planting it where tempering leaves it:
  // words 1 and 2^32 - 1 are the tempered values of these untempered ones.
  auto untemper = [](uint32_t y) {
    // Inverse of the published tempering.
    y ^= y >> 18;
    y ^= (y << 15) & 0xEFC60000u;
    uint32_t x = y;
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9D2C5680u);
    y = x;
    x = y;
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
  };
  auto with_word = [&](uint32_t u, RngNextDoubleFn form) {
    g.mt()->position = 10;
    g.mt()->mt[10] = untemper(u);
    return form(g.s());
  };
  EXPECT_EQ(with_word(1, g.m.next_uniform), 0x1p-32);
  EXPECT_EQ(with_word(1, g.m.u32_closed), 0x1p-31);
  EXPECT_EQ(with_word(0xFFFFFFFFu, g.m.u32_closed), 1.0);
  EXPECT_EQ(with_word(0xFFFFFFFFu, g.m.u32_open_closed), 1.0);
  EXPECT_EQ(with_word(0xFFFFFFFFu, g.m.next_uniform), 1.0 - 0x1p-32);
  EXPECT_EQ(with_word(3, g.m.u32_open_offset), 3.5 * 0x1p-32);
  EXPECT_EQ(with_word(1, g.m.next_native_double), std::nextafter(0x1p-32, 0.0));
  EXPECT_EQ(with_word(0x80000000u, g.m.next_native_double), std::nextafter(0.5, 0.0));
  g.mt()->position = 10;
  g.mt()->mt[10] = untemper(7);
  g.mt()->mt[11] = untemper(9);
  EXPECT_EQ(g.m.next_u64(g.s()), (uint64_t{7} << 32) | 9);
}

// The block fill gives what the word-at-a-time draws give: across block
// refills, and over planted zero words, which both skip.
TEST(Mt32, BlockFillEqualsDrawsOneAtATime) {
  RngHost h;
  for (RngInitFn init : {&init_mt1998_method, &init_mt2002_method, &init_mthybrid_method}) {
    Gen g(init);
    SCOPED_TRACE(g.m.name);
    g.m.seed_u32(g.s(), 8192 * 3 + 5);
    for (int zeros : {0, 1}) {
      if (zeros != 0) {
        g.m.next_u32(g.s());
        g.mt()->position = 5;
        g.mt()->mt[5] = 0;
        g.mt()->mt[6] = 0;
        g.mt()->mt[9] = 0;
      }
      Gen one = g;
      std::vector<double> block(1500), want(1500);
      ASSERT_TRUE(mt32_fill_uniform(g.m.next_uniform, g.s(), block.data(), 1500));
      for (double& u : want) u = one.m.next_uniform(one.s());
      EXPECT_EQ(block, want);
      EXPECT_EQ(g.mt()->position, one.mt()->position);
    }
  }
  Gen g(&init_mthybrid_method);
  double u = -1;
  EXPECT_FALSE(mt32_fill_uniform([](void*) { return 0.5; }, g.s(), &u, 1));
  EXPECT_EQ(u, -1);
}

// Key and substream mixing; the values of a keyed stream are pinned from a
// model of the mixing (each word hashed with its index, the tag and the key).
TEST(Mt32, KeysAndSubstreams) {
  RngHost h;
  auto seeded = [] {
    Gen g(&init_mthybrid_method);
    g.m.seed_u32(g.s(), 1);
    return g;
  };
  Gen keyed = seeded();
  EXPECT_EQ(keyed.m.set_key_u32(keyed.s(), 1), 2);
  EXPECT_EQ(keyed.words32(3), (W32{4065257445u, 227282002u, 3869692539u}));
  Gen sub = seeded();
  EXPECT_EQ(sub.m.set_substream_u32(sub.s(), 1), 2);
  EXPECT_EQ(sub.words32(3), (W32{372529355u, 907095396u, 3637880086u}));

  const Gen plain = seeded();
  auto same_as_plain = [&](const Gen& g) { return std::memcmp(g.state, plain.state, sizeof(Mt32State)) == 0; };
  auto key3 = seeded();
  key3.m.set_key_u32(key3.s(), 3);
  struct Row {
    std::function<int32_t(Gen&)> call;
    int32_t result;
    bool changes;  // mixes 3 when it changes anything
  };
  const std::vector<Row> rows = {
      {[](Gen& g) { return g.m.set_key_u32(g.s(), 0); }, 0, false},
      {[](Gen& g) { return g.m.set_key_u64(g.s(), 0); }, 0, false},
      {[](Gen& g) { return g.m.set_key_u64(g.s(), 0x0000000900000000ull); }, 1, false},
      {[](Gen& g) { return g.m.set_key_u64(g.s(), 0x0000000900000003ull); }, 1, true},
      {[](Gen& g) { return g.m.set_key_double(g.s(), rng_missing_value()); }, 0, false},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 0.0); }, 0, false},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 4294967296.0); }, 1, false},
      {[](Gen& g) { return g.m.set_key_double(g.s(), INFINITY); }, 1, false},
      {[](Gen& g) { return g.m.set_key_double(g.s(), NAN); }, 1, false},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 3.9); }, 1, true},
      {[](Gen& g) { return g.m.set_substream_u32(g.s(), 0); }, 2, false},
      {[](Gen& g) { return g.m.set_substream_u64(g.s(), uint64_t{1} << 32); }, 1, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    Gen g = seeded();
    EXPECT_EQ(rows[i].call(g), rows[i].result) << i;
    if (rows[i].changes) {
      EXPECT_EQ(std::memcmp(g.state, key3.state, sizeof(Mt32State)), 0) << i;
    } else {
      EXPECT_TRUE(same_as_plain(g)) << i;
    }
  }
  // A negative key mixes its two's complement.
  Gen minus5 = seeded();
  minus5.m.set_key_double(minus5.s(), -5.0);
  Gen fffffffb = seeded();
  fffffffb.m.set_key_u32(fffffffb.s(), 0xFFFFFFFBu);
  EXPECT_EQ(std::memcmp(minus5.state, fffffffb.state, sizeof(Mt32State)), 0);
}

TEST(Mt32, ByteKeySeeding) {
  RngHost h;
  std::vector<uint8_t> key(2600);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto words64 = [](Gen& g) {
    std::vector<uint64_t> w(312);
    std::memcpy(w.data(), g.mt()->mt, 2496);
    return w;
  };
  Gen g(&init_mt1998_method);
  g.m.seed_u32(g.s(), 5);
  g.mt()->position = 17;

  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 13, 0), 4);
  auto w = words64(g);
  uint64_t first;
  std::memcpy(&first, key.data(), 8);
  EXPECT_EQ(w[0], first);
  EXPECT_EQ(w[1], fmix64(first));  // bytes 8 to 12 are lost
  for (int k = 2; k < 312; ++k) EXPECT_EQ(w[k], fmix64(w[k - 1])) << k;

  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 3, 0), 4);
  w = words64(g);
  EXPECT_EQ(w[0], uint64_t{key[0]} | uint64_t{key[1]} << 8 | uint64_t{key[2]} << 16);

  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 2600, 0), 2);
  EXPECT_EQ(std::memcmp(g.mt()->mt, key.data(), 2496), 0);

  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 1000, 0x3), 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(g.mt()->mt);
  EXPECT_EQ(std::memcmp(bytes + 2000, key.data(), 496), 0);

  Gen before = g;
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 0, 0), 0);
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 20, 0x1), 1);
  EXPECT_EQ(std::memcmp(bytes + 20, reinterpret_cast<const uint8_t*>(before.mt()->mt) + 20, 2476), 0);
  EXPECT_EQ(g.mt()->position, 17);  // byte keys never move the position
}

TEST(Mt32, StateListings) {
  RngHost h;
  Gen g(&init_mt2002_method);
  g.m.seed_u32(g.s(), 5489);
  const std::u16string omitted = u"        Further elements omitted.";
  struct Row {
    bool wide;
    int32_t count;
    size_t lines;
    bool closing;
  };
  for (const Row& r : {Row{false, 624, 157, true}, Row{false, 625, 157, false}, Row{false, 5000, 157, false},
                       Row{false, 0, 1, true}, Row{true, 312, 78, false}, Row{true, 3, 2, true}}) {
    h.lines.clear();
    (r.wide ? g.m.dump_words64 : g.m.dump_words32)(g.s(), r.count);
    ASSERT_EQ(h.lines.size(), r.lines) << r.count;
    EXPECT_EQ(h.lines.back().format == omitted, r.closing) << r.count;
  }
  // With 625 the last line lists the position alone, as entry 624.
  h.lines.clear();
  g.m.dump_words32(g.s(), 625);
  ASSERT_EQ(h.lines.back().args.size(), 2u);
  EXPECT_EQ(h.lines.back().args[0].i, 624);
  EXPECT_EQ(h.lines.back().args[1].i, 624);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
}

// ---- XOR64 and MH3 ------------------------------------------------------------------

TEST(OneWordFamilies, MatchThePublishedReferenceCode) {
  RngHost h;
  for (auto [generator, init] : {std::pair{"XOR64", &init_xor64_method}, std::pair{"MH3", &init_mh3_method}}) {
    const auto rows = testing::reference_rows("xor64_mh3_reference.txt", generator);
    ASSERT_EQ(rows.size(), 5u) << generator;
    for (const auto& row : rows) {
      Gen g(init);
      EXPECT_EQ(g.m.seed_u64(g.s(), row[0]), 2);
      EXPECT_EQ(g.words64(16), std::vector<uint64_t>(row.begin() + 1, row.end())) << generator << " " << row[0];
    }
  }
}

TEST(OneWordFamilies, ValuesForSeed1) {
  RngHost h;
  Gen x(&init_xor64_method);
  x.m.seed_u32(x.s(), 1);
  uint64_t state;
  x.m.next_u64(x.s());
  std::memcpy(&state, x.state, 8);
  EXPECT_EQ(state, 0x2000001u);
  x.m.seed_u32(x.s(), 1);
  EXPECT_EQ(x.m.next_u32(x.s()), 1206177355u);
  x.m.seed_u32(x.s(), 1);
  EXPECT_EQ(x.m.u53_closed_open(x.s()), 0.28083505005035947);

  Gen m(&init_mh3_method);
  m.m.seed_u32(m.s(), 1);
  EXPECT_EQ(m.m.next_u32(m.s()), 3025583356u);
  m.m.seed_u32(m.s(), 1);
  EXPECT_EQ(m.m.u53_closed_open(m.s()), 0.7044485202539007);
}

TEST(OneWordFamilies, SeedingsAndListings) {
  RngHost h;
  h.set_option("qzbug.RNGSEED", 99.0);
  Gen g(&init_xor64_method);
  auto word = [&] {
    uint64_t v;
    std::memcpy(&v, g.state, 8);
    return v;
  };
  EXPECT_EQ(g.m.seed_u32(g.s(), 0xFFFFFFFFu), 1);
  EXPECT_EQ(word(), 0xFFFFFFFFull);
  for (double automatic : {rng_missing_value(), 0.0, -3.0}) {
    EXPECT_EQ(g.m.seed_double(g.s(), automatic), 1);
    EXPECT_EQ(word(), 99u);
  }
  g.m.seed_double(g.s(), 2.0);
  EXPECT_EQ(word(), 2u);
  g.m.seed_u64(g.s(), 0);
  EXPECT_EQ(word(), 99u);
  EXPECT_EQ(g.m.set_key_u64(g.s(), 5), 0);
  EXPECT_EQ(g.m.set_key_double(g.s(), 5.0), 0);
  EXPECT_EQ(word(), 99u);

  struct Row {
    bool wide;
    int32_t count;
    std::vector<std::u16string> formats;
  };
  const std::u16string omitted = u"        Further elements omitted.";
  for (const Row& r : {Row{false, 1, {u"   %3i: %8x", omitted}}, Row{false, 2, {u"   %3i: %8x  %3i: %8x"}},
                       Row{true, 5, {u"   %3i: %16llx"}}, Row{false, -1, {omitted}}}) {
    h.lines.clear();
    (r.wide ? g.m.dump_words64 : g.m.dump_words32)(g.s(), r.count);
    std::vector<std::u16string> formats;
    for (const auto& l : h.lines) formats.push_back(l.format);
    EXPECT_EQ(formats, r.formats) << r.count;
  }
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
}

TEST(WordSeeding, ByteKeysAndWidths) {
  struct Row {
    int32_t length;
    uint64_t flags;
    int32_t result;
    uint64_t word;
  };
  const uint8_t key[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  const uint64_t earlier = 0xF0F0F0F0F0F0F0F0ull;
  for (const Row& r : {Row{2, 0, 4, 0x2211}, Row{2, 1, 1, 0xF0F0F0F0F0F02211ull}, Row{2, 3, 3, 0x2211221122112211ull},
                       Row{3, 2, 3, 0x2211332211332211ull}, Row{12, 0, 2, 0x8877665544332211ull}, Row{0, 0, 0, earlier},
                       Row{-5, 0, 0, earlier}}) {
    uint64_t word = earlier;
    EXPECT_EQ(seed_word64_from_bytes(&word, key, r.length, r.flags), r.result) << r.length << " " << r.flags;
    EXPECT_EQ(word, r.word) << r.length << " " << r.flags;
  }
  uint32_t word32 = 0xF0F0F0F0u;
  EXPECT_EQ(seed_word32_from_bytes(&word32, key, 3, 0), 4);
  EXPECT_EQ(word32, 0x332211u);
  EXPECT_EQ(seed_word32_from_bytes(&word32, key, 12, 0), 2);
  EXPECT_EQ(word32, 0x44332211u);
}

// ---- uniform forms over a scripted word source ----------------------------------------

struct Scripted {
  static inline std::vector<uint64_t> words;
  static inline size_t next = 0;
  static inline int64_t drawn = 0;
  static uint64_t take() {
    ++drawn;
    const uint64_t w = words.empty() ? 0 : words[std::min(next, words.size() - 1)];
    ++next;
    return w;
  }
  static void script(std::vector<uint64_t> w) {
    words = std::move(w);
    next = 0;
    drawn = 0;
  }
};
struct Scripted64 {
  static uint64_t word(void*) { return Scripted::take(); }
};
struct Scripted32 {
  static uint32_t word(void*) { return static_cast<uint32_t>(Scripted::take()); }
};

TEST(UniformForms, EdgesOfEachForm) {
  using F64 = Uniform64<Scripted64>;
  using F32 = Uniform32<Scripted32, 32>;
  using R31 = Uniform32<Scripted32, 31>;
  const uint64_t top = ~uint64_t{0};
  struct Row {
    const char* form;
    RngNextDoubleFn fn;
    std::vector<uint64_t> words;
    double expected;
    int64_t drawn;
  };
  const Row rows[] = {
      {"u32_closed max", &F32::closed, {0xFFFFFFFFu}, 1.0, 1},
      {"u32_closed 0", &F32::closed, {0}, 0.0, 1},
      {"u32_open_offset 0", &F32::open_offset, {0}, 0x1p-33, 1},
      {"u32 redraw skips 0", &F32::open_redraw, {0, 0, 5}, 5 * 0x1p-32, 3},
      {"u32 redraw gives up", &F32::open_redraw, {0}, 0.0, 99},
      {"31-bit closed-open", &R31::closed_open, {2147483646u}, 2147483646.0 * 0x1p-31, 1},
      {"u53_closed max", &F64::u53_closed, {top}, 1.0, 1},
      {"u53_open_offset 0", &F64::u53_open_offset, {0}, 0x1p-53, 1},
      {"u53_open_closed max", &F64::u53_open_closed, {top}, 1.0, 1},
      {"u53 redraw gives up", &F64::u53_open_redraw, {0}, 0.0, 99},
      {"u64_open_offset max", &F64::u64_open_offset, {top}, 1023.0 / 1024.0, 1},
      {"u64_closed_open 0", &F64::u64_closed_open, {0}, 0.0, 1},
      {"u64_closed_open fold", &F64::u64_closed_open, {0xFFFFFFFFFFFFFC00ull}, 0.0, 1},
      {"u64_closed high", &F64::u64_closed, {0xFFFFFFFFFFFFFC00ull}, 1.0, 1},
      {"u64_open_closed 0", &F64::u64_open_closed, {0}, 0x1p-64, 1},
      {"u64 redraw skips 0 and 1.0", &F64::u64_open_redraw, {0, top, uint64_t{1} << 63}, 0.5, 3},
      // A state that gives only zero words ends the default uniform too.
      {"u64 redraw gives up", &F64::u64_open_redraw, {0}, 0.0, 99},
      {"full precision zeros", &F64::next_full_double, {0}, 0.0, 16},
      {"full precision top", &F64::next_full_double, {0xFFFFFFFFFFFFFC01ull}, 1.0, 1},
      {"full precision renormalises", &F64::next_full_double, {1, top}, std::ldexp(double(top | 1), -127), 2},
  };
  for (const Row& r : rows) {
    Scripted::script(r.words);
    EXPECT_EQ(r.fn(nullptr), r.expected) << r.form;
    EXPECT_EQ(Scripted::drawn, r.drawn) << r.form;
  }
}

// ---- RANUNI and RDRAND ----------------------------------------------------------------

TEST(Ranuni, SequenceAndSeedsThatWouldStallIt) {
  RngHost h;
  Gen g(&init_ranuni_method);
  EXPECT_EQ(g.m.seed_u32(g.s(), 1), 2);
  EXPECT_EQ(g.words32(3), (W32{397204094u, 2083249653u, 858616159u}));
  g.m.seed_u32(g.s(), 1);
  EXPECT_EQ(g.m.next_native_double(g.s()), 397204094.0 / 2147483647.0);
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), nullptr, 0, 0), 0);
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), reinterpret_cast<const uint8_t*>("ab"), 2, 0), -1);

  // Multiples of the modulus and a 64-bit seed folding to 0 would leave the
  // word 0 for ever (uniforms of 0.0): they take an automatic seed, with a warning.
  h.set_option("qzbug.RNGSEED", 1.0);
  h.set_option("OSENV.KOV_RNG_MESSAGES", "WARNINGS");
  g.m.seed_u32(g.s(), 2147483647u);
  EXPECT_EQ(g.words32(1), (W32{397204094u}));
  g.m.seed_u32(g.s(), 4294967294u);
  EXPECT_EQ(g.words32(1), (W32{397204094u}));
  g.m.seed_u64(g.s(), 0x0000000100000001ull);
  EXPECT_EQ(g.words32(1), (W32{397204094u}));
  EXPECT_EQ(h.count(RNG_MSG_SEED_CHANGED), 3);
  // The replacement from the debug seed option is that seed again: a
  // multiple of the modulus is reduced as the seed maker reduces its words,
  // 2^31 - 1 to 1 and 2^32 - 2 to 2^31 - 2, and the warning names it.
  for (const auto& [debug, word, used] : {std::tuple{2147483647.0, 397204094u, "seed 1 (0x1)"},
                                          std::tuple{4294967294.0, 1750279553u, "seed 2147483646 (0x7FFFFFFE)"}}) {
    h.set_option("qzbug.RNGSEED", debug);
    g.m.seed_u32(g.s(), static_cast<uint32_t>(make_seed32()));
    EXPECT_EQ(g.words32(2), (W32{word, lcg_next_word(word)})) << debug;
    EXPECT_TRUE(h.host.logged(std::string("for stream RANUNI; ") + used + " is used.")) << h.host.log_text();
  }
  h.set_option("qzbug.RNGSEED", 1.0);
  // A seed above the modulus that is not a multiple of it gives the same
  // stream as its remainder.
  g.m.seed_u32(g.s(), 2147483648u);
  EXPECT_EQ(g.words32(1), (W32{397204094u}));
  EXPECT_LT(g.m.next_uniform(g.s()), 1.0);
}

TEST(Rdrand, WithoutTheInstructionEveryFormGivesItsLowEnd) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
  Gen g(&init_rdrand_method);
  EXPECT_EQ(g.m.output_bits, 0);
  EXPECT_EQ(g.m.flags & RNG_FLAG_REPRODUCIBLE, 0u);
  EXPECT_EQ(g.m.state_size(), 0);
  EXPECT_EQ(g.m.u32_open_offset(g.s()), 0x1p-33);
  EXPECT_EQ(g.m.u32_open_closed(g.s()), 0x1p-32);
  EXPECT_EQ(g.m.u53_open_offset(g.s()), 0x1p-53);
  EXPECT_EQ(g.m.u64_open_closed(g.s()), 0x1p-64);
  EXPECT_EQ(g.m.u32_closed_open(g.s()), 0.0);
  EXPECT_EQ(g.m.next_scaled_double(g.s()), 0.0);
  EXPECT_EQ(g.m.u53_open_redraw(g.s()), 0.0);
  EXPECT_EQ(g.m.next_full_double(g.s()), 0.0);
  // The default uniform ends (the missing value and a warning) instead of
  // waiting for an instruction that is not there.
  EXPECT_TRUE(is_rng_missing(g.m.next_uniform(g.s())));
  EXPECT_EQ(h.count(RNG_MSG_HARDWARE_FAILED), 1);
  for (auto slot : {g.m.seed_u32}) EXPECT_EQ(slot(g.s(), 5), 0);
  EXPECT_EQ(g.m.seed_double(g.s(), 5.0), 0);
  EXPECT_EQ(g.m.set_key_u64(g.s(), 5), 0);
  h.lines.clear();
  g.m.dump_words32(g.s(), 10);
  EXPECT_TRUE(h.lines.empty());
}

TEST(Rdrand, WithTheInstructionTheWordsAreItsReads) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "ALL");
  h.rdrand_present = true;
  ScriptedRdrand::install({1, uint64_t{1} << 63, 3, uint64_t{1} << 62});
  Gen g(&init_rdrand_method);
  EXPECT_EQ(g.m.next_uniform(g.s()), 0.5);  // the second read of each checked pair
  EXPECT_EQ(g.m.next_u64(g.s()), uint64_t{1} << 62);
  // A uniform costs at most ten reads: a stuck instruction, or one whose
  // words are 0 (no uniform in (0, 1)), gives the missing value and a
  // warning after them.
  for (const std::vector<uint64_t>& reads : {std::vector<uint64_t>{42}, std::vector<uint64_t>{5, 0}}) {
    h.reports.clear();
    ScriptedRdrand::install(reads);
    EXPECT_EQ(std::bit_cast<uint64_t>(g.m.next_uniform(g.s())), 0xFFFFD10000000000ull) << reads.size();
    EXPECT_EQ(ScriptedRdrand::calls, RDRAND_TRIES) << reads.size();
    EXPECT_EQ(h.count(RNG_MSG_HARDWARE_FAILED), 1) << reads.size();
  }
  // A word of 0 among them is passed over.
  ScriptedRdrand::install({5, 0, uint64_t{1} << 63});
  EXPECT_EQ(g.m.next_uniform(g.s()), 0.5);
  EXPECT_EQ(ScriptedRdrand::calls, 3);
}

}  // namespace
}  // namespace kovdorv
