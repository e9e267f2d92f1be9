#include "decode/basecall/FlipflopDecode.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/LogAddExp.h"
#include "nn/layers/SleefWide.h"
#include "nn/layers/VectorMath.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

constexpr int kTransitions = 40;

void CheckColumns(std::int32_t modColumns, std::uint64_t columns) {
    if (static_cast<std::int64_t>(columns) != static_cast<std::int64_t>(kTransitions) + modColumns) {
        throw std::runtime_error("Unexpected size of posterior matrix.");
    }
}

// The 40 transition scores of one event, gathered through the view's
// strides so that the recursions below work on consecutive floats.
template <typename T>
void LoadRow(const VecView<T>& row, float* out) {
    for (int c = 0; c < kTransitions; ++c) {
        out[c] = row[static_cast<std::uint64_t>(c)];
    }
}

// log(sum of exp(terms)) over n terms, taken around the largest: one exp per
// term and one log instead of a chain of log-adds, equal to it up to
// rounding. A largest term that is not finite is the result itself.
double LogSumExp(const double* terms, int n) {
    double largest = terms[0];
    for (int i = 1; i < n; ++i) {
        largest = terms[i] > largest ? terms[i] : largest;
    }
    if (!std::isfinite(largest)) {
        return largest;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += std::exp(terms[i] - largest);
    }
    return largest + std::log(sum);
}

#define QUARRO_AVX2 __attribute__((target("avx2,fma")))

// LogSumExp over n vectors of terms, lane by lane, with the scalar form's
// rules: the largest term is found by the same comparisons (so a NaN first
// term stays the largest), a largest term that is not finite is the result,
// and the exponentials are summed in term order.
QUARRO_AVX2 __m256d LogSumExp4d(const __m256d* terms, int n) {
    __m256d largest = terms[0];
    for (int i = 1; i < n; ++i) {
        largest = _mm256_blendv_pd(largest, terms[i], _mm256_cmp_pd(terms[i], largest, _CMP_GT_OQ));
    }
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < n; ++i) {
        sum = _mm256_add_pd(sum, Sleef_expd4_u10avx2(_mm256_sub_pd(terms[i], largest)));
    }
    const __m256d result = _mm256_add_pd(largest, Sleef_logd4_u10avx2(sum));
    // |x| < inf is false for infinities and NaN.
    const __m256d absLargest = _mm256_andnot_pd(_mm256_set1_pd(-0.0), largest);
    const __m256d finite =
        _mm256_cmp_pd(absLargest, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
    return _mm256_blendv_pd(largest, result, finite);
}

// The double-precision forward score with the four bases in the lanes: ten
// vector exponentials and two vector logarithms per event instead of forty
// and eight scalar ones.
QUARRO_AVX2 double ForwardScoreAvx2(const MatView<const float>& posteriors) {
    alignas(32) double f[8] = {};
    alignas(32) float p[kTransitions];
    for (std::uint64_t r = 0; r < posteriors.rows(); ++r) {
        LoadRow(posteriors.row(r), p);
        const __m256d fFlip = _mm256_load_pd(f);
        const __m256d fFlop = _mm256_load_pd(f + 4);
        const __m256d flopTerms[2] = {_mm256_add_pd(fFlip, _mm256_cvtps_pd(_mm_loadu_ps(p + 32))),
                                      _mm256_add_pd(fFlop, _mm256_cvtps_pd(_mm_loadu_ps(p + 36)))};
        const __m256d nextFlop = LogSumExp4d(flopTerms, 2);
        // Source state s of flip b is column 8b + s: gathered across b.
        __m256d flipTerms[8];
        for (int s = 0; s < 8; ++s) {
            const __m256d column = _mm256_set_pd(p[24 + s], p[16 + s], p[8 + s], p[s]);
            flipTerms[s] = _mm256_add_pd(_mm256_set1_pd(f[s]), column);
        }
        const __m256d nextFlip = LogSumExp4d(flipTerms, 8);
        _mm256_store_pd(f, nextFlip);
        _mm256_store_pd(f + 4, nextFlop);
    }
    return LogSumExp(f, 8);
}

#undef QUARRO_AVX2

