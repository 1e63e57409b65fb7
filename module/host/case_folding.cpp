/*
 * Folds UTF-16 units by table lookup and quotes char text for macro code. Folding replaces unit by
 * unit and keeps the length. Quoting can lengthen the text, so it is assembled in a separate
 * string and copied back over the caller's buffer.
 */
#include "module/host/case_folding.h"

#include <cstring>
#include <string>

#include "module/host/case_classes.h"

namespace kovdorv {

void fold_wide_low(char16_t* text, int64_t length) {
  if (text == nullptr) return;
  for (int64_t i = 0; i < length; ++i) text[i] = case_classes::lowest_member(text[i]);
}

void fold_wide_high(char16_t* text, int64_t length) {
  if (text == nullptr) return;
  for (int64_t i = 0; i < length; ++i) text[i] = case_classes::highest_member(text[i]);
}

int64_t quote_macro_string(char* buffer, int64_t length, int32_t kind, int64_t quoted_length) {
  if (buffer == nullptr || length < 0 || kind < 1 || kind > 3) return length;
  const int64_t q = quoted_length <= 0 || quoted_length > length ? length : quoted_length;
  const char quote = kind == 1 ? '"' : '\'';
  // Only the first q characters count: "ab&c" with q = 2 is not wrapped.
  auto holds = [&](char c) { return std::memchr(buffer, c, static_cast<size_t>(q)) != nullptr; };
  const bool nrstr = kind == 1 && (holds('&') || holds('%'));
  std::string out;
  // The wrapping takes at most 7 + 2 + 1 = 10 characters, so six '%' give 12 + 10 = 22.
  out.reserve(static_cast<size_t>(quoted_macro_capacity(length)));
  if (nrstr) out += "%nrstr(";
  out += quote;
  for (int64_t i = 0; i < q; ++i) {
    const char c = buffer[i];
    if (c == quote) out += quote;
    else if (nrstr && (c == '%' || c == '(' || c == ')')) out += '%';
    out += c;
  }
  out += quote;
  if (nrstr) out += ')';
  if (kind == 3) out += 'n';
  out.append(buffer + q, static_cast<size_t>(length - q));
  // No NUL is written after the text; callers must use the returned length.
  std::memcpy(buffer, out.data(), out.size());
  return static_cast<int64_t>(out.size());
}

}  // namespace kovdorv
