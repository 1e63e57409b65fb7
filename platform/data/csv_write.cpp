// Writing data sets as CSV text: numbers in their shortest round-trip form,
// missing and other non-finite values as ".", character values without
// trailing blanks and quoted where needed.
#include "platform/data/csv.h"

// The full table of powers of ten (10 KB) rather than the compact one, from
// which each power is rebuilt by two more multiplications: output data sets
// write millions of numbers. This file is the only user of fmt, so the
// choice is the same in every instance of its templates.
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kov {

namespace {

// "00" .. "99": two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* out, unsigned pair) { std::memcpy(out, kDigitPairs + 2 * pair, 2); }

// The sixteen digits of `n` (below 10^16), leading zeros included, as two
// words of characters, the first digit in the lowest byte of `high`. The
// digits stay in registers until they are stored where they go: small
// stores read back wider stall the processor.
static_assert(std::endian::native == std::endian::little);
struct SixteenDigits {
  std::uint64_t high, low;
};

#if defined(__x86_64__)
// Both halves of eight digits go side by side through the vector unit: each
// half splits into two groups of four, each group is copied to four lanes
// that divide it by 1000, 100, 10 and 1 (a multiplication keeping the high
// half, exact below 10^4, then a shift made a second one), and each lane
// takes away ten times its left neighbour.
SixteenDigits sixteen_digits(std::uint64_t n) {
  const auto high = static_cast<std::uint32_t>(n / 100000000);
  const auto low = static_cast<std::uint32_t>(n % 100000000);
  const __m128i x = _mm_set_epi64x(low, high);
  // floor(x / 10^4) as x * ceil(2^45 / 10^4) >> 45, exact below 10^8.
  const __m128i upper4 = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
  const __m128i lower4 = _mm_sub_epi32(x, _mm_mul_epu32(upper4, _mm_set1_epi32(10000)));
  // 16-bit lanes: the four groups (times 4, for the divisions), each four times.
  const __m128i groups = _mm_slli_epi16(_mm_packs_epi32(_mm_or_si128(upper4, _mm_slli_epi64(lower4, 32)), upper4), 2);
  const __m128i pairs = _mm_unpacklo_epi16(groups, groups);
  const __m128i divisors = _mm_set_epi16(-32768, 13108, 5243, 8389, -32768, 13108, 5243, 8389);
  const __m128i shifts = _mm_set_epi16(-32768, 1 << 13, 1 << 11, 1 << 7, -32768, 1 << 13, 1 << 11, 1 << 7);
  auto digits = [&](__m128i quad) {
    const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(quad, divisors), shifts);
    return _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
  };
  const __m128i text =
      _mm_add_epi8(_mm_packus_epi16(digits(_mm_unpacklo_epi32(pairs, pairs)), digits(_mm_unpackhi_epi32(pairs, pairs))),
                   _mm_set1_epi8('0'));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(text)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)))};
}
#else
// Eight digits of `n` (below 10^8): lanes of four digits, then of two, then
// of one; each division by a multiplication that is exact for the values a
// lane holds.
std::uint64_t eight_digits(std::uint32_t n) {
  std::uint64_t x = (n / 10000) | std::uint64_t{n % 10000} << 32;
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  x = hundreds | (x - hundreds * 100) << 16;
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
  x = tens | (x - tens * 10) << 8;
  return x | 0x3030303030303030ull;
}

SixteenDigits sixteen_digits(std::uint64_t n) {
  return {eight_digits(static_cast<std::uint32_t>(n / 100000000)),
          eight_digits(static_cast<std::uint32_t>(n % 100000000))};
}
#endif

using Word16 = unsigned __int128;

void store8(char* out, std::uint64_t w) { std::memcpy(out, &w, sizeof w); }
void store16(char* out, Word16 w) { std::memcpy(out, &w, sizeof w); }

constexpr std::uint64_t kPowersOfTen[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};

// The number of decimal digits of `n` (at least 1).
int decimal_length(std::uint64_t n) {
  // log10(2) ~ 1233 / 4096: the length or one more.
  const int guess = (std::bit_width(n | 1) * 1233) >> 12;
  return guess + 1 - (n < kPowersOfTen[guess] ? 1 : 0);
}

