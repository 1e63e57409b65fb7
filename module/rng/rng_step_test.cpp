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

#include "module/abi/host_records.h"
#include "module/rng/rng_seed.h"
#include "platform/runtime/step_test_support.h"
#include "tests/support/rng_test_support.h"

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

// qzbug.RNGSEED's integer part is the step's automatic seed: the 32-bit seed
// maker gives its low 32 bits as a signed number, which the stream widens
// with its sign, so that a 32-bit generator runs on the low 32 bits (7 for
// 2^32 + 7, 4294967295 for 1e20, whose integer part counts as 2^64 - 1). A
// multiple of 2^32 has no low bits to give: the seed is an automatic one,
// without a word. A seed from 1 to 2^31 - 2 is published and draws what SEED=
// draws; a wider one is named, as the stream holds it, in the warning that
// SYSRANDOM is not set.
TEST_F(RngSteps, DebugSeedOptionIsTheStepSeed) {
  struct Row {
    const char* option;
    uint32_t seed;     // the generator's seed; 0: an automatic seed
    const char* held;  // the stream's seed when it is too wide for SYSRANDOM
  };
  const std::vector<Row> rows = {{"0", 0, nullptr},
                                 {"1", 1, nullptr},
                                 {"7.9", 7, nullptr},
                                 {"2147483646", 2147483646u, nullptr},
                                 {"2147483647", 2147483647u, "2147483647"},
                                 {"2147483648", 2147483648u, "18446744071562067968"},
                                 {"3000000000", 3000000000u, "18446744072414584320"},
                                 {"4294967295", 4294967295u, "18446744073709551615"},
                                 {"4294967296", 0, nullptr},
                                 {"4294967303", 7, nullptr},
                                 {"1e20", 4294967295u, "18446744073709551615"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    const StepRunResult got =
        run_with({{"qzbug.RNGSEED", r.option}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}}, boot_step("bootdata=b"));
    EXPECT_FALSE(has(got.log, "is above")) << got.log;  // the seed was never changed on the way
    EXPECT_TRUE(has(got.listing, "Bootstrap")) << got.listing;
    EXPECT_EQ(got.rc, r.held != nullptr ? 4 : 0) << got.log;
    if (r.seed == 0) {
      EXPECT_FALSE(has(got.log, "WARNING")) << got.log;
      EXPECT_NE(macro(got, "SYSRANDOM"), "") << got.log;
      continue;
    }
    EXPECT_EQ(macro(got, "SYSRANEND"), sysranend(r.seed));
    if (r.held == nullptr) {
      EXPECT_EQ(macro(got, "SYSRANDOM"), std::to_string(r.seed));
      // The same samples as the seed given by SEED=.
      const StepRunResult seeded = run_with({}, boot_step("bootdata=b seed=" + std::to_string(r.seed)));
      EXPECT_EQ(got.listing, seeded.listing);
    } else {
      EXPECT_EQ(macro(got, "SYSRANDOM"), "");
      EXPECT_TRUE(has(got.log, std::string("WARNING: The random-number seed ") + r.held +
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
        {"WARNING: The random-number seed 18446744072414584320 is not a seed from 1 to 2147483646; SYSRANDOM is not "
         "set."},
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

namespace {

// RANUNI runs on an automatic seed in place of a seed that is a multiple of
// its modulus (2147483647 here, from the debug option), with a warning. That
// seed is the step's: the warning comes once for the step's three BY groups,
// every group draws from it as SEED= with it does, and it is published.
TEST_F(RngSteps, RanuniReplacesAStallingSeedOnceAStep) {
  std::string data = "g,conc,rate\n";
  for (const char* g : {"1", "2", "3"}) {
    const std::string rows = std::string(kPuromycin).substr(10);  // past "conc,rate\n"
    for (size_t at = 0, next; at < rows.size(); at = next + 1) {
      next = rows.find('\n', at);
      data += std::string(g) + "," + rows.substr(at, next - at) + "\n";
    }
  }
  const std::string step =
      "proc dorv data=d;\n  by g;\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n"
      "  bootstrap / nsamples=20 seed=";
  const Options ranuni = {{"OSENV.KOV_RNG_METHOD", "RANUNI"}, {"OSENV.KOV_RNG_MESSAGES", "WARNINGS"}};
  set_options({{"qzbug.RNGSEED", "2147483647"}, ranuni[0], ranuni[1]});
  write("d.csv", data);
  const StepRunResult got = run(step + "0;\nrun;\n");
  const std::string warning = "Seed 2147483647 is not a whole number from 1 to 2147483646 for stream RANUNI; seed 1";
  size_t count = 0;
  for (size_t at = got.log.find(warning); at != std::string::npos; at = got.log.find(warning, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << got.log;
  EXPECT_EQ(got.rc, 4) << got.log;
  EXPECT_EQ(macro(got, "SYSRANDOM"), "1") << got.log;
  set_options(ranuni);
  const StepRunResult seeded = run(step + "1;\nrun;\n");
  prepare_ = nullptr;
  EXPECT_EQ(got.listing, seeded.listing);
}

}  // namespace

namespace {

// A processor that reports the random-number instruction, whose reads the
// test scripts (kovdorv::testing::ScriptedRdrand).
int32_t (*g_host_query)(int64_t, void*, uint32_t) = nullptr;
int32_t query_with_instruction(int64_t size, void* record, uint32_t code) {
  if (code != kovdorv::QUERY_CPU) return g_host_query(size, record, code);
  static const kovdorv::HostCpuBlock block = [] {
    kovdorv::HostCpuBlock b;
    b.status = 0;
    b.has_rdrand = 1;
    return b;
  }();
  static_cast<kovdorv::HostCpuRecord*>(record)->features = &block;
  return 0;
}

// The hardware generator on an instruction that repeats one word or gives
// all ones: after its bounded reads every uniform is the missing value. The
// bootstrap takes no sample from such a uniform (no observation index from a
// NaN): the error shows at the default message level, the step ends with
// 1012, and no bootstrap statistics are computed, also for the wild bootstrap.
TEST_F(RngSteps, FailedInstructionStopsTheDrawsWithAnError) {
  for (const uint64_t word : {uint64_t{5}, ~uint64_t{0}}) {
    for (const char* dgp : {"residual", "wild"}) {
      SCOPED_TRACE(std::string(dgp) + " " + std::to_string(word));
      kovdorv::testing::ScriptedRdrand::install({word});
      prepare_ = [](kov::Runtime& rt) {
        rt.host().nv().set_text("OSENV.KOV_RNG_METHOD", "RDRAND");
        g_host_query = rt.host().kernel()->host_kernel_query;
        rt.host().kernel()->host_kernel_query = &query_with_instruction;
      };
      write("d.csv", kPuromycin);
      const StepRunResult got = run(boot_step(std::string("dgp=") + dgp));
      prepare_ = nullptr;
      kovdorv::testing::set_rdrand_steps(nullptr, nullptr);
      EXPECT_EQ(got.rc, 1012) << got.log;
      EXPECT_TRUE(has(got.log,
                      "ERROR: The random-number generator RDRAND gave a value that is not a number between 0 and 1; "
                      "BOOTSTRAP draws no more samples in this step."))
          << got.log;
      // No bootstrap statistics (they were a standard deviation of 0).
      EXPECT_FALSE(has(got.log, "Bootstrap confidence intervals are computed")) << got.log;
      EXPECT_TRUE(has(got.listing, "Parameter Estimates")) << got.listing;
    }
  }
}

}  // namespace
