#pragma once

// The register tiles behind VectorMath::Product, written once for every
// vector width. Each kernel file includes this with its own vector type and
// is compiled for its own instruction set; everything here has internal
// linkage and no standard header is included, so that no code built for a
// wider instruction set than the processor's can be shared with other files.
//
// A vector type V offers, over V::kLanes floats:
//   Vec Zero(); Vec Load(p); Vec Broadcast(p); Vec Add(a, b); Store(p, v);
//   Vec MulAdd(a, b, c): a * b + c, fused (rounded once) wherever the
//       instruction set has it;
//   Part PartOf(n): the first n lanes (1..kLanes) of a vector;
//   Vec LoadPart(p, part); StorePart(p, v, part): those lanes, the others
//       read as 0 and left untouched;
// and the tile shapes: kMaxVectors (widest panel, in vectors, of a tile of
// one row), kPanelVectors (widest panel of a tile of several rows) and
// RowsFor(vectors) (rows of a tile of that width).
//
// Every element of the product is one accumulator: zero, then MulAdd of
// a[k] and b[k] for k = 0 .. K - 1 in order, then added once to C when
// accumulating. The lanes are independent, so an element's value depends on
// neither the tile it lies in nor the width of the vectors.

#include <cstdint>

namespace BasecallCore::VectorMath {
namespace {

template <class V, int Rows, int Vectors>
inline void ProductTile(int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C,
                        std::int64_t ldc, int lastLanes, bool accumulate) {
    using Vec = typename V::Vec;
    const typename V::Part part = V::PartOf(lastLanes);
    Vec acc[Rows][Vectors];
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < Vectors; ++j) {
            acc[i][j] = V::Zero();
        }
    }
    for (int k = 0; k < K; ++k) {
        const float* b = B + k * ldb;
        Vec row[Vectors];
#pragma GCC unroll 16
        for (int j = 0; j + 1 < Vectors; ++j) {
            row[j] = V::Load(b + j * V::kLanes);
        }
        row[Vectors - 1] = V::LoadPart(b + (Vectors - 1) * V::kLanes, part);
#pragma GCC unroll 8
        for (int i = 0; i < Rows; ++i) {
            const Vec a = V::Broadcast(A + i * lda + k);
#pragma GCC unroll 16
            for (int j = 0; j < Vectors; ++j) {
                acc[i][j] = V::MulAdd(a, row[j], acc[i][j]);
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
        float* c = C + i * ldc;
#pragma GCC unroll 16
        for (int j = 0; j + 1 < Vectors; ++j) {
            const Vec sum = accumulate ? V::Add(V::Load(c + j * V::kLanes), acc[i][j]) : acc[i][j];
            V::Store(c + j * V::kLanes, sum);
        }
        float* tail = c + (Vectors - 1) * V::kLanes;
        const Vec last =
            accumulate ? V::Add(V::LoadPart(tail, part), acc[i][Vectors - 1]) : acc[i][Vectors - 1];
        V::StorePart(tail, last, part);
    }
}

// A tile of `rows` rows (1 .. RowsFor(Vectors)) of a panel Vectors wide.
template <class V, int Vectors, int Rows = 1>
inline void ProductRows(int rows, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                        float* C, std::int64_t ldc, int lastLanes, bool accumulate) {
    if constexpr (Rows < V::RowsFor(Vectors)) {
        if (rows != Rows) {
            ProductRows<V, Vectors, Rows + 1>(rows, K, A, lda, B, ldb, C, ldc, lastLanes, accumulate);
            return;
        }
    }
    ProductTile<V, Rows, Vectors>(K, A, lda, B, ldb, C, ldc, lastLanes, accumulate);
}

// A tile of a panel `vectors` wide (1 .. kMaxVectors).
template <class V, int Vectors = 1>
inline void ProductPanel(int vectors, int rows, int K, const float* A, std::int64_t lda, const float* B,
                         std::int64_t ldb, float* C, std::int64_t ldc, int lastLanes, bool accumulate) {
    if constexpr (Vectors < V::kMaxVectors) {
        if (vectors != Vectors) {
            ProductPanel<V, Vectors + 1>(vectors, rows, K, A, lda, B, ldb, C, ldc, lastLanes, accumulate);
            return;
        }
    }
    ProductRows<V, Vectors>(rows, K, A, lda, B, ldb, C, ldc, lastLanes, accumulate);
}

// C (+)= A . B. The columns go in panels as even as the widest panel
// allows, each panel from top to bottom in tiles of its rows, so that a
// panel of B is read from the cache for every tile after the first.
template <class V>
void ProductOf(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
               float* C, std::int64_t ldc, bool accumulate) {
    if (M <= 0 || N <= 0) {
        return;
    }
    const int vectors = (N + V::kLanes - 1) / V::kLanes;
    const int widest = M == 1 ? V::kMaxVectors : V::kPanelVectors;
    const int panels = (vectors + widest - 1) / widest;
    int first = 0;
    for (int p = 0; p < panels; ++p) {
        const int width = vectors / panels + (p < vectors % panels ? 1 : 0);
        const int end = first + width;
        const int lastLanes = end * V::kLanes <= N ? V::kLanes : N - (end - 1) * V::kLanes;
        const int tileRows = width > V::kPanelVectors ? 1 : V::RowsFor(width);
        for (int i = 0; i < M; i += tileRows) {
            const int rows = M - i < tileRows ? M - i : tileRows;
            ProductPanel<V>(width, rows, K, A + i * lda, lda, B + first * V::kLanes, ldb,
                            C + i * ldc + first * V::kLanes, ldc, lastLanes, accumulate);
        }
        first = end;
    }
}

}  // namespace
}  // namespace BasecallCore::VectorMath
