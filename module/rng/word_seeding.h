// Seeding operations shared by the families whose state starts with one
// machine word: two byte-key seeders and the integer and double seeders of a
// 32-bit or 64-bit first word. Each writes only that first word.
#pragma once

#include <cstdint>

namespace kovdorv {

// Byte keys: length <= 0 writes nothing (0); a key of at least the word's
// size fills it from its first bytes (2); a shorter key is repeated over the
// word with flag value 2 (3), copied over the word's first bytes alone with
// flag value 1 (1), else copied and the rest of the word zeroed (4). Key
// byte i becomes bits 8i to 8i + 7 of the word.
int32_t seed_word32_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);
int32_t seed_word64_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);

// 64-bit word: the seed (widened with zeros), 0 taking make_seed64. Results 1 and 2.
int32_t seed_word64_from_u32(void* state, uint32_t seed);
int32_t seed_word64_from_u64(void* state, uint64_t seed);
// Missing or not above 0: make_seed64 rounded through a double (53 significant
// bits); else convert_seed with 2^64 - 1, truncated. Result 1.
int32_t seed_word64_from_double(void* state, double seed);

// 32-bit word: the seed, 0 taking make_seed32 (2); a 64-bit seed folded as
// low32(s ^ s >> 32) (1); a double through convert_seed with 2^32 - 1 (1).
int32_t seed_word32_from_u32(void* state, uint32_t seed);
int32_t seed_word32_from_u64(void* state, uint64_t seed);
int32_t seed_word32_from_double(void* state, double seed);

// Byte keys over a run of `words` 64-bit words (little-endian): the rules
// above, with a key shorter than the run completed word by word,
// w[k + j] = fmix64(w[j]) for k = max(1, length / 8) key words (a partial
// last key word longer than 8 bytes counts only in its first 8 bytes).
int32_t seed_words64_from_bytes(void* state, int32_t words, const uint8_t* bytes, int32_t length, uint64_t flags);
// The 16-byte case (XOR128's whole state, FRY2X64's counter).
int32_t seed_word128_from_bytes(void* state, const uint8_t* bytes, int32_t length, uint64_t flags);

// The seed a double asks for, by the rule of the multi-word families:
// missing or not above 0 gives an automatic seed (make_seed64 or
// make_seed32); else convert_seed with the family's largest seed, truncated.
uint64_t seed_value64_from_double(double seed);
uint32_t seed_value32_from_double(double seed);

// A double stream key reduced modulo 2^64 (or 2^32): fmod, truncated toward
// zero; a negative remainder wraps (-1 gives all ones), one below -2^63 gives
// 2^63; NaN and infinities give 0.
uint64_t key_value64_from_double(double key);
uint32_t key_value32_from_double(double key);

}  // namespace kovdorv
