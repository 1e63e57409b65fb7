// The families of many state words and the keyed families: XOR128, XOR1024,
// XOR4096, XORGENS and MT64 against the published reference code run outside
// the project (script and outputs committed) and the standard library's
// mt19937_64; PCG32I and PCG64I against the PCG reference engines; the
// Threefry families against the published known-answer blocks; SUBKEY32 and
// SUBKEY64; MurmurHash3 against libmurmurhash. Seedings, keys, substreams,
// seek, byte keys and listings.
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_method.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_stream.h"
#include "module/rng/word_seeding.h"
#include "tests/support/rng_test_support.h"

#ifdef KOV_HAVE_PCG
#include <pcg_random.hpp>
#endif
#ifdef KOV_HAVE_MURMURHASH
#include <murmurhash.h>
#endif

namespace kovdorv {
namespace {

using testing::RngHost;
using W64 = std::vector<uint64_t>;
using W32 = std::vector<uint32_t>;
// All 64 bits set. It serves as the largest seed or key, as the value a key of -1.0 wraps to, and
// as a counter word whose next step carries.
constexpr uint64_t kAll = ~uint64_t{0};

// A family's record with a state of its own, read and written as words.
struct Gen {
  RngMethod m{};
  // Zeroed, so that an unseeded state is defined. Several tests rely on this: they write a few
  // words by hand and expect the index behind them to be 0.
  alignas(16) unsigned char state[RNG_STATE_AREA_BYTES]{};
  // Fills the function record but seeds nothing; the state stays zero until a seed call or
  // set64/set32 writes it.
  explicit Gen(RngInitFn init) { init(&m, 0); }
  void* s() { return state; }
  // Words are addressed by byte offset 8 * i, in w32 by 4 * i, over the same bytes. An index
  // stored behind n 64-bit words is therefore w32(2 * n): behind the 16 words of XOR1024 it is
  // w32(32), at byte 128.
  uint64_t w64(int i) const {
    uint64_t v;
    std::memcpy(&v, state + 8 * i, 8);
    return v;
  }
  uint32_t w32(int i) const {
    uint32_t v;
    std::memcpy(&v, state + 4 * i, 4);
    return v;
  }
  void set64(int i, uint64_t v) { std::memcpy(state + 8 * i, &v, 8); }
  void set32(int i, uint32_t v) { std::memcpy(state + 4 * i, &v, 4); }
  W64 words64(int n) {
    W64 v;
    for (int i = 0; i < n; ++i) v.push_back(m.next_u64(s()));
    return v;
  }
  W32 words32(int n) {
    W32 v;
    for (int i = 0; i < n; ++i) v.push_back(m.next_u32(s()));
    return v;
  }
  // Compares the whole state area, not just the family's own words, so a write past the end of a
  // family's state shows up as well. Copying a Gen copies these bytes, which is how the tests take
  // snapshots.
  bool same_state(const Gen& o) const { return std::memcmp(state, o.state, sizeof state) == 0; }
};

// Drops the return code of the seeding; tests that check the code call the seed function
// themselves. Families with 32-bit words fold the 64-bit seed, so tests that need an exact 32-bit
// seed use seed_u32 instead.
Gen seeded(RngInitFn init, uint64_t seed) {
  Gen g(init);
  g.m.seed_u64(g.s(), seed);
  return g;
}

// ---- xorshift families and xorgens: the published code ------------------------------

// Each row: seed, outputs 1 to 16, output 1000, output 5000.
TEST(XorshiftFamilies, MatchThePublishedReferenceCode) {
  RngHost h;
  const std::pair<const char*, RngInitFn> families[] = {{"XOR128", &init_xor128_method},
                                                        {"XOR1024", &init_xor1024_method},
                                                        {"XOR4096", &init_xor4096_method},
                                                        {"XORGENS", &init_xorgens_method}};
  for (auto [name, init] : families) {
    const auto rows = testing::reference_rows("xorshift_families_reference.txt", name);
    // Without this check, a missing section in the reference file would give no rows, and the loop
    // below would pass without comparing anything.
    ASSERT_EQ(rows.size(), 5u) << name;
    for (const W64& row : rows) {
      Gen g = seeded(init, row[0]);
      W64 got = g.words64(16);
      // Starts at 17 because words64(16) has already taken the first 16 outputs. With outputs 1000
      // and 5000 added, got holds 18 values, the length of a row without its seed.
      for (int n = 17; n <= 5000; ++n) {
        const uint64_t w = g.m.next_u64(g.s());
        if (n == 1000 || n == 5000) got.push_back(w);
      }
      EXPECT_EQ(got, W64(row.begin() + 1, row.end())) << name << " " << row[0];
    }
  }
}

TEST(XorshiftFamilies, SeedingsAndStates) {
  RngHost h;
  // The value automatic seeding must pick up: below, a seed of 0, a negative one and the missing
  // value all have to leave 99 in word 0.
  h.set_option("qzbug.RNGSEED", 99.0);
  // Spread: word 0 the seed, word k fmix64(seed + k); index 0.
  for (auto [init, words] :
       {std::pair{&init_xor128_method, 2}, std::pair{&init_xor1024_method, 16}, std::pair{&init_xor4096_method, 64}}) {
    Gen g(init);
    EXPECT_EQ(g.m.seed_u64(g.s(), 7), 2);
    EXPECT_EQ(g.w64(0), 7u);
    EXPECT_EQ(g.w64(words - 1), fmix64(7 + words - 1));
    // XOR128 keeps no index. For the other two it lies right behind the state words: w32(32) for
    // XOR1024 and w32(128) for XOR4096.
    if (words > 2) {
      EXPECT_EQ(g.w32(2 * words), 0u);  // the index
    }
    for (double automatic : {0.0, -2.0, rng_missing_value()}) {
      EXPECT_EQ(g.m.seed_double(g.s(), automatic), 1);
      EXPECT_EQ(g.w64(0), 99u);
    }
    EXPECT_EQ(g.m.seed_u32(g.s(), 0), 1);
    EXPECT_EQ(g.w64(0), 99u);
    g.m.seed_double(g.s(), 12.0);
    EXPECT_EQ(g.w64(0), 12u);
    // Keys and substreams are declined.
    const Gen before = g;
    EXPECT_EQ(g.m.set_key_u64(g.s(), 5), 0);
    EXPECT_EQ(g.m.set_key_double(g.s(), 5.0), 0);
    EXPECT_EQ(g.m.set_substream_u64(g.s(), 5), 0);
    EXPECT_TRUE(g.same_state(before));
  }
  // The largest seed leaves word 1 of XOR128 at 0, and the generator still runs.
  Gen x = seeded(&init_xor128_method, kAll);
  // Word 1 is fmix64(seed + 1); the sum wraps to 0 and fmix64(0) is 0. Word 0 is still nonzero,
  // and that is what matters: an xorshift state of all zeros could never leave zero.
  EXPECT_EQ(x.w64(1), 0u);
  EXPECT_NE(x.m.next_u64(x.s()), 0u);
  // next_u32 is the top half of the word next_u64 would give.
  Gen a = seeded(&init_xor1024_method, 3), b = seeded(&init_xor1024_method, 3);
  EXPECT_EQ(a.m.next_u32(a.s()), b.m.next_u64(b.s()) >> 32);

  // XORGENS: index 63 after seeding, the Weyl word moves by its increment per output.
  Gen xg = seeded(&init_xorgens_method, 5);
  // The layout these checks rely on: 64 state words, then the Weyl word as 64-bit word 64 (byte
  // 512), then the index as 32-bit word 130 (byte 520).
  EXPECT_EQ(xg.w32(130), 63u);
  const uint64_t weyl = xg.w64(64);
  xg.words64(10);
  // The sum is taken modulo 2^64, so the check holds even if the Weyl word wraps during the ten
  // outputs.
  EXPECT_EQ(xg.w64(64), weyl + 10 * 0x61C8864680B583EBull);
  EXPECT_EQ(xg.m.seed_from_bytes(xg.s(), nullptr, 0, 0), 0);
  const Gen before = xg;
  // A byte key is refused with -1 and must leave the state alone, whereas the empty key above
  // gives 0.
  EXPECT_EQ(xg.m.seed_from_bytes(xg.s(), reinterpret_cast<const uint8_t*>("k"), 1, 0), -1);
  EXPECT_TRUE(xg.same_state(before));
}

TEST(XorshiftFamilies, ByteKeysCompleteWithTheMixingChain) {
  RngHost h;
  // 3 * i + 1 modulo 256 takes 256 different values before it repeats, so a key byte copied to a
  // wrong place nearby changes the result.
  std::vector<uint8_t> key(600);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  auto key_word = [&](int i) {
    uint64_t v;
    std::memcpy(&v, key.data() + 8 * i, 8);
    return v;
  };
  Gen g = seeded(&init_xor1024_method, 1);
  // Moves the index off 0. A byte seeding that reset the index would otherwise go unnoticed in the
  // rows below.
  g.words64(5);  // index 5
  struct Row {
    int32_t length;
    uint64_t flags;
    int32_t result;
  };
  // The state is 128 bytes. Result 2 means the key covers it all; 0 means an empty or negative
  // length. A shorter key is completed according to the flags: 1 keeps the old bytes (result 1), 2
  // repeats the key (result 3), 0 runs the mixing chain (result 4).
  for (const Row& r : {Row{200, 1, 2}, Row{48, 2, 3}, Row{5, 0, 4}, Row{12, 0, 4}, Row{127, 0, 4}, Row{0, 0, 0},
                       Row{-3, 0, 0}, Row{20, 1, 1}}) {
    Gen k = g;
    SCOPED_TRACE(std::to_string(r.length) + " " + std::to_string(r.flags));
    EXPECT_EQ(k.m.seed_from_bytes(k.s(), key.data(), r.length, r.flags), r.result);
    EXPECT_EQ(k.w32(32), 5u);  // the index stays
    if (r.result == 2) {
      EXPECT_EQ(std::memcmp(k.state, key.data(), 128), 0);
    }
    // The 48-byte key is laid down again from byte 48 and once more from byte 96, where 32 bytes
    // are left: 48 + 48 + 32 = 128.
    if (r.result == 3) {
      EXPECT_EQ(std::memcmp(k.state + 48, key.data(), 48), 0);
      EXPECT_EQ(std::memcmp(k.state + 96, key.data(), 32), 0);
    }
    if (r.result == 0) {
      EXPECT_TRUE(k.same_state(g));
    }
    // The key replaces bytes 0 to 19; the other 108 of the 128 state bytes must be the old ones.
    if (r.result == 1) {
      EXPECT_EQ(std::memcmp(k.state + 20, g.state + 20, 108), 0);
    }
  }
  Gen k = g;
  k.m.seed_from_bytes(k.s(), key.data(), 5, 0);
  // Five bytes do not fill a word, so word 0 is those 40 bits with the upper three bytes cleared,
  // not left over from the old state.
  EXPECT_EQ(k.w64(0), key_word(0) & 0xFFFFFFFFFFull);
  // With a single word to start from, each later word mixes the one just before it.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(k.w64(i), fmix64(k.w64(i - 1))) << i;
  k.m.seed_from_bytes(k.s(), key.data(), 12, 0);
  // Twelve bytes hold one whole word. The chain starts behind the last whole word, so word 1 is
  // mixed from word 0 and the four odd bytes have no effect.
  EXPECT_EQ(k.w64(1), fmix64(key_word(0)));  // bytes 8 to 11 are overwritten
  k.m.seed_from_bytes(k.s(), key.data(), 127, 0);
  // 127 bytes hold 15 whole words, 0 to 14. Word 15 is then mixed from word 0: the chain looks
  // back by the number of whole words, not by one.
  EXPECT_EQ(k.w64(14), key_word(14));
  EXPECT_EQ(k.w64(15), fmix64(key_word(0)));

  Gen big = seeded(&init_xor4096_method, 1);
  // 300 bytes hold 37 whole words, 0 to 36, and the last four bytes are dropped. Each further word
  // looks back 37 places, so word 37 comes from word 0 and word 63 from word 26.
  EXPECT_EQ(big.m.seed_from_bytes(big.s(), key.data(), 300, 0), 4);
  EXPECT_EQ(big.w64(36), key_word(36));
  EXPECT_EQ(big.w64(37), fmix64(key_word(0)));
  EXPECT_EQ(big.w64(63), fmix64(key_word(26)));
  // 512 bytes are exactly the 64 state words. Nothing is left to complete, so the flags do not
  // matter and the result is 2.
  EXPECT_EQ(big.m.seed_from_bytes(big.s(), key.data(), 512, 3), 2);

  // The 16-byte rule of XOR128 (and FRY2X64's counter).
  uint64_t two[2] = {0xAAAAAAAAAAAAAAAAull, 0xBBBBBBBBBBBBBBBBull};
  EXPECT_EQ(seed_word128_from_bytes(two, key.data(), 5, 0), 4);
  EXPECT_EQ(two[1], fmix64(two[0]));
  // A marker value: flag 1 must keep whatever word 1 held, and 9 could not come from the key or
  // the mixing.
  two[1] = 9;
  EXPECT_EQ(seed_word128_from_bytes(two, key.data(), 5, 1), 1);
  EXPECT_EQ(two[1], 9u);
  EXPECT_EQ(seed_word128_from_bytes(two, key.data(), 5, 2), 3);
  EXPECT_EQ(two[1] >> 56, key[0]);  // byte 15 is key byte 0 again
  // 20 bytes cover the 16, so both words are copied and the last four key bytes are ignored.
  EXPECT_EQ(seed_word128_from_bytes(two, key.data(), 20, 0), 2);
  EXPECT_EQ(two[1], key_word(1));
}

// ---- MT64 -------------------------------------------------------------------------------

TEST(Mt64, MatchesStdMt19937_64) {
  RngHost h;
  for (uint64_t seed : {uint64_t{5489}, uint64_t{1}, uint64_t{0xDEADBEEFCAFEull}, kAll}) {
    std::mt19937_64 reference(seed);
    Gen g = seeded(&init_mt64_method, seed);
    for (int i = 1; i <= 10000; ++i) {
      const uint64_t expected = reference();
      const uint64_t got = g.m.next_u64(g.s());
      // The array holds 312 words, so output 312 is the last of the first batch and output 313 the
      // first after a regeneration, where an error in the wrap-around would show.
      if (i == 1 || i == 312 || i == 313 || i == 10000) {
        ASSERT_EQ(got, expected) << seed << " at " << i;
      }
      if (seed == 5489 && i == 1) {
        EXPECT_EQ(got, 14514284786278117030ull);
      }
      // The C++ standard fixes this as the 10000th value of a default-constructed mt19937_64. The
      // literals pin the result independently of the library used as reference.
      if (seed == 5489 && i == 10000) {
        EXPECT_EQ(got, 9981545732273789042ull);
      }
    }
  }
}

TEST(Mt64, KeysAndSubstreamsMixEveryWord) {
  RngHost h;
  Gen keyed = seeded(&init_mt64_method, 5489);
  EXPECT_EQ(keyed.m.set_key_u64(keyed.s(), 1), 2);
  EXPECT_EQ(keyed.words64(2), (W64{6936987810591046093ull, 15960607415961747451ull}));

  // The expected states are built by hand. Word i becomes the folded hash of (i, tag, value), with
  // the old word i as the hash seed, so the result depends on the seeding that came before. The
  // tags 15 and 255 differ, which makes key 3 and substream 3 give different states.
  const Gen plain = seeded(&init_mt64_method, 5489);
  Gen expect_key = plain, expect_sub = plain;
  for (int i = 0; i < 312; ++i) {
    const uint64_t k[3] = {static_cast<uint64_t>(i), 15, 3};
    const uint64_t t[3] = {static_cast<uint64_t>(i), 255, 3};
    expect_key.set64(i, hash_murmur3_128_folded(k, 3, plain.w64(i)));
    expect_sub.set64(i, hash_murmur3_128_folded(t, 3, plain.w64(i)));
  }
  struct Row {
    int32_t (*call)(Gen&);
    int32_t result;
    const Gen* after;
  };
  // The result tells how the value arrived: 2 through the 64-bit call, 1 through the 32-bit or
  // double call, 0 for a key of 0 or the missing value. A substream of 0 still returns 1 or 2. The
  // doubles 0.5 and 2^64 both reduce to key 0 after that check, so they return 1 and yet change
  // nothing.
  const Row rows[] = {
      {[](Gen& g) { return g.m.set_key_u32(g.s(), 0); }, 0, &plain},
      {[](Gen& g) { return g.m.set_key_u64(g.s(), 0); }, 0, &plain},
      {[](Gen& g) { return g.m.set_substream_u32(g.s(), 0); }, 1, &plain},
      {[](Gen& g) { return g.m.set_substream_u64(g.s(), 0); }, 2, &plain},
      {[](Gen& g) { return g.m.set_key_double(g.s(), rng_missing_value()); }, 0, &plain},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 0.5); }, 1, &plain},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 18446744073709551616.0); }, 1, &plain},
      {[](Gen& g) { return g.m.set_key_u32(g.s(), 3); }, 1, &expect_key},
      {[](Gen& g) { return g.m.set_key_double(g.s(), 3.0); }, 1, &expect_key},
      {[](Gen& g) { return g.m.set_substream_u64(g.s(), 3); }, 2, &expect_sub},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    Gen g = plain;
    EXPECT_EQ(rows[i].call(g), rows[i].result) << i;
    EXPECT_TRUE(g.same_state(*rows[i].after)) << i;
  }
  // A negative double wraps modulo 2^64, so -1.0 must act as the key with all bits set.
  Gen minus = plain, ones = plain;
  minus.m.set_key_double(minus.s(), -1.0);
  ones.m.set_key_u64(ones.s(), kAll);
  EXPECT_TRUE(minus.same_state(ones));
}

