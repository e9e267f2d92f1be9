#pragma once
// Single-precision log of a sum of exponentials (the log-add of the
// flip-flop recursions), four lanes at a time with SSE2, on
// polynomial exp and log1p (the classic minimax fits, within a few units in
// the last place of the library functions over the ranges used here). The
// flip-flop recursions spend nearly all their time here, and compilers do
// not vectorise the library functions on their own. The scalar forms run
// the same lane code, so both give identical results.

#include <emmintrin.h>

namespace BasecallCore::LogAddExp {

namespace detail {

// mask ? a : b, lane by lane.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

}  // namespace detail

// exp(x) for any x: results below about 2^-126 flush to 0 (no denormals),
// infinity above the largest float, not-a-number stays not-a-number.
inline __m128 Exp4(__m128 x) {
    const __m128 lowest = _mm_set1_ps(-87.33654f);
    const __m128 highest = _mm_set1_ps(88.72283f);
    const __m128 under = _mm_cmplt_ps(x, lowest);
    const __m128 over = _mm_cmpgt_ps(x, highest);
    const __m128 notANumber = _mm_cmpunord_ps(x, x);
    // max returns its second operand for not-a-number, which keeps the
    // conversion below defined; the value is put back at the end.
    __m128 clamped = _mm_max_ps(x, lowest);
    clamped = _mm_min_ps(clamped, highest);

    // n = round(x / ln 2); the magic constant rounds to nearest.
    const __m128 magic = _mm_set1_ps(12582912.0f);
    const __m128 n =
        _mm_sub_ps(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(1.44269504088896341f)), magic), magic);
    const __m128 r = _mm_add_ps(_mm_sub_ps(clamped, _mm_mul_ps(n, _mm_set1_ps(0.693359375f))),
                                _mm_mul_ps(n, _mm_set1_ps(2.12194440e-4f)));

    __m128 p = _mm_set1_ps(1.9875691500e-4f);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.3981999507e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3334519073e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1665795894e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666665459e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(5.0000001201e-1f));
    const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, r), r), r), _mm_set1_ps(1.0f));

    // 2^(n-1) * 2 so that n = 128 overflows to infinity instead of wrapping
    // the exponent field.
    const __m128i exponent = _mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(126));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(exponent, 23));
    __m128 result = _mm_mul_ps(_mm_mul_ps(y, scale), _mm_set1_ps(2.0f));
    result = _mm_andnot_ps(under, result);
    result = detail::Select(over, _mm_set1_ps(__builtin_inff()), result);
    return detail::Select(notANumber, x, result);
}

// log1p(e) for e in [0, 1].
inline __m128 Log1pUnit4(__m128 e) {
    // Above sqrt(2) - 1 work on (1 + e) / 2 - 1 and add ln 2 back.
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 high = _mm_cmpgt_ps(e, _mm_set1_ps(0.41421356f));
    const __m128 x = detail::Select(high, _mm_mul_ps(_mm_sub_ps(e, one), _mm_set1_ps(0.5f)), e);
    const __m128 n = _mm_and_ps(high, one);
    const __m128 z = _mm_mul_ps(x, x);
    __m128 y = _mm_set1_ps(7.0376836292e-2f);
    y = _mm_sub_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.1514610310e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.1676998740e-1f));
    y = _mm_sub_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.2420140846e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.4249322787e-1f));
    y = _mm_sub_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.6668057665e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(2.0000714765e-1f));
    y = _mm_sub_ps(_mm_mul_ps(y, x), _mm_set1_ps(2.4999993993e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(3.3333331174e-1f));
    y = _mm_mul_ps(_mm_mul_ps(y, x), z);
    y = _mm_add_ps(y, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
    y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(-0.5f), z));
    return _mm_add_ps(_mm_add_ps(x, y), _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
}

// Natural logarithm of positive normal x: the exponent field gives k with
// x = 2^k m, 1 <= m < 2, and log x = k ln 2 + log1p(m - 1).
inline __m128 LogPositive4(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 k = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
    const __m128 fraction = Log1pUnit4(_mm_sub_ps(m, _mm_set1_ps(1.0f)));
    return _mm_add_ps(_mm_add_ps(fraction, _mm_mul_ps(k, _mm_set1_ps(-2.12194440e-4f))),
                      _mm_mul_ps(k, _mm_set1_ps(0.693359375f)));
}

// log(sum of exp(terms[i])) over n terms, lane by lane, taken around the
// largest term: n independent exponentials and one logarithm instead of a
// chain of n - 1 log-adds. It equals the chained log-add up to rounding.
// Lanes whose largest term is not finite give that term.
template <int n>
inline __m128 LogSumExp4(const __m128 (&terms)[n]) {
    __m128 largest = terms[0];
    for (int i = 1; i < n; ++i) {
        largest = _mm_max_ps(largest, terms[i]);
    }
    __m128 sum = Exp4(_mm_sub_ps(terms[0], largest));
    for (int i = 1; i < n; ++i) {
        sum = _mm_add_ps(sum, Exp4(_mm_sub_ps(terms[i], largest)));
    }
    const __m128 result = _mm_add_ps(largest, LogPositive4(sum));
    // |largest| < infinity, tested on the bits so that no lane traps.
    const __m128 magnitude = _mm_and_ps(largest, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128 finite = _mm_cmplt_ps(magnitude, _mm_set1_ps(__builtin_inff()));
    return detail::Select(finite, result, largest);
}

inline float Exp(float x) { return _mm_cvtss_f32(Exp4(_mm_set1_ps(x))); }
inline float Log1pUnit(float e) { return _mm_cvtss_f32(Log1pUnit4(_mm_set1_ps(e))); }

}  // namespace BasecallCore::LogAddExp
