// Uniform conversions: how a family's output words become doubles, in the
// fifteen interval forms at 32-, 53- and 64-bit resolution, the plain
// scaling and the full-precision form. Each family instantiates these
// templates over its own word source, so every slot holds the family's own
// operation with the generator step inlined (one indirect call per draw).
//
// A word source is a type with
//   static uint64_t word(void* state);   // 64-bit families: the next word w
// or
//   static uint32_t word(void* state);   // 32-bit families: the next word u
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "module/rng/rng_method.h"

namespace kovdorv {

inline constexpr double kTwoM32 = 0x1p-32;
inline constexpr double kTwoM53 = 0x1p-53;
inline constexpr double kTwoM64 = 0x1p-64;
// Draws a redraw form makes before it gives up on a source of zero words.
inline constexpr int kRedrawLimit = 99;

// 2^k for k from -1074 up, as the full-precision form needs it.
inline double scale_by_pow2(double x, int k) { return std::ldexp(x, k); }

template <class Source>
struct Uniform64 {
  static uint64_t next_u64(void* s) { return Source::word(s); }
  static uint32_t next_u32(void* s) { return static_cast<uint32_t>(Source::word(s) >> 32); }

  static double u53_open_redraw(void* s) {
    for (int i = 0; i < kRedrawLimit; ++i) {
      const uint64_t v = Source::word(s) >> 11;
      if (v != 0) return static_cast<double>(v) * kTwoM53;
    }
    return 0.0;
  }
  static double u53_open_offset(void* s) { return static_cast<double>((Source::word(s) >> 11) | 1) * kTwoM53; }
  static double u53_open_closed(void* s) { return static_cast<double>((Source::word(s) >> 11) + 1) * kTwoM53; }
  static double u53_closed_open(void* s) { return static_cast<double>(Source::word(s) >> 11) * kTwoM53; }
  static double u53_closed(void* s) {
    const uint64_t v = Source::word(s) >> 11;
    return static_cast<double>(v + (v & 1)) * kTwoM53;
  }
  // The default uniform. A source of zero words (a state seeded from zero
  // bytes) ends it after the same number of draws as the 53-bit form.
  static double u64_open_redraw(void* s) {
    for (int i = 0; i < kRedrawLimit; ++i) {
      const uint64_t w = Source::word(s);
      const double x = static_cast<double>(w) * kTwoM64;
      if (w != 0 && x != 1.0) return x;
    }
    return 0.0;
  }
  static double u64_open_offset(void* s) {
    uint64_t a = Source::word(s) | 1;
    if (a >= 0xFFFFFFFFFFFFFC00ull) a <<= 54;
    return static_cast<double>(a) * kTwoM64;
  }
  static double u64_open_closed(void* s) { return (static_cast<double>(Source::word(s)) + 1.0) * kTwoM64; }
  static double u64_closed_open(void* s) {
    uint64_t a = Source::word(s);
    if (a >= 0xFFFFFFFFFFFFFC00ull) a <<= 54;
    return static_cast<double>(a) * kTwoM64;
  }
  static double u64_closed(void* s) { return static_cast<double>(Source::word(s)) * kTwoM64; }
  static double next_full_double(void* s) {
    int e = -64;
    uint64_t w = Source::word(s);
    while (w == 0) {
      e -= 64;
      if (e < -1074) return 0.0;
      w = Source::word(s);
    }
    const int k = std::countl_zero(w);
    if (k > 0) {
      const uint64_t w2 = Source::word(s);
      w = (w << k) | (w2 >> (64 - k));
      e -= k;
    }
    return scale_by_pow2(static_cast<double>(w | 1), e);
  }

  // Slots 15, 16, 17, 19 and 26 to 36 with the shared aliases.
  static void fill(RngMethod* m) {
    m->next_u32 = &next_u32;
    m->next_u64 = &next_u64;
    m->next_uniform = &u64_open_redraw;
    m->next_scaled_double = &u64_closed;
    m->u53_open_redraw = &u53_open_redraw;
    m->u53_open_offset = &u53_open_offset;
    m->u53_open_closed = &u53_open_closed;
    m->u53_closed_open = &u53_closed_open;
    m->u53_closed = &u53_closed;
    m->u64_open_redraw = &u64_open_redraw;
    m->u64_open_offset = &u64_open_offset;
    m->u64_open_closed = &u64_open_closed;
    m->u64_closed_open = &u64_closed_open;
    m->u64_closed = &u64_closed;
    m->next_full_double = &next_full_double;
  }
};

// 32-bit forms over words of `Bits` bits (32, or 31 for RANUNI).
template <class Source, int Bits>
struct Uniform32 {
  static constexpr double kScale = Bits == 32 ? kTwoM32 : 0x1p-31;

  static double open_redraw(void* s) {
    for (int i = 0; i < kRedrawLimit; ++i) {
      const uint32_t u = Source::word(s);
      if (u != 0) return static_cast<double>(u) * kScale;
    }
    return 0.0;
  }
  static double open_offset(void* s) { return (static_cast<double>(Source::word(s)) + 0.5) * kScale; }
  static double open_closed(void* s) { return (static_cast<double>(Source::word(s)) + 1.0) * kScale; }
  static double closed_open(void* s) { return static_cast<double>(Source::word(s)) * kScale; }
  static double closed(void* s) {
    const uint32_t u = Source::word(s);
    return (static_cast<double>(u) + static_cast<double>(u & 1)) * kScale;
  }

  // Slots 15 and 16 of a 32-bit family: one word, or two words with the
  // first in the upper half.
  static uint32_t next_u32(void* s) { return Source::word(s); }
  static uint64_t next_u64(void* s) {
    const uint64_t high = Source::word(s);
    return (high << 32) | Source::word(s);
  }
  static void fill_words(RngMethod* m) {
    m->next_u32 = &next_u32;
    m->next_u64 = &next_u64;
  }

  // Slots 17, 19 and 21 to 25 with the shared aliases.
  static void fill(RngMethod* m) {
    m->next_uniform = &open_redraw;
    m->next_scaled_double = &closed_open;
    m->u32_open_redraw = &open_redraw;
    m->u32_open_offset = &open_offset;
    m->u32_open_closed = &open_closed;
    m->u32_closed_open = &closed_open;
    m->u32_closed = &closed;
  }
};

// Slots 15 to 17, 19 and the forms of a family's resolution, from a word
// source of 64 or 32 bits.
template <class Source>
void fill_output_slots(RngMethod* m) {
  if constexpr (sizeof(decltype(Source::word(nullptr))) == 8) {
    Uniform64<Source>::fill(m);
  } else {
    Uniform32<Source, 32>::fill_words(m);
    Uniform32<Source, 32>::fill(m);
  }
}

}  // namespace kovdorv