// The exact value of a whole double below 2^127 as digits ending at `end`;
// returns their start. (The fixed form of a whole number shows every digit
// of its value, not the shortest digits padded with zeros.)
char* put_whole_value(char* end, std::uint64_t bits) {
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const unsigned __int128 m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = biased - 1075;
  unsigned __int128 n = shift >= 0 ? m << shift : m >> -shift;
  do {
    *--end = static_cast<char>('0' + static_cast<unsigned>(n % 10));
    n /= 10;
  } while (n != 0);
  return end;
}

}  // namespace

// Dragonbox gives the shortest digits that read back as the same double (the
// nearest of them, ties to even); they are laid out in fixed or scientific
// notation, whichever is shorter, fixed on a tie: the text std::to_chars
// writes. Digits are stored in blocks of sixteen, hence the scratch room
// after the text.
ShortestDecimal shortest_decimal(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if ((bits << 1) == 0) return {0, 0, bits};
  const auto dec = fmt::detail::dragonbox::to_decimal(std::bit_cast<double>(bits & ~(std::uint64_t{1} << 63)));
  // Dragonbox leaves no trailing zeros.
  return {dec.significand, dec.exponent, bits};
}

char* put_shortest(char* p, double value) { return put_decimal(p, shortest_decimal(value)); }

namespace {

// Laid out in the loop over a row's cells as well as called on its own.
[[gnu::always_inline]] inline char* put_decimal_here(char* p, const ShortestDecimal& d) {
  const std::uint64_t bits = d.bits;
  *p = '-';
  p += bits >> 63;
  if (d.significand == 0) {
    *p++ = '0';
    return p;
  }
  const std::uint64_t significand = d.significand;
  const int exponent = d.exponent;
  // The n (at most 17) digits widened to seventeen places, zeros after
  // them: the first, `lead`, then two words of eight, `high` and `low`
  // (first digit in the lowest byte). Every layout takes them from the
  // same places.
  const int n = decimal_length(significand);
  const std::uint64_t widened = significand * kPowersOfTen[17 - n];
  const auto first = widened / 10000000000000000ull;
  const auto [high, low] = sixteen_digits(widened - first * 10000000000000000ull);
  const char lead = static_cast<char>('0' + first);

  const int point = n + exponent;  // digits before the decimal point
  const int sci_exponent = point - 1;
  const int abs_exponent = sci_exponent < 0 ? -sci_exponent : sci_exponent;
  const int sci_length = n + (n > 1 ? 1 : 0) + 2 + (abs_exponent >= 100 ? 3 : 2);
  const int fixed_length = exponent >= 0 ? point : point > 0 ? n + 1 : n + 2 - point;
  if (fixed_length <= sci_length) {
    if (exponent >= 0) {
      // A whole number below 2^53 is its digits and the zeros after them;
      // beyond, the fixed form shows every digit of the exact value, which
      // the shortest digits padded with zeros need not be.
      if ((bits & ~(std::uint64_t{1} << 63)) < std::bit_cast<std::uint64_t>(9007199254740992.0)) {
        p[0] = lead;
        store8(p + 1, high);
        store8(p + 9, low);
        return p + point;
      }
      char whole[48];
      const char* const start = put_whole_value(whole + sizeof whole, bits);
      const auto length = static_cast<std::size_t>(whole + sizeof whole - start);
      std::memcpy(p, start, length);
      return p + length;
    }
    if (point <= 0) {  // 0.000ddd: at most a few zeros, else scientific is shorter
      std::memcpy(p, "0.00000000", 8);
      p += 2 - point;
      p[0] = lead;
      store8(p + 1, high);
      store8(p + 9, low);
      return p + n;
    }
    // The digits, then those after the point again one place on.
    p[0] = lead;
    store8(p + 1, high);
    store8(p + 9, low);
    p[point] = '.';
    store16(p + point + 1, (Word16{high} | Word16{low} << 64) >> (8 * (point - 1)));
    return p + n + 1;
  }
  p[0] = lead;
  p[1] = '.';
  store8(p + 2, high);
  store8(p + 10, low);
  p += n > 1 ? n + 1 : 1;
  p[0] = 'e';
  p[1] = sci_exponent < 0 ? '-' : '+';
  if (abs_exponent >= 100) {
    p[2] = static_cast<char>('0' + abs_exponent / 100);
    put_pair(p + 3, static_cast<unsigned>(abs_exponent % 100));
    return p + 5;
  }
  put_pair(p + 2, static_cast<unsigned>(abs_exponent));
  return p + 4;
}

}  // namespace

