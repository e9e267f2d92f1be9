#include "decode/basecall/FlipflopDecode.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <immintrin.h>
#include <sleef.h>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/LogAddExp.h"
#include "nn/layers/NNCaller.h"
#include "nn/layers/VectorMath.h"

// Built for the x86-64 baseline, sleef.h declares no 256-bit functions; the
// AVX2 forward score is compiled for AVX2 and chosen at run time.
#ifndef __AVX__
extern "C" {
__attribute__((target("avx2,fma"))) __m256d Sleef_expd4_u10avx2(__m256d);
__attribute__((target("avx2,fma"))) __m256d Sleef_logd4_u10avx2(__m256d);
}
#endif

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

constexpr int kTransitions = 40;

void CheckColumns(const NNCaller& network, std::uint64_t columns) {
    if (static_cast<std::int64_t>(columns) != static_cast<std::int64_t>(kTransitions) + network.modColumns) {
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

}  // namespace

double FlipflopForwardScore(const NNCaller& network, const MatView<const float>& posteriors) {
    CheckColumns(network, posteriors.cols());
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

void FlipflopPosteriors(const NNCaller& network, const MatView<float>& posteriors,
                        const MatView<float>& qdata, VecView<std::uint8_t> stateBytes,
                        DecoderWorkspace* workspace) {
    CheckColumns(network, posteriors.cols());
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
            continue;
        }
        const float w = 255.0f * v;
        for (std::uint64_t b = 0; b < 4; ++b) {
            qrow[b] = q[b] * v;
            stateBytes[8 * r + b] = ScaledByte(flip[b] * w);
            stateBytes[8 * r + 4 + b] = ScaledByte(flop[b] * w);
        }
    }
}

float FlipflopDecode(const NNCaller& network, const MatView<const float>& posteriors,
                     std::vector<std::int32_t>& states, DecoderWorkspace* workspace) {
    CheckColumns(network, posteriors.cols());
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
