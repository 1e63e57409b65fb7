/* Reference outputs for the XOR128, XOR1024, XOR4096 and XORGENS generators,
 * from the published algorithms transcribed as they were published:
 *   - xorshift128+, xorshift1024*, xorshift4096*: S. Vigna, "Further
 *     scramblings of Marsaglia's xorshift generators" (2014) and "An
 *     experimental exploration of Marsaglia's xorshift generators, scrambled"
 *     (2014), in their first versions: xorshift128+ with the shift triple
 *     (23, 17, 26); xorshift1024* with (31, 11, 30) and the multiplier
 *     1181783497276652981; xorshift4096* with (25, 3, 49) and the multiplier
 *     8372773778140471301.
 *   - xorgens: R. P. Brent, xorgens.c version 3.05 (2008), the function
 *     xor4096i with 64-bit words (r = 64, s = 53, a = 33, b = 26, c = 27,
 *     d = 29, ws = 27), including its own seeding.
 * The xorshift generators publish no seeding: their state words are set to
 * w[0] = seed, w[k] = fmix64(seed + k), with MurmurHash3's 64-bit finaliser
 * (A. Appleby, MurmurHash3.cpp, public domain).
 * Built and run outside the project's build:
 *   cc -O2 -o /tmp/xref scripts/rng_reference/xorshift_families_reference.c && /tmp/xref \
 *     > module/rng/testdata/xorshift_families_reference.txt
 * Each line: generator, seed, outputs 1 to 16, then outputs 1000 and 5000, in hex. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

static uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= UINT64_C(0xff51afd7ed558ccd);
  k ^= k >> 33;
  k *= UINT64_C(0xc4ceb9fe1a85ec53);
  k ^= k >> 33;
  return k;
}

static uint64_t s[64];
static int p;

static uint64_t xorshift128plus(void) {
  uint64_t s1 = s[0];
  const uint64_t s0 = s[1];
  s[0] = s0;
  s1 ^= s1 << 23;
  return (s[1] = (s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26))) + s0;
}

static uint64_t xorshift1024star(void) {
  uint64_t s0 = s[p];
  uint64_t s1 = s[p = (p + 1) & 15];
  s1 ^= s1 << 31;
  s1 ^= s1 >> 11;
  s0 ^= s0 >> 30;
  return (s[p] = s0 ^ s1) * UINT64_C(1181783497276652981);
}

static uint64_t xorshift4096star(void) {
  uint64_t s0 = s[p];
  uint64_t s1 = s[p = (p + 1) & 63];
  s1 ^= s1 << 25;
  s1 ^= s1 >> 3;
  s0 ^= s0 >> 49;
  return (s[p] = s0 ^ s1) * UINT64_C(8372773778140471301);
}

/* xor4096i, 64-bit words, as published (first call or nonzero seed seeds). */
static uint64_t xor4096i(uint64_t seed) {
  enum { wlen = 64, r = 64, s_ = 53, a = 33, b = 26, c = 27, d = 29, ws = 27 };
  static uint64_t w, weyl, zero = 0, x[r];
  uint64_t t, v;
  static int i = -1;
  int k;
  if ((i < 0) || (seed != zero)) {
    weyl = ((((uint64_t)0x61c88646) << 16) << 16) + (uint64_t)0x80b583eb;
    v = (seed != zero) ? seed : ~seed;
    for (k = wlen; k > 0; k--) {
      v ^= v << 10; v ^= v >> 15;
      v ^= v << 4;  v ^= v >> 13;
    }
    for (w = v, k = 0; k < r; k++) {
      v ^= v << 10; v ^= v >> 15;
      v ^= v << 4;  v ^= v >> 13;
      x[k] = v + (w += weyl);
    }
    for (i = r - 1, k = 4 * r; k > 0; k--) {
      t = x[i = (i + 1) & (r - 1)]; t ^= t << a; t ^= t >> b;
      v = x[(i + (r - s_)) & (r - 1)]; v ^= v << c; v ^= v >> d;
      x[i] = t ^ v;
    }
  }
  t = x[i = (i + 1) & (r - 1)];
  v = x[(i + (r - s_)) & (r - 1)];
  t ^= t << a; t ^= t >> b;
  v ^= v << c; v ^= v >> d;
  x[i] = (v ^= t);
  w += weyl;
  return (v + (w ^ (w >> ws)));
}

typedef uint64_t (*next_fn)(void);

static void run(const char* name, next_fn next, int words, uint64_t seed) {
  s[0] = seed;
  for (int k = 1; k < words; ++k) s[k] = fmix64(seed + (uint64_t)k);
  p = 0;
  printf("%s %016" PRIx64, name, seed);
  for (int n = 1; n <= 5000; ++n) {
    const uint64_t v = next();
    if (n <= 16 || n == 1000 || n == 5000) printf(" %016" PRIx64, v);
  }
  printf("\n");
}

static uint64_t xorgens_next(void) { return xor4096i(0); }

int main(void) {
  const uint64_t seeds[] = {1, 12345, UINT64_C(0xDEADBEEF), UINT64_C(0x8000000000000005), UINT64_C(0xFFFFFFFFFFFFFFFF)};
  const int n = sizeof seeds / sizeof seeds[0];
  for (int i = 0; i < n; ++i) run("XOR128", xorshift128plus, 2, seeds[i]);
  for (int i = 0; i < n; ++i) run("XOR1024", xorshift1024star, 16, seeds[i]);
  for (int i = 0; i < n; ++i) run("XOR4096", xorshift4096star, 64, seeds[i]);
  for (int i = 0; i < n; ++i) {
    printf("XORGENS %016" PRIx64 " %016" PRIx64, seeds[i], xor4096i(seeds[i]));
    for (int k = 2; k <= 5000; ++k) {
      const uint64_t v = xorgens_next();
      if (k <= 16 || k == 1000 || k == 5000) printf(" %016" PRIx64, v);
    }
    printf("\n");
  }
  return 0;
}
