#include "module/rng/rng_stream.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "module/rng/mt32.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"

namespace kovdorv {
namespace {

bool has(const RngMethod* m, uint64_t bits) { return m != nullptr && (m->flags & bits) != 0; }

int32_t keep_first(RngStream* s, int32_t status) {
  if (s->status == 0) s->status = status;
  return s->status;
}

// The limits of a key packed with the substream into one word (families with
// keys but no substreams): the key above the substream's bits.
struct PackLimits {
  int shift;
  uint64_t key_limit;  // keys from this value up do not fit
};
PackLimits pack_limits(int32_t bits) {
  return bits > 32 ? PackLimits{43, uint64_t{1} << 20} : PackLimits{21, uint64_t{1} << 10};
}

void announce(RngStream* s) {
  const RngMethod* m = s->method;
  const char* who = has(m, RNG_FLAG_DESCRIBED) ? m->description : m->name;
  if (s->key != 0) {
    report_rng_message(RNG_SEVERITY_NOTE, RNG_MSG_GENERATOR_SEED_KEY, who, s->seed, s->seed, s->key, s->key);
  } else if (s->seed != 0) {
    report_rng_message(RNG_SEVERITY_NOTE, RNG_MSG_GENERATOR_SEED, who, s->seed, s->seed);
  } else {
    report_rng_message(RNG_SEVERITY_NOTE, RNG_MSG_GENERATOR, who, int64_t{0});
  }
}

}  // namespace

void empty_variate_caches(VariateCaches* c) {
  const double empty = std::bit_cast<double>(CACHE_EMPTY_KEY_BITS);
  c->gamma.shape = empty;
  c->binomial.p = empty;
  c->binomial.n = BINOMIAL_EMPTY_COUNT;
  c->poisson.lambda = empty;
  c->has_normal_spare = 0;
}

int32_t init_rng_stream(RngStream* s) {
  if (s == nullptr) return RNG_STATUS_NO_STREAM;
  // The width before any selection: 0 for a record not filled yet, so the
  // first set-up of a zeroed stream makes a 31-bit automatic seed.
  const int32_t width_before = s->method != nullptr ? s->method->output_bits : 0;
  s->tag = RNG_STREAM_TAG;
  s->status = 0;
  if (s->method == nullptr) s->method = &s->method_record;
  RngMethod* m = s->method;

  if (s->requested_name != static_cast<const void*>(m->name)) {
    const void* requested = s->requested_name;
    s->requested_name = m->name;
    if (requested != nullptr) {
      s->flags |= RNG_STREAM_ANNOUNCE;
      s->flags &= ~RNG_STREAM_ANNOUNCED;
    }
    s->status = static_cast<int32_t>(select_rng_method(requested, -1, m, s->flags));
    s->uniform_source = m->next_uniform;
    s->state_size = m->state_size();
    std::memcpy(s->name, m->wide_name, sizeof s->name);
    s->ready = 0;
  }

  // Seed.
  if (is_rng_missing(s->requested_seed)) s->requested_seed = 0.0;
  const double requested_seed = s->requested_seed;
  if (has(m, RNG_SEED_FLAGS)) {
    if (requested_seed != 0.0) s->seed = truncate_to_u64(convert_seed(requested_seed, m->largest_seed));
    if (s->seed == 0) {
      // The 32-bit seed maker's word is widened with its sign: a debug seed
      // from 2^31 to 2^32 - 1 becomes a seed near 2^64, whose low 32 bits a
      // 32-bit generator takes.
      s->seed = width_before > 32 ? make_seed64() : static_cast<uint64_t>(static_cast<int64_t>(make_seed32()));
    } else if (requested_seed != 0.0 && requested_seed != static_cast<double>(s->seed)) {
      report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_SEED_CHANGED, requested_seed, m->largest_seed, s->name, s->seed,
                         s->seed);
    }
  } else if (requested_seed != 0.0 || s->seed != 0) {
    keep_first(s, RNG_STATUS_SEED_IGNORED);
    report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_SEED_IGNORED,
                       requested_seed != 0.0 ? requested_seed : static_cast<double>(s->seed), s->name);
  }

  // Key. An accepted requested key becomes the key when the owner set none.
  if (is_rng_missing(s->requested_key)) s->requested_key = 0.0;
  const double requested_key = s->requested_key;
  if (has(m, RNG_KEY_FLAGS)) {
    const double largest = static_cast<double>(m->largest_stream_number);
    if (requested_key < 0.0 || requested_key > largest || requested_key != std::floor(requested_key)) {
      keep_first(s, RNG_STATUS_KEY_INVALID);
      report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_KEY_INVALID, requested_key, m->largest_stream_number, s->name);
    } else {
      if (s->key == 0 && requested_key != 0.0) s->key = truncate_to_u64(requested_key);
      if (s->key > m->largest_stream_number) {
        keep_first(s, RNG_STATUS_KEY_INVALID);
        report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_KEY_TOO_LARGE, s->key, m->largest_stream_number, s->name);
      }
    }
  } else if (requested_key != 0.0 || s->key != 0) {
    keep_first(s, RNG_STATUS_KEY_IGNORED);
    report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_KEY_IGNORED,
                       requested_key != 0.0 ? requested_key : static_cast<double>(s->key), s->name);
  }

  if ((s->flags & RNG_STREAM_ANNOUNCE) && !(s->flags & RNG_STREAM_ANNOUNCED)) {
    s->flags |= RNG_STREAM_ANNOUNCED;
    announce(s);
  }

  apply_seed_and_key(s);

  s->seed_used = s->seed;
  s->seed_hash = m->output_bits > 32 ? static_cast<uint32_t>(fmix64(s->seed)) : fmix32(static_cast<uint32_t>(s->seed));
  return s->status;
}

