// Selection by name, the method records, the stream set-up (seeds, keys,
// statuses, messages), the variate table and the bootstrap's road through
// the stream interface, with the seed publication at the end of a step.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/rng/random_stream.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_stream.h"
#include "module/rng/rng_variates.h"
#include "module/rng/seed_publication.h"
#include "tests/support/rng_test_support.h"

namespace kovdorv {
namespace {

using testing::RngHost;
using testing::ScriptedRdrand;

std::string name_of(const RngMethod& m) { return m.name; }

TEST(Selection, NamesAndFallbacks) {
  RngHost h;
  h.rdrand_present = false;
  struct Row {
    const char* name;
    const char* installed;
    int32_t status;
    uint32_t warning;  // 0: none
  };
  const Row rows[] = {
      {"  xor64  ", "XOR64", 0, 0},
      {"Mt2002", "MT32", 0, 0},
      {"mt32", "MT32", 0, 0},
      {"MT1998", "MT1998", 0, 0},
      {"MTHYBRID", "MTHYBRID", 0, 0},
      {"mh3", "MH3", 0, 0},
      {"RANUNI", "RANUNI", 0, 0},  // stays without the instruction
      {"XOR", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD, RNG_MSG_UNKNOWN_METHOD},
      {"MTHYBRID2", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD, RNG_MSG_UNKNOWN_METHOD},
      {"QQQ", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD, RNG_MSG_UNKNOWN_METHOD},
      {"ABCDEFGHIJKLMNOP", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD, RNG_MSG_UNKNOWN_METHOD},  // 16 characters
      {"ABCDEFGHIJKLMNO", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD, RNG_MSG_UNKNOWN_METHOD},   // 15: looked up
      {"MT", "MT64", 0, 0},                                                                 // not MTHYBRID
      {"mt64", "MT64", 0, 0},
      {"PCG", "PCG64I", 0, 0},
      {"pcg32i", "PCG32I", 0, 0},
      {"PCG64I", "PCG64I", 0, 0},
      {"xorgens", "XORGENS", 0, 0},  // stays without the instruction
      {"XOR128", "XOR128", 0, 0},
      {"XOR1024", "XOR1024", 0, 0},
      {"XOR4096", "XOR4096", 0, 0},
      {"SUBKEY32", "SUBKEY32", 0, 0},
      {"subkey64", "SUBKEY64", 0, 0},
      {"TF", "FRY4X64", 0, 0},
      {"TF4", "FRY4X64", 0, 0},
      {"THREEFRY", "FRY4X64", 0, 0},
      {"THREEFRY4X64", "FRY4X64", 0, 0},
      {"FRY4X64", "FRY4X64", 0, 0},
      {"TF2", "FRY2X64", 0, 0},
      {"THREEFRY2X64", "FRY2X64", 0, 0},
      {"FRY2X64", "FRY2X64", 0, 0},
      {"THREEFRY2X32", "FRY2X32", 0, 0},
      {"fry2x32", "FRY2X32", 0, 0},
      {"RDRAND", "MTHYBRID", RNG_STATUS_NO_HARDWARE, RNG_MSG_NO_HARDWARE},
      {"hard", "MTHYBRID", RNG_STATUS_NO_HARDWARE, RNG_MSG_NO_HARDWARE},
      {"HARDWARE", "MTHYBRID", RNG_STATUS_NO_HARDWARE, RNG_MSG_NO_HARDWARE},
      {"TRNG", "MTHYBRID", RNG_STATUS_NO_HARDWARE, RNG_MSG_NO_HARDWARE},
  };
  for (const Row& r : rows) {
    h.reports.clear();
    RngMethod m{};
    EXPECT_EQ(static_cast<int32_t>(select_rng_method(r.name, -1, &m, 0)), r.status) << r.name;
    EXPECT_EQ(name_of(m), r.installed) << r.name;
    if (r.warning != 0) {
      const auto* w = h.find(r.warning);
      ASSERT_NE(w, nullptr) << r.name;
      EXPECT_EQ(w->severity, RNG_SEVERITY_WARNING);
    } else {
      EXPECT_TRUE(h.reports.empty()) << r.name;
    }
  }
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();

  // With the instruction the hardware generator is installed.
  h.rdrand_present = true;
  RngMethod m{};
  EXPECT_EQ(select_rng_method(u"  HardWare", -1, &m, RNG_STREAM_WIDE_NAME), 0u);
  EXPECT_EQ(name_of(m), "RDRAND");
  EXPECT_EQ(select_rng_method(nullptr, 0, nullptr, 0), 0u);
}

TEST(Selection, TheMethodOptionWhenNoNameIsGiven) {
  RngHost h;
  struct Row {
    const char* option;  // null: unset
    const char* installed;
    int32_t status;
  };
  for (const Row& r : {Row{nullptr, "MTHYBRID", 0}, Row{"xor64", "XOR64", 0},
                       Row{" XOR64", "MTHYBRID", RNG_STATUS_UNKNOWN_METHOD}, Row{"MT1998", "MT1998", 0}}) {
    if (r.option != nullptr) {
      h.set_option("OSENV.KOV_RNG_METHOD", r.option);
    } else {
      h.clear_option("OSENV.KOV_RNG_METHOD");
    }
    for (const char* name : {static_cast<const char*>(nullptr), "   "}) {
      RngMethod m{};
      EXPECT_EQ(static_cast<int32_t>(select_rng_method(name, -1, &m, 0)), r.status) << (r.option ? r.option : "unset");
      EXPECT_EQ(name_of(m), r.installed);
    }
  }
}

// The values each of the nineteen families stores, and its pattern of filled slots.
TEST(MethodRecords, ValuesAndSlotPatterns) {
  RngHost h;
  const uint64_t all = ~uint64_t{0};
  struct Row {
    RngInitFn init;
    const char* name;
    const char* description;
    uint64_t byte_key;
    int32_t bits;
    uint64_t flags;
    uint64_t largest_seed;
    uint64_t largest_stream;
    int64_t state_bytes;
  };
  const Row rows[] = {
      {&init_xor64_method, "XOR64", "64-bit XORSHIFT64*", 8, 64, 0x1017, all, 0, 8},
      {&init_mh3_method, "MH3", "64-bit Murmur Hash 3", 8, 64, 0x1017, all, 0, 8},
      {&init_ranuni_method, "RANUNI", "", 0, 31, 0x80A, 0xFFFFFFFFu, 0, 4},
      {&init_rdrand_method, "RDRAND", "Intel RDRAND", 0, 0, 0x3801, 0, 0, 0},
      {&init_mt1998_method, "MT1998", "1998 32-bit Mersenne Twister", 2496, 32, 0x28AF, 0xFFFFFFFFu, 0xFFFFFFFFu, 2500},
      {&init_mt2002_method, "MT32", "2002 32-bit Mersenne Twister", 2496, 32, 0x28AF, 0xFFFFFFFFu, 0xFFFFFFFFu, 2500},
      {&init_mthybrid_method, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", 2496, 32, 0x28AF, 0xFFFFFFFFu,
       0xFFFFFFFFu, 2500},
      {&init_xor128_method, "XOR128", "64-bit XORSHIFT128+", 16, 64, 0x1017, all, 0, 16},
      {&init_xor1024_method, "XOR1024", "64-bit XORSHIFT1024*", 128, 64, 0x1017, all, 0, 136},
      {&init_xor4096_method, "XOR4096", "64-bit XORSHIFT4096*", 512, 64, 0x1017, all, 0, 520},
      {&init_xorgens_method, "XORGENS", "64-bit XORGENS*", 0, 64, 0x1013, all, 0, 528},
      {&init_fry2x64_method, "FRY2X64", "64-bit Random123 2x64-bit Threefry", 16, 64, 0x1557, all, all, 56},
      {&init_fry2x32_method, "FRY2X32", "32-bit Random123 2x32-bit Threefry", 8, 32, 0xAAF, 0xFFFFFFFFu, 0xFFFFFFFFu,
       28},
      {&init_subkey32_method, "SUBKEY32", "32-bit Subtract Key", 4, 32, 0x82F, 0xFFFFFFFFu, 0xFFFFFFFFu, 8},
      {&init_subkey64_method, "SUBKEY64", "64-bit Subtract Key", 8, 64, 0x1057, all, all, 16},
      {&init_pcg32i_method, "PCG32I", "32-bit PCG32i", 4, 32, 0x82F, 0xFFFFFFFFu, 0x7FFFFFFFu, 8},
      {&init_pcg64i_method, "PCG64I", "64-bit PCG64i", 8, 64, 0x1057, all, all >> 1, 16},
      {&init_mt64_method, "MT64", "64-bit Mersenne Twister", 2496, 64, 0x1157, all, all, 2504},
      {&init_fry4x64_method, "FRY4X64", "64-bit Random123 4x64-bit Threefry", 32, 64, 0x1557, all, all, 104},
  };
  static_assert(std::size(rows) == 19);
  for (const Row& r : rows) {
    RngMethod m;
    std::memset(&m, 0xA5, sizeof m);  // a record that held something else
    r.init(&m, 0);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.name_capacity, 16);
    EXPECT_EQ(m.description_capacity, 64);
    EXPECT_EQ(name_of(m), r.name);
    EXPECT_EQ(std::u16string(m.wide_name), std::u16string(r.name, r.name + std::strlen(r.name)));
    EXPECT_STREQ(m.description, r.description);
    EXPECT_EQ(m.byte_key_length, r.byte_key);
    EXPECT_EQ(m.key_bits, 8 * r.byte_key);
    EXPECT_EQ(m.output_bits, r.bits);
    EXPECT_EQ(m.flags, r.flags);
    EXPECT_EQ(m.largest_seed, r.largest_seed);
    EXPECT_EQ(m.largest_stream_number, r.largest_stream);
    EXPECT_EQ(m.state_size(), r.state_bytes);
    // Slots 1 to 12, 15 to 17 and 19 always; 20 never; 21-25 for 32-bit
    // words, 26-36 for 64-bit words.
    const void* seeding[] = {
        (void*)m.state_size,  (void*)m.dump_words32,   (void*)m.dump_words64,      (void*)m.seed_from_bytes,
        (void*)m.seed_u32,    (void*)m.seed_u64,       (void*)m.seed_double,       (void*)m.set_key_u32,
        (void*)m.set_key_u64, (void*)m.set_key_double, (void*)m.set_substream_u32, (void*)m.set_substream_u64,
        (void*)m.next_u32,    (void*)m.next_u64,       (void*)m.next_uniform,      (void*)m.next_scaled_double};
    for (const void* p : seeding) EXPECT_NE(p, nullptr);
    // Seek only in the counter-based families, at their width.
    const bool counter_based = std::string(r.name).starts_with("FRY");
    EXPECT_EQ(m.seek_u32 != nullptr, counter_based && r.bits == 32);
    EXPECT_EQ(m.seek_u64 != nullptr, counter_based && r.bits == 64);
    EXPECT_EQ((m.flags & (RNG_FLAG_SEEK32 | RNG_FLAG_SEEK64)) != 0, counter_based);
    EXPECT_EQ(m.reserved_slot, nullptr);
    // The native double only for RANUNI and the 32-bit twisters.
    const bool native = r.bits == 31 || (r.bits == 32 && r.byte_key == 2496);
    EXPECT_EQ(m.next_native_double != nullptr, native);
    const bool has32 = r.bits <= 32, has64 = r.bits == 64 || r.bits == 0;
    for (auto slot : {m.u32_open_redraw, m.u32_open_offset, m.u32_open_closed, m.u32_closed_open, m.u32_closed}) {
      EXPECT_EQ(slot != nullptr, has32);
    }
    for (auto slot :
         {m.u53_open_redraw, m.u53_open_offset, m.u53_open_closed, m.u53_closed_open, m.u53_closed, m.u64_open_redraw,
          m.u64_open_offset, m.u64_open_closed, m.u64_closed_open, m.u64_closed, m.next_full_double}) {
      EXPECT_EQ(slot != nullptr, has64);
    }
    if (r.bits == 64) {
      EXPECT_EQ(m.next_uniform, m.u64_open_redraw);
      EXPECT_EQ(m.next_scaled_double, m.u64_closed);
    } else if (r.bits == 31 || r.bits == 32) {
      EXPECT_EQ(m.next_uniform, m.u32_open_redraw);
      EXPECT_EQ(m.next_scaled_double, m.u32_closed_open);
    }
  }
}

// A stream zeroed by its owner, with the request fields it sets.
struct Stream {
  std::unique_ptr<RngStream> s = std::make_unique<RngStream>();
  Stream() { std::memset(s.get(), 0, sizeof *s); }
  RngStream* operator->() { return s.get(); }
  RngStream* get() { return s.get(); }
  int32_t install() { return install_variate_methods(s.get()); }
};

TEST(StreamSetUp, RequestedSeeds) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "WARNINGS");
  h.set_option("qzbug.RNGSEED", 777.0);
  struct Row {
    double requested;
    uint64_t seed_used;
    bool changed;  // RNG_MSG_SEED_CHANGED reported
  };
  for (const Row& r :
       {Row{12345, 12345, false}, Row{0, 777, false}, Row{0.5, 1, true}, Row{-1, 777, false},
        Row{rng_missing_value(), 777, false}, Row{5e9, 705032704, true}, Row{4294967295.0, 4294967295u, false}}) {
    h.reports.clear();
    Stream s;
    s->requested_seed = r.requested;
    EXPECT_EQ(s.install(), 0);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->tag, RNG_STREAM_TAG);
    EXPECT_EQ(s->ready, 1);
    EXPECT_EQ(s->seed_used, r.seed_used) << r.requested;
    EXPECT_EQ(s->seed_hash, fmix32(static_cast<uint32_t>(r.seed_used)));
    EXPECT_EQ(h.count(RNG_MSG_SEED_CHANGED), r.changed ? 1 : 0) << r.requested;
    if (is_rng_missing(r.requested)) {
      EXPECT_EQ(s->requested_seed, 0.0);
    }
  }
  EXPECT_EQ(fmix32(12345), 1011272156u);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
}

