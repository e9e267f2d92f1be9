#pragma once
// Group maxima shared by the k-mer Viterbi decoders, four groups per SSE2
// vector. The predecessors of a group of successor states are spread
// through the score vector at a fixed distance, so the maxima of all groups
// are computed in a few passes over contiguous memory.

#include <emmintrin.h>

#include <cstdint>

namespace BasecallCore::KmerMaxima {

// For g < groups (a multiple of 4): the largest of values[g + a * groups]
// over a < members, visiting a in order and replacing only on a strictly
// larger value, so that the first of equal values wins. Its code is its
// index, or codes[index] when codes are given.
inline void GroupMaxima(const float* values, const std::int32_t* codes, int groups, int members,
                        float* maxima, std::int32_t* bestCodes) {
    for (int g = 0; g < groups; g += 4) {
        __m128 best = _mm_loadu_ps(values + g);
        __m128i index = _mm_setr_epi32(g, g + 1, g + 2, g + 3);
        __m128i code =
            codes != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + g)) : index;
        const __m128i step = _mm_set1_epi32(groups);
        for (int a = 1; a < members; ++a) {
            const int offset = g + a * groups;
            index = _mm_add_epi32(index, step);
            const __m128 candidate = _mm_loadu_ps(values + offset);
            const __m128i candidateCode =
                codes != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + offset)) : index;
            const __m128 better = _mm_cmpgt_ps(candidate, best);
            const __m128i betterBits = _mm_castps_si128(better);
            best = _mm_or_ps(_mm_and_ps(better, candidate), _mm_andnot_ps(better, best));
            code = _mm_or_si128(_mm_and_si128(betterBits, candidateCode), _mm_andnot_si128(betterBits, code));
        }
        _mm_storeu_ps(maxima + g, best);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bestCodes + g), code);
    }
}

}  // namespace BasecallCore::KmerMaxima