int32_t apply_seed_and_key(RngStream* s) {
  if (s == nullptr) return RNG_STATUS_NO_STREAM;
  RngMethod* m = s->method;
  const int32_t bits = m != nullptr ? m->output_bits : 0;
  const bool wide = bits > 32;
  if (has(m, RNG_SEED_FLAGS)) {
    if (wide) {
      m->seed_u64(s->state, s->seed);
    } else {
      m->seed_u32(s->state, static_cast<uint32_t>(s->seed));
    }
  }
  // A key the set-up refused (above the largest stream number) is passed on
  // all the same, after its error: the generator takes the bits it keeps.
  const bool keyed = has(m, RNG_KEY_FLAGS);
  if (has(m, RNG_SUBSTREAM_FLAGS)) {
    if (wide) {
      m->set_substream_u64(s->state, s->substream);
      if (keyed) m->set_key_u64(s->state, s->key);
    } else {
      m->set_substream_u32(s->state, static_cast<uint32_t>(s->substream));
      if (keyed) m->set_key_u32(s->state, static_cast<uint32_t>(s->key));
    }
  } else if (keyed) {
    // Key and substream share one word, the key above the substream's bits;
    // a key too wide for its bits is reported and passed on as packed.
    const PackLimits limits = pack_limits(bits);
    const uint64_t packed = (s->key << limits.shift) | s->substream;
    if (s->key >= limits.key_limit) {
      keep_first(s, RNG_STATUS_KEY_INVALID);
      report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_KEY_TOO_LARGE, s->key, limits.key_limit - 1, s->name);
    }
    if (wide) {
      m->set_key_u64(s->state, packed);
    } else {
      m->set_key_u32(s->state, static_cast<uint32_t>(packed));
    }
  }
  empty_variate_caches(&s->caches);
  s->ready = 1;
  return s->status;
}

int32_t install_variate_methods(RngStream* s) {
  if (s == nullptr) return 1;
  s->method = &s->method_record;
  s->state = s->state_area;
  s->state2 = s->state_area;
  s->state3 = s->state_area;
  init_rng_stream(s);
  install_variate_table(s);
  return s->ready ? 0 : 1;
}

double draw_uniform(RngStream* s) { return s->uniform_source(s->state); }

int32_t fill_uniform(RngStream* s) {
  if (s->fill_array == nullptr || s->fill_count < 1) return 1;
  const RngNextDoubleFn next = s->uniform_source;
  void* state = s->state;
  double* out = s->fill_array;
  if (mt32_fill_uniform(next, state, out, s->fill_count)) return 0;  // the default generators, in one pass
  for (int64_t i = 0, n = s->fill_count; i < n; ++i) out[i] = next(state);
  return 0;
}

}  // namespace kovdorv
