/* Reference outputs for the XOR64 and MH3 generators, from the published
 * algorithms transcribed as they were published:
 *   - xorshift64*: S. Vigna, "An experimental exploration of Marsaglia's
 *     xorshift generators, scrambled" (2016), the generator xorshift64*
 *     (shifts 12, 25, 27; multiplier 2685821657736338717 = 0x2545F4914F6CDD1D).
 *   - MurmurHash3's 64-bit finaliser fmix64 (A. Appleby, MurmurHash3.cpp,
 *     public domain), iterated: x <- fmix64(x), the new x being the output.
 * Built and run outside the project's build:
 *   cc -O2 -o /tmp/ref scripts/rng_reference/xor64_mh3_reference.c && /tmp/ref \
 *     > module/rng/testdata/xor64_mh3_reference.txt
 * Each line: generator, seed (the starting state word), then 16 outputs, in hex. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

static uint64_t x; /* the state */

static uint64_t xorshift64star(void) {
  x ^= x >> 12; /* a */
  x ^= x << 25; /* b */
  x ^= x >> 27; /* c */
  return x * UINT64_C(2685821657736338717);
}

static uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= UINT64_C(0xff51afd7ed558ccd);
  k ^= k >> 33;
  k *= UINT64_C(0xc4ceb9fe1a85ec53);
  k ^= k >> 33;
  return k;
}

int main(void) {
  const uint64_t seeds[] = {1, 12345, UINT64_C(0xDEADBEEF), UINT64_C(0x8000000000000005), UINT64_C(0xFFFFFFFFFFFFFFFF)};
  for (unsigned s = 0; s < sizeof seeds / sizeof seeds[0]; ++s) {
    printf("XOR64 %016" PRIx64, seeds[s]);
    x = seeds[s];
    for (int i = 0; i < 16; ++i) printf(" %016" PRIx64, xorshift64star());
    printf("\n");
  }
  for (unsigned s = 0; s < sizeof seeds / sizeof seeds[0]; ++s) {
    printf("MH3 %016" PRIx64, seeds[s]);
    uint64_t h = seeds[s];
    for (int i = 0; i < 16; ++i) {
      h = fmix64(h);
      printf(" %016" PRIx64, h);
    }
    printf("\n");
  }
  return 0;
}
