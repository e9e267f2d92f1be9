#include "nn/layers/VectorMath.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn/layers/ProductKernels.h"
#include "nn/layers/SleefWide.h"

namespace BasecallCore::VectorMath {

namespace {

// Each kernel maps a block of 8 (AVX2) or 4 (SSE2) values. The loops run it
// over n values; the tail goes through a zeroed block of full width, so every
// value takes the same code path and gets the same rounding.

#define QUARRO_AVX2 __attribute__((target("avx2,fma")))

QUARRO_AVX2 inline __m256 ExpKernel8(__m256 x) { return Sleef_expf8_u10avx2(x); }

// tanh is a rational function, odd numerator of degree 13 over even
// denominator of degree 6, on the input clamped to +-7.9053 (the end of the
// range it was fitted on). It stays within 5 ulp of the exact value, like the
// vector libraries' fast tanh, and costs half of SLEEF's 3.5-ulp kernel: the
// recurrent layers spend a tenth of their time in tanh. From |x| = 9 on,
// where the exact value rounds to +-1, it gives +-1 exactly. min(c, x) and
// max(-c, x) return x when it is NaN, and NaN fails the ordered compare, so
// NaN stays NaN.
constexpr float kTanhClamp = 7.90531110763549805f;
constexpr float kTanhSaturated = 9.0f;
constexpr float kTanhP[7] = {4.89352455891786e-03f, 6.37261928875436e-04f,  1.48572235717979e-05f,
                             5.12229709037114e-08f, -8.60467152213735e-11f, 2.00018790482477e-13f,
                             -2.76076847742355e-16f};
constexpr float kTanhQ[4] = {4.89352518554385e-03f, 2.26843463243900e-03f, 1.18534705686654e-04f,
                             1.19825839466702e-06f};

QUARRO_AVX2 inline __m256 TanhKernel8(__m256 x) {
    const __m256 c = _mm256_max_ps(_mm256_set1_ps(-kTanhClamp), _mm256_min_ps(_mm256_set1_ps(kTanhClamp), x));
    const __m256 c2 = _mm256_mul_ps(c, c);
    __m256 p = _mm256_set1_ps(kTanhP[6]);
    for (int k = 5; k >= 0; --k) {
        p = _mm256_fmadd_ps(c2, p, _mm256_set1_ps(kTanhP[k]));
    }
    __m256 q = _mm256_set1_ps(kTanhQ[3]);
    for (int k = 2; k >= 0; --k) {
        q = _mm256_fmadd_ps(c2, q, _mm256_set1_ps(kTanhQ[k]));
    }
    const __m256 r = _mm256_div_ps(_mm256_mul_ps(c, p), q);
    const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 saturated = _mm256_cmp_ps(magnitude, _mm256_set1_ps(kTanhSaturated), _CMP_GE_OQ);
    return _mm256_blendv_ps(r, _mm256_or_ps(sign, _mm256_set1_ps(1.0f)), saturated);
}

QUARRO_AVX2 inline __m256 LogKernel8(__m256 x) { return Sleef_logf8_u10avx2(x); }

QUARRO_AVX2 inline __m256 SigmoidKernel8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = Sleef_expf8_u10avx2(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, e));
    // Ordered compare: false for NaN, so NaN maps to 0 like the cut-off.
    const __m256 keep = _mm256_cmp_ps(x, _mm256_set1_ps(-30.0f), _CMP_GT_OQ);
    return _mm256_and_ps(keep, s);
}

#define QUARRO_AVX512 __attribute__((target("avx512f,avx2,fma")))

QUARRO_AVX512 inline __m512 ExpKernel16(__m512 x) { return Sleef_expf16_u10avx512f(x); }

// 1 / d from the 14-bit estimate and one Newton step: within 2 ulp, and it
// leaves the divider, whose latency held up the recurrent step's three
// activations (the narrower kernels divide).
QUARRO_AVX512 inline __m512 Reciprocal16(__m512 d) {
    const __m512 estimate = _mm512_mask_rcp14_ps(d, 0xffff, d);
    return _mm512_fmadd_ps(estimate, _mm512_fnmadd_ps(d, estimate, _mm512_set1_ps(1.0f)), estimate);
}

