// The generator method record: the one interface between a random-number
// stream and a generator family. A family is a set of operations on a state
// of its own layout; its init operation fills an RngMethod with the family's
// names, sizes, capability flags and 36 typed operation slots. Nothing
// outside the family's own file and the selection table knows a family.
//
// Adding a family (see docs/random-numbers.md): write one file that defines
// its state record, its operations and `init_<family>_method`, which calls
// `begin_method` with the family's values and then fills the slots (the
// helpers of rng_convert.h fill the uniform forms from one word source), and
// point the family's row of the selection table (rng_select.cpp) at it.
#pragma once

#include <cstdint>

namespace kovdorv {

// ---- capability flags ----------------------------------------------------
inline constexpr uint64_t RNG_FLAG_DESCRIBED = 0x1;     // notes name the generator by its description
inline constexpr uint64_t RNG_FLAG_REPRODUCIBLE = 0x2;  // output follows from a seed
inline constexpr uint64_t RNG_FLAG_BYTE_KEY = 0x4;      // seed_from_bytes fills the whole state
inline constexpr uint64_t RNG_FLAG_SEED32 = 0x8;
inline constexpr uint64_t RNG_FLAG_SEED64 = 0x10;
inline constexpr uint64_t RNG_FLAG_KEY32 = 0x20;
inline constexpr uint64_t RNG_FLAG_KEY64 = 0x40;
inline constexpr uint64_t RNG_FLAG_SUBSTREAM32 = 0x80;
inline constexpr uint64_t RNG_FLAG_SUBSTREAM64 = 0x100;
inline constexpr uint64_t RNG_FLAG_SEEK32 = 0x200;
inline constexpr uint64_t RNG_FLAG_SEEK64 = 0x400;
inline constexpr uint64_t RNG_FLAG_OUT32 = 0x800;
inline constexpr uint64_t RNG_FLAG_OUT64 = 0x1000;
inline constexpr uint64_t RNG_FLAG_CPU_SPECIFIC = 0x2000;

inline constexpr uint64_t RNG_SEED_FLAGS = RNG_FLAG_SEED32 | RNG_FLAG_SEED64;
inline constexpr uint64_t RNG_KEY_FLAGS = RNG_FLAG_KEY32 | RNG_FLAG_KEY64;
inline constexpr uint64_t RNG_SUBSTREAM_FLAGS = RNG_FLAG_SUBSTREAM32 | RNG_FLAG_SUBSTREAM64;

inline constexpr int32_t RNG_NAME_CAPACITY = 16;
inline constexpr int32_t RNG_DESCRIPTION_CAPACITY = 64;
// Bytes of generator state a stream holds: enough for every family.
inline constexpr int32_t RNG_STATE_AREA_BYTES = 2512;

// ---- slot signatures -----------------------------------------------------
// Every slot but state_size takes the family's state first.
using RngStateSizeFn = int64_t (*)();
using RngDumpFn = void (*)(void* state, int32_t count);
using RngSeedBytesFn = int32_t (*)(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);
using RngSeedU32Fn = int32_t (*)(void* state, uint32_t value);
using RngSeedU64Fn = int32_t (*)(void* state, uint64_t value);
using RngSeedDoubleFn = int32_t (*)(void* state, double value);
using RngNextU32Fn = uint32_t (*)(void* state);
using RngNextU64Fn = uint64_t (*)(void* state);
using RngNextDoubleFn = double (*)(void* state);
using RngReservedFn = void (*)();

// The record. Slots that a family leaves empty are null; a caller that
// reaches past the slots the stream uses checks for null first.
struct RngMethod {
  int32_t name_capacity;         // always 16
  int32_t description_capacity;  // always 64
  char name[RNG_NAME_CAPACITY];
  char description[RNG_DESCRIPTION_CAPACITY];  // empty for RANUNI
  char16_t wide_name[RNG_NAME_CAPACITY];       // the name in UTF-16; the looked-up name during a selection
  uint64_t byte_key_length;                    // bytes seed_from_bytes takes to fill the state; 0 when it cannot
  uint32_t key_bits;                           // 8 * byte_key_length
  int32_t output_bits;  // 64, 32, 31 (RANUNI) or 0 (RDRAND); above 32 the stream uses the 64-bit slots
  uint64_t flags;
  uint64_t largest_seed;           // largest seed convert_seed keeps unchanged
  uint64_t largest_stream_number;  // largest stream key; 0 without keys

