// The counter-based families FRY2X64, FRY2X32 and FRY4X64: the Threefry
// block cipher at 20 rounds (2x64, 2x32, 4x64; the block functions of the
// Random123 headers) encrypts a counter under a key, and the words of each
// block are handed out in order, the counter stepping (with carry from word 0
// up) after the last one. The block is computed when a word is needed at
// index 0.
//
// A seed s gives key (s, fmix(s + 1), ...) and counter 1. The stream key is
// XORed into key word 1 as fmix(k); the substream replaces counter word 1 by
// fmix(t) in the two-word families and is XORed into key word 2 in FRY4X64.
// FRY2X32's counter word 0 is 32 bits wide: after 2^32 - 1 blocks its carry
// reaches counter word 1, the substream's word.
#include <Random123/threefry.h>

#include <cstdint>

#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/word_seeding.h"

namespace kovdorv {
namespace {

template <class T, int N>
struct FryState {
  T counter[N];  // least significant word first
  T key[N];
  T block[N];
  T next_index;
};
static_assert(sizeof(FryState<uint64_t, 2>) == 56 && sizeof(FryState<uint32_t, 2>) == 28 &&
              sizeof(FryState<uint64_t, 4>) == 104);

template <class T>
T fmix(T x) {
  if constexpr (sizeof(T) == 8) {
    return fmix64(x);
  } else {
    return fmix32(x);
  }
}

// The three block functions, 20 rounds.
struct Block2x64 {
  static void compute(uint64_t* out, const uint64_t* counter, const uint64_t* key) {
    const threefry2x64_ctr_t c = {{counter[0], counter[1]}};
    const threefry2x64_key_t k = {{key[0], key[1]}};
    const threefry2x64_ctr_t r = threefry2x64_R(20, c, k);
    out[0] = r.v[0];
    out[1] = r.v[1];
  }
};
struct Block2x32 {
  static void compute(uint32_t* out, const uint32_t* counter, const uint32_t* key) {
    const threefry2x32_ctr_t c = {{counter[0], counter[1]}};
    const threefry2x32_key_t k = {{key[0], key[1]}};
    const threefry2x32_ctr_t r = threefry2x32_R(20, c, k);
    out[0] = r.v[0];
    out[1] = r.v[1];
  }
};
struct Block4x64 {
  static void compute(uint64_t* out, const uint64_t* counter, const uint64_t* key) {
    compute_threefry4x64_block(out, 20, counter, key);
  }
};

template <class T, int N, class Block>
struct Fry {
  using State = FryState<T, N>;
  static constexpr bool wide = sizeof(T) == 8;
  static constexpr int64_t state_bytes = sizeof(State);
  static State* st(void* s) { return static_cast<State*>(s); }

  static T word(void* state) {
    State* s = st(state);
    if (s->next_index == 0) Block::compute(s->block, s->counter, s->key);
    const T w = s->block[s->next_index];
    if (++s->next_index == N) {
      s->next_index = 0;
      for (int i = 0; i < N && ++s->counter[i] == 0; ++i) {}
    }
    return w;
  }
  static void seed_with(void* state, T seed) {
    State* s = st(state);
    s->key[0] = seed;
    for (int i = 1; i < N; ++i) s->key[i] = fmix<T>(seed + static_cast<T>(i));
    for (int i = 0; i < N; ++i) s->counter[i] = s->block[i] = 0;
    s->counter[0] = 1;
    s->next_index = 0;
  }
  static T automatic() {
    if constexpr (wide) {
      return make_seed64();
    } else {
      return static_cast<uint32_t>(make_seed32());
    }
  }
  static int32_t seed_u32(void* s, uint32_t seed) {
    seed_with(s, seed != 0 ? T{seed} : automatic());
    return wide ? 1 : 2;
  }
  static int32_t seed_u64(void* s, uint64_t seed) {
    if (seed == 0) {
      seed_with(s, automatic());
    } else {
      // FRY2X32 folds the halves and keeps a fold of 0.
      seed_with(s, static_cast<T>(wide ? seed : seed ^ (seed >> 32)));
    }
    return wide ? 2 : 1;
  }
  static int32_t seed_double(void* s, double seed) {
    if constexpr (wide) {
      seed_with(s, seed_value64_from_double(seed));
    } else {
      seed_with(s, seed_value32_from_double(seed));
    }
    return 1;
  }