QUARRO_AVX512 inline __m512 TanhKernel16(__m512 x) {
    // The masked forms with every lane set: GCC 12 warns about the
    // undefined source register of the plain ones.
    const __m512 bound = _mm512_set1_ps(kTanhClamp);
    const __m512 low = _mm512_mask_min_ps(x, 0xffff, bound, x);
    const __m512 c = _mm512_mask_max_ps(low, 0xffff, _mm512_sub_ps(_mm512_setzero_ps(), bound), low);
    const __m512 c2 = _mm512_mul_ps(c, c);
    __m512 p = _mm512_set1_ps(kTanhP[6]);
    for (int k = 5; k >= 0; --k) {
        p = _mm512_fmadd_ps(c2, p, _mm512_set1_ps(kTanhP[k]));
    }
    __m512 q = _mm512_set1_ps(kTanhQ[3]);
    for (int k = 2; k >= 0; --k) {
        q = _mm512_fmadd_ps(c2, q, _mm512_set1_ps(kTanhQ[k]));
    }
    const __m512 r = _mm512_mul_ps(_mm512_mul_ps(c, p), Reciprocal16(q));
    const __m512i bits = _mm512_castps_si512(x);
    const __m512 magnitude = _mm512_castsi512_ps(_mm512_and_si512(bits, _mm512_set1_epi32(INT32_MAX)));
    const __m512 one = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(INT32_MIN)), _mm512_set1_epi32(0x3f800000)));
    const __mmask16 saturated = _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(kTanhSaturated), _CMP_GE_OQ);
    return _mm512_mask_mov_ps(r, saturated, one);
}

QUARRO_AVX512 inline __m512 LogKernel16(__m512 x) { return Sleef_logf16_u10avx512f(x); }

// exp(x) for x up to 30, within 2 ulp: x = n ln 2 + r with |r| <= ln 2 / 2,
// a degree-7 polynomial for exp(r), then 2^n. Inline, unlike SLEEF's kernel,
// whose call makes the recurrent step spill its registers; the sigmoid only
// needs it below its cut-off, where nothing overflows, and small results
// underflow to 0 as they should.
QUARRO_AVX512 inline __m512 ExpBelow30Kernel16(__m512 x) {
    const __m512 scaled = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
    const __m512 n =
        _mm512_mask_roundscale_ps(scaled, 0xffff, scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    return _mm512_mask_scalef_ps(y, 0xffff, y, n);
}

QUARRO_AVX512 inline __m512 SigmoidKernel16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = ExpBelow30Kernel16(
        _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN))));
    const __m512 s = Reciprocal16(_mm512_add_ps(one, e));
    // Ordered compare: false for NaN, so NaN maps to 0 like the cut-off.
    const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-30.0f), _CMP_GT_OQ);
    return _mm512_maskz_mov_ps(keep, s);
}

inline __m128 ExpKernel4(__m128 x) { return Sleef_expf4_u10(x); }

// Without FMA the products round once more; the result stays within the
// same few ulp.
inline __m128 TanhKernel4(__m128 x) {
    const __m128 c = _mm_max_ps(_mm_set1_ps(-kTanhClamp), _mm_min_ps(_mm_set1_ps(kTanhClamp), x));
    const __m128 c2 = _mm_mul_ps(c, c);
    __m128 p = _mm_set1_ps(kTanhP[6]);
    for (int k = 5; k >= 0; --k) {
        p = _mm_add_ps(_mm_mul_ps(c2, p), _mm_set1_ps(kTanhP[k]));
    }
    __m128 q = _mm_set1_ps(kTanhQ[3]);
    for (int k = 2; k >= 0; --k) {
        q = _mm_add_ps(_mm_mul_ps(c2, q), _mm_set1_ps(kTanhQ[k]));
    }
    const __m128 r = _mm_div_ps(_mm_mul_ps(c, p), q);
    const __m128 sign = _mm_and_ps(x, _mm_set1_ps(-0.0f));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    const __m128 saturated = _mm_cmpge_ps(magnitude, _mm_set1_ps(kTanhSaturated));
    return _mm_or_ps(_mm_andnot_ps(saturated, r), _mm_and_ps(saturated, _mm_or_ps(sign, _mm_set1_ps(1.0f))));
}

inline __m128 LogKernel4(__m128 x) { return Sleef_logf4_u10(x); }

