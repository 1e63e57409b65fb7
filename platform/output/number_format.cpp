/*
 * Turns doubles and integers into right-aligned text of a given width, giving up digits, then
 * notation, before it gives up the value. NumberFormat::format picks a formatter by kind and
 * format_number by decimals code, and both end in the same formatters. Those for doubles hand NaNs
 * and infinities to format_missing before they take a logarithm, then build their text from
 * fixed_text and exp_text, which round ties through nudge_tie. What does not fit falls from
 * format_fixed to format_best_fit, from there to best_exp, and at last to a field of stars. No
 * state is kept between calls.
 */
#include "platform/output/number_format.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kov {

// The bits are compared because a NaN is unequal even to itself. An ordinary quiet NaN does not
// have all sixteen top bits set, so it is special but not missing.
bool is_missing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu; }
bool is_special_missing(double x) { return std::bit_cast<uint64_t>(x) == kSpecialMissingBits; }
bool is_special(double x) { return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

namespace {

// Text longer than the width comes back uncut, so callers check the fit first. A width of zero or
// less means no padding.
std::string right(std::string s, int width) {
  if (width <= 0) return s;
  auto w = static_cast<size_t>(width);
  if (s.size() >= w) return s;
  return std::string(w - s.size(), ' ') + s;
}

std::string stars(int width) { return std::string(static_cast<size_t>(std::max(width, 0)), '*'); }

// Trailing zeros of a fraction (and a bare point) are dropped.
void trim_fraction(std::string& s) {
  auto dot = s.find('.');
  // Without a point the zeros belong to the integer: 100 must not become 1.
  if (dot == std::string::npos) return;
  size_t end = s.size();
  while (end > dot + 1 && s[end - 1] == '0') --end;
  // Only the point is left after it, so it goes too: "10.000" ends as "10".
  if (end == dot + 1) --end;
  s.resize(end);
}

// An exact tie at the last shown digit rounds away from zero (the printf
// family would round it to even: 0.125 with two decimals would read 0.12).
double nudge_tie(double x, int decimals) {
  if (x == 0 || !std::isfinite(x) || decimals > 18 || decimals < -18) return x;
  // For 0.125 and two decimals this is 12.5, a tie. Where long double is wider than double, 0.145,
  // stored slightly below its decimal value, stays under 14.5 and is rightly no tie.
  long double scaled = static_cast<long double>(x) * std::pow(10.0L, decimals);
  long double frac = std::fabs(scaled - std::trunc(scaled));
  // One step to the neighbouring double is enough to make printf round away from zero, and too
  // small to show otherwise.
  if (frac == 0.5L) return std::nextafter(x, x > 0 ? HUGE_VAL : -HUGE_VAL);
  return x;
}

std::string fixed_text(double x, int decimals) {
  // The largest double has 309 integer digits; with sign, point, 40 decimals and the terminator
  // that makes 352 characters.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, nudge_tie(x, decimals));
  std::string s(buf);
  // A value that rounds to zero shows no sign.
  if (s[0] == '-' && s.find_first_of("123456789") == std::string::npos) s.erase(0, 1);
  return s;
}

// Mantissa and exponent text with `md` mantissa decimals, e.g. "1.25E-7".
std::string exp_text(double x, int md, bool trim) {
  char buf[64];
  int ex0 = x == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(x))));
  // A tie is sought at a decimal place of x itself, not of the mantissa. For 1234.5 with three
  // mantissa decimals the place is 3 - 3 = 0, the half is found, and the result is 1.235E3.
  std::snprintf(buf, sizeof buf, "%.*e", std::max(md, 0), nudge_tie(x, std::max(md, 0) - ex0));
  std::string s(buf);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  // Reading the exponent as a number drops printf's plus sign and leading zero: "e+04" becomes
  // "E4".
  int ex = std::atoi(s.c_str() + e + 1);
  if (trim) trim_fraction(mant);
  return mant + "E" + std::to_string(ex);
}

int exponent_length(int ex) { return 1 + static_cast<int>(std::to_string(ex).size()); }

// Significant digits of the shortest text that reads back as x (at most 15).
int needed_digits(double a) {
  char buf[64];
  for (int p = 1; p <= 15; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, a);
    // 2.5 returns 2. A value that needs 16 or 17 digits, such as pi, leaves the loop and counts as
    // 15.
    if (std::strtod(buf, nullptr) == a) return p;
  }
  return 15;
}

