/*
 * Combines a processor test with the AVX bit of host_cpu_features to choose between builds. Both
 * choices are function-local statics, so the host's word must be stored before the first call;
 * later changes have no effect. On other compilers or processors the tests answer false.
 */
#include "module/host/code_paths.h"

#include "module/abi/host_globals.h"
#include "module/abi/host_records.h"

namespace kovdorv {

bool wide_build_allowed(bool processor_has_avx2, uint32_t host_feature_word) {
  return processor_has_avx2 && (host_feature_word & CPU_FEATURE_AVX) != 0;
}

bool processor_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool processor_has_avx() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx") != 0;
#else
  return false;
#endif
}

bool use_wide_builds() {
  static const bool wide = wide_build_allowed(processor_has_avx2(), host_cpu_features);
  return wide;
}

bool use_avx_row_path() {
  // The AVX answer takes the AVX2 parameter's place, so a processor with AVX alone can pass here.
  static const bool avx = wide_build_allowed(processor_has_avx(), host_cpu_features);
  return avx;
}

const char* wide_builds_name() { return use_wide_builds() ? "avx2" : "generic"; }

}  // namespace kovdorv