inline __m128 SigmoidKernel4(__m128 x) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 e = Sleef_expf4_u10(_mm_xor_ps(x, _mm_set1_ps(-0.0f)));
    const __m128 s = _mm_div_ps(one, _mm_add_ps(one, e));
    const __m128 keep = _mm_cmpgt_ps(x, _mm_set1_ps(-30.0f));
    return _mm_and_ps(keep, s);
}

// A lane mask for the first `left` values of a block of 16.
QUARRO_AVX512 inline __mmask16 LanesOf(int left) {
    return left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
}

// (a + b) + c over the lanes of m, zero elsewhere.
QUARRO_AVX512 inline __m512 SumOf(__mmask16 m, const float* a, const float* b, const float* c) {
    return _mm512_add_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(m, a), _mm512_maskz_loadu_ps(m, b)),
                         _mm512_maskz_loadu_ps(m, c));
}

// The gated update in one pass per block of 16 values, with the sums in the
// order of the separate loops below. Those walk the step's rows five times,
// and their short activation calls wait on each other; here the three
// activations of a block overlap, and the constants of the activations are
// set up once for all the chunks of a step.
QUARRO_AVX512 void GatedUpdateAvx512(int rows, int S, int C, const float* x, std::int64_t xStride,
                                     const float* b, const float* u, std::int64_t uStride, float* h,
                                     std::int64_t hStride, float* const* copies) {
    for (int i = 0; i < rows; ++i) {
        const float* xi = x + i * xStride;
        const float* ui = u + i * uStride;
        float* hi = h + i * hStride;
        float* copy = copies != nullptr ? copies[i] : nullptr;
        for (int j = 0; j < S; j += 16) {
            const __mmask16 m = LanesOf(S - j);
            const __m512 r = SigmoidKernel16(SumOf(m, xi + j, b + j, ui + j));
            const __m512 z = SigmoidKernel16(SumOf(m, xi + S + j, b + S + j, ui + S + j));
            const __m512 candidate = _mm512_add_ps(
                _mm512_add_ps(_mm512_maskz_loadu_ps(m, xi + C + j), _mm512_maskz_loadu_ps(m, b + C + j)),
                _mm512_mul_ps(_mm512_maskz_loadu_ps(m, ui + C + j), r));
            const __m512 c = TanhKernel16(candidate);
            const __m512 previous = _mm512_maskz_loadu_ps(m, hi + j);
            const __m512 next = _mm512_add_ps(_mm512_mul_ps(z, _mm512_sub_ps(previous, c)), c);
            _mm512_mask_storeu_ps(hi + j, m, next);
            if (copy != nullptr) {
                _mm512_mask_storeu_ps(copy + j, m, next);
            }
        }
    }
}

QUARRO_AVX512 void BiasTanhAvx512(int rows, int n, const float* b, float scale, float* x,
                                  std::int64_t stride) {
    const __m512 factor = _mm512_set1_ps(scale);
    for (int r = 0; r < rows; ++r) {
        float* row = x + r * stride;
        for (int i = 0; i < n; i += 16) {
            const __mmask16 m = LanesOf(n - i);
            const __m512 sum =
                _mm512_add_ps(_mm512_maskz_loadu_ps(m, row + i), _mm512_maskz_loadu_ps(m, b + i));
            _mm512_mask_storeu_ps(row + i, m, _mm512_mul_ps(TanhKernel16(sum), factor));
        }
    }
}

#define QUARRO_DEFINE_AVX2_LOOP(name, kernel)                        \
    QUARRO_AVX2 void name(int n, const float* a, float* r) {         \
        int i = 0;                                                   \
        for (; i + 8 <= n; i += 8) {                                 \
            _mm256_storeu_ps(r + i, kernel(_mm256_loadu_ps(a + i))); \
        }                                                            \
        if (i < n) {                                                 \
            alignas(32) float tail[8] = {};                          \
            std::memcpy(tail, a + i, sizeof(float) * (n - i));       \
            _mm256_store_ps(tail, kernel(_mm256_load_ps(tail)));     \
            std::memcpy(r + i, tail, sizeof(float) * (n - i));       \
        }                                                            \
    }