// The first set-up of a zeroed stream reads the width of the empty record,
// so its automatic seed is always a 31-bit one; a second set-up of the same
// stream for a 64-bit family makes a 64-bit seed.
TEST(StreamSetUp, AutomaticSeedWidth) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_METHOD", "XOR64");
  Stream s;
  s.install();
  EXPECT_EQ(s->seed_used, 4001u);  // the fake clock's 32-bit seed
  EXPECT_EQ(s->seed_hash, static_cast<uint32_t>(fmix64(4001)));
  s->seed = 0;
  init_rng_stream(s.get());
  EXPECT_EQ(std::string(s->method->name), "XOR64");
  EXPECT_GT(s->seed_used, 0xFFFFFFFFu);  // fmix64 of the clock material, shifted right by 11
}

// The 32-bit seed maker gives a signed word, which the set-up widens with its
// sign: a debug seed from 2^31 on becomes a seed near 2^64. A 32-bit
// generator runs on its low 32 bits (the draws and the hash of the seed
// 3000000000); a 64-bit one on the whole widened seed.
TEST(StreamSetUp, AutomaticSeedWidenedWithItsSign) {
  RngHost h;
  h.set_option("qzbug.RNGSEED", 3000000000.0);
  const uint64_t widened = 0xFFFFFFFFB2D05E00ull;  // -1294967296 as 64 bits
  Stream twister;
  twister.install();
  EXPECT_EQ(twister->seed_used, widened);
  EXPECT_EQ(twister->seed_hash, fmix32(3000000000u));
  Stream asked;
  asked->requested_seed = 3000000000.0;
  asked.install();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(draw_uniform(twister.get()), draw_uniform(asked.get()));
  h.set_option("OSENV.KOV_RNG_METHOD", "XOR64");
  Stream wide;
  wide.install();
  EXPECT_EQ(wide->seed_used, widened);
  EXPECT_EQ(wide->seed_hash, static_cast<uint32_t>(fmix64(widened)));
}