// One forward step of the flip-flop recursion in single precision, the four
// bases side by side in the lanes. The flip columns are transposed so that
// source state s of all four bases is one vector.
void ForwardStep(const float* f, const float* p, float* out) {
    // Flop states: from their flip state or staying.
    const __m128 fFlip = _mm_load_ps(f);
    const __m128 fFlop = _mm_load_ps(f + 4);
    const __m128 flopTerms[2] = {_mm_add_ps(fFlip, _mm_load_ps(p + 32)),
                                 _mm_add_ps(fFlop, _mm_load_ps(p + 36))};
    _mm_store_ps(out + 4, LogAddExp::LogSumExp4(flopTerms));

    __m128 low0 = _mm_load_ps(p);
    __m128 low1 = _mm_load_ps(p + 8);
    __m128 low2 = _mm_load_ps(p + 16);
    __m128 low3 = _mm_load_ps(p + 24);
    __m128 high0 = _mm_load_ps(p + 4);
    __m128 high1 = _mm_load_ps(p + 12);
    __m128 high2 = _mm_load_ps(p + 20);
    __m128 high3 = _mm_load_ps(p + 28);
    _MM_TRANSPOSE4_PS(low0, low1, low2, low3);
    _MM_TRANSPOSE4_PS(high0, high1, high2, high3);
    const __m128 terms[8] = {_mm_add_ps(_mm_set1_ps(f[0]), low0),  _mm_add_ps(_mm_set1_ps(f[1]), low1),
                             _mm_add_ps(_mm_set1_ps(f[2]), low2),  _mm_add_ps(_mm_set1_ps(f[3]), low3),
                             _mm_add_ps(_mm_set1_ps(f[4]), high0), _mm_add_ps(_mm_set1_ps(f[5]), high1),
                             _mm_add_ps(_mm_set1_ps(f[6]), high2), _mm_add_ps(_mm_set1_ps(f[7]), high3)};
    _mm_store_ps(out, LogAddExp::LogSumExp4(terms));
}

// Sum of eight values in index order.
float SumInOrder(__m128 low, __m128 high) {
    alignas(16) float values[8];
    _mm_store_ps(values, low);
    _mm_store_ps(values + 4, high);
    float sum = 0.0f;
    for (float v : values) {
        sum += v;
    }
    return sum;
}

// A state's share of 255, rounded half away from zero. Shares come from
// non-negative masses below their total, so anything else is an empty state.
std::uint8_t ScaledByte(float value) {
    const float rounded = std::round(value);
    if (!(rounded >= 0.0f && rounded <= 255.0f)) {
        return 0;
    }
    return static_cast<std::uint8_t>(rounded);
}

// The base qualities and state bytes of event r from the probability mass
// of its four flip and four flop states.
void StoreEventQuality(std::uint64_t r, const float* flip, const float* flop, const MatView<float>& qdata,
                       VecView<std::uint8_t>& stateBytes) {
    float q[4];
    for (int b = 0; b < 4; ++b) {
        q[b] = flip[b] + flop[b];
    }
    const float total = ((q[0] + q[1]) + q[2]) + q[3];
    const float v = 1.0f / total;
    const VecView<float> qrow = qdata.row(r);
    if (total == 0.0f || !std::isfinite(total) || !std::isfinite(v)) {
        // No usable evidence at this event: no base is preferred.
        for (std::uint64_t b = 0; b < 4; ++b) {
            qrow[b] = 0.25f;
            stateBytes[8 * r + b] = 0;
            stateBytes[8 * r + 4 + b] = 0;
        }
        return;
    }
    const float w = 255.0f * v;
    for (std::uint64_t b = 0; b < 4; ++b) {
        qrow[b] = q[b] * v;
        stateBytes[8 * r + b] = ScaledByte(flip[b] * w);
        stateBytes[8 * r + 4 + b] = ScaledByte(flop[b] * w);
    }
}

#define QUARRO_AVX512 __attribute__((target("avx512f,avx2,fma")))

// The plain forms of these intrinsics pass an undefined vector through their
// lane mask, which GCC reports as maybe uninitialised once they are inlined;
// the zero-masking forms with every lane selected are the same instructions.
constexpr __mmask16 kAllLanes = 0xFFFF;