// Best E-notation within width; empty when it cannot fit.
std::string best_exp(double x, int width) {
  // x must be finite and not zero, since the logarithm of zero has no integer exponent; both
  // callers deal with zero first.
  double a = std::fabs(x);
  int avail = width - (x < 0 ? 1 : 0);
  int ex = static_cast<int>(std::floor(std::log10(a)));
  for (int attempt = 0; attempt < 2; ++attempt) {
    int md = avail - exponent_length(ex) - 2;  // "d." + decimals
    // A field too narrow for a point still gets one digit: 1000 in three columns starts from -1
    // and comes out as 1E3.
    if (md < 0) md = 0;
    // Fourteen decimals and the leading digit make fifteen, the same limit as in needed_digits.
    md = std::min(md, 14);
    std::string s = exp_text(x, md, true);
    if (static_cast<int>(s.size()) <= width) return s;
    ++ex;  // rounding moved the exponent; try with one more exponent digit
  }
  std::string s = exp_text(x, 0, true);
  if (static_cast<int>(s.size()) <= width) return s;
  return {};
}

int significant_in_fixed(double a, int decimals) {
  if (a == 0) return 0;
  int ex = static_cast<int>(std::floor(std::log10(a)));
  // 0.000123 with six decimals has exponent -4 and shows 6 - 4 + 1 = 3 digits. The result is zero
  // or less when the decimals end before the first nonzero digit.
  return decimals + ex + 1;
}

}  // namespace

// The result points into the caller's text and must not outlive it. Tabs are kept.
std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

std::string format_missing(double x, int width) {
  // Tested first because this value is a NaN as well and would otherwise print as a point.
  if (is_special_missing(x)) return std::string(static_cast<size_t>(std::max(width, 0)), ' ');
  if (std::isinf(x)) {
    std::string s = x > 0 ? "Inf" : "-Inf";
    return static_cast<int>(s.size()) <= width || width <= 0 ? right(s, width) : stars(width);
  }
  return right(".", width);
}

std::string format_best_fit(double x, int width) {
  if (is_special(x)) return format_missing(x, width);
  if (width < 1) width = 12;
  if (x == 0) return right("0", width);
  double a = std::fabs(x);
  int avail = width - (x < 0 ? 1 : 0);
  // A minus sign in a field of one column leaves no place for a digit.
  if (avail < 1) return stars(width);
  int need = needed_digits(a);
  int ex = static_cast<int>(std::floor(std::log10(a)));

  if (ex >= 0) {
    int intdigits = ex + 1;
    if (intdigits <= avail) {
      // One column goes to the point. Pi in eight columns gets 8 - 1 - 1 = 6 decimals and fills
      // the field as 3.141593.
      int dec = avail - intdigits - 1;
      if (dec < 0) dec = 0;
      // No more decimals than the value has significant digits to show.
      dec = std::min(dec, std::max(need - intdigits, 0));
      std::string s = fixed_text(x, dec);
      // Rounding can carry into a new integer digit. 9.99999999999 in twelve columns gives
      // "10.0000000000", one too long; with nine decimals it fits, and trimming leaves "10".
      if (static_cast<int>(s.size()) > width && dec > 0) s = fixed_text(x, --dec);
      trim_fraction(s);
      if (static_cast<int>(s.size()) <= width) return right(s, width);
    }
    // Reached when the integer digits do not fit, or no longer fit once rounded: 999.9 in three
    // columns rounds to 1000 and becomes 1E3.
    std::string e = best_exp(x, width);
    return e.empty() ? stars(width) : right(e, width);
  }

  // |x| < 1: "0.000123" or ".000123" or E-notation, whichever shows more.
  int dec = avail - 2;
  bool lead_zero = true;
  if (dec < 1) {
    dec = avail - 1;
    lead_zero = false;
  }
  std::string fixed;
  int sig_fixed = 0;
  // Dropping the zero before the point buys one more digit when the value
  // would otherwise show fewer than four significant digits.
  if (lead_zero && dec >= 1 && dec < need - ex - 1 && significant_in_fixed(a, dec) < std::min(need, 4)) {
    // -0.000123 in eight columns would show two digits with five decimals; the sixth makes it
    // -.000123, complete.
    dec += 1;
    lead_zero = false;
  }
  if (dec >= 1) {
    // need - ex - 1 is the decimal place of the last digit worth showing: for 0.1 it is 1 + 1 - 1
    // = 1.
    dec = std::min(dec, need - ex - 1);
    fixed = fixed_text(x, dec);
    if (!lead_zero || static_cast<int>(fixed.size()) > width) {
      auto z = fixed.find("0.");
      if (z != std::string::npos) fixed.erase(z, 1);
    }
    trim_fraction(fixed);
    // Every digit was rounded away, as for 1e-10 in eight columns. An empty text keeps a nonzero
    // value from being shown as zero and leaves the field to E-notation.
    if (fixed == "0" || fixed == "-0" || fixed.empty()) fixed.clear();
    else sig_fixed = significant_in_fixed(a, dec);
  }
  std::string e = best_exp(x, width);
  int sig_exp = 0;
  if (!e.empty()) {
    auto epos = e.find('E');
    std::string mant = e.substr(0, epos);
    sig_exp = static_cast<int>(std::count_if(mant.begin(), mant.end(), ::isdigit));
  }
  // Fixed notation reads better while it loses nothing that E would show
  // and the value is not tiny.
  bool use_fixed =
      !fixed.empty() && (sig_fixed >= std::min(need, sig_exp) || (ex >= -4 && sig_fixed >= 3) || e.empty());
  // Below 1e-5 E-notation wins even when both show the same digits: 0.000001 in twelve columns
  // becomes 1E-6.
  if (ex < -5 && !e.empty() && sig_exp >= sig_fixed) use_fixed = false;
  if (use_fixed && static_cast<int>(fixed.size()) <= width) return right(fixed, width);
  if (!e.empty()) return right(e, width);
  return stars(width);
}

