// What the host tells the module about the machine: processor features read
// with CPUID, and clocks.
#pragma once

#include <cstdint>

namespace kov {

struct CpuFeatures {
  bool avx = false;     // the processor and the operating system support AVX
  bool rdrand = false;  // the processor has the hardware random-number instruction
  // The feature word handed to the module at load; bit 0x20 means AVX.
  uint32_t feature_word() const { return avx ? 0x20u : 0u; }
};

CpuFeatures detect_cpu_features();

// Milliseconds of the system clock, with the sub-millisecond fraction.
double clock_ms();
// Seconds of a steady clock (for differences).
double steady_seconds();

}  // namespace kov
