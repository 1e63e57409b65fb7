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

}  // namespace kovdorv
