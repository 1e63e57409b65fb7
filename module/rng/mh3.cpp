// MH3: one 64-bit word replaced by its MurmurHash3 finaliser at every step;
// the new word is the output. 0 is its one fixed point (only a byte key of
// zeros reaches it).
#include "module/rng/one_word64.h"

namespace kovdorv {
namespace {

struct Mh3 {
  static constexpr const char* name = "MH3";
  static constexpr const char* description = "64-bit Murmur Hash 3";
  static uint64_t step(uint64_t& x) {
    x = fmix64(x);
    return x;
  }
};

}  // namespace

void init_mh3_method(RngMethod* m, uint64_t) { OneWord64<Mh3>::fill(m); }

}  // namespace kovdorv