QUARRO_AVX512 inline __m512 Max16(__m512 a, __m512 b) { return _mm512_maskz_max_ps(kAllLanes, a, b); }

QUARRO_AVX512 inline __m512 Gather16(__m512i index, __m512 x) {
    return _mm512_maskz_permutexvar_ps(kAllLanes, index, x);
}

// 128-bit lanes of x in the order the immediate gives.
template <int order>
QUARRO_AVX512 inline __m512 ShuffleLanes(__m512 x) {
    return _mm512_maskz_shuffle_f32x4(kAllLanes, x, x, order);
}

QUARRO_AVX512 inline __m256 Low8(__m512 x) {
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(x), 0));
}

QUARRO_AVX512 inline __m128 Low4(__m512 x) { return _mm256_castps256_ps128(Low8(x)); }

// Both halves of a 16-lane vector given by one 8-lane vector.
QUARRO_AVX512 inline __m512 BothHalves(__m256 x) {
    return ShuffleLanes<_MM_SHUFFLE(1, 0, 1, 0)>(_mm512_castps256_ps512(x));
}

QUARRO_AVX512 inline __m512 SwapHalves(__m512 x) { return ShuffleLanes<_MM_SHUFFLE(1, 0, 3, 2)>(x); }

QUARRO_AVX512 inline __m512 SwapNeighbourLanes(__m512 x) { return ShuffleLanes<_MM_SHUFFLE(2, 3, 0, 1)>(x); }

// Every lane of each group of eight consecutive lanes gets the group's sum.
QUARRO_AVX512 inline __m512 SumOfEights(__m512 x) {
    x = _mm512_add_ps(x, _mm512_maskz_permute_ps(kAllLanes, x, _MM_SHUFFLE(2, 3, 0, 1)));
    x = _mm512_add_ps(x, _mm512_maskz_permute_ps(kAllLanes, x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_add_ps(x, SwapNeighbourLanes(x));
}

// largest + log(sum) where largest is finite, else largest, as the SSE
// log-sum-exp gives.
QUARRO_AVX512 inline __m256 LogSumAround(__m256 largest, __m256 sum) {
    const __m256 result = _mm256_add_ps(largest, Sleef_logf8_u10avx2(sum));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), largest);
    const __m256 finite = _mm256_cmp_ps(magnitude, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ);
    return _mm256_blendv_ps(largest, result, finite);
}

