// Functions compiled twice, for the baseline and for AVX2, the processor's
// choosing at load time: put KOV_AVX2_CLONES in the function's attribute
// list. ThreadSanitizer builds (and other compilers) have one version: the
// clones' dispatcher runs while the program is loaded, before the
// sanitizer's run time is ready for instrumented code.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOV_AVX2_CLONES target_clones("avx2", "default")
#else
#define KOV_AVX2_CLONES
#endif
