// Compiled with AVX-512F enabled (nn/CMakeLists.txt): called only on
// processors that have it.
#include <immintrin.h>

#include "nn/layers/ProductKernels.h"
#include "nn/layers/ProductTile.h"

namespace BasecallCore::VectorMath {

namespace {

struct Avx512 {
    using Vec = __m512;
    static constexpr int kLanes = 16;
    // 24 accumulators, the panel of B and a broadcast in 32 registers; a
    // row alone streams B from the cache, twelve vectors at a time.
    static constexpr int kMaxVectors = 12;
    static constexpr int kPanelVectors = 6;
    static constexpr int RowsFor(int vectors) {
        return vectors <= 3 ? 8 : vectors == 4 ? 6 : vectors <= 6 ? 4 : 1;
    }

    using Part = __mmask16;
    static Part PartOf(int n) {
        return n >= kLanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1u);
    }
    static Vec Zero() { return _mm512_setzero_ps(); }
    static Vec Load(const float* p) { return _mm512_loadu_ps(p); }
    static Vec LoadPart(const float* p, Part part) { return _mm512_maskz_loadu_ps(part, p); }
    static Vec Broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
    static Vec Add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static void Store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static void StorePart(float* p, Vec v, Part part) { _mm512_mask_storeu_ps(p, part, v); }
};

}  // namespace

void ProductAvx512(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                   float* C, std::int64_t ldc, bool accumulate) {
    ProductOf<Avx512>(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
}

}  // namespace BasecallCore::VectorMath
