/*
 * Finds the best-scoring path of k-mer states through transducer posteriors with one Viterbi
 * kernel, instantiated for 64, 256, 1024 and 4096 states. The forward pass keeps one score per
 * state, rescales the scores at each event and stores back-pointers, with -1 for a stay. The
 * traceback writes the path from the last event to the first, and a forward walk then fills in the
 * stays and derives the moves. Homopolymer correction, when asked for, runs last on the finished
 * path. TransducerDecode picks the wrapper, which supplies the state count and its matching
 * corrector.
 */
#include "decode/basecall/TransducerDecode.h"

#include <emmintrin.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/HomopolymerCorrect.h"
#include "decode/basecall/KmerMaxima.h"
#include "decode/basecall/ScoreScaling.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

using Corrector = void (*)(const MatView<const float>&, const VecView<int>&, std::vector<std::uint8_t>&);

void CheckShapes(const MatView<const float>& post, const VecView<int>& states,
                 const std::vector<std::uint8_t>& moves) {
    // The kernel loads four floats at a time from a row's first element onwards, which needs
    // adjacent columns.
    if (post.col_stride() != 1 || post.data() == nullptr) {
        throw std::runtime_error("Transducer posteriors must be stored with consecutive columns.");
    }
    // states may be longer than the path, but moves must match exactly because its size drives the
    // final loop.
    if (states.size() < post.rows() || moves.size() != post.rows()) {
        throw std::runtime_error("Transducer decoding of " + std::to_string(post.rows()) + " events got " +
                                 std::to_string(states.size()) + " states and " +
                                 std::to_string(moves.size()) + " moves.");
    }
}

template <int N>
bool Decode(const MatView<const float>& post, const VecView<int>& states, std::vector<std::uint8_t>& moves,
            float* score, bool homopolymer, float stayWeight, DecoderWorkspace* workspace,
            Corrector correct) {
    constexpr int Q = N / 4;   // one-base predecessor groups
    constexpr int S = N / 16;  // two-base predecessor groups
    const std::uint64_t T = post.rows();
    if (post.cols() != static_cast<std::uint64_t>(N) + 1 || T == 0) {
        return false;
    }
    CheckShapes(post, states, moves);

    DecoderWorkspace local;
    DecoderWorkspace& scratch = workspace != nullptr ? *workspace : local;
    // One entry per event and state. The entries of event 0 are neither written nor read, since
    // the first event has no predecessor.
    std::int32_t* back = scratch.Ints(T * N);

    alignas(32) float alpha[N];
    alignas(32) float oneMax[Q];
    alignas(32) std::int32_t oneCode[Q];
    alignas(32) float twoMax[S];
    alignas(32) std::int32_t twoCode[S];

    const float* row0 = &post(0, 0);
    for (int s = 0; s < N; ++s) {
        alpha[s] = row0[s];
    }
    if (!ScoreScaling::Normalise(alpha, N)) {
        return false;
    }

    for (std::uint64_t i = 1; i < T; ++i) {
        const float* row = &post(i, 0);
        // Best one-base predecessor of each group of four successors (codes
        // m, m + Q, m + 2Q, m + 3Q), then the best two-base predecessor of
        // each block of sixteen (the one-base maxima of groups r + cS).
        KmerMaxima::GroupMaxima(alpha, nullptr, Q, 4, oneMax, oneCode);
        // This has to run before the loop below overwrites oneMax, or steps of three bases could
        // slip in. oneCode is passed along because twoCode ends up as a back-pointer and must name
        // a state, not a group.
        KmerMaxima::GroupMaxima(oneMax, oneCode, S, 4, twoMax, twoCode);

        // A group's candidate is its two-base maximum only when strictly
        // larger. The four groups of a block are adjacent: one vector.
        for (int r = 0; r < S; ++r) {
            // With N = 64, r = 1 covers groups 4 to 7, which are the successors 16 to 31; their
            // two-base predecessors are the states whose code is 1 modulo 4. One that also reaches
            // a group in a single step cannot beat that group's oneMax, so it counts as the
            // shorter step.
            const __m128 two = _mm_set1_ps(twoMax[r]);
            const __m128i twoCodes = _mm_set1_epi32(twoCode[r]);
            const __m128 one = _mm_load_ps(oneMax + 4 * r);
            const __m128i oneCodes = _mm_load_si128(reinterpret_cast<const __m128i*>(oneCode + 4 * r));
            const __m128 larger = _mm_cmpgt_ps(two, one);
            const __m128i largerBits = _mm_castps_si128(larger);
            _mm_store_ps(oneMax + 4 * r, _mm_or_ps(_mm_and_ps(larger, two), _mm_andnot_ps(larger, one)));
            _mm_store_si128(
                reinterpret_cast<__m128i*>(oneCode + 4 * r),
                _mm_or_si128(_mm_and_si128(largerBits, twoCodes), _mm_andnot_si128(largerBits, oneCodes)));
        }

        // Stay or move for the four successors of each group. A tie records
        // the stay.
        const __m128 stayFactor = _mm_set1_ps(row[N] * stayWeight);
        const __m128i stayCode = _mm_set1_epi32(-1);
        std::int32_t* backRow = back + i * N;
        // Group m leads to states 4m to 4m + 3: with N = 64, m = 5 has the one-base predecessors
        // 5, 21, 37 and 53 and feeds states 20 to 23. alpha can be overwritten in place because
        // the maxima were taken beforehand and a stay reads only its own state.
        for (int m = 0; m < Q; ++m) {
            const int s = 4 * m;
            const __m128 current = _mm_load_ps(alpha + s);
            const __m128 stay = _mm_mul_ps(current, stayFactor);
            const __m128 move = _mm_mul_ps(_mm_set1_ps(oneMax[m]), _mm_loadu_ps(row + s));
            const __m128 stays = _mm_cmpgt_ps(stay, move);
            _mm_store_ps(alpha + s, _mm_or_ps(_mm_and_ps(stays, stay), _mm_andnot_ps(stays, move)));
            // This is a second comparison and not the inverse of stays: on a tie both scores are
            // equal, yet the back-pointer has to be -1.
            const __m128i moves = _mm_castps_si128(_mm_cmplt_ps(stay, move));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(backRow + s),
                             _mm_or_si128(_mm_and_si128(moves, _mm_set1_epi32(oneCode[m])),
                                          _mm_andnot_si128(moves, stayCode)));
        }
        // Scaling all states by one factor leaves their ranking unchanged. The outputs have not
        // been written yet, so a failure here leaves them as they were.
        if (!ScoreScaling::Normalise(alpha, N)) {
            std::cerr << "Normalization of event " << i << " posteriors failed." << std::endl;
            return false;
        }
    }

    int e = ScoreScaling::ArgMax(alpha, N);
    *score = std::log(alpha[e]);

    // A back-pointer other than -1 is the state held at t - 1. A stay keeps e and leaves the mark
    // -1, which tells it apart from a step into the same code, such as 0 to 0. Stopping at 1 also
    // keeps the unsigned counter from wrapping.
    for (std::uint64_t t = T - 1; t >= 1; --t) {
        const std::int32_t h = back[t * N + e];
        if (h == -1) {
            states[t] = -1;
        } else {
            states[t] = e;
            e = h;
        }
    }
    states[0] = e;

    moves[0] = 1;
    const auto M = static_cast<std::int32_t>(moves.size());
    // Runs forward so that states[j - 1] is already resolved; a run of stays thus copies the state
    // before it.
    for (std::int32_t j = 1; j < M; ++j) {
        if (states[j] == -1) {
            states[j] = states[j - 1];
            moves[j] = 0;
        } else {
            // After state 21 with N = 64, t is 84 % 64 = 20, so states 20 to 23 are one-base steps
            // and the others are recorded as 2.
            const int t = (4 * states[j - 1]) % N;
            moves[j] = (t <= states[j] && states[j] < t + 4) ? 1 : 2;
        }
    }

    if (homopolymer) {
        correct(post, states.Slice(0, T), moves);
    }
    return true;
}

}  // namespace

