// The random-number options through whole BOOTSTRAP steps: the debug seed
// option as the step's automatic seed, and the return code of every step
// whose random-number set-up, seed publication or option reading printed a
// warning or an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module/rng/rng_seed.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepCase;
using kovdorv::testing::StepRunResult;

constexpr char kPuromycin[] =
    "conc,rate\n0.02,76\n0.02,47\n0.06,97\n0.06,107\n0.11,123\n0.11,139\n0.22,159\n0.22,152\n0.56,191\n0.56,201\n"
    "1.10,207\n1.10,200\n";

std::string boot_step(const std::string& options) {
  return "proc dorv data=d;\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  bootstrap / " + options +
         ";\nrun;\n";
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using Options = std::vector<std::pair<const char*, const char*>>;

class RngSteps : public kovdorv::testing::StepTest {
 protected:
  void set_options(const Options& options) {
    prepare_ = [options](kov::Runtime& rt) {
      for (const auto& [name, value] : options) rt.host().nv().set_text(name, value);
    };
  }
  StepRunResult run_with(const Options& options, const std::string& step) {
    set_options(options);
    write("d.csv", kPuromycin);
    StepRunResult r = run(step);
    prepare_ = nullptr;
    return r;
  }
};

// The value of a macro variable the step set, or "" when it set none.
std::string macro(const StepRunResult& r, const std::string& name) {
  for (const auto& [n, v] : r.macros)
    if (n == name) return v;
  return "";
}

// The SYSRANEND of a step that ran on `seed` (a 32-bit seed of the default
// generator): the seed's MurmurHash3 finaliser as a signed number.
std::string sysranend(uint32_t seed) { return std::to_string(static_cast<int32_t>(kovdorv::fmix32(seed))); }

// qzbug.RNGSEED's integer part is the step's automatic seed for every value
// from 1 to 2^32 - 1; above that the seed is its low 32 bits, and a value
// whose low 32 bits are 0 gives no seed: a warning says so and the seed is an
// automatic one.
// A seed from 1 to 2^31 - 2 is published and draws what SEED= draws; a wider
// one is named in the warning that SYSRANDOM is not set.
TEST_F(RngSteps, DebugSeedOptionIsTheStepSeed) {
  struct Row {
    const char* option;
    uint64_t seed;  // 0: an automatic seed
  };
  const std::vector<Row> rows = {{"0", 0},
                                 {"1", 1},
                                 {"7.9", 7},
                                 {"2147483646", 2147483646u},
                                 {"2147483647", 2147483647u},
                                 {"2147483648", 2147483648u},
                                 {"3000000000", 3000000000u},
                                 {"4294967295", 4294967295u},
                                 {"4294967296", 0},
                                 {"4294967303", 7}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    const StepRunResult got =
        run_with({{"qzbug.RNGSEED", r.option}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}}, boot_step("bootdata=b"));
    EXPECT_FALSE(has(got.log, "is above")) << got.log;  // the seed was never changed on the way
    EXPECT_TRUE(has(got.listing, "Bootstrap")) << got.listing;
    // An option whose low 32 bits are 0 gives no seed, and says so.
    const bool unused = r.seed == 0 && std::string(r.option) != "0";
    EXPECT_EQ(has(got.log, std::string("WARNING: The seed option qzbug.RNGSEED=") + r.option + " gives no 32-bit seed"),
              unused)
        << got.log;
    EXPECT_EQ(got.rc, r.seed > 2147483646u || unused ? 4 : 0) << got.log;
    if (r.seed == 0) {
      EXPECT_NE(macro(got, "SYSRANDOM"), "") << got.log;
      continue;
    }
    EXPECT_EQ(macro(got, "SYSRANEND"), sysranend(static_cast<uint32_t>(r.seed)));
    if (r.seed <= 2147483646u) {
      EXPECT_EQ(macro(got, "SYSRANDOM"), std::to_string(r.seed));
      // The same samples as the seed given by SEED=.
      const StepRunResult seeded = run_with({}, boot_step("bootdata=b seed=" + std::to_string(r.seed)));
      EXPECT_EQ(got.listing, seeded.listing);
    } else {
      EXPECT_EQ(macro(got, "SYSRANDOM"), "");
      EXPECT_TRUE(has(got.log, "WARNING: The random-number seed " + std::to_string(r.seed) +
                                   " is not a seed from 1 to 2147483646; SYSRANDOM is not set."))
          << got.log;
    }
  }
}

}  // namespace

