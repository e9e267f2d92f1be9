#pragma once

// The one thin layer between the network code and its numeric kernels: the
// matrix products and the vectorised element functions. Everything is single
// precision and row-major; every product and vector-maths call of the engine
// goes through these functions, each of which picks its kernel by the
// processor in one place.

#include <cstdint>

namespace BasecallCore::VectorMath {

// The kernels a function may use: the widest the processor runs, or at most
// 256 or 128 bits wide (so tests and benchmarks reach the narrower forms on
// any machine).
enum class KernelWidth { Widest, Avx2, Sse };

// C = A . B, or C += A . B when accumulating: A of M x K, B of K x N and C of
// M x N, row-major with row strides lda, ldb and ldc (in floats).
//
// Each element of A . B is one chain of fused multiply-adds over k = 0 ..
// K - 1 in that order, starting from 0, and is added to C's value once when
// accumulating. A row of C therefore depends only on that row of A and on B:
// it comes out the same bits whatever M is, wherever the row lies among the
// others and whichever vector width computes it, 512 or 256 bits. (On
// processors without FMA the 128-bit kernels round every product before
// adding it; their results agree with the others to rounding.)
void Product(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
             float* C, std::int64_t ldc, bool accumulate = false, KernelWidth width = KernelWidth::Widest);

// x *= a over n values spaced incx apart.
void Sscal(int n, float a, float* x, int incx);

// Sum of the absolute values of n values spaced incx apart, in sixteen
// partial sums (value i into sum i mod 16) added pairwise in a fixed order:
// the same bits on every processor.
float Sasum(int n, const float* x, int incx);

// r[i] = a[i] + b[i]; r may be a or b.
void Add(int n, const float* a, const float* b, float* r);

// r[i] = a[i] * b[i]; r may be a or b.
void Mul(int n, const float* a, const float* b, float* r);

// r[i] = exp(a[i]); overflow gives +inf, NaN stays NaN. r may be a.
void Exp(int n, const float* a, float* r);

// r[i] = tanh(a[i]) within 6 ulp; +-1 exactly from |a[i]| = 9 on, NaN stays
// NaN. r may be a.
void Tanh(int n, const float* a, float* r, KernelWidth width = KernelWidth::Widest);

// r[i] = 1 / (1 + exp(-a[i])) when a[i] > -30, else 0 (so 0 for NaN too).
// r may be a.
void Sigmoid(int n, const float* a, float* r, KernelWidth width = KernelWidth::Widest);

// r[i] = ln(a[i]) within 1 ulp; 0 gives -inf, negative values NaN. r may
// be a.
void Log(int n, const float* a, float* r);

// x[i] = scale * tanh(x[i] + b[i]) over the first n values of `rows` rows
// `stride` floats apart, in one pass where the kernels allow.
void BiasTanh(int rows, int n, const float* b, float scale, float* x, std::int64_t stride,
              KernelWidth width = KernelWidth::Widest);

// One step of the gated recurrent update whose candidate scales the
// recurrent term by the reset gate, over S values, for `rows` chunks at once:
//   r = sig((x + b) + u), z = sig((x + b) + u)      (blocks at 0 and S)
//   c = tanh((x + b) + u * r)                       (block at C)
//   h = z * (h - c) + c
// Chunk i's input projections (x), recurrent products (u) and state (h)
// start at x + i * xStride, u + i * uStride and h + i * hStride; b holds the
// biases of the three blocks. x may be overwritten. Where copies is given
// and copies[i] is not null, chunk i's new h is also written there (the
// step's output row).
void GatedUpdate(int rows, int S, int C, float* x, std::int64_t xStride, const float* b, const float* u,
                 std::int64_t uStride, float* h, std::int64_t hStride, float* const* copies = nullptr,
                 KernelWidth width = KernelWidth::Widest);

// Whether the processor runs the 256-bit AVX2 and FMA kernels; callers
// with their own wide kernels choose by it as this layer does.
bool HasAvx2();

// Whether it also runs the 512-bit AVX-512F kernels.
bool HasAvx512();

}  // namespace BasecallCore::VectorMath