char* put_decimal(char* p, const ShortestDecimal& d) { return put_decimal_here(p, d); }

void append_number(std::string& out, double value) {
  if (!is_finite_value(value)) {
    out.push_back('.');
    return;
  }
  char buf[kShortestRoom];
  out.append(buf, static_cast<std::size_t>(put_shortest(buf, value) - buf));
}

std::string format_csv(const Table& table) {
  std::string out, buffer;
  format_csv(table, true, buffer, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A text cell written at `p`, quoted when it holds a separator, a quote or
// a line end, starts or ends with a blank, or is a lone "."; returns its end.
char* put_text(char* p, std::string_view s) {
  bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos || s == "." ||
               (!s.empty() && (is_blank(s.front()) || is_blank(s.back())));
  if (!quote) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  *p++ = '"';
  for (char c : s) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}
}  // namespace

std::string csv_header(const Table& table) {
  std::string names;
  for (std::size_t j = 0; j < table.vars.size(); ++j) {
    if (j) names.push_back(',');
    names.append(table.vars[j].name);
  }
  names.push_back('\n');
  return names;
}

// The longest text of a row: a number takes at most 24 characters, a text
// cell of length n at most 2n + 2 (quoted, its quotes doubled), each with its
// separator; the quotes of a lone empty value; and the scratch room a number
// may write past its text.
std::size_t csv_row_room(const Table& table) {
  std::size_t room = 4 + kShortestRoom;
  for (const Variable& v : table.vars)
    room += v.type == VarType::numeric ? 26 : 2 * static_cast<std::size_t>(v.length) + 3;
  return room;
}

char* format_csv_rows(const Table& table, std::size_t first, std::size_t count, char* p) {
  const std::size_t nvars = table.vars.size();
  // The digits of a few numbers of the row are found before any is laid
  // out: independent of one another, they overlap in the processor.
  constexpr std::size_t kSideBySide = 16;
  ShortestDecimal digits[kSideBySide];
  for (std::size_t r = first; r < first + count; ++r) {
    char* const row_start = p;
    const std::byte* record = table.record(r);
    for (std::size_t j0 = 0; j0 < nvars; j0 += kSideBySide) {
      const std::size_t j1 = std::min(nvars, j0 + kSideBySide);
      for (std::size_t j = j0; j < j1; ++j) {
        const Variable& v = table.vars[j];
        if (v.type != VarType::numeric) continue;
        double x;
        std::memcpy(&x, record + v.offset, sizeof x);
        digits[j - j0] = is_finite_value(x) ? shortest_decimal(x) : ShortestDecimal{0, 0, kMissingBits};
      }
      for (std::size_t j = j0; j < j1; ++j) {
        if (j) *p++ = ',';
        // A missing numeric value is an empty field, which other tools (R's
        // read.csv, pandas) read as missing too; the reader also takes ".".
        if (table.vars[j].type == VarType::numeric) {
          const ShortestDecimal& d = digits[j - j0];
          if (is_finite_value(std::bit_cast<double>(d.bits))) p = put_decimal_here(p, d);
        } else {
          p = put_text(p, table.text(r, static_cast<int>(j)));
        }
      }
    }
    // A blank line is no observation: a lone empty value is written quoted.
    if (nvars == 1 && p == row_start) {
      *p++ = '"';
      *p++ = '"';
    }
    *p++ = '\n';
  }
  return p;
}

bool format_csv(const Table& table, bool header, std::string& out, const CsvSink& sink, std::size_t piece) {
  if (header && !sink(csv_header(table))) return false;
  const std::size_t row_room = csv_row_room(table);
  piece = std::max<std::size_t>(piece, 1);
  out.resize(piece + row_room);
  char* const base = out.data();
  std::size_t used = 0;
  for (std::size_t r = 0; r < table.nobs; ++r) {
    used = static_cast<std::size_t>(format_csv_rows(table, r, 1, base + used) - base);
    if (used >= piece) {
      if (!sink(std::string_view(base, used))) return false;
      used = 0;
    }
  }
  return used == 0 || sink(std::string_view(base, used));
}

}  // namespace kov