TEST(Mt64, DrawsThatCrossARegenerationAndByteKeys) {
  RngHost h;
  // A full-precision double started at position 311 takes its second word
  // from the regenerated array.
  std::mt19937_64 reference(9);
  reference.discard(311);
  // After 311 discarded outputs, w1 is the last word of the first array and w2 the first word of
  // the regenerated one.
  const uint64_t w1 = reference(), w2 = reference();
  const int zeros = std::countl_zero(w1);
  // Leading zeros of w1 are shifted out and the gap is filled with the top bits of w2, so that
  // small values keep full precision. With 3 zeros the word is w1 << 3 with the top 3 bits of w2
  // below, scaled by 2^-67. The case of no zeros stands apart because a shift by 64 is undefined.
  // The 1 in the lowest bit keeps the value above 0.
  const double expected = zeros == 0
                              ? std::ldexp(static_cast<double>(w1 | 1), -64)
                              : std::ldexp(static_cast<double>((w1 << zeros) | (w2 >> (64 - zeros)) | 1), -64 - zeros);
  Gen g = seeded(&init_mt64_method, 9);
  g.words64(311);
  EXPECT_EQ(g.m.next_full_double(g.s()), expected);
  // 32-bit word 624 lies behind the 312 state words and holds the position. It is 312 if w1 alone
  // was enough, and 1 if a second word was taken from the new array.
  EXPECT_EQ(g.w32(624), zeros == 0 ? 312u : 1u);
  // Byte keys fill the words and leave the position.
  std::vector<uint8_t> key(40, 7);
  Gen k = seeded(&init_mt64_method, 1);
  // 40 bytes give five whole words, so word 5 is mixed from word 0. Position 312 means the array
  // is used up: the next draw regenerates it from the key's words.
  EXPECT_EQ(k.m.seed_from_bytes(k.s(), key.data(), 40, 0), 4);
  EXPECT_EQ(k.w64(5), fmix64(k.w64(0)));
  EXPECT_EQ(k.w32(624), 312u);
}