  // Key: key word 1 ^= fmix(k). Substream: counter word 1 = fmix(t) (two
  // words) or key word 2 ^= fmix(t) (four words). 0 changes nothing.
  static int32_t mix_key(void* s, T k, int32_t result) {
    if (k == 0) return 0;
    st(s)->key[1] ^= fmix<T>(k);
    return result;
  }
  static int32_t set_key_u32(void* s, uint32_t k) { return mix_key(s, k, wide ? 1 : 2); }
  static int32_t set_key_u64(void* s, uint64_t k) { return mix_key(s, static_cast<T>(k), wide ? 2 : 1); }
  static int32_t set_key_double(void* s, double k) {
    if (is_rng_missing(k) || k == 0.0) return 0;
    if constexpr (wide) {
      return mix_key(s, key_value64_from_double(k), 1);
    } else {
      return mix_key(s, key_value32_from_double(k), 1);
    }
  }
  static int32_t substream(void* s, T t, int32_t result) {
    if (t == 0) return 0;
    if constexpr (N == 2) {
      st(s)->counter[1] = fmix<T>(t);
    } else {
      st(s)->key[2] ^= fmix<T>(t);
    }
    return result;
  }
  static int32_t set_substream_u32(void* s, uint32_t t) { return substream(s, t, wide ? 1 : 2); }
  static int32_t set_substream_u64(void* s, uint64_t t) { return substream(s, static_cast<T>(t), wide ? 2 : 1); }

  // Word p of the stream next: counter word 0 = p div N, the other counter
  // words and the key as they are.
  template <class P>
  static int32_t seek(void* state, P p) {
    State* s = st(state);
    s->counter[0] = static_cast<T>(p / N);
    s->next_index = static_cast<T>(p % N);
    if (s->next_index != 0) Block::compute(s->block, s->counter, s->key);
    return 0;
  }

  static int64_t state_size(const char* name) {
    report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, name, state_bytes);
    return state_bytes;
  }
  static void dump_words32(void* s, int32_t count) { list_state_words32(s, state_bytes / 4, count); }
  static void dump_words64(void* s, int32_t count) { list_state_words64(s, state_bytes / 8, count); }

  static void fill(RngMethod* m) {
    m->dump_words32 = &dump_words32;
    m->dump_words64 = &dump_words64;
    m->seed_u32 = &seed_u32;
    m->seed_u64 = &seed_u64;
    m->seed_double = &seed_double;
    m->set_key_u32 = &set_key_u32;
    m->set_key_u64 = &set_key_u64;
    m->set_key_double = &set_key_double;
    m->set_substream_u32 = &set_substream_u32;
    m->set_substream_u64 = &set_substream_u64;
    if constexpr (wide) {
      m->seek_u64 = &seek<uint64_t>;
    } else {
      m->seek_u32 = &seek<uint32_t>;
    }
    fill_output_slots<Fry>(m);
  }
};

using Fry2x64 = Fry<uint64_t, 2, Block2x64>;
using Fry2x32 = Fry<uint32_t, 2, Block2x32>;
using Fry4x64 = Fry<uint64_t, 4, Block4x64>;

int64_t fry2x64_state_size() { return Fry2x64::state_size("FRY2X64"); }
int64_t fry2x32_state_size() { return Fry2x32::state_size("FRY2X32"); }
int64_t fry4x64_state_size() { return Fry4x64::state_size("FRY4X64"); }

int32_t fry4x64_seed_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags) {
  return seed_words64_from_bytes(state, 4, bytes, length, flags);
}

constexpr uint64_t kAll = ~uint64_t{0};

}  // namespace

void compute_threefry4x64_block(uint64_t* out, int32_t, const uint64_t* counter, const uint64_t* key) {
  const threefry4x64_ctr_t c = {{counter[0], counter[1], counter[2], counter[3]}};
  const threefry4x64_key_t k = {{key[0], key[1], key[2], key[3]}};
  const threefry4x64_ctr_t r = threefry4x64_R(20, c, k);
  for (int i = 0; i < 4; ++i) out[i] = r.v[i];
}

void init_fry2x64_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"FRY2X64", "64-bit Random123 2x64-bit Threefry", 16, 64, 0x1557, kAll, kAll});
  m->state_size = &fry2x64_state_size;
  m->seed_from_bytes = &seed_word128_from_bytes;  // the counter
  Fry2x64::fill(m);
}

void init_fry2x32_method(RngMethod* m, uint64_t) {
  begin_method(
      m, RngFamilyValues{"FRY2X32", "32-bit Random123 2x32-bit Threefry", 8, 32, 0xAAF, 0xFFFFFFFFu, 0xFFFFFFFFu});
  m->state_size = &fry2x32_state_size;
  m->seed_from_bytes = &seed_word64_from_bytes;  // the two counter words
  Fry2x32::fill(m);
}

void init_fry4x64_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"FRY4X64", "64-bit Random123 4x64-bit Threefry", 32, 64, 0x1557, kAll, kAll});
  m->state_size = &fry4x64_state_size;
  m->seed_from_bytes = &fry4x64_seed_from_bytes;  // the counter
  Fry4x64::fill(m);
}

}  // namespace kovdorv
