/*
 * Probes x86 processor features with CPUID and reads two clocks; on other processors every feature
 * stays false.
 */
#include "platform/core/system_info.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kov {

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.rdrand = (ecx & (1u << 30)) != 0;
    bool osxsave = (ecx & (1u << 27)) != 0;
    bool avx = (ecx & (1u << 28)) != 0;
    // XGETBV is an invalid instruction unless the system has set OSXSAVE, so both bits are tested
    // first.
    if (avx && osxsave) {
      // The operating system must save the vector registers (XCR0 bits 1 and 2).
      unsigned lo = 0, hi = 0;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      // Both bits must be set: a low word of 7 passes, 3 does not.
      f.avx = (lo & 6u) == 6u;
    }
  }
#endif
  return f;
}

double clock_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kov