// ---- PCG ----------------------------------------------------------------------------------

TEST(Pcg, PublishedCheckOutputsAndSeedings) {
  RngHost h;
  Gen p32(&init_pcg32i_method);
  EXPECT_EQ(p32.m.seed_u32(p32.s(), 42), 2);
  // Word 0 is the state and word 1 the increment. Without a key the increment is 1, and seeding
  // stores seed + increment, 42 + 1.
  EXPECT_EQ(p32.w32(0), 43u);
  EXPECT_EQ(p32.m.next_u32(p32.s()), 0x2D5312C6u);
  // One step multiplies by 747796405 and adds the increment, modulo 2^32: 43 * 747796405 + 1 =
  // 32155245416, which leaves 2090474344, or 0x7C9A1B68.
  EXPECT_EQ(p32.w32(0), 0x7C9A1B68u);
  p32.m.seed_u32(p32.s(), 42);
  EXPECT_EQ(p32.m.set_key_u32(p32.s(), 54), 2);
  EXPECT_EQ(p32.words32(6), (W32{0xf84b622du, 0xdc1e5bb4u, 0x74fb8ac1u, 0xb3bbf8deu, 0x9cf62074u, 0x2d2f5e33u}));
  Gen p64(&init_pcg64i_method);
  p64.m.seed_u64(p64.s(), 42);
  p64.m.set_key_u64(p64.s(), 54);
  EXPECT_EQ(p64.words64(3), (W64{0xe1cbc180b69606bbull, 0x6573bce7abaee684ull, 0xc744f07442006076ull}));

  p32.m.seed_u32(p32.s(), 42);
  // Key v gives the increment 2 * v + 1, here 11. The state moves along from 42 + 1 to 42 + 11 =
  // 53, as if the key had been known at seeding, so a key has to be set after the seed and before
  // the first draw.
  EXPECT_EQ(p32.m.set_key_u32(p32.s(), 5), 2);
  EXPECT_EQ(p32.w32(1), 11u);
  EXPECT_EQ(p32.w32(0), 53u);
  p32.m.seed_u32(p32.s(), 42);
  const Gen unkeyed = p32;
  EXPECT_EQ(p32.m.set_key_u32(p32.s(), 0), 0);
  EXPECT_EQ(p32.m.set_key_u64(p32.s(), uint64_t{1} << 32), 1);  // low half 0: nothing
  EXPECT_EQ(p32.m.set_key_double(p32.s(), 4294967296.0), 1);
  EXPECT_EQ(p32.m.set_key_double(p32.s(), rng_missing_value()), 0);
  EXPECT_TRUE(p32.same_state(unkeyed));
  // The halves 1 and 2 fold to 3, and the increment 1 makes it 4. With the increment 11 of the
  // earlier key 5 it would be 14, so seeding starts again without a key.
  EXPECT_EQ(p32.m.seed_u64(p32.s(), 0x0000000100000002ull), 1);
  EXPECT_EQ(p32.w32(0), 4u);
  // next_u64 of PCG32I takes two steps; next_u32 of PCG64I is the top half.
  Gen a = seeded(&init_pcg64i_method, 7), b = seeded(&init_pcg64i_method, 7);
  EXPECT_EQ(a.m.next_u32(a.s()), b.m.next_u64(b.s()) >> 32);
  Gen c(&init_pcg32i_method), d(&init_pcg32i_method);
  c.m.seed_u32(c.s(), 7);
  d.m.seed_u32(d.s(), 7);
  const uint64_t pair = c.m.next_u64(c.s());
  EXPECT_EQ(pair, (uint64_t{d.m.next_u32(d.s())} << 32 | d.m.next_u32(d.s())));
  // A negative double key wraps.
  Gen neg = seeded(&init_pcg64i_method, 3), wrapped = seeded(&init_pcg64i_method, 3);
  neg.m.set_key_double(neg.s(), -1.0);
  wrapped.m.set_key_u64(wrapped.s(), kAll);
  EXPECT_TRUE(neg.same_state(wrapped));
}