std::string format_fixed(double x, int width, int decimals) {
  if (is_special(x)) return format_missing(x, width);
  if (decimals < 0) decimals = 0;
  if (decimals > 40) decimals = 40;
  std::string s = fixed_text(x, decimals);
  if (width <= 0) return s;
  if (static_cast<int>(s.size()) > width) {
    // Drop the zero before the point first, then decimals.
    auto z = s.find("0.");
    // The position is checked because "10.5" also contains "0." and would turn into "1.5".
    if (z != std::string::npos && (z == 0 || s[z - 1] == '-')) s.erase(z, 1);
    // Each round formats x afresh, so that rounding is never done twice: 123456.789 in eight
    // columns goes from four decimals down to one, 123456.8.
    while (static_cast<int>(s.size()) > width && decimals > 0) {
      s = fixed_text(x, --decimals);
      auto z2 = s.find("0.");
      if (z2 != std::string::npos && (z2 == 0 || s[z2 - 1] == '-')) s.erase(z2, 1);
    }
    if (static_cast<int>(s.size()) > width) return format_best_fit(x, width);
    // Squeezing must not turn a value into zero: 0.0001 in four columns would read .000 and
    // becomes 1E-4. A text that fitted at once is not tested, so a small value may show as 0.00
    // there.
    if (x != 0 && s.find_first_of("123456789") == std::string::npos) return format_best_fit(x, width);
  }
  return right(s, width);
}

std::string format_exp(double x, int width, int mantissa_decimals) {
  if (is_special(x)) return format_missing(x, width);
  if (width <= 0) width = 12;
  if (mantissa_decimals < 0) {
    // best_exp cannot take zero.
    if (x == 0) return right("0", width);
    std::string e = best_exp(x, width);
    return e.empty() ? stars(width) : right(e, width);
  }
  // Here the mantissa keeps its trailing zeros, and decimals are given up one at a time until the
  // text fits.
  for (int md = mantissa_decimals; md >= 0; --md) {
    std::string s = exp_text(x, md, false);
    if (static_cast<int>(s.size()) <= width) return right(s, width);
  }
  return stars(width);
}

std::string format_pvalue(double x, int width, int decimals) {
  if (width < 1) width = 6;
  // This comes before the test for missing values, so they show stars too in so narrow a field.
  if (width <= 2) return std::string("**").substr(0, static_cast<size_t>(width));
  // Two columns are kept for "0." or "<.". The result is at least 1, which the count of zeros
  // below relies on.
  if (decimals < 1 || decimals > width - 2) decimals = width - 2;
  if (is_special(x)) return format_missing(x, width);
  x = std::max(x, 0.0);
  double threshold = std::pow(10.0, -decimals);
  // A value equal to the threshold is not below it and prints as 0.0001 with four decimals.
  if (x < threshold) {
    std::string s = "<." + std::string(static_cast<size_t>(decimals - 1), '0') + "1";
    return right(s, width);
  }
  return format_fixed(x, width, decimals);
}

