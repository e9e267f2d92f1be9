#pragma once

// The product kernels of each vector width, as VectorMath::Product calls
// them once it has chosen the width (see VectorMath.h for the contract).
// Each lives in its own file compiled for its own instruction set.

#include <cstdint>

namespace BasecallCore::VectorMath {

// 512-bit AVX-512F kernels.
void ProductAvx512(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                   float* C, std::int64_t ldc, bool accumulate);

// 256-bit AVX2 kernels with FMA: the same bits as the 512-bit ones.
void ProductAvx2(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                 float* C, std::int64_t ldc, bool accumulate);

// 128-bit SSE2 kernels for processors without FMA: every product is
// rounded before it is added.
void ProductSse(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                float* C, std::int64_t ldc, bool accumulate);

}  // namespace BasecallCore::VectorMath
