#pragma once
// Rescaling of the per-state path scores that the k-mer decoders carry from
// event to event, so that products of probabilities never underflow.

#include <emmintrin.h>

#include <cmath>
#include <limits>

namespace BasecallCore::ScoreScaling {

// Sum of n scores, n a multiple of 16. Eight running sums let the compiler
// keep the loop in vector registers; the order only changes the last bit.
inline float Sum(const float* scores, int n) {
    float partial[8] = {};
    for (int i = 0; i < n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            partial[j] += scores[i + j];
        }
    }
    return ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
           ((partial[2] + partial[6]) + (partial[3] + partial[7]));
}

// A sum that cannot be inverted: below the smallest normal float (zero and
// negative sums included), infinite or not a number.
inline bool Usable(float sum) { return std::isfinite(sum) && sum >= std::numeric_limits<float>::min(); }

// Scales the scores to sum to 1; false (scores untouched) when the sum is
// not usable. The sum is reported through total when given.
inline bool Normalise(float* scores, int n, float* total = nullptr) {
    const float sum = Sum(scores, n);
    if (total != nullptr) {
        *total = sum;
    }
    if (!Usable(sum)) {
        return false;
    }
    const float reciprocal = 1.0f / sum;
    for (int i = 0; i < n; ++i) {
        scores[i] *= reciprocal;
    }
    return true;
}

// First index of the largest score (lowest on ties; 0 when the scores hold
// not-a-number values that beat nothing). n is a multiple of 4.
inline int ArgMax(const float* scores, int n) {
    // The maximum over vectors, then the first score equal to it; scores
    // with not-a-number values take the plain scan, whose rule decides.
    __m128 largest = _mm_loadu_ps(scores);
    __m128 unordered = _mm_cmpunord_ps(largest, largest);
    for (int i = 4; i < n; i += 4) {
        const __m128 values = _mm_loadu_ps(scores + i);
        largest = _mm_max_ps(largest, values);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(values, values));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, largest);
    float best = lanes[0];
    for (float lane : lanes) {
        best = lane > best ? lane : best;
    }
    if (_mm_movemask_ps(unordered) == 0) {
        for (int i = 0; i < n; ++i) {
            if (scores[i] == best) {
                return i;
            }
        }
    }
    int first = 0;
    for (int i = 1; i < n; ++i) {
        if (scores[i] > scores[first]) {
            first = i;
        }
    }
    return first;
}

}  // namespace BasecallCore::ScoreScaling