// The AVX-512 tail is a masked load, zero in the lanes past the end, as the
// zeroed block of the narrower loops.
#define QUARRO_DEFINE_AVX512_LOOP(name, kernel)                                       \
    QUARRO_AVX512 void name(int n, const float* a, float* r) {                        \
        int i = 0;                                                                    \
        for (; i + 16 <= n; i += 16) {                                                \
            _mm512_storeu_ps(r + i, kernel(_mm512_loadu_ps(a + i)));                  \
        }                                                                             \
        if (i < n) {                                                                  \
            const __mmask16 m = LanesOf(n - i);                                       \
            _mm512_mask_storeu_ps(r + i, m, kernel(_mm512_maskz_loadu_ps(m, a + i))); \
        }                                                                             \
    }

#define QUARRO_DEFINE_SSE_LOOP(name, kernel)                   \
    void name(int n, const float* a, float* r) {               \
        int i = 0;                                             \
        for (; i + 4 <= n; i += 4) {                           \
            _mm_storeu_ps(r + i, kernel(_mm_loadu_ps(a + i))); \
        }                                                      \
        if (i < n) {                                           \
            alignas(16) float tail[4] = {};                    \
            std::memcpy(tail, a + i, sizeof(float) * (n - i)); \
            _mm_store_ps(tail, kernel(_mm_load_ps(tail)));     \
            std::memcpy(r + i, tail, sizeof(float) * (n - i)); \
        }                                                      \
    }

QUARRO_DEFINE_AVX2_LOOP(ExpAvx2, ExpKernel8)
QUARRO_DEFINE_AVX2_LOOP(TanhAvx2, TanhKernel8)
QUARRO_DEFINE_AVX2_LOOP(SigmoidAvx2, SigmoidKernel8)
QUARRO_DEFINE_AVX2_LOOP(LogAvx2, LogKernel8)
QUARRO_DEFINE_AVX512_LOOP(ExpAvx512, ExpKernel16)
QUARRO_DEFINE_AVX512_LOOP(TanhAvx512, TanhKernel16)
QUARRO_DEFINE_AVX512_LOOP(SigmoidAvx512, SigmoidKernel16)
QUARRO_DEFINE_AVX512_LOOP(LogAvx512, LogKernel16)
QUARRO_DEFINE_SSE_LOOP(ExpSse, ExpKernel4)
QUARRO_DEFINE_SSE_LOOP(TanhSse, TanhKernel4)
QUARRO_DEFINE_SSE_LOOP(SigmoidSse, SigmoidKernel4)
QUARRO_DEFINE_SSE_LOOP(LogSse, LogKernel4)

#undef QUARRO_DEFINE_AVX512_LOOP
#undef QUARRO_DEFINE_AVX2_LOOP
#undef QUARRO_DEFINE_SSE_LOOP
#undef QUARRO_AVX2
#undef QUARRO_AVX512

enum class Kernels { Sse, Avx2, Avx512 };

// The widest kernel set the processor runs, decided once.
Kernels Widest() {
    static const Kernels widest = [] {
        if (HasAvx512()) {
            return Kernels::Avx512;
        }
        return HasAvx2() ? Kernels::Avx2 : Kernels::Sse;
    }();
    return widest;
}

// The widest set within the width asked for.
Kernels Within(KernelWidth width) {
    const Kernels widest = Widest();
    switch (width) {
    case KernelWidth::Sse:
        return Kernels::Sse;
    case KernelWidth::Avx2:
        return widest == Kernels::Sse ? Kernels::Sse : Kernels::Avx2;
    case KernelWidth::Widest:
        break;
    }
    return widest;
}

}  // namespace

bool HasAvx2() {
    // Initialised once, thread-safely; also correct when first asked from
    // another translation unit's static initialisation.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return avx2;
}

bool HasAvx512() {
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return HasAvx2() && __builtin_cpu_supports("avx512f");
    }();
    return avx512;
}

