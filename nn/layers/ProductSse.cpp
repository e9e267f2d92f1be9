// The baseline instruction set: no FMA, so every product is rounded
// before it is added.
#include <immintrin.h>

#include "nn/layers/ProductKernels.h"
#include "nn/layers/ProductTile.h"

namespace BasecallCore::VectorMath {

namespace {

// Vector type handed to ProductOf, which picks the tile shapes from its constants and reaches
// memory only through its load and store functions.
struct Sse {
    using Vec = __m128;
    static constexpr int kLanes = 4;
    static constexpr int kMaxVectors = 8;
    static constexpr int kPanelVectors = 2;
    // Four rows of two vectors keep 8 accumulators, 2 vectors of B and a broadcast live, within
    // the 16 registers of x86-64. Wider panels occur only when A has a single row.
    static constexpr int RowsFor(int vectors) { return vectors <= 2 ? 4 : 1; }

    using Part = int;
    // A part is the plain lane count, since SSE has no mask registers.
    static Part PartOf(int n) { return n; }
    static Vec Zero() { return _mm_setzero_ps(); }
    static Vec Load(const float* p) { return _mm_loadu_ps(p); }
    // Copies just n floats, so nothing past the end of a row of B or C is read.
    static Vec LoadPart(const float* p, int n) {
        if (n >= kLanes) {
            return _mm_loadu_ps(p);
        }
        alignas(16) float lanes[kLanes] = {};
        for (int i = 0; i < n; ++i) {
            lanes[i] = p[i];
        }
        return _mm_load_ps(lanes);
    }
    static Vec Broadcast(const float* p) { return _mm_set1_ps(*p); }
    static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static void Store(float* p, Vec v) { _mm_storeu_ps(p, v); }
    // Leaves the floats after the last column untouched. With N = 10 and several rows, the panels
    // are 2 and 1 vectors wide, and the second stores 10 - 2 * 4 = 2 lanes.
    static void StorePart(float* p, Vec v, int n) {
        if (n >= kLanes) {
            _mm_storeu_ps(p, v);
            return;
        }
        alignas(16) float lanes[kLanes];
        _mm_store_ps(lanes, v);
        for (int i = 0; i < n; ++i) {
            p[i] = lanes[i];
        }
    }
};

}  // namespace

void ProductSse(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                float* C, std::int64_t ldc, bool accumulate) {
    ProductOf<Sse>(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
}

}  // namespace BasecallCore::VectorMath
