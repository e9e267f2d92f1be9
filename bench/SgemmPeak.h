#pragma once
// The yardstick of the network benchmarks: a large square single-threaded
// sgemm, registered by each benchmark program that reports GFLOP/s so that
// the peak is measured in the same run, on the same core, as the figures it
// is set against.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "common/Allocator.h"
#include "nn/layers/VectorMath.h"

namespace quarro_bench {

inline void BM_SgemmPeak(benchmark::State& state) {
    using Floats = std::vector<float, Common::Allocator<float, 64>>;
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
        BasecallCore::VectorMath::Sgemm(false, false, n, n, n, 1.0f, A.data(), n, B.data(), n, 0.0f, C.data(),
                                        n);
        benchmark::DoNotOptimize(C.data());
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * n * n * static_cast<double>(n),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace quarro_bench
