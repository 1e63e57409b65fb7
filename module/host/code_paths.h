// Which build of a function built twice runs: the wider (AVX2) build or the
// generic one. Both builds give identical results; the choice only changes
// the speed.
//
// The wider build runs when the processor has AVX2, as the module detects it
// itself, and the host's processor-feature word allows AVX (bit
// CPU_FEATURE_AVX): a host that hands over 0 (`kov --cpu-features 0`) gets
// the generic builds. The choice is made once, at the first call, and holds
// for the life of the module.
//
// A function built twice is written once, as an always-inline body, and
// compiled for the default target and, through KOV_WIDE_TARGET, for AVX2.
// Neither target has fused multiply-adds and nothing is compiled with
// reassociation, so both builds round every operation the same way: the
// wider build only gets the wider registers and the three-operand forms.
#pragma once

#include <cstdint>

namespace kovdorv {

// The rule itself, for given answers.
bool wide_build_allowed(bool processor_has_avx2, uint32_t host_feature_word);

// The processor's own answer: AVX2 present (and enabled by the system).
bool processor_has_avx2();
// The same for AVX.
bool processor_has_avx();

// The choice for this process: wide_build_allowed(processor_has_avx2(),
// host_cpu_features) as it stood at the first call.
bool use_wide_builds();

// The choice of the one kernel whose AVX path follows the host's word rather
// than the processor test (the packed row dot product): the word's AVX bit,
// and (so that a wrong word cannot fault) the processor's AVX, as they stood
// at the first call.
bool use_avx_row_path();

// "avx2" or "generic": the builds this process runs.
const char* wide_builds_name();

}  // namespace kovdorv

#if defined(__x86_64__) && defined(__GNUC__)
#define KOV_HAVE_WIDE_BUILDS 1
#define KOV_WIDE_TARGET __attribute__((target("avx2")))
#define KOV_AVX_TARGET __attribute__((target("avx")))
#else
#define KOV_HAVE_WIDE_BUILDS 0
#define KOV_WIDE_TARGET
#define KOV_AVX_TARGET
#endif
#define KOV_BODY __attribute__((always_inline)) inline

// KOV_TWO_BUILDS(ret, name, (parameters), (arguments)) defines, from the
// always-inline body name##_body, the generic build name##_generic, the wider
// build name##_wide and name itself, which runs the build chosen once by
// use_wide_builds(). Declare the two builds where tests can reach them.
#define KOV_TWO_BUILDS(ret, name, params, args)                                                       \
  ret name##_generic params { return name##_body args; }                                              \
  KOV_WIDE_TARGET ret name##_wide params { return name##_body args; }                                 \
  ret name params {                                                                                   \
    static ret(*const chosen) params = ::kovdorv::use_wide_builds() ? &name##_wide : &name##_generic; \
    return chosen args;                                                                               \
  }

// KOV_CHOSEN_BUILD(ret, name, (parameters), (arguments), generic, wide)
// defines name, which runs `wide` or `generic` as use_wide_builds() chose
// once: for two builds written apart (the wider one with intrinsics of its
// own), which must still give the same results.
#define KOV_CHOSEN_BUILD(ret, name, params, args, generic, wide)                        \
  ret name params {                                                                     \
    static ret(*const chosen) params = ::kovdorv::use_wide_builds() ? &wide : &generic; \
    return chosen args;                                                                 \
  }

// KOV_AVX_AND_SSE_BUILDS(ret, name, (parameters), (arguments)): routines that
// come as two routines and no choice between them: name, the build for the
// baseline (SSE2) instruction set, and name##_avx, the build for AVX.
#define KOV_AVX_AND_SSE_BUILDS(ret, name, params, args) \
  ret name params { return name##_body args; }          \
  KOV_AVX_TARGET ret name##_avx params { return name##_body args; }
