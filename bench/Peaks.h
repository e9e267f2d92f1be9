#pragma once
// The yardsticks of the network benchmarks, registered by each benchmark
// program that reports GFLOP/s so that they are measured in the same run, on
// the same core, as the figures they are set against: the core's
// floating-point peak (fused multiply-adds on registers only, at the widest
// vector width the processor has) and a large square single-threaded BLAS
// sgemm.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <cstddef>
#include <random>
#include <vector>

#include "common/Allocator.h"
#include "nn/layers/VectorMath.h"

namespace quarro_bench {

namespace peaks {

// Twelve independent chains keep every FMA unit busy through the
// instruction's latency (four cycles on current cores, two units). Each
// call makes 12 x kSteps multiply-adds of one vector each.
constexpr long kSteps = 4096;

#define QUARRO_PEAK_CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

__attribute__((target("avx512f"), noinline)) inline float FmaLoop512(float seed) {
#define QUARRO_PEAK_DECLARE(i) __m512 a##i = _mm512_set1_ps(seed + i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_DECLARE)
#undef QUARRO_PEAK_DECLARE
    const __m512 m = _mm512_set1_ps(0.999f);
    const __m512 c = _mm512_set1_ps(1e-3f);
    for (long s = 0; s < kSteps; ++s) {
#define QUARRO_PEAK_STEP(i) a##i = _mm512_fmadd_ps(a##i, m, c);
        QUARRO_PEAK_CHAINS(QUARRO_PEAK_STEP)
#undef QUARRO_PEAK_STEP
    }
    __m512 sum = _mm512_setzero_ps();
#define QUARRO_PEAK_SUM(i) sum = _mm512_add_ps(sum, a##i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_SUM)
#undef QUARRO_PEAK_SUM
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx2,fma"), noinline)) inline float FmaLoop256(float seed) {
#define QUARRO_PEAK_DECLARE(i) __m256 a##i = _mm256_set1_ps(seed + i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_DECLARE)
#undef QUARRO_PEAK_DECLARE
    const __m256 m = _mm256_set1_ps(0.999f);
    const __m256 c = _mm256_set1_ps(1e-3f);
    for (long s = 0; s < kSteps; ++s) {
#define QUARRO_PEAK_STEP(i) a##i = _mm256_fmadd_ps(a##i, m, c);
        QUARRO_PEAK_CHAINS(QUARRO_PEAK_STEP)
#undef QUARRO_PEAK_STEP
    }
    __m256 sum = _mm256_setzero_ps();
#define QUARRO_PEAK_SUM(i) sum = _mm256_add_ps(sum, a##i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_SUM)
#undef QUARRO_PEAK_SUM
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    return lanes[0];
}

// Without FMA a multiply and an add per lane, counted as the two
// operations they are.
__attribute__((noinline)) inline float MulAddLoop128(float seed) {
#define QUARRO_PEAK_DECLARE(i) __m128 a##i = _mm_set1_ps(seed + i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_DECLARE)
#undef QUARRO_PEAK_DECLARE
    const __m128 m = _mm_set1_ps(0.999f);
    const __m128 c = _mm_set1_ps(1e-3f);
    for (long s = 0; s < kSteps; ++s) {
#define QUARRO_PEAK_STEP(i) a##i = _mm_add_ps(_mm_mul_ps(a##i, m), c);
        QUARRO_PEAK_CHAINS(QUARRO_PEAK_STEP)
#undef QUARRO_PEAK_STEP
    }
    __m128 sum = _mm_setzero_ps();
#define QUARRO_PEAK_SUM(i) sum = _mm_add_ps(sum, a##i);
    QUARRO_PEAK_CHAINS(QUARRO_PEAK_SUM)
#undef QUARRO_PEAK_SUM
    return _mm_cvtss_f32(sum);
}

#undef QUARRO_PEAK_CHAINS

}  // namespace peaks

inline void BM_FmaPeak(benchmark::State& state) {
    using BasecallCore::VectorMath::HasAvx2;
    using BasecallCore::VectorMath::HasAvx512;
    const int lanes = HasAvx512() ? 16 : HasAvx2() ? 8 : 4;
    state.SetLabel(HasAvx512() ? "AVX-512" : HasAvx2() ? "AVX2" : "SSE");
    float seed = 1.0f;
    for (auto _ : state) {
        seed = HasAvx512() ? peaks::FmaLoop512(seed)
               : HasAvx2() ? peaks::FmaLoop256(seed)
                           : peaks::MulAddLoop128(seed);
        benchmark::DoNotOptimize(seed);
        seed = 1.0f + seed * 1e-9f;
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * 12 * lanes * static_cast<double>(peaks::kSteps),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

inline void BM_SgemmPeak(benchmark::State& state) {
    using Floats = std::vector<float, Common::Allocator<float, 64>>;
    // The engine's own threads are its parallelism; BLAS computes on the
    // calling thread.
    openblas_set_num_threads(1);
    const int n = static_cast<int>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Floats A(count);
    Floats B(count);
    Floats C(count);
    for (float& x : A) x = dist(gen);
    for (float& x : B) x = dist(gen);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, A.data(), n, B.data(), n, 0.0f,
                    C.data(), n);
        benchmark::DoNotOptimize(C.data());
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * n * n * static_cast<double>(n),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace quarro_bench
