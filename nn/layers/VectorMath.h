#pragma once

// The one thin layer between the network code and its numeric back end:
// single-threaded CBLAS for the matrix products and vectorised element
// functions for the activations. Everything is single precision and
// row-major; keeping every BLAS and vector-maths call behind these
// functions lets the back end be swapped in one place.

namespace BasecallCore::VectorMath {

// C = alpha * op(A) . op(B) + beta * C, with op(A) of M x K and op(B) of
// K x N; row-major with leading dimensions lda, ldb, ldc.
void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc);

// y = alpha * op(A) . x + beta * y, A of M x N row-major with leading
// dimension lda; with trans the product is A^T . x (x of M values, y of N).
void Sgemv(bool trans, int M, int N, float alpha, const float* A, int lda, const float* x, int incx,
           float beta, float* y, int incy);

// x *= a over n values spaced incx apart.
void Sscal(int n, float a, float* x, int incx);

// Sum of the absolute values of n values spaced incx apart.
float Sasum(int n, const float* x, int incx);

// r[i] = a[i] + b[i]; r may be a or b.
void Add(int n, const float* a, const float* b, float* r);

// r[i] = a[i] * b[i]; r may be a or b.
void Mul(int n, const float* a, const float* b, float* r);

// r[i] = exp(a[i]); overflow gives +inf, NaN stays NaN. r may be a.
void Exp(int n, const float* a, float* r);

// The kernels an element function may use: the widest the processor runs,
// or at most 256 or 128 bits wide (so tests and benchmarks reach the
// narrower forms on any machine).
enum class KernelWidth { Widest, Avx2, Sse };

// r[i] = tanh(a[i]) within 6 ulp; +-1 exactly from |a[i]| = 9 on, NaN stays
// NaN. r may be a.
void Tanh(int n, const float* a, float* r, KernelWidth width = KernelWidth::Widest);

// r[i] = 1 / (1 + exp(-a[i])) when a[i] > -30, else 0 (so 0 for NaN too).
// r may be a.
void Sigmoid(int n, const float* a, float* r, KernelWidth width = KernelWidth::Widest);

// r[i] = ln(a[i]) within 1 ulp; 0 gives -inf, negative values NaN. r may
// be a.
void Log(int n, const float* a, float* r);

// x[i] = scale * tanh(x[i] + b[i]), in one pass where the kernels allow.
void BiasTanh(int n, const float* b, float scale, float* x, KernelWidth width = KernelWidth::Widest);

// One step of the gated recurrent update whose candidate scales the
// recurrent term by the reset gate, over S values:
//   r = sig((x + b) + u), z = sig((x + b) + u)      (blocks at 0 and S)
//   c = tanh((x + b) + u * r)                       (block at C)
//   h = z * (h - c) + c
// x, b and u hold the three blocks at 0, S and C: the input projections,
// their biases and the recurrent products. x may be overwritten.
void GatedUpdate(int S, int C, float* x, const float* b, const float* u, float* h,
                 KernelWidth width = KernelWidth::Widest);

// Whether the processor runs the 256-bit AVX2 and FMA kernels; callers
// with their own wide kernels choose by it as this layer does.
bool HasAvx2();

// Whether it also runs the 512-bit AVX-512F kernels.
bool HasAvx512();

}  // namespace BasecallCore::VectorMath
