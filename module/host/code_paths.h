// Which build of a function built twice runs: the wider (AVX2) build or the
// generic one. Both builds give identical results; the choice only changes
// the speed.
//
// The wider build runs when the processor has AVX2, as the module detects it
// itself, and the host's processor-feature word allows AVX (bit
// CPU_FEATURE_AVX): a host that hands over 0 (`kov --cpu-features 0`) gets
// the generic builds. The choice is made once, at the first call, and holds
// for the life of the module.
#pragma once

#include <cstdint>

namespace kovdorv {

// The rule itself, for given answers.
bool wide_build_allowed(bool processor_has_avx2, uint32_t host_feature_word);

// The processor's own answer: AVX2 present (and enabled by the system).
bool processor_has_avx2();

// The choice for this process: wide_build_allowed(processor_has_avx2(),
// host_cpu_features) as it stood at the first call.
bool use_wide_builds();

}  // namespace kovdorv