// PCG32I seeded with s and keyed with v is the reference engine
// setseq_rxs_m_xs_32_32(s, v); PCG64I likewise at 64 bits (v = 0: no key).
TEST(Pcg, MatchesTheReferenceEngines) {
#ifdef KOV_HAVE_PCG
  RngHost h;
  // The largest key here, 2^31 - 1, gives the increment 2^32 - 1, the largest that fits. The last
  // one is packed as a stream would do it, key 3 and substream 5.
  const std::pair<uint64_t, uint64_t> pairs[] = {
      {42, 54}, {1, 0}, {123456789, 1}, {0xFFFFFFFFu, 0x7FFFFFFFu}, {0xDEADBEEFu, uint64_t{3} << 21 | 5}};
  for (auto [seed, key] : pairs) {
    pcg_engines::setseq_rxs_m_xs_32_32 r32(static_cast<uint32_t>(seed), static_cast<uint32_t>(key));
    Gen g(&init_pcg32i_method);
    g.m.seed_u32(g.s(), static_cast<uint32_t>(seed));
    g.m.set_key_u32(g.s(), static_cast<uint32_t>(key));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(g.m.next_u32(g.s()), r32()) << seed << " " << key << " at " << i;
  }
  // The same choice at 64 bits: 2^63 - 1 is the largest key whose increment fits, and the packed
  // key shifts the stream key by 43 bits instead of 21.
  const std::pair<uint64_t, uint64_t> pairs64[] = {
      {42, 54}, {1, 0}, {kAll, kAll >> 1}, {0x0123456789ABCDEFull, uint64_t{7} << 43 | 11}};
  for (auto [seed, key] : pairs64) {
    pcg_engines::setseq_rxs_m_xs_64_64 r64(seed, key);
    Gen g = seeded(&init_pcg64i_method, seed);
    g.m.set_key_u64(g.s(), key);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(g.m.next_u64(g.s()), r64()) << seed << " " << key << " at " << i;
  }
#else
  FAIL() << "the PCG reference engines (libpcg-cpp-dev) are missing: run scripts/setup.sh --tests and configure again";
#endif
}

// Through a stream, key and substream reach PCG32I packed in one word,
// key << 21 | substream; a key of 1024 does not fit: it is reported and its
// packed word, 2^31, passed on (the increment 2^32 + 1 wraps to 1).
TEST(Pcg, StreamKeysArePackedWithTheSubstream) {
  RngHost h;
  // Returns the increment, which is the second 32-bit word of the state, together with the
  // stream's status. The increment shows exactly which packed key arrived.
  auto stream_state = [](uint64_t key, uint64_t substream) {
    RngStream s{};
    s.requested_name = "PCG32I";
    s.requested_seed = 42;
    s.key = key;
    s.substream = substream;
    install_variate_methods(&s);
    uint32_t words[2];
    std::memcpy(words, s.state_area, 8);
    return std::pair{words[1], s.status};
  };
  EXPECT_EQ(stream_state(0, 0), (std::pair{1u, 0}));
  // The packed word is 3 * 2^21 + 5 = 6291461, so the increment is 12582923.
  EXPECT_EQ(stream_state(3, 5), (std::pair{2 * ((3u << 21) | 5u) + 1, 0}));
  // The largest key and substream that fit fill all 31 bits: the packed word is 2^31 - 1 and the
  // increment 2^32 - 1.
  EXPECT_EQ(stream_state(1023, (1u << 21) - 1), (std::pair{2 * ((1023u << 21) | ((1u << 21) - 1)) + 1, 0}));
  EXPECT_EQ(stream_state(1024, 0), (std::pair{1u, RNG_STATUS_KEY_INVALID}));
  // 2 * (2^31 + 5) + 1 wraps to 11, the increment that key 0 with substream 5 would also give. The
  // two streams coincide, and only the status tells the caller.
  EXPECT_EQ(stream_state(1024, 5), (std::pair{2 * ((1u << 31) | 5u) + 1, RNG_STATUS_KEY_INVALID}));
}