  // slots 1 to 36, in this order
  RngStateSizeFn state_size;           // 1
  RngDumpFn dump_words32;              // 2
  RngDumpFn dump_words64;              // 3
  RngSeedBytesFn seed_from_bytes;      // 4
  RngSeedU32Fn seed_u32;               // 5
  RngSeedU64Fn seed_u64;               // 6
  RngSeedDoubleFn seed_double;         // 7
  RngSeedU32Fn set_key_u32;            // 8
  RngSeedU64Fn set_key_u64;            // 9
  RngSeedDoubleFn set_key_double;      // 10
  RngSeedU32Fn set_substream_u32;      // 11
  RngSeedU64Fn set_substream_u64;      // 12
  RngSeedU32Fn seek_u32;               // 13
  RngSeedU64Fn seek_u64;               // 14
  RngNextU32Fn next_u32;               // 15
  RngNextU64Fn next_u64;               // 16
  RngNextDoubleFn next_uniform;        // 17: the stream's uniform source, (0,1)
  RngNextDoubleFn next_native_double;  // 18
  RngNextDoubleFn next_scaled_double;  // 19
  RngReservedFn reserved_slot;         // 20: never filled
  RngNextDoubleFn u32_open_redraw;     // 21
  RngNextDoubleFn u32_open_offset;     // 22
  RngNextDoubleFn u32_open_closed;     // 23
  RngNextDoubleFn u32_closed_open;     // 24
  RngNextDoubleFn u32_closed;          // 25
  RngNextDoubleFn u53_open_redraw;     // 26
  RngNextDoubleFn u53_open_offset;     // 27
  RngNextDoubleFn u53_open_closed;     // 28
  RngNextDoubleFn u53_closed_open;     // 29
  RngNextDoubleFn u53_closed;          // 30
  RngNextDoubleFn u64_open_redraw;     // 31
  RngNextDoubleFn u64_open_offset;     // 32
  RngNextDoubleFn u64_open_closed;     // 33
  RngNextDoubleFn u64_closed_open;     // 34
  RngNextDoubleFn u64_closed;          // 35
  RngNextDoubleFn next_full_double;    // 36
};

// The values a family's init operation stores besides its slots.
struct RngFamilyValues {
  const char* name;         // at most 15 characters
  const char* description;  // at most 63 characters, or null (RANUNI)
  uint64_t byte_key_length;
  int32_t output_bits;
  uint64_t flags;
  uint64_t largest_seed;
  uint64_t largest_stream_number;
};

// Steps every init operation shares: clears the record (all slots empty),
// stores the capacities, flags, names (ASCII and UTF-16), description and
// numeric values, and issues the note RNG_MSG_METHOD with the description
// (or the name when there is none). The family then fills its slots.
void begin_method(RngMethod* method, const RngFamilyValues& values);

// An init operation. The selection flags are handed on and not used.
using RngInitFn = void (*)(RngMethod* method, uint64_t selection_flags);

// Families built so far.
void init_xor64_method(RngMethod* method, uint64_t selection_flags);
void init_mh3_method(RngMethod* method, uint64_t selection_flags);
void init_ranuni_method(RngMethod* method, uint64_t selection_flags);
// The word a RANUNI state was seeded with (before any draw): the seed it runs
// on, also where it replaced a seed that would have given only zeros.
uint32_t ranuni_seeded_word(const void* state);
void init_rdrand_method(RngMethod* method, uint64_t selection_flags);
void init_mt1998_method(RngMethod* method, uint64_t selection_flags);
void init_mt2002_method(RngMethod* method, uint64_t selection_flags);
void init_mthybrid_method(RngMethod* method, uint64_t selection_flags);
void init_xor128_method(RngMethod* method, uint64_t selection_flags);
void init_xor1024_method(RngMethod* method, uint64_t selection_flags);
void init_xor4096_method(RngMethod* method, uint64_t selection_flags);
void init_xorgens_method(RngMethod* method, uint64_t selection_flags);
void init_subkey32_method(RngMethod* method, uint64_t selection_flags);
void init_subkey64_method(RngMethod* method, uint64_t selection_flags);
void init_pcg32i_method(RngMethod* method, uint64_t selection_flags);
void init_pcg64i_method(RngMethod* method, uint64_t selection_flags);
void init_mt64_method(RngMethod* method, uint64_t selection_flags);
void init_fry2x64_method(RngMethod* method, uint64_t selection_flags);
void init_fry2x32_method(RngMethod* method, uint64_t selection_flags);
void init_fry4x64_method(RngMethod* method, uint64_t selection_flags);
// The Threefry 4x64 block of a counter under a key (20 rounds whatever
// `rounds` says), which two of FRY4X64's slots call out of line.
void compute_threefry4x64_block(uint64_t* out, int32_t rounds, const uint64_t* counter, const uint64_t* key);

// ---- operations for unsupported slots --------------------------------------
// Declines a seeding, key or substream request: 0, nothing changed.
template <class... A>
int32_t decline_operation(void*, A...) {
  return 0;
}
int32_t decline_seed_double(void* state, double value);
int32_t decline_set_key_double(void* state, double value);
// Byte-key seeding that the family does not support: 0 for an empty key, else -1.
int32_t refuse_seed_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);
// Does nothing (the stateless family's listings).
void ignore_call(void* state, int32_t count);

// Fills slots 4 to 12 with the declining operations (a family that takes
// no seed, key or substream), or only the key and substream slots.
void decline_keys_and_substreams(RngMethod* method);
void decline_substreams(RngMethod* method);

// ---- state listings --------------------------------------------------------
// Lists min(count, words) 32-bit or 64-bit words of a state, four to a line,
// and "        Further elements omitted." when count < words; on the log at
// severity 0. Nothing is written without a message interface.
void list_state_words32(const void* state, int32_t words, int32_t count);
void list_state_words64(const void* state, int32_t words, int32_t count);

}  // namespace kovdorv
