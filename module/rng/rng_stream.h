// A random-number stream: one seeded source of random numbers with its
// method record, generator state, seed, key and substream, the variates'
// caches and the table of twenty random-variate distributions.
//
// Its owner zeroes it, may fill the request fields (requested_name with bit
// 0 of flags for UTF-16, requested_seed, requested_key, seed, key,
// substream), and calls install_variate_methods. Set-up selects the
// generator, checks seed and key against its capabilities, makes an
// automatic seed when none is given, seeds, and keeps the seed used and its
// 32-bit hash. It always ends with a working generator; the first problem
// met stays in `status`.
#pragma once

#include <cstdint>

#include "module/rng/rng_method.h"

namespace kovdorv {

inline constexpr uint64_t RNG_STREAM_TAG = 123456789;

// Stream flags.
inline constexpr uint64_t RNG_STREAM_WIDE_NAME = 0x1;  // requested_name is UTF-16
inline constexpr uint64_t RNG_STREAM_ANNOUNCED = 0x2;  // the announcement note was issued
inline constexpr uint64_t RNG_STREAM_ANNOUNCE = 0x4;   // issue the announcement note once
// The owner was told already that its generator could not be run (a set-up
// again of the step's stream): the fallback warning is not repeated.
inline constexpr uint64_t RNG_STREAM_FALLBACK_TOLD = 0x8;

// Set-up statuses (returned, not reported).
inline constexpr int32_t RNG_STATUS_UNKNOWN_METHOD = static_cast<int32_t>(0x8C7FE80Bu);
inline constexpr int32_t RNG_STATUS_NO_HARDWARE = static_cast<int32_t>(0x8C7FE80Cu);
inline constexpr int32_t RNG_STATUS_SEED_IGNORED = static_cast<int32_t>(0x8C7FE80Du);
inline constexpr int32_t RNG_STATUS_KEY_IGNORED = static_cast<int32_t>(0x8C7FE80Fu);
inline constexpr int32_t RNG_STATUS_KEY_INVALID = static_cast<int32_t>(0x8C7FE810u);
inline constexpr int32_t RNG_STATUS_NO_STREAM = static_cast<int32_t>(0x803FC002u);

// ---- variate caches ----------------------------------------------------------
// A cached set-up is valid while its key equals the new parameter exactly.
inline constexpr uint64_t CACHE_EMPTY_KEY_BITS = 0xC00921FB54442D18ull;  // -3.141592653589793
inline constexpr int32_t BINOMIAL_EMPTY_COUNT = static_cast<int32_t>(0x80000001u);

struct BetaSetup {  // kept across seedings
  double a, b;
  double c[8];
};
struct GammaSetup {
  double shape;  // key
  double b1, b2, b3, frac, frac_minus_one, inv_frac, split;
  int32_t whole;
};
struct BinomialSetup {
  double p;  // key with n
  double mean, sd, f0, ratio, scaled_ratio;
  int32_t n;
};
struct PoissonSetup {
  double lambda;  // key
  double limit, exp_neg_lambda, exp_m_minus_lambda, cum_at_mode, mass_at_mode, mode;
  int32_t method;  // 0 inversion from 0, 1 search from the mode, 2 normal approximation
};
struct VariateCaches {
  BetaSetup beta;
  GammaSetup gamma;
  BinomialSetup binomial;
  PoissonSetup poisson;
  double normal_spare;
  uint8_t has_normal_spare;  // normal_spare holds a value not yet handed out
};
// Empties the caches that a seeding empties (all but the beta set-up).
void empty_variate_caches(VariateCaches* caches);

struct RngStream;

// ---- the variate table ---------------------------------------------------------
// Twenty distributions in a fixed order, each as a single-value operation
// (returns the value, or the missing value for refused parameters) and a
// fill operation (writes fill_count values to fill_array; 1 when the array
// is null or the count below 1, else 0). See rng_variates.h.
struct RngVariateDraws {
  double (*draw_bernoulli)(RngStream* s, double p);
  double (*draw_beta)(RngStream* s, double a, double b);
  double (*draw_binomial)(RngStream* s, int32_t n, double p);
  double (*draw_cauchy)(RngStream* s);
  double (*draw_chisquare)(RngStream* s, double df);
  double (*draw_erlang)(RngStream* s, int32_t k);
  double (*draw_exponential)(RngStream* s);
  double (*draw_f)(RngStream* s, double df1, double df2);
  double (*draw_gamma)(RngStream* s, double shape);
  double (*draw_geometric)(RngStream* s, double p);
  double (*draw_hypergeometric)(RngStream* s, int32_t population, int32_t successes, int32_t draws);
  double (*draw_lognormal)(RngStream* s);
  double (*draw_negbinomial)(RngStream* s, double p, double k);
  double (*draw_normal)(RngStream* s);
  double (*draw_poisson)(RngStream* s, double lambda);
  double (*draw_from_table)(RngStream* s, int32_t count, const double* probabilities);
  double (*draw_t)(RngStream* s, double df);
  double (*draw_triangle)(RngStream* s, double h);
  double (*draw_uniform)(RngStream* s);
  double (*draw_weibull)(RngStream* s, double shape, double scale);
};
struct RngVariateFills {
  int32_t (*fill_bernoulli)(RngStream* s, double p);
  int32_t (*fill_beta)(RngStream* s, double a, double b);
  int32_t (*fill_binomial)(RngStream* s, int32_t n, double p);
  int32_t (*fill_cauchy)(RngStream* s);
  int32_t (*fill_chisquare)(RngStream* s, double df);
  int32_t (*fill_erlang)(RngStream* s, int32_t k);
  int32_t (*fill_exponential)(RngStream* s);
  int32_t (*fill_f)(RngStream* s, double df1, double df2);
  int32_t (*fill_gamma)(RngStream* s, double shape);
  int32_t (*fill_geometric)(RngStream* s, double p);
  int32_t (*fill_hypergeometric)(RngStream* s, int32_t population, int32_t successes, int32_t draws);
  int32_t (*fill_lognormal)(RngStream* s);
  int32_t (*fill_negbinomial)(RngStream* s, double p, double k);
  int32_t (*fill_normal)(RngStream* s);
  int32_t (*fill_poisson)(RngStream* s, double lambda);
  int32_t (*fill_from_table)(RngStream* s, int32_t count, const double* probabilities);
  int32_t (*fill_t)(RngStream* s, double df);
  int32_t (*fill_triangle)(RngStream* s, double h);
  int32_t (*fill_uniform)(RngStream* s);
  int32_t (*fill_weibull)(RngStream* s, double shape, double scale);
};

// ---- the stream ---------------------------------------------------------------------
struct RngStream {
  uint64_t tag;                      // RNG_STREAM_TAG once set up
  char16_t name[RNG_NAME_CAPACITY];  // the selected record's wide_name
  uint64_t seed;                     // integer seed; 0: none
  uint64_t key;                      // integer stream key; 0: none
  uint64_t substream;
  uint64_t flags;      // RNG_STREAM_*
  int64_t fill_count;  // values a fill operation writes
  double* fill_array;  // where it writes them
  int32_t status;      // first problem of the set-up, 0 when none
  uint8_t ready;       // 1 after a complete seeding
  int64_t state_size;
  void* state;                     // into state_area
  void* state2;                    // set, not read
  void* state3;                    // set, not read
  RngNextDoubleFn uniform_source;  // the record's next_uniform: every variate draws through it
  RngMethod* method;
  VariateCaches caches;
  uint64_t seed_used;          // the seed of the last set-up
  uint32_t seed_hash;          // its 32-bit hash
  const void* requested_name;  // ASCII or UTF-16 (flag bit 0), NUL-terminated, or null
  double requested_seed;       // 0 or missing: none
  double requested_key;        // 0 or missing: none
  RngMethod method_record;
  alignas(16) unsigned char state_area[RNG_STATE_AREA_BYTES];
  RngVariateDraws draws;
  RngVariateFills fills;
};

// Selects the generator by name (see docs/random-numbers.md for the names):
// no name, or a blank one, reads OSENV.KOV_RNG_METHOD; no option gives
// MTHYBRID. An unknown or overlong name, a generator not built yet, or the
// hardware generator on a processor without the instruction installs
// MTHYBRID, warns naming both generators (unless `flags` has
// RNG_STREAM_FALLBACK_TOLD), and returns the status.
uint32_t select_rng_method(const void* name, int32_t length, RngMethod* method, uint64_t flags);

// The set-up of a stream whose method and state pointers are set.
int32_t init_rng_stream(RngStream* stream);
// Seeds from seed, substream and key; empties the caches; sets ready.
int32_t apply_seed_and_key(RngStream* stream);
// Prepares a zeroed stream (apart from its request fields) and installs the
// variate table; 0 when the stream is ready, 1 otherwise (also for null).
int32_t install_variate_methods(RngStream* stream);

// The uniform members of the table: a uniform in (0,1), and the fill.
double draw_uniform(RngStream* stream);
int32_t fill_uniform(RngStream* stream);

}  // namespace kovdorv
