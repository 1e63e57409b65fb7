// XOR64: the xorshift64* generator over one 64-bit word, 64-bit outputs.
#include "module/rng/one_word64.h"

namespace kovdorv {
namespace {

struct Xor64 {
  static constexpr const char* name = "XOR64";
  static constexpr const char* description = "64-bit XORSHIFT64*";
  static uint64_t step(uint64_t& x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;  // the state keeps x, not the product
  }
};

}  // namespace

void init_xor64_method(RngMethod* m, uint64_t) { OneWord64<Xor64>::fill(m); }

}  // namespace kovdorv
