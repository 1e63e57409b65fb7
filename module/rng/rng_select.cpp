// Selection of a generator family by name.
#include <cstring>
#include <string>

#include "module/host/name_value.h"
#include "module/host/text_helpers.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_stream.h"

namespace kovdorv {
namespace {

// The nineteen families.
struct Family {
  const char* name;  // as its record will name it
  RngInitFn init;
};

// Each enumerator indexes kFamilies, so the two lists must keep the same order; the size check
// below counts rows but would not notice two swapped.
enum FamilyIndex {
  XOR64,
  XOR128,
  XOR1024,
  XOR4096,
  XORGENS,
  FRY2X64,
  FRY2X32,
  RDRAND,
  SUBKEY32,
  SUBKEY64,
  RANUNI,
  PCG32I,
  PCG64I,
  MH3,
  MT64,
  MT1998,
  MT2002,
  MTHYBRID,
  FRY4X64
};

constexpr Family kFamilies[] = {
    {"XOR64", &init_xor64_method},       {"XOR128", &init_xor128_method},   {"XOR1024", &init_xor1024_method},
    {"XOR4096", &init_xor4096_method},   {"XORGENS", &init_xorgens_method}, {"FRY2X64", &init_fry2x64_method},
    {"FRY2X32", &init_fry2x32_method},   {"RDRAND", &init_rdrand_method},   {"SUBKEY32", &init_subkey32_method},
    {"SUBKEY64", &init_subkey64_method}, {"RANUNI", &init_ranuni_method},   {"PCG32I", &init_pcg32i_method},
    {"PCG64I", &init_pcg64i_method},     {"MH3", &init_mh3_method},         {"MT64", &init_mt64_method},
    {"MT1998", &init_mt1998_method},     {"MT32", &init_mt2002_method},     {"MTHYBRID", &init_mthybrid_method},
    {"FRY4X64", &init_fry4x64_method},
};

// The selector names, grouped by first letter, in look-up order.
struct Selector {
  const char16_t* name;
  FamilyIndex family;
};
// Several names lead to one family: TF, TF4 and THREEFRY all give FRY4X64. MT stands before
// MT1998, so the look-up relies on whole names being compared, not prefixes.
constexpr Selector kSelectors[] = {
    {u"FRY2X32", FRY2X32},
    {u"FRY2X64", FRY2X64},
    {u"FRY4X64", FRY4X64},
    {u"HARD", RDRAND},
    {u"HARDWARE", RDRAND},
    {u"MH3", MH3},
    {u"MT", MT64},
    {u"MT1998", MT1998},
    {u"MT2002", MT2002},
    {u"MT32", MT2002},
    {u"MT64", MT64},
    {u"MTHYBRID", MTHYBRID},
    {u"PCG", PCG64I},
    {u"PCG32I", PCG32I},
    {u"PCG64I", PCG64I},
    {u"RANUNI", RANUNI},
    {u"RDRAND", RDRAND},
    {u"SUBKEY32", SUBKEY32},
    {u"SUBKEY64", SUBKEY64},
    {u"TF", FRY4X64},
    {u"TF2", FRY2X64},
    {u"TF4", FRY4X64},
    {u"THREEFRY", FRY4X64},
    {u"THREEFRY2X32", FRY2X32},
    {u"THREEFRY2X64", FRY2X64},
    {u"THREEFRY4X64", FRY4X64},
    {u"TRNG", RDRAND},
    {u"XOR64", XOR64},
    {u"XOR128", XOR128},
    {u"XOR1024", XOR1024},
    {u"XOR4096", XOR4096},
    {u"XORGENS", XORGENS},
};
static_assert(std::size(kSelectors) == 32);
static_assert(std::size(kFamilies) == 19);

// Installs the default generator in place of the requested one and says so.
uint32_t fall_back(RngMethod* method, uint64_t flags, uint32_t message, const std::u16string& requested,
                   int32_t status) {
  // The default goes in first because the message takes the replacement's name from the record.
  // With RNG_STREAM_FALLBACK_TOLD set the message is left out, but the status is still returned.
  init_mthybrid_method(method, flags);
  if ((flags & RNG_STREAM_FALLBACK_TOLD) == 0) report_rng_fallback(message, requested.c_str(), method->name);
  return static_cast<uint32_t>(status);
}

}  // namespace

// Resolves the name in the order argument, option, default. The result is 0 when the chosen family
// was installed, or when `method` is null; otherwise it is a status and the default generator is
// in place.
uint32_t select_rng_method(const void* name, int32_t length, RngMethod* method, uint64_t flags) {
  if (method == nullptr) return 0;
  const bool wide = (flags & RNG_STREAM_WIDE_NAME) != 0;
  bool have_name = false;
  if (name != nullptr) {
    const auto* narrow = static_cast<const char*>(name);
    const auto* utf16 = static_cast<const char16_t*>(name);
    int64_t n = length;
    if (n < 0) n = wide ? get_wide_text_length(utf16) : get_text_length(narrow);
    // The cast to unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of extending its sign
    // to 0xFFE9.
    auto unit = [&](int64_t i) -> char16_t { return wide ? utf16[i] : static_cast<unsigned char>(narrow[i]); };
    while (n > 0 && unit(n - 1) == u' ') --n;
    int64_t first = 0;
    while (first < n && unit(first) == u' ') ++first;
    // A blank or empty name counts as none, which leads to the option.
    if (n > first) {
      // `>=` leaves room for the terminator. A longer name cannot be held in wide_name, so it is
      // gathered in a string of its own for the message.
      if (n - first >= RNG_NAME_CAPACITY) {
        std::u16string requested;
        for (int64_t i = first; i < n; ++i) requested.push_back(unit(i));
        return fall_back(method, flags, RNG_MSG_UNKNOWN_METHOD, requested, RNG_STATUS_UNKNOWN_METHOD);
      }
      const auto count = static_cast<int32_t>(n - first);
      std::memset(method->wide_name, 0, sizeof method->wide_name);
      int32_t converted = count;
      if (wide) {
        std::memcpy(method->wide_name, utf16 + first, sizeof(char16_t) * static_cast<size_t>(count));
      } else {
        converted = copy_name_to_wide(narrow + first, method->wide_name, count);
      }
      // A failed conversion gives 0 units: the name becomes empty and the option is asked instead.
      method->wide_name[converted > 0 ? converted : 0] = 0;
      have_name = converted > 0;
    }
  }
  if (!have_name) {
    qznrtget(u"OSENV.KOV_RNG_METHOD", 0, method->wide_name, 15);
    // An empty option value is no error: the default is installed without a message.
    if (method->wide_name[0] == 0) {
      init_mthybrid_method(method, flags);
      return 0;
    }
  }
  // Copied out because the initialisers work on the record that holds wide_name, and a fallback
  // still has to quote the requested name.
  const std::u16string requested(method->wide_name);
  const auto requested_length = static_cast<int64_t>(requested.size());
  for (const Selector& s : kSelectors) {
    if (!equal_wide_nocase(requested.c_str(), requested_length, s.name, get_wide_text_length(s.name))) continue;
    kFamilies[s.family].init(method, flags);
    // Only the hardware generator depends on the instruction; every other
    // family stays installed whatever the processor.
    if (s.family == RDRAND && has_hardware_rng() == 0) {
      // Replaces the hardware family installed just above, so the record ends up with the default
      // one.
      return fall_back(method, flags, RNG_MSG_NO_HARDWARE, requested, RNG_STATUS_NO_HARDWARE);
    }
    return 0;
  }
  return fall_back(method, flags, RNG_MSG_UNKNOWN_METHOD, requested, RNG_STATUS_UNKNOWN_METHOD);
}

}  // namespace kovdorv
