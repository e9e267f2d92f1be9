// Compiled with AVX2 and FMA enabled (nn/CMakeLists.txt): called only on
// processors that have both.
#include <immintrin.h>

#include "nn/layers/ProductKernels.h"
#include "nn/layers/ProductTile.h"

namespace BasecallCore::VectorMath {

namespace {

struct Avx2 {
    using Vec = __m256;
    static constexpr int kLanes = 8;
    // 12 accumulators, the panel of B and a broadcast in 16 registers; a
    // row alone takes B from memory operands, twelve vectors at a time.
    static constexpr int kMaxVectors = 12;
    static constexpr int kPanelVectors = 3;
    static constexpr int RowsFor(int vectors) {
        return vectors == 1 ? 8 : vectors == 2 ? 6 : vectors == 3 ? 4 : 1;
    }

    struct Part {
        int lanes;
        __m256i mask;
    };
    static Part PartOf(int n) {
        return {n, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))};
    }
    static Vec Zero() { return _mm256_setzero_ps(); }
    static Vec Load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec LoadPart(const float* p, const Part& part) {
        return part.lanes >= kLanes ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, part.mask);
    }
    static Vec Broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
    static Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static void Store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static void StorePart(float* p, Vec v, const Part& part) {
        if (part.lanes >= kLanes) {
            _mm256_storeu_ps(p, v);
            return;
        }
        // Through the stack: masked stores are slow on some processors.
        alignas(32) float lanes[kLanes];
        _mm256_store_ps(lanes, v);
        for (int i = 0; i < part.lanes; ++i) {
            p[i] = lanes[i];
        }
    }
};

}  // namespace

void ProductAvx2(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                 float* C, std::int64_t ldc, bool accumulate) {
    ProductOf<Avx2>(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
}

}  // namespace BasecallCore::VectorMath