std::string format_number(double x, int width, int decimals) {
  if (is_best_fit_code(decimals)) return format_best_fit(x, width);
  // Must precede the next test, which would read -99 as 99 mantissa decimals.
  if (decimals == kDecimalsExp) return format_exp(x, width, -1);
  if (decimals < 0) return format_exp(x, width, -decimals);
  return format_fixed(x, width, decimals);
}

std::string format_integer(int64_t v, int width) {
  std::string s = std::to_string(v);
  // Integers have no E-notation to fall back on.
  if (width > 0 && static_cast<int>(s.size()) > width) return stars(width);
  return right(s, width);
}

int choose_decimals(double magnitude, int width) {
  if (is_special(magnitude) || width < 3) return kDecimalsBest;
  double a = std::fabs(magnitude);
  // Magnitudes under 1, zero included, count the one digit before the point and never reach the
  // logarithm. 12345.6 in ten columns has five digits, leaving 10 - 2 - 5 = 3 decimals.
  int intdigits = a < 1 ? 1 : static_cast<int>(std::floor(std::log10(a))) + 1;
  int d = width - 2 - intdigits;  // sign and point
  if (d < 0) return kDecimalsBest;
  return std::min(d, 8);
}

NumberFormat NumberFormat::from_code(int width, int decimals) {
  if (is_best_fit_code(decimals)) return {Kind::Best, width, decimals};
  if (decimals < 0) return {Kind::Exp, width, decimals};
  return {Kind::Fixed, width, decimals};
}

std::string NumberFormat::format(double x) const {
  switch (kind) {
    case Kind::Best: return format_best_fit(x, width);
    case Kind::Fixed: return format_fixed(x, width, decimals);
    case Kind::PValue: return format_pvalue(x, width, decimals);
    // decimals may hold a negative code from from_code or a plain count from parse_format_name, so
    // both signs are accepted.
    case Kind::Exp: return format_exp(x, width, decimals == kDecimalsExp ? -1 : (decimals < 0 ? -decimals : decimals));
    case Kind::Integer:
      if (is_special(x)) return format_missing(x, width);
      // Below this limit a double holds every integer exactly and the conversion to int64_t cannot
      // overflow.
      if (std::fabs(x) < 9e15) return format_integer(static_cast<int64_t>(std::llround(x)), width);
      return format_best_fit(x, width);
    case Kind::Text: break;
  }
  return format_best_fit(x, width);
}

bool parse_format_name(std::string_view name, NumberFormat& out) {
  std::string n;
  for (char c : trim_blanks(name)) n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  size_t i = 0;
  while (i < n.size() && std::isalpha(static_cast<unsigned char>(n[i]))) ++i;
  std::string word = n.substr(0, i);
  // -1 marks a number that the name does not give.
  int w = -1, d = -1;
  size_t j = i;
  if (j < n.size() && std::isdigit(static_cast<unsigned char>(n[j]))) {
    w = 0;
    while (j < n.size() && std::isdigit(static_cast<unsigned char>(n[j]))) w = w * 10 + (n[j++] - '0');
  }
  if (j < n.size() && n[j] == '.') {
    ++j;
    if (j < n.size() && std::isdigit(static_cast<unsigned char>(n[j]))) {
      d = 0;
      while (j < n.size() && std::isdigit(static_cast<unsigned char>(n[j]))) d = d * 10 + (n[j++] - '0');
    }
  }
  // Anything left over refuses the name: "8.4x" stops at the x.
  if (j != n.size()) return false;
  NumberFormat f;
  if (word == "BEST") {
    f = NumberFormat::best(w > 0 ? w : 12);
  } else if (word == "PVALUE" || word == "PNAME") {
    f = {NumberFormat::Kind::PValue, w > 0 ? w : 6, d >= 0 ? d : 4};
  } else if (word.empty() || word == "F") {
    if (w <= 0) return false;
    // Without decimals, or with zero of them, the format is Integer, so a number that is too wide
    // shows stars instead of E-notation.
    f = {d > 0 ? NumberFormat::Kind::Fixed : NumberFormat::Kind::Integer, w, d > 0 ? d : 0};
  } else if (word == "E") {
    f = {NumberFormat::Kind::Exp, w > 0 ? w : 12, d >= 0 ? d : kDecimalsExp};
  } else if (word == "D") {
    // Best fit keeping the decimals of the column together.
    f = {NumberFormat::Kind::Best, w > 0 ? w : 12, kDecimalsBest};
  } else if (word == "$" || word == "CHAR") {
    f = {NumberFormat::Kind::Text, w > 0 ? w : 8, 0};
  } else {
    return false;
  }
  out = f;
  return true;
}

}  // namespace kov