// ---- SUBKEY ---------------------------------------------------------------------------------

TEST(Subkey, StepsAndKeys) {
  RngHost h;
  Gen g(&init_subkey32_method);
  // Word 0 is x and word 1 the key k. A draw subtracts k and returns the new x, so 10 itself never
  // appears: 7, 4, 1, and then 1 - 3 wraps to 2^32 - 2.
  g.set32(0, 10);
  g.set32(1, 3);
  EXPECT_EQ(g.words32(5), (W32{7, 4, 1, 4294967294u, 4294967291u}));
  g.set32(0, 10);
  // Two steps make one 64-bit word, the first of them in the high half: 7, then 4.
  EXPECT_EQ(g.m.next_u64(g.s()), 0x0000000700000004ull);
  EXPECT_EQ(g.w32(0), 4u);
  Gen w(&init_subkey64_method);
  w.set64(0, (uint64_t{1} << 40) + 5);
  w.set64(1, 5);
  // The step gives 2^40 + 5 - 5 = 2^40, and the top half of that is 2^8 = 256.
  EXPECT_EQ(w.m.next_u32(w.s()), 256u);

  // A key of 0 (or the missing value) is refused and keeps the key; any
  // other key is stored as its key word, also one that leaves k = 0.
  struct Row {
    int32_t (*call)(Gen&);
    int32_t result;
    uint32_t k;
  };
  const Row rows[] = {
      {[](Gen& x) { return x.m.set_key_u32(x.s(), 0); }, 0, 3},
      {[](Gen& x) { return x.m.set_key_u64(x.s(), 0); }, 0, 3},
      {[](Gen& x) { return x.m.set_key_double(x.s(), 0.0); }, 0, 3},
      {[](Gen& x) { return x.m.set_key_double(x.s(), rng_missing_value()); }, 0, 3},
      {[](Gen& x) { return x.m.set_key_u64(x.s(), uint64_t{1} << 32); }, 1, 0},
      {[](Gen& x) { return x.m.set_key_double(x.s(), 4294967296.0 * 5); }, 1, 0},
      {[](Gen& x) { return x.m.set_key_double(x.s(), 0.5); }, 1, 0},
      {[](Gen& x) { return x.m.set_key_u64(x.s(), (uint64_t{1} << 32) + 9); }, 1, 9},
      {[](Gen& x) { return x.m.set_key_u32(x.s(), 7); }, 2, 7},
      {[](Gen& x) { return x.m.set_key_double(x.s(), -1.0); }, 1, 0xFFFFFFFFu},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    Gen x(&init_subkey32_method);
    // A starting key of 3 tells a refused key, which leaves 3, from an accepted key whose low word
    // is 0, which stores 0.
    x.set32(1, 3);
    EXPECT_EQ(rows[i].call(x), rows[i].result) << i;
    EXPECT_EQ(x.w32(1), rows[i].k) << i;
  }
  Gen x(&init_subkey64_method);
  EXPECT_EQ(x.m.set_key_double(x.s(), -1.0), 1);
  EXPECT_EQ(x.w64(1), kAll);
  // 2^64 wraps to 0 but counts as a given key: the result is 1 and the 0 is stored over the
  // earlier key.
  EXPECT_EQ(x.m.set_key_double(x.s(), 18446744073709551616.0), 1);
  EXPECT_EQ(x.w64(1), 0u);
}

// Seeded without a key, a subtract-key state runs on an odd key derived from
// the seed (never k = 0, whose stream repeats one value), with a note; a key
// set earlier survives a seeding and a key set later replaces the default.
TEST(Subkey, NoKeyGivesAnOddKeyFromTheSeed) {
  RngHost h;
  // Turns notes on, so that h.count can see whether the default-key message was written.
  h.set_option("OSENV.KOV_RNG_MESSAGES", "NOTES");
  Gen g(&init_subkey32_method);
  EXPECT_EQ(g.m.seed_u32(g.s(), 10), 2);
  // The OR with 1 makes the key odd and so never 0. Subtracting an odd number modulo 2^32 runs
  // through all 2^32 values before one repeats.
  EXPECT_EQ(g.w32(1), fmix32(10) | 1);
  EXPECT_EQ(h.count(RNG_MSG_DEFAULT_KEY), 1);
  const W32 draws = g.words32(3);
  EXPECT_NE(draws[0], draws[1]);
  g.m.set_key_u32(g.s(), 6);
  g.m.seed_u32(g.s(), 11);
  // The second seeding must neither replace the key 6 nor write the note again, so the count stays
  // at 1.
  EXPECT_EQ(g.w32(1), 6u);
  EXPECT_EQ(h.count(RNG_MSG_DEFAULT_KEY), 1);
  Gen w(&init_subkey64_method);
  w.m.seed_double(w.s(), 5.0);
  EXPECT_EQ(w.w64(1), fmix64(5) | 1);

  // Through a stream: distinct draws, and the stream key replaces the default.
  for (const char* name : {"SUBKEY32", "SUBKEY64"}) {
    RngStream s{};
    s.requested_name = name;
    s.requested_seed = 77;
    install_variate_methods(&s);
    const double u1 = draw_uniform(&s), u2 = draw_uniform(&s);
    EXPECT_NE(u1, u2) << name;
    RngStream k{};
    k.requested_name = name;
    k.requested_seed = 77;
    k.key = 1;
    install_variate_methods(&k);
    // Key 1 with substream 0 is packed by a shift of 21 bits for the 32-bit family and 43 bits for
    // the 64-bit one.
    const uint64_t expected_k = std::string(name) == "SUBKEY32" ? uint64_t{1} << 21 : uint64_t{1} << 43;
    uint64_t key_word = 0;
    // The key is the second state word, at byte 4 or 8. key_word starts at 0 because the 4-byte
    // copy leaves its upper half untouched.
    std::memcpy(&key_word, k.state_area + (std::string(name) == "SUBKEY32" ? 4 : 8),
                std::string(name) == "SUBKEY32" ? 4 : 8);
    EXPECT_EQ(key_word, expected_k) << name;
  }
  EXPECT_TRUE(h.host.logged("Random-number generator SUBKEY32 has no stream key")) << h.host.log_text();

  // A zero x with a zero key (written directly) ends the default uniform.
  Gen z(&init_subkey64_method);
  // With x and k both 0 every step gives 0 again, so redrawing until a nonzero word appears would
  // never end. The call has to return 0.0 instead.
  EXPECT_EQ(z.m.next_uniform(z.s()), 0.0);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
}

