/*
 * Makes seeds for random-number generators and holds the hashing and the double conversions that
 * seeding rests on. Both automatic seed makers ask the debug option first, then the processor's
 * instruction, then the host clock, and go on to the next source when one gives zero or fails.
 * Instruction words pass through one checking loop, fed by two replaceable function pointers that
 * the whole process shares. A requested seed takes a separate path, which keeps it or folds it
 * into the family's range.
 */
#include "module/rng/rng_seed.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "module/abi/host_globals.h"
#include "module/host/kernel_calls.h"
#include "module/host/name_value.h"
#include "module/rng/rng_messages.h"

namespace kovdorv {
namespace {

constexpr uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
constexpr uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// No check for the instruction happens here: the seed makers ask has_hardware_rng first, because a
// processor without it faults on the read.
__attribute__((target("rdrnd"))) bool hardware_step32(uint32_t* value) {
  unsigned int v = 0;
  const bool ok = _rdrand32_step(&v) != 0;
  *value = v;
  return ok;
}

__attribute__((target("rdrnd"))) bool hardware_step64(uint64_t* value) {
  unsigned long long v = 0;
  const bool ok = _rdrand64_step(&v) != 0;
  *value = v;
  return ok;
}

testing::Rdrand32Step g_step32 = &hardware_step32;
testing::Rdrand64Step g_step64 = &hardware_step64;

// Reads the instruction at most RDRAND_TRIES times for one value. The first
// read that succeeds only gives the word to compare with (one read alone
// cannot show an instruction that returns the same word every time); a later
// one is taken when it succeeded, is not all ones, differs from the read
// before it (a stuck instruction repeats itself) and `usable` takes it.
template <class T, class Step>
bool read_checked(Step step, T* value, bool (*usable)(T)) {
  // For reads 7, 7, 9 the first 7 is the reference, the second repeats it and 9 is taken. A failed
  // read uses up a try but leaves `previous` alone, while a refused word becomes the new
  // reference. `*value` is written only on success.
  T previous = 0;
  bool have_previous = false;
  for (int read = 0; read < RDRAND_TRIES; ++read) {
    T v = 0;
    if (!step(&v)) continue;
    const bool fresh = have_previous && v != previous && v != static_cast<T>(~T{0});
    previous = v;
    have_previous = true;
    if (fresh && (usable == nullptr || usable(v))) {
      *value = v;
      return true;
    }
  }
  return false;
}

uint64_t debug_seed() { return truncate_to_u64(qznrdget(u"qzbug.RNGSEED", 13, 0.0)); }

// Reads the host clock until it changes (at most 10,000,000 further
// readings); t0 and the last reading.
void poll_clock(double* t0, double* t) {
  *t0 = query_host_clock();
  double now = *t0;
  for (int32_t i = 0; i < 10000000 && now == *t0; ++i) now = query_host_clock();
  *t = now;
}

void report_hardware_failure() {
  report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_HARDWARE_FAILED, int64_t{RDRAND_TRIES});
}

}  // namespace

uint32_t hash_murmur3_32(const void* data, int32_t length, uint32_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int32_t n = length > 0 ? length : 0;
  constexpr uint32_t c1 = 0xCC9E2D51u, c2 = 0x1B873593u;
  uint32_t h = seed;
  const int32_t blocks = n / 4;
  for (int32_t i = 0; i < blocks; ++i) {
    uint32_t k;
    // memcpy allows an unaligned key; the word is read in the host's byte order, so the published
    // hashes need a little-endian host.
    std::memcpy(&k, bytes + 4 * i, 4);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xE6546B64u;
  }
  const uint8_t* tail = bytes + 4 * blocks;
  uint32_t k = 0;
  // Falls from the highest leftover byte to the lowest: bytes a, b, c give k = a | b << 8 | c <<
  // 16. With nothing left h stays as it is.
  switch (n & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(n);
  return fmix32(h);
}

uint64_t hash_murmur3_128_folded(const uint64_t* words, int32_t count, uint64_t seed) {
  constexpr uint64_t c1 = 0x87C37B91114253D5ull, c2 = 0x4CF5AD432745937Full;
  const int32_t n = count > 0 ? count : 0;
  const int32_t padded = n + (n & 1);
  uint64_t h1 = seed, h2 = seed;
  for (int32_t i = 0; i < padded; i += 2) {
    uint64_t k1 = words[i];
    uint64_t k2 = i + 1 < n ? words[i + 1] : fmix64(seed);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52DCE729u;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495AB5u;
  }
  const uint64_t length = 8 * static_cast<uint64_t>(padded);
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return h1 ^ h2;
}

uint64_t truncate_to_u64(double x) {
  if (std::isnan(x) || x < 1.0) return 0;
  if (x >= kTwo64) return ~uint64_t{0};
  // Doubles from 2^63 up are multiples of 2048, so the subtraction is exact and the cast stays
  // within the signed range.
  if (x >= kTwo63) return static_cast<uint64_t>(x - kTwo63) + (uint64_t{1} << 63);
  return static_cast<uint64_t>(x);
}

int64_t truncate_to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return INT64_MAX;
  // Strictly less, because -2^63 itself fits; at the top 2^63 is already one too large.
  if (x < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(x);
}

double convert_seed(double x, uint64_t largest) {
  if (is_rng_missing(x) || x <= 0.0) return 0.0;
  // The bound on x comes first because truncate_to_u64 saturates: 2^64 would otherwise pass for
  // 2^64 - 1 and be kept.
  if (x < kTwo64 && x == std::floor(x) && truncate_to_u64(x) <= largest) return x;
  // d = min(largest, 2^53); a NaN or infinite seed folds like any other
  // value whose mantissa is 0.5 (frexp gives the value itself for them).
  double d = static_cast<double>(largest);
  if (d > 9007199254740992.0) d = 9007199254740992.0;
  int exponent = 0;
  double m = std::isfinite(x) ? std::frexp(x, &exponent) : 0.5;
  const uint64_t d_whole = truncate_to_u64(d);
  const double span = static_cast<double>(d_whole - 2);  // modulo 2^64, as the family's limit allows
  // frexp puts m in 0.5 up to but not including 1, so the first factor runs from 0 to below 1. For
  // x = 2.5 and largest 2^32 - 1, m is 0.625 and r = floor(0.25 * 4294967293 + 1) = 1073741824.
  const double r = std::floor((2.0 * m - 1.0) * span + 1.0);
  if (r < 1.0 || r > d) report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, x, d, r);
  return r;
}