TEST(StreamSetUp, SeedsAndKeysThatTheGeneratorDoesNotTake) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "WARNINGS");
  h.rdrand_present = true;
  ScriptedRdrand::install({1, 2, 3, 4, 5, 6, 7, 8});

  Stream rd;
  rd->requested_name = "RDRAND";
  rd->requested_seed = 7;
  rd.install();
  EXPECT_EQ(rd->status, RNG_STATUS_SEED_IGNORED);
  ASSERT_NE(h.find(RNG_MSG_SEED_IGNORED), nullptr);
  EXPECT_EQ(h.find(RNG_MSG_SEED_IGNORED)->args[0].d, 7.0);

  Stream x;
  x->requested_name = "XOR64";
  x->requested_key = 2;
  x.install();
  EXPECT_EQ(x->status, RNG_STATUS_KEY_IGNORED);
  EXPECT_EQ(h.count(RNG_MSG_KEY_IGNORED), 1);

  // Two problems: the first one's status stays.
  Stream both;
  both->requested_name = "NOSUCH";
  both->requested_key = 2;  // MTHYBRID takes keys: no second problem here
  both->key = uint64_t{1} << 40;
  both.install();
  EXPECT_EQ(both->status, RNG_STATUS_UNKNOWN_METHOD);
  EXPECT_EQ(h.count(RNG_MSG_KEY_TOO_LARGE), 1);
}