// The posteriors' forward and backward recursions with SLEEF's 16-lane
// exponential: the terms of a log-sum-exp over states lie side by side in
// one vector instead of one 4-lane vector per term, so an event takes seven
// 16-lane exponentials and two 8-lane logarithms instead of thirty 4-lane
// exponentials and four logarithms. Same recursions and state layout as the
// SSE form below; the results differ from it by rounding only.
QUARRO_AVX512 void PosteriorsAvx512(const MatView<float>& posteriors, const MatView<float>& qdata,
                                    VecView<std::uint8_t>& stateBytes, float* forward) {
    const std::uint64_t T = posteriors.rows();
    // Forward terms of source state s into flip state b at lane 4 s + b:
    // sources 0-3 in one vector, 4-7 in the other (p[8 b + s] from the two
    // vectors of columns 0-31).
    const __m512i sourcesLow = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i sourcesHigh = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    const __m512i stateLow = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512i stateHigh = _mm512_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    // Backward: flip state b's value across its eight columns 8 b .. 8 b + 7.
    const __m512i flipLow = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i flipHigh = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);

    alignas(64) float p[48] = {};
    _mm256_storeu_ps(forward, _mm256_setzero_ps());
    for (std::uint64_t r = 0; r < T; ++r) {
        LoadRow(posteriors.row(r), p);
        const __m256 f = _mm256_loadu_ps(forward + r * 8);
        const __m512 f16 = _mm512_castps256_ps512(f);
        const __m512 p0 = _mm512_load_ps(p);
        const __m512 p1 = _mm512_load_ps(p + 16);
        const __m512 low = _mm512_add_ps(Gather16(stateLow, f16), _mm512_permutex2var_ps(p0, sourcesLow, p1));
        const __m512 high =
            _mm512_add_ps(Gather16(stateHigh, f16), _mm512_permutex2var_ps(p0, sourcesHigh, p1));
        __m512 largest = Max16(low, high);
        largest = Max16(largest, SwapHalves(largest));
        largest = Max16(largest, SwapNeighbourLanes(largest));
        __m512 sum = _mm512_add_ps(Sleef_expf16_u10avx512f(_mm512_sub_ps(low, largest)),
                                   Sleef_expf16_u10avx512f(_mm512_sub_ps(high, largest)));
        sum = _mm512_add_ps(sum, SwapHalves(sum));
        sum = _mm512_add_ps(sum, SwapNeighbourLanes(sum));
        // Flop b from flip b (column 32 + b) or staying (36 + b).
        const __m256 flop = _mm256_add_ps(f, _mm256_load_ps(p + 32));
        const __m128 flopLargest = _mm_max_ps(_mm256_castps256_ps128(flop), _mm256_extractf128_ps(flop, 1));
        const __m256 flopShares =
            Sleef_expf8_u10avx2(_mm256_sub_ps(flop, _mm256_set_m128(flopLargest, flopLargest)));
        const __m128 flopSum =
            _mm_add_ps(_mm256_castps256_ps128(flopShares), _mm256_extractf128_ps(flopShares, 1));
        const __m256 next =
            LogSumAround(_mm256_set_m128(flopLargest, Low4(largest)), _mm256_set_m128(flopSum, Low4(sum)));
        _mm256_storeu_ps(forward + (r + 1) * 8, next);
    }

    __m256 backward = _mm256_setzero_ps();
    for (std::uint64_t r = T; r-- > 0;) {
        const VecView<float> row = posteriors.row(r);
        LoadRow(row, p);
        const __m256 f = _mm256_loadu_ps(forward + r * 8);
        const __m256 backwardFlop = _mm256_permute2f128_ps(backward, backward, 0x11);
        // Into the flop states: t = [flop b from flip b, flop b staying].
        const __m256 t = _mm256_add_ps(_mm256_load_ps(p + 32), backwardFlop);
        const __m256 jointFlop = _mm256_add_ps(f, t);
        _mm256_store_ps(p + 32, jointFlop);

        // Into flip state b from source s, at column 8 b + s.
        const __m512 wideBackward = _mm512_castps256_ps512(backward);
        const __m512 c0 = _mm512_add_ps(_mm512_load_ps(p), Gather16(flipLow, wideBackward));
        const __m512 c1 = _mm512_add_ps(_mm512_load_ps(p + 16), Gather16(flipHigh, wideBackward));
        const __m512 fBoth = BothHalves(f);
        const __m512 joint0 = _mm512_add_ps(fBoth, c0);
        const __m512 joint1 = _mm512_add_ps(fBoth, c1);
        _mm512_store_ps(p, joint0);
        _mm512_store_ps(p + 16, joint1);
        alignas(64) float flipMass[32];
        _mm512_store_ps(flipMass, SumOfEights(Sleef_expf16_u10avx512f(joint0)));
        _mm512_store_ps(flipMass + 16, SumOfEights(Sleef_expf16_u10avx512f(joint1)));

        // The new backward value of source state s: log-sum-exp of its flop
        // term t[s] and its four flip terms, column s of each flip block.
        __m512 largest = Max16(c0, c1);
        largest = Max16(largest, SwapHalves(largest));
        const __m256 stateLargest = _mm256_max_ps(t, Low8(largest));
        const __m512 stateBoth = BothHalves(stateLargest);
        __m512 shares = _mm512_add_ps(Sleef_expf16_u10avx512f(_mm512_sub_ps(c0, stateBoth)),
                                      Sleef_expf16_u10avx512f(_mm512_sub_ps(c1, stateBoth)));
        shares = _mm512_add_ps(shares, SwapHalves(shares));
        // One exponential for the flop joints and the flop terms' shares.
        const __m512 packed = _mm512_castpd_ps(
            _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(_mm256_castps_pd(jointFlop)),
                                     _mm256_castps_pd(_mm256_sub_ps(t, stateLargest)), 1));
        alignas(64) float packedExp[16];
        _mm512_store_ps(packedExp, Sleef_expf16_u10avx512f(packed));
        const __m256 stateSum = _mm256_add_ps(Low8(shares), _mm256_load_ps(packedExp + 8));
        backward = LogSumAround(stateLargest, stateSum);

        for (int c = 0; c < kTransitions; ++c) {
            row[static_cast<std::uint64_t>(c)] = p[c];
        }
        const float flip[4] = {flipMass[0], flipMass[8], flipMass[16], flipMass[24]};
        // Flop b: staying (column 36 + b) plus from flip b (32 + b).
        float flopMass[4];
        for (int b = 0; b < 4; ++b) {
            flopMass[b] = packedExp[4 + b] + packedExp[b];
        }
        StoreEventQuality(r, flip, flopMass, qdata, stateBytes);
    }
}