void Product(int M, int N, int K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
             float* C, std::int64_t ldc, bool accumulate, KernelWidth width) {
    switch (Within(width)) {
    case Kernels::Avx512:
        ProductAvx512(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
        return;
    case Kernels::Avx2:
        ProductAvx2(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
        return;
    case Kernels::Sse:
        ProductSse(M, N, K, A, lda, B, ldb, C, ldc, accumulate);
        return;
    }
}

void Sscal(int n, float a, float* x, int incx) {
    for (int i = 0; i < n; ++i) {
        x[static_cast<std::int64_t>(i) * incx] *= a;
    }
}

float Sasum(int n, const float* x, int incx) {
    float partial[16] = {};
    for (int i = 0; i < n; ++i) {
        partial[i % 16] += std::fabs(x[static_cast<std::int64_t>(i) * incx]);
    }
    for (int half = 8; half >= 1; half /= 2) {
        for (int j = 0; j < half; ++j) {
            partial[j] += partial[j + half];
        }
    }
    return partial[0];
}

void Add(int n, const float* a, const float* b, float* r) {
    for (int i = 0; i < n; ++i) {
        r[i] = a[i] + b[i];
    }
}

void Mul(int n, const float* a, const float* b, float* r) {
    for (int i = 0; i < n; ++i) {
        r[i] = a[i] * b[i];
    }
}

void Exp(int n, const float* a, float* r) {
    if (n <= 0) {
        return;
    }
    switch (Widest()) {
    case Kernels::Avx512:
        ExpAvx512(n, a, r);
        return;
    case Kernels::Avx2:
        ExpAvx2(n, a, r);
        return;
    case Kernels::Sse:
        ExpSse(n, a, r);
        return;
    }
}

void Tanh(int n, const float* a, float* r, KernelWidth width) {
    if (n <= 0) {
        return;
    }
    switch (Within(width)) {
    case Kernels::Avx512:
        TanhAvx512(n, a, r);
        return;
    case Kernels::Avx2:
        TanhAvx2(n, a, r);
        return;
    case Kernels::Sse:
        TanhSse(n, a, r);
        return;
    }
}

void Sigmoid(int n, const float* a, float* r, KernelWidth width) {
    if (n <= 0) {
        return;
    }
    switch (Within(width)) {
    case Kernels::Avx512:
        SigmoidAvx512(n, a, r);
        return;
    case Kernels::Avx2:
        SigmoidAvx2(n, a, r);
        return;
    case Kernels::Sse:
        SigmoidSse(n, a, r);
        return;
    }
}

void Log(int n, const float* a, float* r) {
    if (n <= 0) {
        return;
    }
    switch (Widest()) {
    case Kernels::Avx512:
        LogAvx512(n, a, r);
        return;
    case Kernels::Avx2:
        LogAvx2(n, a, r);
        return;
    case Kernels::Sse:
        LogSse(n, a, r);
        return;
    }
}

void BiasTanh(int rows, int n, const float* b, float scale, float* x, std::int64_t stride,
              KernelWidth width) {
    if (n <= 0 || rows <= 0) {
        return;
    }
    if (Within(width) == Kernels::Avx512) {
        BiasTanhAvx512(rows, n, b, scale, x, stride);
        return;
    }
    for (int r = 0; r < rows; ++r) {
        float* row = x + r * stride;
        Add(n, row, b, row);
        Tanh(n, row, row, width);
        for (int i = 0; i < n; ++i) {
            row[i] *= scale;
        }
    }
}

void GatedUpdate(int rows, int S, int C, float* x, std::int64_t xStride, const float* b, const float* u,
                 std::int64_t uStride, float* h, std::int64_t hStride, float* const* copies,
                 KernelWidth width) {
    if (S <= 0 || rows <= 0) {
        return;
    }
    if (Within(width) == Kernels::Avx512) {
        GatedUpdateAvx512(rows, S, C, x, xStride, b, u, uStride, h, hStride, copies);
        return;
    }
    for (int i = 0; i < rows; ++i) {
        float* xi = x + i * xStride;
        const float* ui = u + i * uStride;
        float* hi = h + i * hStride;
        for (int j = 0; j < 2 * S; ++j) {
            xi[j] = (xi[j] + b[j]) + ui[j];
        }
        Sigmoid(2 * S, xi, xi, width);
        float* c = xi + C;
        for (int j = 0; j < S; ++j) {
            c[j] = (c[j] + b[C + j]) + ui[C + j] * xi[j];
        }
        Tanh(S, c, c, width);
        for (int j = 0; j < S; ++j) {
            hi[j] = xi[S + j] * (hi[j] - c[j]) + c[j];
        }
        if (copies != nullptr && copies[i] != nullptr) {
            std::memcpy(copies[i], hi, sizeof(float) * static_cast<std::size_t>(S));
        }
    }
}

}  // namespace BasecallCore::VectorMath