// A warning or an error that the set-up writes raises the running step's
// return code to 4; one that the options keep out of the log, and notes,
// leave it alone.
TEST(StreamSetUp, PrintedWarningsAndErrorsRaiseTheReturnCode) {
  struct Row {
    const char* what;
    const char* generator;
    double seed, key;
    const char* threshold;  // OSENV.KOV_RNG_MESSAGES, or null
    bool stuck_instruction;
    int32_t rc;
  };
  const Row rows[] = {
      {"seed ignored", "RDRAND", 7, 0, "WARNINGS", false, 4},
      {"seed ignored, not shown", "RDRAND", 7, 0, nullptr, false, 0},
      {"key ignored", "XOR64", 5, 2, "WARNINGS", false, 4},
      {"key refused (an error)", "FRY2X64", 5, 3.5, nullptr, false, 4},
      {"instruction failed", "MTHYBRID", 0, 0, "WARNINGS", true, 4},
      {"notes only", "MTHYBRID", 12345, 0, "ALL", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RngHost h;
    if (r.threshold != nullptr) h.set_option("OSENV.KOV_RNG_MESSAGES", r.threshold);
    h.rdrand_present = true;
    ScriptedRdrand::install(r.stuck_instruction ? std::vector<uint64_t>(40, 9) : std::vector<uint64_t>{1, 2, 3, 4});
    Stream s;
    s->requested_name = r.generator;
    s->requested_seed = r.seed;
    s->requested_key = r.key;
    s.install();
    EXPECT_EQ(h.host->rc().value(), r.rc) << h.host.log_text();
  }
}

TEST(StreamSetUp, KeysOfTheTwisters) {
  RngHost h;
  auto draws = [](Stream& s) {
    std::vector<uint32_t> v;
    for (int i = 0; i < 3; ++i) v.push_back(s->method->next_u32(s->state));
    return v;
  };
  auto keyed = [&](double requested_key, uint64_t key, uint64_t substream) {
    auto s = std::make_unique<Stream>();
    (*s)->requested_name = "MTHYBRID";
    (*s)->requested_seed = 1;
    (*s)->requested_key = requested_key;
    (*s)->key = key;
    (*s)->substream = substream;
    s->install();
    return s;
  };
  EXPECT_EQ(draws(*keyed(0, 1, 0)), (std::vector<uint32_t>{4065257445u, 227282002u, 3869692539u}));
  EXPECT_EQ(draws(*keyed(0, 0, 1)), (std::vector<uint32_t>{372529355u, 907095396u, 3637880086u}));
  // An accepted requested key is the key.
  EXPECT_EQ(draws(*keyed(1, 0, 0)), (std::vector<uint32_t>{4065257445u, 227282002u, 3869692539u}));
  const auto plain = draws(*keyed(0, 0, 0));
  EXPECT_EQ(plain, (std::vector<uint32_t>{3796174982u, 4182529786u, 2180050607u}));
  // A refused requested key is reported and never becomes the key: the
  // stream runs on the key the owner set (none here).
  for (double bad : {3.5, -1.0, 4294967296.0}) {
    auto s = keyed(bad, 0, 0);
    EXPECT_EQ((*s)->status, RNG_STATUS_KEY_INVALID) << bad;
    EXPECT_EQ(draws(*s), plain) << bad;
  }
  // An owner's key above the largest stream number is reported and passed on
  // all the same: the 32-bit twister keeps its low half, key 1.
  auto wide = keyed(0, (uint64_t{1} << 32) + 1, 0);
  EXPECT_EQ((*wide)->status, RNG_STATUS_KEY_INVALID);
  EXPECT_EQ(draws(*wide), (std::vector<uint32_t>{4065257445u, 227282002u, 3869692539u}));
  EXPECT_EQ(h.count(RNG_MSG_KEY_INVALID), 3);
  EXPECT_EQ(h.count(RNG_MSG_KEY_TOO_LARGE), 1);
  EXPECT_TRUE(h.host.logged("Key 4294967297 is above the limit 4294967295 for stream MTHYBRID.")) << h.host.log_text();
}

// Families with keys but no substreams take key and substream packed into
// one word, key << 21 | substream (32-bit) or key << 43 | substream. A key
// too wide for its bits is reported (limit 1023 or 0xFFFFF) and the packed
// word passed on all the same, cut to the generator's width.
uint64_t g_packed_key = 0;
int g_key_calls = 0;
int32_t record_key_u64(void*, uint64_t key) {
  g_packed_key = key;
  ++g_key_calls;
  return 1;
}
int32_t record_key_u32(void* s, uint32_t key) { return record_key_u64(s, key); }

TEST(StreamSetUp, PackedKeysThatDoNotFitAreReportedAndPassedOn) {
  RngHost h;
  struct Row {
    int32_t bits;
    uint64_t key, substream;
    bool refused;
    uint64_t packed;
  };
  for (const Row& r : {Row{64, 3, 5, false, (uint64_t{3} << 43) | 5},
                       Row{64, (uint64_t{1} << 20) - 1, 0, false, ((uint64_t{1} << 20) - 1) << 43},
                       Row{64, uint64_t{1} << 20, 0, true, uint64_t{1} << 63},
                       Row{32, 1023, (1u << 21) - 1, false, (uint64_t{1023} << 21) | ((1u << 21) - 1)},
                       Row{32, 1024, 7, true, (uint64_t{1} << 31) | 7}, Row{32, 2048, 0, true, 0}}) {
    Stream s;
    s->requested_name = "XOR64";
    s->requested_seed = 9;
    s.install();
    RngMethod& m = *s->method;
    m.flags |= r.bits > 32 ? RNG_FLAG_KEY64 : RNG_FLAG_KEY32;
    m.output_bits = r.bits;
    m.largest_stream_number = ~uint64_t{0};
    m.set_key_u64 = &record_key_u64;
    m.set_key_u32 = &record_key_u32;
    m.seed_u32 = [](void*, uint32_t) { return 2; };
    s->key = r.key;
    s->substream = r.substream;
    s->status = 0;
    g_key_calls = 0;
    h.reports.clear();
    apply_seed_and_key(s.get());
    SCOPED_TRACE(std::to_string(r.bits) + " " + std::to_string(r.key) + " " + std::to_string(r.substream));
    EXPECT_EQ(g_key_calls, 1);
    EXPECT_EQ(g_packed_key, r.packed);
    EXPECT_EQ(s->status, r.refused ? RNG_STATUS_KEY_INVALID : 0);
    EXPECT_EQ(h.count(RNG_MSG_KEY_TOO_LARGE), r.refused ? 1 : 0);
    EXPECT_EQ(s->ready, 1);
  }
}

TEST(StreamSetUp, AnnouncedOnceWhenTheOwnerNamesTheGenerator) {
  RngHost h;
  h.set_option("OSENV.KOV_RNG_MESSAGES", "NOTES");
  Stream s;
  s->requested_name = "MT1998";
  s->requested_seed = 5;
  s.install();
  ASSERT_EQ(h.count(RNG_MSG_GENERATOR_SEED), 1);
  EXPECT_EQ(std::string(h.find(RNG_MSG_GENERATOR_SEED)->args[0].text), "1998 32-bit Mersenne Twister");
  init_rng_stream(s.get());  // the same selection: no new announcement
  EXPECT_EQ(h.count(RNG_MSG_GENERATOR_SEED), 1);
  Stream unnamed;
  unnamed.install();
  EXPECT_EQ(h.count(RNG_MSG_GENERATOR_SEED) + h.count(RNG_MSG_GENERATOR), 1);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
  EXPECT_TRUE(h.host.logged("generator 1998 32-bit Mersenne Twister, seed 5")) << h.host.log_text();
}

TEST(StreamSetUp, NullStreams) {
  RngHost h;
  EXPECT_EQ(install_variate_methods(nullptr), 1);
  EXPECT_EQ(init_rng_stream(nullptr), RNG_STATUS_NO_STREAM);
  EXPECT_EQ(apply_seed_and_key(nullptr), RNG_STATUS_NO_STREAM);
}

TEST(VariateTable, UniformMembersAndTheFillContract) {
  RngHost h;
  Stream s;
  s->requested_seed = 123;
  ASSERT_EQ(s.install(), 0);
  // Model values of MTHYBRID from seed 123: u * 2^-32 of its first words.
  EXPECT_EQ(s->draws.draw_uniform(s.get()), 2498382808.0 * 0x1p-32);
  EXPECT_EQ(2498382808.0 * 0x1p-32, 0.5817000772804022);

  double out[6] = {9, 9, 9, 9, 9, 9};
  for (int64_t count : {0, -3}) {
    s->fill_array = out;
    s->fill_count = count;
    EXPECT_EQ(s->fills.fill_uniform(s.get()), 1);
  }
  s->fill_array = nullptr;
  s->fill_count = 5;
  EXPECT_EQ(s->fills.fill_uniform(s.get()), 1);
  s->fill_array = out;
  EXPECT_EQ(s->fills.fill_uniform(s.get()), 0);
  EXPECT_EQ(out[0], 152993866.0 * 0x1p-32);
  EXPECT_EQ(out[1], 335783209.0 * 0x1p-32);
  EXPECT_EQ(out[5], 9.0);
}

TEST(VariateTable, SeedingEmptiesTheCachesButTheBetaSetUp) {
  RngHost h;
  Stream s;
  s->caches.beta.a = 2;
  s->caches.gamma.shape = 3;
  s->caches.has_normal_spare = 1;
  s.install();
  EXPECT_EQ(s->caches.beta.a, 2.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(s->caches.gamma.shape), CACHE_EMPTY_KEY_BITS);
  EXPECT_EQ(std::bit_cast<uint64_t>(s->caches.poisson.lambda), CACHE_EMPTY_KEY_BITS);
  EXPECT_EQ(s->caches.binomial.n, BINOMIAL_EMPTY_COUNT);
  EXPECT_EQ(s->caches.has_normal_spare, 0);
}

// ---- the bootstrap's road -------------------------------------------------------------

TEST(RandomStreamRoad, SameSeedSameUniformsAfterReinstalling) {
  RngHost h;
  RandomStream rng;
  EXPECT_EQ(rng.install(123), 0);
  EXPECT_STREQ(rng.generator_name(), "MTHYBRID");
  std::vector<double> first(5), again(5);
  rng.fill_uniform(first);
  EXPECT_EQ(first[0], 0.5817000772804022);
  EXPECT_EQ(first[1], 0.03562166029587388);
  EXPECT_EQ(first[2], 0.07818062067963183);
  EXPECT_EQ(rng.reinstall(), 0);
  rng.fill_uniform(again);
  EXPECT_EQ(first, again);
  EXPECT_EQ(rng.seed_used(), 123u);
  // The span's length is the count: the stream's fill fields are cleared.
  EXPECT_EQ(rng.stream().fill_array, nullptr);
  EXPECT_EQ(rng.stream().fill_count, 0);
  rng.fill_uniform(std::span<double>());
}

// A copy of a stream draws what the stream draws from there on, on its own:
// the copy's numbers do not move the original, for the default generator
// and for others with states of other sizes.
TEST(RandomStreamRoad, CopiedStreamDrawsTheSameNumbersOnItsOwn) {
  RngHost h;
  for (const char* name : {"", "MT1998", "PCG64I", "FRY4X64"}) {
    SCOPED_TRACE(name);
    Stream s;
    if (*name != '\0') s->requested_name = name;
    s->requested_seed = 99;
    s.install();
    std::vector<double> skip(700), original(1500), copied(1500);
    fill_uniform(*s.get(), skip);
    auto copy = std::make_unique<RngStream>();
    copy_stream(*s.get(), *copy);
    fill_uniform(*copy, std::span<double>(copied).first(3));  // drawn before the original moves
    fill_uniform(*copy, std::span<double>(copied).subspan(3));
    fill_uniform(*s.get(), original);
    EXPECT_EQ(copied, original);
    EXPECT_NE(copy->state, s->state);
  }
}

// Without a requested seed, every BY group draws from the same automatic seed
// made once for the step, and the published SYSRANDOM reproduces the step.
TEST(RandomStreamRoad, AutomaticSeedOncePerStepAndPublished) {
  RngHost h;
  h.rdrand_present = true;
  ScriptedRdrand::install({11, 5000, 12, 6000, 13, 7000});  // every read differs: seeds 5000, 6000, ...
  RandomStream rng;
  rng.install(0);
  const uint64_t step_seed = rng.seed_used();
  EXPECT_EQ(step_seed, 5000u);
  std::vector<double> group1(4), group2(4);
  rng.fill_uniform(group1);
  rng.reinstall();  // after the first BY group
  rng.fill_uniform(group2);
  EXPECT_EQ(group1, group2);
  rng.reinstall();  // after the last one
  EXPECT_EQ(rng.seed_used(), step_seed);
  rng.publish();
  const auto sysrandom = h.host->macros().get("SYSRANDOM");
  const auto sysranend = h.host->macros().get("SYSRANEND");
  ASSERT_TRUE(sysrandom.has_value());
  ASSERT_TRUE(sysranend.has_value());
  EXPECT_EQ(std::stod(*sysrandom), 5000.0);
  EXPECT_EQ(std::stod(*sysranend), static_cast<double>(static_cast<int32_t>(fmix32(5000))));

  RandomStream replay;
  replay.install(std::stod(*sysrandom));
  std::vector<double> replayed(4);
  replay.fill_uniform(replayed);
  EXPECT_EQ(replayed, group1);
}

// A generator that cannot be run is named once a step, not again for every
// BY group's set-up; the later set-ups still run the same fallback and keep
// its status.
TEST(RandomStreamRoad, FallbackWarningOncePerStep) {
  struct Case {
    const char* method;
    uint32_t message;
    int32_t status;
  } cases[] = {
      {"NOSUCH", RNG_MSG_UNKNOWN_METHOD, RNG_STATUS_UNKNOWN_METHOD},
      {"RDRAND", RNG_MSG_NO_HARDWARE, RNG_STATUS_NO_HARDWARE},
  };
  for (const auto& c : cases) {
    RngHost h;
    h.rdrand_present = false;
    h.set_option("OSENV.KOV_RNG_METHOD", c.method);
    RandomStream rng;
    EXPECT_EQ(rng.install(99), c.status) << c.method;
    std::vector<double> first(3), again(3);
    rng.fill_uniform(first);
    for (int group = 0; group < 4; ++group) {
      EXPECT_EQ(rng.reinstall(), c.status) << c.method;
      EXPECT_STREQ(rng.generator_name(), "MTHYBRID");
      rng.fill_uniform(again);
      EXPECT_EQ(first, again);
    }
    EXPECT_EQ(h.count(c.message), 1) << c.method;
    // A new step tells again.
    RandomStream next_step;
    next_step.install(99);
    EXPECT_EQ(h.count(c.message), 2) << c.method;
  }
}

// SYSRANDOM is the seed's integer, whatever its size: no E notation.
TEST(SeedPublication, EveryDigitOfTheSeed) {
  RngHost h;
  for (int32_t seed : {1000000000, 100000, 2147483646, 1, 999999999}) {
    RandomStream rng;
    rng.install(static_cast<double>(seed));
    rng.publish();
    EXPECT_EQ(h.host->macros().get("SYSRANDOM"), std::optional<std::string>(std::to_string(seed)));
  }
}

// The debug seed option given on the command line is a text; it is read as
// the number it spells, without error lines.
TEST(SeedPublication, CommandLineSeedOptionIsANumber) {
  RngHost h;
  h.rdrand_present = true;
  h.set_option("qzbug.RNGSEED", "42");
  EXPECT_EQ(make_seed32(), 42);
  EXPECT_EQ(make_seed64(), 42u);
  RandomStream rng;
  rng.install(0);
  EXPECT_EQ(rng.seed_used(), 42u);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
  EXPECT_EQ(h.host.log_text().find("ERROR"), std::string::npos) << h.host.log_text();
}

TEST(SeedPublication, Modes) {
  RngHost h;
  int32_t v = 12345;
  publish_random_seed(&v, PUBLISH_SYSRANDOM);
  EXPECT_EQ(h.host->macros().get("SYSRANDOM"), std::optional<std::string>("12345"));
  v = static_cast<int32_t>(0xB456BCFCu);
  publish_random_seed(&v, PUBLISH_SYSRANEND);
  EXPECT_EQ(std::stod(*h.host->macros().get("SYSRANEND")), -1269383940.0);

  // A value that is no usable seed is not published as a seed the run never used.
  for (int32_t bad : {2147483647, -5}) {
    v = bad;
    EXPECT_EQ(publish_random_seed(&v, PUBLISH_SYSRANDOM), 0);
    EXPECT_EQ(v, bad);
  }
  EXPECT_EQ(h.count(RNG_MSG_SEED_NOT_PUBLISHED), 2);
  EXPECT_EQ(h.host->macros().get("SYSRANDOM"), std::optional<std::string>("12345"));
  v = 0;
  const int64_t clock_seed = publish_random_seed(&v, PUBLISH_SEED_ONLY);
  EXPECT_GE(clock_seed, 1);
  EXPECT_LE(clock_seed, 1000000000);
  EXPECT_EQ(v, clock_seed);
  EXPECT_EQ(h.host.internal_errors(), 0) << h.host.log_text();
}

TEST(SeedPublication, AWideSeedIsReportedNotCut) {
  RngHost h;
  h.set_option("qzbug.RNGSEED", 4294967296.0 + 7);
  h.set_option("OSENV.KOV_RNG_METHOD", "XOR64");
  RandomStream rng;
  rng.install(0);
  rng.stream().seed = 0;
  init_rng_stream(&rng.stream());  // a 64-bit seed from the debug option
  EXPECT_EQ(rng.seed_used(), 4294967303u);
  rng.publish();
  EXPECT_FALSE(h.host->macros().get("SYSRANDOM").has_value());
  EXPECT_TRUE(h.host->macros().get("SYSRANEND").has_value());
  EXPECT_EQ(h.count(RNG_MSG_SEED_NOT_PUBLISHED), 1);
}

}  // namespace
}  // namespace kovdorv