namespace {

// Every warning or error that the random-number set-up, the seed
// publication or the reading of their options writes raises the step's return
// code to 4; notes leave it at 0. The step itself runs to its end.
TEST_F(RngSteps, PrintedWarningsAndErrorsGiveReturnCode4) {
  struct Case {
    StepCase step;
    Options options;
  };
  const std::string boot = boot_step("seed=5");
  const std::string automatic = boot_step("bootdata=b");  // an automatic seed
  const std::vector<Case> cases = {
      {{"notes only", kPuromycin, boot.c_str(), 0, {"NOTE: Random-number method: Hybrid"}, {"Bootstrap"}, {}},
       {{"OSENV.KOV_RNG_MESSAGES", "ALL"}}},
      {{"seed too wide for SYSRANDOM",
        kPuromycin,
        automatic.c_str(),
        4,
        {"WARNING: The random-number seed 3000000000 is not a seed from 1 to 2147483646; SYSRANDOM is not set."},
        {"Bootstrap"},
        {}},
       {{"qzbug.RNGSEED", "3000000000"}}},
      {{"seed changed by the generator",
        kPuromycin,
        automatic.c_str(),
        4,
        {"WARNING: Seed 4294967294 is not a whole number from 1 to 2147483646 for stream RANUNI; seed 2147483646 "
         "(0x7FFFFFFE) is used."},
        {"Bootstrap"},
        {}},
       {{"qzbug.RNGSEED", "4294967294"}, {"OSENV.KOV_RNG_METHOD", "RANUNI"}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}}},
      {{"debug seed that is the modulus",
        kPuromycin,
        automatic.c_str(),
        4,
        {"WARNING: Seed 2147483647 is not a whole number from 1 to 2147483646 for stream RANUNI; seed 1 (0x1) is "
         "used."},
        {"Bootstrap"},
        {}},
       {{"qzbug.RNGSEED", "2147483647"}, {"OSENV.KOV_RNG_METHOD", "RANUNI"}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}}},
      {{"information raised to warnings",
        kPuromycin,
        boot.c_str(),
        4,
        {"WARNING: Random-number method: Hybrid"},
        {"Bootstrap"},
        {}},
       {{"OSENV.KOV_RNG_SEVERITY", "WARNING"}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}}},
      {{"threshold not a keyword",
        kPuromycin,
        boot.c_str(),
        4,
        {"ERROR: The value 'LOUD' of option OSENV.KOV_RNG_MESSAGES is not a known keyword."},
        {"Bootstrap"},
        {}},
       {{"OSENV.KOV_RNG_MESSAGES", "loud"}}},
      {{"severity not a keyword",
        kPuromycin,
        boot.c_str(),
        4,
        {"ERROR: The value 'LOUD' of option OSENV.KOV_RNG_SEVERITY is not a known keyword."},
        {"Bootstrap"},
        {}},
       {{"OSENV.KOV_RNG_SEVERITY", "loud"}}},
      {{"limit not an integer",
        kPuromycin,
        boot.c_str(),
        4,
        {"ERROR: The value 'abc' of option OSENV.KOV_RNG_NOTE_LIMIT is not an integer"},
        {"Bootstrap"},
        {}},
       {{"OSENV.KOV_RNG_NOTE_LIMIT", "abc"}, {"OSENV.KOV_RNG_MESSAGES", "ALL"}}},
      {{"debug seed not a number",
        kPuromycin,
        automatic.c_str(),
        4,
        {"ERROR: qzNameValueGet failed for qzbug.RNGSEED in qznrdget"},
        {"Bootstrap"},
        {}},
       {{"qzbug.RNGSEED", "abc"}}},
  };
  for (const Case& c : cases) {
    set_options(c.options);
    check(c.step);
  }
  prepare_ = nullptr;
}

}  // namespace
