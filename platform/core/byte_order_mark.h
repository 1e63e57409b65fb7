// The UTF-8 byte-order mark that some editors and spreadsheets write at the
// start of a text file. It says only that the file is UTF-8: the readers of
// program files and CSV data skip it, and count the columns of the first
// line after it.
#pragma once

#include <string_view>

namespace kov {

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// `text` without a leading UTF-8 byte-order mark.
inline std::string_view skip_byte_order_mark(std::string_view text) {
  if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) text.remove_prefix(kUtf8ByteOrderMark.size());
  return text;
}

}  // namespace kov
