#pragma once

// SLEEF's 256-bit and 512-bit kernels. The library is built for the x86-64
// baseline, so sleef.h declares only its 128-bit functions here; the wider
// ones are called from functions compiled for their instruction sets and
// chosen at run time, so one binary serves every machine and uses the
// widest kernels the processor has.

#include <immintrin.h>
#include <sleef.h>

#ifndef __AVX__
extern "C" {
__attribute__((target("avx2,fma"))) __m256d Sleef_expd4_u10avx2(__m256d);
__attribute__((target("avx2,fma"))) __m256d Sleef_logd4_u10avx2(__m256d);
__attribute__((target("avx2,fma"))) __m256 Sleef_expf8_u10avx2(__m256);
__attribute__((target("avx2,fma"))) __m256 Sleef_logf8_u10avx2(__m256);
}
#endif
#ifndef __AVX512F__
extern "C" {
__attribute__((target("avx512f"))) __m512 Sleef_expf16_u10avx512f(__m512);
__attribute__((target("avx512f"))) __m512 Sleef_logf16_u10avx512f(__m512);
__attribute__((target("avx512f"))) __m512d Sleef_expd8_u10avx512f(__m512d);
__attribute__((target("avx512f"))) __m512d Sleef_logd8_u10avx512f(__m512d);
}
#endif