// ---- Threefry -------------------------------------------------------------------------------

// One block through a family's own draws: counter and key written, index 0.
W64 block64(RngInitFn init, int n, const W64& counter, const W64& key) {
  // Works on an unseeded state: counter in words 0 to n - 1, key in words n to 2n - 1. The zero
  // index makes the first draw compute the block, and n draws return the whole of it.
  Gen g(init);
  for (int i = 0; i < n; ++i) {
    g.set64(i, counter[i]);
    g.set64(n + i, key[i]);
  }
  return g.words64(n);
}

TEST(Threefry, PublishedKnownAnswerBlocks) {
  RngHost h;
  // The blocks are checked for counter and key all zeros, all ones, and a mixed pattern. Each
  // result literal depends on every round, so one wrong rotation or key step changes it.
  const W64 z2{0, 0}, o2{kAll, kAll}, z4{0, 0, 0, 0}, o4{kAll, kAll, kAll, kAll};
  EXPECT_EQ(block64(&init_fry2x64_method, 2, z2, z2), (W64{0xc2b6e3a8c2c69865ull, 0x6f81ed42f350084dull}));
  EXPECT_EQ(block64(&init_fry2x64_method, 2, o2, o2), (W64{0xe02cb7c4d95d277aull, 0xd06633d0893b8b68ull}));
  EXPECT_EQ(block64(&init_fry2x64_method, 2, W64{0x243f6a8885a308d3ull, 0x13198a2e03707344ull},
                    W64{0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull}),
            (W64{0x263c7d30bb0f0af1ull, 0x56be8361d3311526ull}));
  EXPECT_EQ(block64(&init_fry4x64_method, 4, z4, z4),
            (W64{0x09218ebde6c85537ull, 0x55941f5266d86105ull, 0x4bd25e16282434dcull, 0xee29ec846bd2e40bull}));
  EXPECT_EQ(block64(&init_fry4x64_method, 4, o4, o4),
            (W64{0x29c24097942bba1bull, 0x0371bbfb0f6f4e11ull, 0x3c231ffa33f83a1cull, 0xcd29113fde32d168ull}));
  EXPECT_EQ(block64(&init_fry4x64_method, 4,
                    W64{0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull},
                    W64{0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull}),
            (W64{0xa7e8fde591651bd9ull, 0xbaafd0c30138319bull, 0x84a5c1a729e685b9ull, 0x901d406ccebc1ba4ull}));
  uint64_t out[4];
  const uint64_t c4[4] = {0, 0, 0, 0};
  // Calls the block function directly, with c4 as both counter and key. The first word must equal
  // the family's first draw for zero input, which ties the function and the buffered draws
  // together.
  compute_threefry4x64_block(out, 20, c4, c4);
  EXPECT_EQ(out[0], 0x09218ebde6c85537ull);

  auto block32 = [](W32 counter, W32 key) {
    Gen g(&init_fry2x32_method);
    g.set32(0, counter[0]);
    g.set32(1, counter[1]);
    g.set32(2, key[0]);
    g.set32(3, key[1]);
    return g.words32(2);
  };
  EXPECT_EQ(block32({0, 0}, {0, 0}), (W32{0x6b200159u, 0x99ba4efeu}));
  EXPECT_EQ(block32({0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}), (W32{0x1cb996fcu, 0xbb002be7u}));
  EXPECT_EQ(block32({0x243f6a88u, 0x85a308d3u}, {0x13198a2eu, 0x03707344u}), (W32{0xc4923a9cu, 0x483df7a0u}));
}

TEST(Threefry, SeedsKeysAndSubstreams) {
  RngHost h;
  // A seed s: key (s, fmix(s + 1), ...), counter 1; the first words are the
  // block at counter 1.
  Gen f2 = seeded(&init_fry2x64_method, 1);
  EXPECT_EQ(f2.w64(2), 1u);
  EXPECT_EQ(f2.w64(3), fmix64(2));
  EXPECT_EQ(f2.words64(4),
            (W64{0xa6091abd7b1bb83full, 0x30171c4def4b4450ull, 0x7a439d39ccf4a649ull, 0xc0c4ab383980e7bfull}));
  // Rebuilds the seeded state by hand, counter (1, 0) and key (1, fmix64(2)), and must get the
  // same two words as the first two draws above.
  EXPECT_EQ(block64(&init_fry2x64_method, 2, W64{1, 0}, W64{1, fmix64(2)}),
            (W64{0xa6091abd7b1bb83full, 0x30171c4def4b4450ull}));
  Gen f4 = seeded(&init_fry4x64_method, 1);
  EXPECT_EQ(f4.words64(4),
            (W64{0x90cf21ade14cb4e7ull, 0x669672777274f82bull, 0xd51444f7b3bedfcaull, 0xed482234743379d4ull}));
  Gen f32(&init_fry2x32_method);
  EXPECT_EQ(f32.m.seed_u32(f32.s(), 1), 2);
  EXPECT_EQ(f32.words32(2), (W32{0x826b67fdu, 0x6dcdc2bbu}));
  // The halves 5 and 5 cancel in the fold, which leaves seed 0. The result 1 marks a seed that was
  // folded.
  EXPECT_EQ(f32.m.seed_u64(f32.s(), (uint64_t{5} << 32) + 5), 1);
  EXPECT_EQ(f32.w32(2), 0u);  // the fold is kept, no automatic seed
  f32.m.seed_u32(f32.s(), 0xFFFFFFFFu);
  EXPECT_EQ(f32.w32(3), 0u);  // fmix32(0)

  // Zero keys and substreams leave the state bit for bit; a key XORs fmix
  // into key word 1; a substream replaces counter word 1 (two words) or XORs
  // into key word 2 (four words).
  struct Row {
    RngInitFn init;
    int32_t (*call)(Gen&);
    bool changes;
  };
  // Keys and substreams are reduced to the family's word before use: 2^64 and 0.5 become 0 for
  // FRY2X64, and 2^32 becomes 0 for FRY2X32. The last row is the control: key 3 must change the
  // state, or the comparison would prove nothing.
  const Row rows[] = {
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_key_u64(g.s(), 0); }, false},
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_substream_u64(g.s(), 0); }, false},
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_key_double(g.s(), 18446744073709551616.0); }, false},
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_key_double(g.s(), 0.5); }, false},
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_key_double(g.s(), rng_missing_value()); }, false},
      {&init_fry4x64_method, [](Gen& g) { return g.m.set_key_u32(g.s(), 0); }, false},
      {&init_fry4x64_method, [](Gen& g) { return g.m.set_substream_u32(g.s(), 0); }, false},
      {&init_fry2x32_method, [](Gen& g) { return g.m.set_key_u64(g.s(), uint64_t{1} << 32); }, false},
      {&init_fry2x32_method, [](Gen& g) { return g.m.set_substream_u64(g.s(), uint64_t{1} << 32); }, false},
      {&init_fry2x32_method, [](Gen& g) { return g.m.set_key_double(g.s(), 4294967296.0); }, false},
      {&init_fry2x64_method, [](Gen& g) { return g.m.set_key_u64(g.s(), 3); }, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    Gen g = seeded(rows[i].init, 12);
    const Gen before = g;
    rows[i].call(g);
    EXPECT_EQ(g.same_state(before), !rows[i].changes) << i;
  }
  Gen k = seeded(&init_fry2x64_method, 12);
  k.m.set_key_double(k.s(), -1.0);
  // Seed 12 puts fmix64(13) into key word 1, and the key -1.0 enters as all ones.
  EXPECT_EQ(k.w64(3), fmix64(13) ^ fmix64(kAll));
  // Because keys are XORed in, a second key adds to the first instead of replacing it, and the
  // same key twice cancels. A caller who wants a different key must seed again first.
  k.m.set_key_u64(k.s(), kAll);  // the same key again restores the seed's key
  EXPECT_EQ(k.w64(3), fmix64(13));
  k.m.set_substream_u32(k.s(), 9);
  EXPECT_EQ(k.w64(1), fmix64(9));
  Gen k4 = seeded(&init_fry4x64_method, 12);
  k4.m.set_substream_u64(k4.s(), 9);
  k4.m.set_key_u64(k4.s(), 4);
  // The four key words are state words 4 to 7. Key and substream go into different ones, 5 and 6,
  // so the order of the two calls does not matter; word 7 and the counter keep their seeded
  // values.
  EXPECT_EQ(k4.w64(5), fmix64(13) ^ fmix64(4));
  EXPECT_EQ(k4.w64(6), fmix64(14) ^ fmix64(9));
  EXPECT_EQ(k4.w64(7), fmix64(15));
  EXPECT_EQ(k4.w64(1), 0u);
  Gen k32(&init_fry2x32_method);
  k32.m.seed_u32(k32.s(), 12);
  // Just the low half of the key is used, 7.
  k32.m.set_key_u64(k32.s(), (uint64_t{1} << 32) + 7);
  EXPECT_EQ(k32.w32(3), fmix32(13) ^ fmix32(7));
  k32.m.set_substream_u32(k32.s(), 5);
  EXPECT_EQ(k32.w32(1), fmix32(5));
}

