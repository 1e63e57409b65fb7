/*
 * Holds the records that describe the module to its host and the entry points that hand them out.
 * mcn_main stores the host's pointers in globals, then cache_host_context reads the stored context
 * to set host_cpu_features, so that order matters. It returns image_information, whose descriptor
 * list leads to run_procedure. qzsalbk1 copies version_record byte by byte, so the pointers in the
 * copy still lead to this module's static texts.
 */
#include "module/host/image.h"

#include <array>
#include <cstring>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/host/kernel_calls.h"

namespace kovdorv {
namespace {

// "Www Mmm dd hh:mm:ss UTC yyyy" from the compiler's date and time.
constexpr std::array<char, 29> make_time_stamp() {
  constexpr const char* date = __DATE__;  // "Mmm dd yyyy"
  constexpr const char* time = __TIME__;  // "hh:mm:ss"
  constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr const char* days = "SunMonTueWedThuFriSat";
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2]) month = m + 1;
  }
  // __DATE__ pads a one-digit day with a blank, which counts as 0 tens.
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  int year = (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
  constexpr int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so that a leap day takes effect only from
  // March on. For 1 January 2000, y is 1999 and the sum 2484, which leaves 6: Saturday, with
  // Sunday as 0.
  const int y = month < 3 ? year - 1 : year;
  const int weekday = (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7;
  // 3 + 1 + 6 + 1 + 8 + 5 + 4 = 28 characters and the NUL fill the array exactly.
  std::array<char, 29> s{};
  int k = 0;
  for (int i = 0; i < 3; ++i) s[k++] = days[3 * weekday + i];
  s[k++] = ' ';
  for (int i = 0; i < 6; ++i) s[k++] = date[i];
  s[k++] = ' ';
  for (int i = 0; i < 8; ++i) s[k++] = time[i];
  for (const char c : {' ', 'U', 'T', 'C', ' '}) s[k++] = c;
  for (int i = 7; i < 11; ++i) s[k++] = date[i];
  s[k] = '\0';
  return s;
}

// Evaluated at compile time, so a month that matched nothing would stop the build at offsets[-1]
// instead of giving a wrong stamp.
constexpr std::array<char, 29> kTimeStamp = make_time_stamp();
constexpr char kHotfix[] = "KOV_VERSION_HOTFIX_NUMBER=                                       ";
constexpr char kImageDescription[] = "SALBEK_IMAGE_DESCRIPTION=                                        ";
static_assert(sizeof kHotfix == 66 && sizeof kImageDescription == 66, "marker fields are 65 characters");
constexpr char kReleaseId[] = "kovdorv-0.1.0-main";
static_assert(sizeof kReleaseId == 19);
constexpr char kBuildBranch[] = "kovdorv-main-branch-0001-linux";
static_assert(sizeof kBuildBranch == 31);
constexpr char kBuildId[] = "kovdorv-build-000001";
static_assert(sizeof kBuildId == 21);
constexpr char kNotice[] = "kovdorv: nonlinear regression by least squares.";

}  // namespace

// Stand-in until the procedure driver is linked in; its definition replaces this one.
__attribute__((weak)) int32_t run_procedure() {
  host_internal_error("procedure %s not built: no procedure entry in this module", "kovdorv");
  return RC_SETUP_FAILED;
}

// The name is eight characters padded with a blank and has no terminator. The entry is whichever
// run_procedure the linker keeps.
ProcedureDescriptor procedure_descriptor = {
    0xFFFF0000u, 1024, 1024, {'k', 'o', 'v', 'd', 'o', 'r', 'v', ' '}, 0, &run_procedure, 3, 0x4B4F5644u, 1,
};

// The descriptor pointer aims at this record's own list, which ends with a null; a copy of the
// record would still point here.
ImageInformation image_information = {
    "KOV_Image_Information=",
    IMAGE_RECORD_TAG,
    8,
    "0.1",
    "kovdorv-0.1.0-main",
    __DATE__,
    image_information.list,
    kNotice,
    "001",
    {&procedure_descriptor, nullptr},
};

VersionRecord version_record = {
    kReleaseId,
    kBuildBranch,
    "",
    0x0000000100000001ull,
    "mekt",
    "k001",
    "mekt",
    kBuildId,
    "",
    "version",
    "::",
    "",
    kHotfix,
    "kovdorv01",
    kImageDescription,
    "lnx64",
    kTimeStamp.data(),
    {},
};

HostContext* cache_host_context() {
  HostContext* c = host_context;
  const uint32_t* word = (c != nullptr && c->processor != nullptr) ? c->processor->feature_word : nullptr;
  // Written on every call, so a context without a feature word resets an earlier value to 0, which
  // selects the generic builds.
  host_cpu_features = word != nullptr ? *word : 0;
  return c;
}

int32_t kovdorv_image_entry(int32_t) { return 1; }

}  // namespace kovdorv

extern "C" kovdorv::ImageInformation* mcn_main(kovdorv::HostContext* context, void* data) {
  kovdorv::host_context = context;
  kovdorv::host_load_data = data;
  kovdorv::cache_host_context();
  kovdorv::kernel_services = context != nullptr ? context->kernel_services : nullptr;
  return &kovdorv::image_information;
}

extern "C" int32_t qzsalbk1(void* buffer) {
  // The buffer must hold the whole record, 208 bytes; a null buffer is skipped and still returns
  // 0.
  if (buffer != nullptr) std::memcpy(buffer, &kovdorv::version_record, sizeof kovdorv::version_record);
  return 0;
}
