// UTF-16 text folded to one member of each case-equivalence class, and text
// quoted for the host's macro language. Neither has a caller in the module
// yet; both work in place.
#pragma once

#include <cstdint>

namespace kovdorv {

// Replace every unit by the lowest (resp. highest) code point of its
// case-equivalence class: I, i, U+0130 and U+0131 all become I (resp.
// U+0131); K, k and U+212A become K (resp. U+212A). The highest-member fold
// maps the sharp s and its capital to each other (U+00DF to U+1E9E and U+1E9E
// to U+00DF). Units that belong to no class, and surrogates, stay as they are.
void fold_wide_low(char16_t* text, int64_t length);
void fold_wide_high(char16_t* text, int64_t length);

// Room a buffer of `length` characters needs to be quoted in place by any
// kind: each character at most doubles, plus the wrapping.
inline constexpr int64_t quoted_macro_capacity(int64_t length) { return 2 * length + 10; }

// Quotes the first `quoted_length` characters of buffer in place (all of
// them when quoted_length is 0, equal to length, or out of range); the rest
// follows the closing quote unchanged. Returns the new total length; the
// buffer must hold quoted_macro_capacity(length) characters.
//  kind 1: double quotes; when the quoted part holds '&' or '%' it is
//          wrapped as %nrstr("...") and each '%', '(' and ')' inside gets a
//          '%' before it;
//  kind 2: apostrophes;
//  kind 3: apostrophes followed by n.
// A quote character inside the quoted part is doubled. Any other kind leaves
// the buffer as it is and returns length.
int64_t quote_macro_string(char* buffer, int64_t length, int32_t kind, int64_t quoted_length);

}  // namespace kovdorv