TEST(Threefry, CounterStepsWithCarryAndSeek) {
  RngHost h;
  Gen f2 = seeded(&init_fry2x64_method, 3);
  // The counter is a little-endian number over its words. Drawing one block adds 1, so a full word
  // 0 becomes 0 and carries into word 1: 5 becomes 6.
  f2.set64(0, kAll);
  f2.set64(1, 5);
  f2.words64(2);
  EXPECT_EQ(f2.w64(0), 0u);
  EXPECT_EQ(f2.w64(1), 6u);
  Gen f4 = seeded(&init_fry4x64_method, 3);
  // Three full words make the carry run through the whole counter into the last word, which goes
  // from 3 to 4.
  for (int i = 0; i < 3; ++i) f4.set64(i, kAll);
  f4.set64(3, 3);
  f4.words64(4);
  EXPECT_EQ((W64{f4.w64(0), f4.w64(1), f4.w64(2), f4.w64(3)}), (W64{0, 0, 0, 4}));
  // FRY2X32: counter word 0 is 32 bits wide and carries into word 1, which
  // holds the substream.
  Gen f32(&init_fry2x32_method);
  f32.m.seed_u32(f32.s(), 3);
  f32.m.set_substream_u32(f32.s(), 8);
  f32.set32(0, 0xFFFFFFFFu);
  f32.words32(2);
  EXPECT_EQ(f32.w32(0), 0u);
  EXPECT_EQ(f32.w32(1), fmix32(8) + 1);

  // seek(p) then a draw is seek(p - p mod N) then p mod N + 1 draws; seek(N)
  // on a fresh state is the fresh stream.
  for (RngInitFn init : {&init_fry2x64_method, &init_fry4x64_method}) {
    // The number of words in a block, which is also the number of positions one counter step
    // covers.
    const int n = init == &init_fry2x64_method ? 2 : 4;
    // The positions cover the start of a block and places inside one: modulo 4 they are 3, 0, 1, 0
    // and 1.
    for (uint64_t p : {uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{8}, uint64_t{1001}}) {
      Gen a = seeded(init, 21), b = seeded(init, 21);
      a.m.seek_u64(a.s(), p);
      b.m.seek_u64(b.s(), p - p % n);
      uint64_t last = 0;
      for (uint64_t i = 0; i <= p % n; ++i) last = b.m.next_u64(b.s());
      EXPECT_EQ(a.m.next_u64(a.s()), last) << n << " " << p;
    }
    Gen fresh = seeded(init, 21), moved = seeded(init, 21);
    // Leaves the state inside a block, with words still buffered, which seek has to abandon.
    // Position n is the fresh start because seeding sets the counter to 1, not 0.
    moved.words64(7);
    moved.m.seek_u64(moved.s(), n);
    EXPECT_EQ(moved.words64(9), fresh.words64(9));
  }
  Gen a(&init_fry2x32_method), b(&init_fry2x32_method);
  a.m.seed_u32(a.s(), 4);
  b.m.seed_u32(b.s(), 4);
  a.m.seek_u32(a.s(), 7);
  b.words32(7 - 2);  // fresh at position 2: 5 more draws reach position 7
  EXPECT_EQ(a.m.next_u32(a.s()), b.m.next_u32(b.s()));
  // seek leaves the block alone at a multiple of N.
  Gen s4 = seeded(&init_fry4x64_method, 2);
  // Words 8 to 11 hold the computed block and word 12 the index. The marker 123 shows that a seek
  // to 8 = 2 * 4 sets the counter to 2 and leaves the block for the next draw to compute.
  s4.set64(8, 123);
  s4.m.seek_u64(s4.s(), 8);
  EXPECT_EQ(s4.w64(8), 123u);
  EXPECT_EQ(s4.w64(0), 2u);
  // 5 = 1 * 4 + 1 lies inside a block, so seek has to compute that block at once and set the index
  // to 1. The next draw then returns block word 1, state word 9.
  s4.m.seek_u64(s4.s(), 5);
  EXPECT_EQ(s4.w64(12), 1u);
  EXPECT_EQ(s4.m.next_u64(s4.s()), s4.w64(9));
  // FRY2X32's next_u64 across a block boundary.
  Gen c(&init_fry2x32_method), d(&init_fry2x32_method);
  c.m.seed_u32(c.s(), 6);
  d.m.seed_u32(d.s(), 6);
  // One draw leaves a single word in the block. next_u64 must take that as its high half and the
  // first word of the next block as its low half, skipping nothing.
  c.words32(1);
  const W32 three = d.words32(3);
  EXPECT_EQ(c.m.next_u64(c.s()), uint64_t{three[1]} << 32 | three[2]);
}