// Every lane gets the largest, or the sum, of the eight.
QUARRO_AVX512 inline __m512d AllLanesMax(__m512d x) {
    x = _mm512_maskz_max_pd(0xFF, x, _mm512_maskz_permute_pd(0xFF, x, 0x55));
    x = _mm512_maskz_max_pd(0xFF, x, _mm512_maskz_permutex_pd(0xFF, x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_maskz_max_pd(0xFF, x, _mm512_maskz_shuffle_f64x2(0xFF, x, x, _MM_SHUFFLE(1, 0, 3, 2)));
}

QUARRO_AVX512 inline __m512d AllLanesSum(__m512d x) {
    x = _mm512_add_pd(x, _mm512_maskz_permute_pd(0xFF, x, 0x55));
    x = _mm512_add_pd(x, _mm512_maskz_permutex_pd(0xFF, x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_add_pd(x, _mm512_maskz_shuffle_f64x2(0xFF, x, x, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The double-precision forward score with the eight source states of each
// flip state in the lanes of one vector, and the eight flop terms in
// another: five 8-lane exponentials and one logarithm per event instead of
// ten 4-lane exponentials and two logarithms. A non-finite largest term is
// the result, as in the scalar form; which of NaN and infinity comes out of
// a row holding both may differ from it, and either makes the total
// non-finite.
QUARRO_AVX512 double ForwardScoreAvx512(const MatView<const float>& posteriors) {
    alignas(64) double f[8] = {};
    alignas(64) float p[kTransitions];
    const __m512d infinity = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    for (std::uint64_t r = 0; r < posteriors.rows(); ++r) {
        LoadRow(posteriors.row(r), p);
        const __m512d current = _mm512_load_pd(f);
        __m512d largest = _mm512_setzero_pd();
        __m512d sum = _mm512_setzero_pd();
        for (int b = 0; b < 4; ++b) {
            const __m512d terms =
                _mm512_add_pd(current, _mm512_maskz_cvtps_pd(0xFF, _mm256_load_ps(p + 8 * b)));
            const __m512d top = AllLanesMax(terms);
            const __m512d total = AllLanesSum(Sleef_expd8_u10avx512f(_mm512_sub_pd(terms, top)));
            const auto lane = static_cast<__mmask8>(1u << b);
            largest = _mm512_mask_blend_pd(lane, largest, top);
            sum = _mm512_mask_blend_pd(lane, sum, total);
        }
        // Flop b: from flip b (column 32 + b, lane b) or staying (36 + b,
        // lane 4 + b).
        const __m512d flop = _mm512_add_pd(current, _mm512_maskz_cvtps_pd(0xFF, _mm256_load_ps(p + 32)));
        const __m512d flopTop = _mm512_maskz_max_pd(
            0xFF, flop, _mm512_maskz_shuffle_f64x2(0xFF, flop, flop, _MM_SHUFFLE(1, 0, 3, 2)));
        const __m512d shares = Sleef_expd8_u10avx512f(_mm512_sub_pd(flop, flopTop));
        const __m512d flopSum =
            _mm512_add_pd(shares, _mm512_maskz_shuffle_f64x2(0xFF, shares, shares, _MM_SHUFFLE(1, 0, 3, 2)));
        largest = _mm512_mask_blend_pd(0xF0, largest, flopTop);
        sum = _mm512_mask_blend_pd(0xF0, sum, flopSum);
        const __m512d result = _mm512_add_pd(largest, Sleef_logd8_u10avx512f(sum));
        const __m512d magnitude = _mm512_abs_pd(largest);
        const __mmask8 finite = _mm512_cmp_pd_mask(magnitude, infinity, _CMP_LT_OQ);
        _mm512_store_pd(f, _mm512_mask_blend_pd(finite, largest, result));
    }
    return LogSumExp(f, 8);
}

#undef QUARRO_AVX512

}  // namespace

double FlipflopForwardScore(std::int32_t modColumns, const MatView<const float>& posteriors,
                            FlipflopKernels kernels) {
    CheckColumns(modColumns, posteriors.cols());
    if (kernels == FlipflopKernels::Widest && VectorMath::HasAvx512()) {
        return ForwardScoreAvx512(posteriors);
    }
    if (VectorMath::HasAvx2()) {
        return ForwardScoreAvx2(posteriors);
    }
    double f[8] = {};
    double next[8];
    float p[kTransitions];
    for (std::uint64_t r = 0; r < posteriors.rows(); ++r) {
        LoadRow(posteriors.row(r), p);
        for (int b = 0; b < 4; ++b) {
            const double terms[2] = {f[b] + static_cast<double>(p[32 + b]),
                                     f[4 + b] + static_cast<double>(p[36 + b])};
            next[4 + b] = LogSumExp(terms, 2);
        }
        for (int b = 0; b < 4; ++b) {
            double terms[8];
            for (int s = 0; s < 8; ++s) {
                terms[s] = f[s] + static_cast<double>(p[8 * b + s]);
            }
            next[b] = LogSumExp(terms, 8);
        }
        for (int s = 0; s < 8; ++s) {
            f[s] = next[s];
        }
    }
    const double total = LogSumExp(f, 8);
    return total;
}

void FlipflopPosteriors(std::int32_t modColumns, const MatView<float>& posteriors,
                        const MatView<float>& qdata, VecView<std::uint8_t> stateBytes,
                        DecoderWorkspace* workspace, FlipflopKernels kernels) {
    CheckColumns(modColumns, posteriors.cols());
    const std::uint64_t T = posteriors.rows();
    if (qdata.cols() != 4 || qdata.rows() != T) {
        throw std::runtime_error("Unexpected size of qdata matrix.");
    }
    if (T > 0 && qdata.data() == nullptr) {
        throw std::runtime_error("The qdata matrix has no storage.");
    }
    if (stateBytes.size() < 8 * T) {
        throw std::runtime_error("Flip-flop state bytes need " + std::to_string(8 * T) + " elements, got " +
                                 std::to_string(stateBytes.size()) + ".");
    }
    if (T == 0) {
        return;
    }

    DecoderWorkspace local;
    DecoderWorkspace& scratch = workspace != nullptr ? *workspace : local;
    float* forward = scratch.Floats((T + 1) * 8);
    if (kernels == FlipflopKernels::Widest && VectorMath::HasAvx512()) {
        PosteriorsAvx512(posteriors, qdata, stateBytes, forward);
        return;
    }

    alignas(16) float p[kTransitions];
    for (int s = 0; s < 8; ++s) {
        forward[s] = 0.0f;
    }
    for (std::uint64_t r = 0; r < T; ++r) {
        LoadRow(posteriors.row(r), p);
        ForwardStep(forward + r * 8, p, forward + (r + 1) * 8);
    }

    using LogAddExp::Exp4;
    __m128 backwardFlip = _mm_setzero_ps();
    __m128 backwardFlop = _mm_setzero_ps();
    alignas(16) float backward[8];
    for (std::uint64_t r = T; r-- > 0;) {
        const VecView<float> row = posteriors.row(r);
        LoadRow(row, p);
        const float* f = forward + r * 8;
        const __m128 fFlip = _mm_load_ps(f);
        const __m128 fFlop = _mm_load_ps(f + 4);
        _mm_store_ps(backward, backwardFlip);
        _mm_store_ps(backward + 4, backwardFlop);

        // Into the flop states: from their flip state, or staying.
        const __m128 t36 = _mm_add_ps(_mm_load_ps(p + 36), backwardFlop);
        const __m128 t32 = _mm_add_ps(backwardFlop, _mm_load_ps(p + 32));
        const __m128 joint36 = _mm_add_ps(fFlop, t36);
        const __m128 joint32 = _mm_add_ps(fFlip, t32);
        _mm_store_ps(p + 36, joint36);
        _mm_store_ps(p + 32, joint32);
        alignas(16) float flop[4];
        _mm_store_ps(flop, _mm_add_ps(Exp4(joint36), Exp4(joint32)));

        // Into each flip state b from every source state s (s in the lanes).
        // The new backward value of s gathers its flop term and its four
        // flip terms.
        __m128 flipTerms[5] = {t32};
        __m128 flopTerms[5] = {t36};
        float flip[4];
        for (int b = 0; b < 4; ++b) {
            float* block = p + 8 * b;
            const __m128 into = _mm_set1_ps(backward[b]);
            const __m128 cLow = _mm_add_ps(_mm_load_ps(block), into);
            const __m128 cHigh = _mm_add_ps(_mm_load_ps(block + 4), into);
            flipTerms[b + 1] = cLow;
            flopTerms[b + 1] = cHigh;
            const __m128 jointLow = _mm_add_ps(fFlip, cLow);
            const __m128 jointHigh = _mm_add_ps(fFlop, cHigh);
            _mm_store_ps(block, jointLow);
            _mm_store_ps(block + 4, jointHigh);
            flip[b] = SumInOrder(Exp4(jointLow), Exp4(jointHigh));
        }
        const __m128 updatedFlip = LogAddExp::LogSumExp4(flipTerms);
        const __m128 updatedFlop = LogAddExp::LogSumExp4(flopTerms);
        backwardFlip = updatedFlip;
        backwardFlop = updatedFlop;
        for (int c = 0; c < kTransitions; ++c) {
            row[static_cast<std::uint64_t>(c)] = p[c];
        }

        StoreEventQuality(r, flip, flop, qdata, stateBytes);
    }
}

float FlipflopDecode(std::int32_t modColumns, const MatView<const float>& posteriors,
                     std::vector<std::int32_t>& states, DecoderWorkspace* workspace) {
    CheckColumns(modColumns, posteriors.cols());
    const std::uint64_t T = posteriors.rows();
    if (states.size() < T) {
        throw std::runtime_error("Flip-flop decoding of " + std::to_string(T) + " events got room for " +
                                 std::to_string(states.size()) + " states.");
    }
    if (T == 0) {
        return 0.0f;
    }

    DecoderWorkspace local;
    DecoderWorkspace& scratch = workspace != nullptr ? *workspace : local;
    std::int8_t* back = scratch.Bytes(T * 8);

    float v[8] = {};
    float next[8];
    alignas(32) float p[kTransitions];
    for (std::uint64_t r = 0; r < T; ++r) {
        LoadRow(posteriors.row(r), p);
        std::int8_t* backRow = back + r * 8;
        for (int b = 0; b < 4; ++b) {
            const float x = v[b] + p[32 + b];
            const float y = v[4 + b] + p[36 + b];
            const bool stay = x <= y;
            next[4 + b] = stay ? y : x;
            backRow[4 + b] = static_cast<std::int8_t>(stay ? 4 + b : b);
        }
        for (int b = 0; b < 4; ++b) {
            float best = v[0] + p[8 * b];
            int from = 0;
            for (int s = 1; s < 8; ++s) {
                const float candidate = v[s] + p[8 * b + s];
                if (candidate > best) {
                    best = candidate;
                    from = s;
                }
            }
            next[b] = best;
            backRow[b] = static_cast<std::int8_t>(from);
        }
        for (int s = 0; s < 8; ++s) {
            v[s] = next[s];
        }
    }

    int e = 0;
    for (int s = 1; s < 8; ++s) {
        if (v[s] > v[e]) {
            e = s;
        }
    }
    states[T - 1] = e;
    for (std::uint64_t t = T - 1; t >= 1; --t) {
        states[t - 1] = back[t * 8 + states[t]];
    }
    return 0.0f;
}

}  // namespace BasecallCore