int32_t has_hardware_rng() { return host_cpu_has_rdrand() ? 1 : 0; }

bool read_rdrand_u32(uint32_t* value) { return read_checked<uint32_t>(g_step32, value, nullptr); }
bool read_rdrand_u64(uint64_t* value, bool (*usable)(uint64_t)) { return read_checked(g_step64, value, usable); }

uint64_t make_seed64() {
  const uint64_t debug = debug_seed();
  if (debug != 0) return debug;
  if (has_hardware_rng()) {
    uint64_t r = 0;
    if (read_rdrand_u64(&r)) {
      // The threshold keeps the shift from giving 0: 2049 becomes 1 and 2048 stays. A word of 0
      // goes on to the clock without a warning.
      if (r != 0) return r > 2048 ? r >> 11 : r;
    } else {
      report_hardware_failure();
    }
  }
  double t0 = 0.0, t = 0.0;
  poll_clock(&t0, &t);
  HostSystemRecord system{};
  query_host_info(&system);
  uint64_t process = 0;
  KernelServices* ks = kernel_services;
  if (ks != nullptr && ks->host_kernel_self_info != nullptr) {
    const HostSelfInfo* self = ks->host_kernel_self_info(ks);
    if (self != nullptr) process = self->process_value;
  }
  // With t = 1000.75, a system value of 77 and a process value of 5, h is 1000750000088. A process
  // value that cannot be read counts as 0.
  const uint64_t h = truncate_to_u64(1e9 * t) + system.system_value + 2 * process + 1;
  const uint64_t r = fmix64(h);
  return r > 2048 ? r >> 11 : r;
}

int32_t make_seed32() {
  // A debug seed skips reduce_seed31, so 3000000000 comes back as -1294967296.
  const uint64_t debug = debug_seed();
  // A multiple of 2^32 has no low bits to give: the seed comes from the
  // instruction or the clock.
  if (static_cast<uint32_t>(debug) != 0) return static_cast<int32_t>(static_cast<uint32_t>(debug));
  uint32_t a = 0;
  if (has_hardware_rng() && !read_rdrand_u32(&a)) {
    report_hardware_failure();
    a = 0;
  }
  if (a == 0) {
    double t0 = 0.0, t = 0.0;
    poll_clock(&t0, &t);
    const double d = t - t0;
    const double c = std::bit_cast<double>(uint64_t{0x3FF0000000000004ull});
    // t0 = 1000 and t = 1000.25 give about 4001; a clock that did not move gives t itself and
    // avoids dividing by 0.
    double x = d != 0.0 ? t * c / d : t;
    x = std::fmod(x, 4294967296.0);
    a = static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_i64(x)));
    if (a == 0) a = 1;
  }
  return static_cast<int32_t>(reduce_seed31(a));
}

int32_t copy_name_to_wide(const char* text, char16_t* buffer, int32_t count) {
  KernelServices* ks = kernel_services;
  if (text == nullptr || buffer == nullptr || count <= 0) return 0;
  if (ks == nullptr || ks->transcoder == nullptr || ks->transcoder->host_kernel_transcode == nullptr) return 0;
  int64_t written = 0;
  // `count` serves as both text length and buffer capacity; the host takes and returns buffer
  // sizes in bytes, hence the doubling here and the halving at the end. No terminator is added
  // here.
  const int32_t status = ks->transcoder->host_kernel_transcode(ks->transcoder, text, count, buffer,
                                                               2 * static_cast<int64_t>(count), &written, 0);
  if (status != 0) {
    MessageInterface* mi = message_interface();
    if (mi != nullptr) {
      issue_status_message(mi, RNG_SEVERITY_ERROR, status);
      raise_rc_for_message(RNG_SEVERITY_ERROR);
    }
    return 0;
  }
  return static_cast<int32_t>(written / 2);
}

namespace testing {
void set_rdrand_steps(Rdrand32Step step32, Rdrand64Step step64) {
  g_step32 = step32 != nullptr ? step32 : &hardware_step32;
  g_step64 = step64 != nullptr ? step64 : &hardware_step64;
}
}  // namespace testing

}  // namespace kovdorv