TEST(Threefry, ByteKeysWriteTheCounter) {
  RngHost h;
  std::vector<uint8_t> key(40);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  auto key_word = [&](int i) {
    uint64_t v;
    std::memcpy(&v, key.data() + 8 * i, 8);
    return v;
  };
  Gen g = seeded(&init_fry4x64_method, 1);
  const Gen before = g;
  // The byte key goes into the 32-byte counter, not the key. 20 bytes hold two whole words, so
  // words 2 and 3 are mixed from words 0 and 1.
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 20, 0), 4);
  EXPECT_EQ(g.w64(2), fmix64(key_word(0)));
  EXPECT_EQ(g.w64(3), fmix64(key_word(1)));
  // Behind the counter lie 32 bytes of key, 32 of block and 8 of index, 72 in all.
  EXPECT_EQ(std::memcmp(g.state + 32, before.state + 32, 72), 0);  // key, block, index untouched
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 24, 0), 4);
  // 24 bytes hold three whole words, so word 3 is now mixed from word 0 rather than word 1.
  EXPECT_EQ(g.w64(3), fmix64(key_word(0)));
  EXPECT_EQ(g.m.seed_from_bytes(g.s(), key.data(), 40, 0), 2);
  Gen f2 = seeded(&init_fry2x64_method, 1);
  EXPECT_EQ(f2.m.seed_from_bytes(f2.s(), key.data(), 5, 0), 4);
  EXPECT_EQ(f2.w64(1), fmix64(f2.w64(0)));
  EXPECT_EQ(f2.w64(2), 1u);  // the key stays
  Gen f32(&init_fry2x32_method);
  f32.m.seed_u32(f32.s(), 1);
  EXPECT_EQ(f32.m.seed_from_bytes(f32.s(), key.data(), 8, 0), 2);
  // The counter is 8 bytes here, so the key fills it exactly. Key bytes 5 to 8 read as a
  // little-endian word give 0x08070605.
  EXPECT_EQ(f32.w32(1), 0x08070605u);
  EXPECT_EQ(f32.w32(2), 1u);
}

TEST(Threefry, Listings) {
  RngHost h;
  const std::u16string omitted = u"        Further elements omitted.";
  struct Row {
    RngInitFn init;
    bool wide;
    int32_t count;
    std::vector<size_t> entries;  // per line
    bool closing;
  };
  // A line holds up to four words, and the closing line appears when the count stops short of the
  // state. FRY2X64 has 2 + 2 + 2 + 1 = 7 words, so 7 prints lines of 4 and 3 with no closing line,
  // while 2 and 0 need one. For MT64 a count of 400 is cut to the 313 there are.
  const Row rows[] = {{&init_fry2x64_method, true, 2, {2}, true},
                      {&init_fry2x64_method, true, 7, {4, 3}, false},
                      {&init_fry2x64_method, true, 0, {}, true},
                      {&init_fry4x64_method, true, 13, {4, 4, 4, 1}, false},
                      {&init_fry2x32_method, true, 3, {3}, false},
                      {&init_fry2x32_method, false, 7, {4, 3}, false},
                      {&init_mt64_method, true, 400, std::vector<size_t>(78, 4), false}};
  for (const Row& r : rows) {
    Gen g = seeded(r.init, 1);
    h.lines.clear();
    (r.wide ? g.m.dump_words64 : g.m.dump_words32)(g.s(), r.count);
    std::vector<size_t> entries;
    bool closing = false;
    for (const auto& l : h.lines) {
      if (l.format == omitted) {
        closing = true;
      } else {
        // Each listed word passes two arguments to the format, so half the argument count is the
        // number of words on the line.
        entries.push_back(l.args.size() / 2);
      }
    }
    if (r.init == &init_mt64_method) entries.pop_back();  // the 313th unit, the position
    EXPECT_EQ(entries, r.entries) << g.m.name << " " << r.count;
    EXPECT_EQ(closing, r.closing) << g.m.name << " " << r.count;
  }
}

// ---- MurmurHash3 against libmurmurhash -----------------------------------------------------

TEST(MurmurHash, AgreesWithTheLibraryAndItsWideVerificationCode) {
#ifdef KOV_HAVE_MURMURHASH
  // The library's x64_128 reproduces the hash suite's verification code.
  uint8_t key[256];
  uint8_t hashes[256 * 16];
  // Input i is the bytes 0 to i - 1, hashed with seed 256 - i. The 256 results are hashed once
  // more below, and the low 32 bits of that form the code, so a single wrong length or seed
  // changes it.
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    uint64_t out[2];
    lmmh_x64_128(key, static_cast<unsigned>(i), static_cast<uint32_t>(256 - i), out);
    std::memcpy(hashes + 16 * i, out, 16);
  }
  uint64_t code[2];
  lmmh_x64_128(hashes, sizeof hashes, 0, code);
  EXPECT_EQ(static_cast<uint32_t>(code[0]), 0x6384BA69u);

  std::mt19937_64 words(17);
  // The counts are even, so the 128-bit hash sees whole 16-byte blocks, from none up to twenty.
  for (int count : {0, 2, 4, 6, 40}) {
    for (uint32_t seed : {0u, 1u, 5489u, 0xFFFFFFFFu}) {
      std::vector<uint64_t> w(static_cast<size_t>(count));
      for (auto& x : w) x = words();
      uint64_t out[2];
      lmmh_x64_128(w.data(), static_cast<unsigned>(8 * count), seed, out);
      // The folded form is the XOR of the two 64-bit halves that the library returns.
      EXPECT_EQ(hash_murmur3_128_folded(w.data(), count, seed), out[0] ^ out[1]) << count << " " << seed;
      uint32_t h32;
      // Taking three bytes off makes the length 13, 29, 45 or 317, one more than a multiple of 4,
      // so the 32-bit hash also goes through its tail code. An empty input stays at length 0.
      lmmh_x86_32(w.data(), static_cast<unsigned>(8 * count - 3 * (count > 0)), seed, &h32);
      EXPECT_EQ(hash_murmur3_32(w.data(), 8 * count - 3 * (count > 0), seed), h32);
    }
  }
#else
  FAIL() << "libmurmurhash (libmurmurhash-dev) is missing: run scripts/setup.sh --tests and configure again";
#endif
}

}  // namespace
}  // namespace kovdorv