bool TransducerDecode64(const MatView<const float>& posteriors, const VecView<int>& states,
                        std::vector<std::uint8_t>& moves, float* score, bool homopolymerCorrection,
                        float stayWeight, DecoderWorkspace* workspace) {
    return Decode<64>(posteriors, states, moves, score, homopolymerCorrection, stayWeight, workspace,
                      &HomopolymerCorrect64);
}

bool TransducerDecode256(const MatView<const float>& posteriors, const VecView<int>& states,
                         std::vector<std::uint8_t>& moves, float* score, bool homopolymerCorrection,
                         float stayWeight, DecoderWorkspace* workspace) {
    return Decode<256>(posteriors, states, moves, score, homopolymerCorrection, stayWeight, workspace,
                       &HomopolymerCorrect256);
}

bool TransducerDecode1024(const MatView<const float>& posteriors, const VecView<int>& states,
                          std::vector<std::uint8_t>& moves, float* score, bool homopolymerCorrection,
                          float stayWeight, DecoderWorkspace* workspace) {
    return Decode<1024>(posteriors, states, moves, score, homopolymerCorrection, stayWeight, workspace,
                        &HomopolymerCorrect1024);
}

bool TransducerDecode4096(const MatView<const float>& posteriors, const VecView<int>& states,
                          std::vector<std::uint8_t>& moves, float* score, bool homopolymerCorrection,
                          float stayWeight, DecoderWorkspace* workspace) {
    return Decode<4096>(posteriors, states, moves, score, homopolymerCorrection, stayWeight, workspace,
                        &HomopolymerCorrect4096);
}

bool TransducerDecode(const MatView<const float>& posteriors, const VecView<int>& states,
                      std::vector<std::uint8_t>& moves, float* score, bool homopolymerCorrection,
                      float stayWeight, DecoderWorkspace* workspace) {
    // The column count is 4^k states plus the stay column, so 65 means k = 3 and 4097 means k = 6.
    switch (posteriors.cols()) {
    case 65:
        return TransducerDecode64(posteriors, states, moves, score, homopolymerCorrection, stayWeight,
                                  workspace);
    case 257:
        return TransducerDecode256(posteriors, states, moves, score, homopolymerCorrection, stayWeight,
                                   workspace);
    case 1025:
        return TransducerDecode1024(posteriors, states, moves, score, homopolymerCorrection, stayWeight,
                                    workspace);
    case 4097:
        return TransducerDecode4096(posteriors, states, moves, score, homopolymerCorrection, stayWeight,
                                    workspace);
    default:
        return false;
    }
}

}  // namespace BasecallCore
