/*
 * Decodes k-mer posteriors into a state path, derives moves from consecutive states and estimates
 * how likely stays, steps and skips are between neighbouring events. The decoder runs a rescaled
 * Viterbi pass forward, keeps a predecessor for every event and state in workspace memory, and
 * then traces back from the best final state. All of it relies on state codes that hold two bits
 * per base with the newest lowest, so that the successors of a k-mer are consecutive codes.
 */
#include "decode/basecall/NontransducerDecode.h"

#include <emmintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/KmerMaxima.h"
#include "decode/basecall/ScoreScaling.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

__m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// The cast only reinterprets the mask bits, so a float comparison can select integer codes in the
// same lanes.
__m128i Select(__m128 mask, __m128i a, __m128i b) {
    const __m128i bits = _mm_castps_si128(mask);
    return _mm_or_si128(_mm_and_si128(bits, a), _mm_andnot_si128(bits, b));
}

template <int N>
bool Decode(const MatView<const float>& post, const VecView<int>& states, float* score,
            DecoderWorkspace* workspace) {
    // Q and S are the distances between states that differ only in their oldest one or two bases.
    // For N = 64, state 27 has the one-base predecessors 6, 22, 38 and 54, and the two-base
    // predecessors 1, 5, 9 up to 61.
    constexpr int Q = N / 4;
    constexpr int S = N / 16;
    const std::uint64_t T = post.rows();
    // Tested before the checks that throw, so an empty matrix returns false even when it has no
    // memory behind it.
    if (post.cols() != static_cast<std::uint64_t>(N) || T == 0) {
        return false;
    }
    if (post.col_stride() != 1 || post.data() == nullptr) {
        throw std::runtime_error("Posteriors of SimpleDecode must have consecutive columns.");
    }
    if (states.size() < T) {
        throw std::runtime_error("SimpleDecode of " + std::to_string(T) + " events got room for " +
                                 std::to_string(states.size()) + " states.");
    }

    DecoderWorkspace local;
    DecoderWorkspace& scratch = workspace != nullptr ? *workspace : local;
    // Row t holds, for each state at event t, its predecessor at event t - 1. The extra float
    // takes the final path score.
    std::int32_t* back = scratch.Ints(T * N);
    float* normalisers = scratch.Floats(T + 1);

    // The aligned loads and stores below need this alignment. At N = 4096 the six arrays take 42
    // KB of stack.
    alignas(32) float alpha[N];
    alignas(32) float next[N];
    alignas(32) float oneMax[Q];
    alignas(32) std::int32_t oneCode[Q];
    alignas(32) float twoMax[S];
    alignas(32) std::int32_t twoCode[S];
    // A uniform start favours no state; the predecessors stored for event 0 are never followed.
    for (int s = 0; s < N; ++s) {
        alpha[s] = 1.0f / N;
    }

    for (std::uint64_t t = 0; t < T; ++t) {
        std::int32_t* backRow = back + t * N;
        const int top = ScoreScaling::ArgMax(alpha, N);
        // One-base maxima: predecessors g + a Q of the successors 4g .. 4g
        // + 3; two-base maxima: predecessors r + j S of 16r .. 16r + 15.
        KmerMaxima::GroupMaxima(alpha, nullptr, Q, 4, oneMax, oneCode);
        KmerMaxima::GroupMaxima(alpha, nullptr, S, 16, twoMax, twoCode);

        // Stay, unless below the jump from the best state; then the steps,
        // ties going to the later kind: a one-base step over a stay or a
        // jump, a two-base step over all.
        const __m128 jump = _mm_set1_ps(alpha[top] * 0.00001f);
        const __m128i jumpCode = _mm_set1_epi32(top);
        __m128i stayCode = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i four = _mm_set1_epi32(4);
        for (int g = 0; g < Q; ++g, stayCode = _mm_add_epi32(stayCode, four)) {
            const int s = 4 * g;
            const __m128 current = _mm_load_ps(alpha + s);
            // With a best score of 0.5 the jump is worth 0.000005, so a state whose own score is 0
            // can still be reached, from top.
            const __m128 stays = _mm_cmple_ps(jump, current);
            __m128 value = Select(stays, current, jump);
            __m128i from = Select(stays, stayCode, jumpCode);
            const __m128 one = _mm_set1_ps(oneMax[g]);
            // If the stay and the one-base maximum are both 0.2, the step wins and its source
            // replaces the stay; a two-base maximum of 0.2 would replace that in turn.
            const __m128 takeOne = _mm_cmpge_ps(one, value);
            value = Select(takeOne, one, value);
            from = Select(takeOne, _mm_set1_epi32(oneCode[g]), from);
            // Four neighbouring groups share their two-base predecessors, hence the index g / 4.
            const __m128 two = _mm_set1_ps(twoMax[g / 4]);
            const __m128 takeTwo = _mm_cmple_ps(value, two);
            _mm_store_ps(next + s, Select(takeTwo, two, value));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(backRow + s),
                             Select(takeTwo, _mm_set1_epi32(twoCode[g / 4]), from));
        }
        // Walking the row through a plain pointer is why the column stride must be 1; the row
        // stride may differ from N.
        const float* row = &post(t, 0);
        for (int s = 0; s < N; ++s) {
            // The posterior is applied after the predecessor is chosen, as it is the same factor
            // for every way into s.
            alpha[s] = next[s] * row[s];
        }
        // Rescaling at each event keeps long products of small probabilities from underflowing. On
        // failure no state has been written yet.
        if (!ScoreScaling::Normalise(alpha, N, &normalisers[t])) {
            *score = 0.0f;
            return false;
        }
    }

    int e = ScoreScaling::ArgMax(alpha, N);
    states[T - 1] = e;
    // Row t leads from the state at t to the one at t - 1, so the loop stops at 1; a single event
    // needs no trace.
    for (std::uint64_t t = T - 1; t >= 1; --t) {
        e = back[t * N + e];
        states[t - 1] = e;
    }
    normalisers[T] = alpha[states[T - 1]];
    float total = 0.0f;
    // Adding logarithms avoids forming a product over all events that could leave the float range.
    for (std::uint64_t t = 0; t <= T; ++t) {
        total += std::log(normalisers[t]);
    }
    *score = total;
    return true;
}

template <typename Move>
std::int32_t Moves(const VecView<const int>& states, const VecView<Move>& moves, int k, bool staysOnRepeat) {
    // Codes for k = 15 need 30 bits and fit an int, while k = 16 would need 32.
    if (k > 15) {
        throw std::runtime_error("Unsupported k-mer length for moves: " + std::to_string(k) + ".");
    }
    const auto n = static_cast<std::int32_t>(states.size());
    if (n == 0) {
        return 0;
    }
    if (moves.size() < states.size()) {
        throw std::runtime_error("Moves from " + std::to_string(states.size()) +
                                 " states need as many moves, got " + std::to_string(moves.size()) + ".");
    }
    // The first event has no predecessor and counts as one move whatever its state.
    moves[0] = 1;
    if (n == 1) {
        return 1;
    }
    const std::int64_t mask = k > 0 ? (std::int64_t{1} << (2 * k)) - 1 : 0;
    std::int32_t result = 1;
    for (std::int32_t i = 1; i < n; ++i) {
        const std::int64_t c = states[i];
        const std::int64_t p = states[i - 1];
        // Without this rule a repeat is matched like any other pair: for k = 3, state 0 after 0
        // gives move 1, but 27 after 27 gives 3.
        if (staysOnRepeat && c == p) {
            moves[i] = 0;
        } else if (k > 0) {
            int move = k;
            // Tries the largest overlap first. For k = 3 and p = 27, one new base covers codes 44
            // to 47 and two cover 48 to 63, so c = 45 gives 1 and c = 50 gives 2; without overlap
            // the move stays k.
            for (int e = 1; e < k; ++e) {
                // The old k-mer shifted by e bases, with e free positions.
                const std::int64_t f =
                    static_cast<std::int64_t>(static_cast<std::uint64_t>(p) << (2 * e)) & mask;
                if (f <= c && c < f + (std::int64_t{1} << (2 * e))) {
                    move = e;
                    break;
                }
            }
            moves[i] = static_cast<Move>(move);
            result += move;
        }
    }
    return result;
}

}  // namespace

// Works in two passes, because an estimated prior needs the raw values of all event pairs before
// any row can be weighted. The prior is a copy, so the caller's stays unchanged.
void EstimateTransProbs(const MatView<const float>& posteriors, TransProbs prior,
                        const MatView<float>& transitions) {
    const std::uint64_t T = posteriors.rows();
    // Fewer than two events form no pair, and returning here keeps T - 1 from wrapping at zero.
    if (T < 2) {
        return;
    }
    if (transitions.rows() < T - 1 || transitions.cols() < 3) {
        throw std::runtime_error("Transition matrix of " + std::to_string(transitions.rows()) + " x " +
                                 std::to_string(transitions.cols()) + " is too small for " +
                                 std::to_string(T) + " events.");
    }
    const std::uint64_t columns = posteriors.cols();
    const std::uint64_t q = columns / 4;
    const std::uint64_t n = columns / 16;

    for (std::uint64_t i = 0; i + 1 < T; ++i) {
        const VecView<const float> p0 = posteriors.row(i);
        const VecView<const float> p1 = posteriors.row(i + 1);
        float stay = 0.0f;
        float step = 0.0f;
        float skip = 0.0f;
        for (std::uint64_t r = 0; r < n; ++r) {
            float G = 0.0f;
            for (std::uint64_t m = 0; m < 4; ++m) {
                const std::uint64_t g = 4 * r + m;
                // The four successors 4g to 4g + 3 have the same one-base predecessors, so their
                // sum is formed once and reused for steps and, through G, for skips.
                const float D = ((p1[4 * g] + p1[4 * g + 1]) + p1[4 * g + 2]) + p1[4 * g + 3];
                for (std::uint64_t c = 0; c < 4; ++c) {
                    stay += p0[4 * g + c] * p1[4 * g + c];
                }
                for (std::uint64_t c = 0; c < 4; ++c) {
                    step += p0[g + c * q] * D;
                }
                G += D;
            }
            for (std::uint64_t c = 0; c < 16; ++c) {
                skip += p0[r + c * n] * G;
            }
        }
        const VecView<float> out = transitions.row(i);
        out[0] = stay;
        // Divides by the 4 or 16 possible successors so the three kinds compare fairly: uniform
        // posteriors over 64 states give 1/64 for each.
        out[1] = step * 0.25f;
        out[2] = skip * 0.0625f;
    }

    // Sums each kind over all pairs and scales the three totals to add up to 1.
    if (!prior.fixed) {
        float stay = 0.0f;
        float step = 0.0f;
        float skip = 0.0f;
        for (std::uint64_t i = 0; i + 1 < T; ++i) {
            stay += transitions(i, 0);
            step += transitions(i, 1);
            skip += transitions(i, 2);
        }
        const float r = 1.0f / ((stay + step) + skip);
        prior.stay = stay * r;
        prior.step = step * r;
        prior.skip = skip * r;
    }

    // Raw values 0.2, 0.1, 0.1 under a prior of 0.5, 0.25, 0.25 become 0.1, 0.025, 0.025, and
    // after scaling 2/3, 1/6, 1/6.
    for (std::uint64_t i = 0; i + 1 < T; ++i) {
        const VecView<float> out = transitions.row(i);
        const float a = out[0] * prior.stay;
        const float b = out[1] * prior.step;
        const float c = out[2] * prior.skip;
        const float scale = 1.0f / ((a + b) + c);
        out[0] = a * scale;
        out[1] = b * scale;
        out[2] = c * scale;
    }
}

// Decode compares the column count with its own N, so calling the entry point of another size
// returns false.
bool SimpleDecode64(const MatView<const float>& posteriors, const VecView<int>& states, float* score,
                    DecoderWorkspace* workspace) {
    return Decode<64>(posteriors, states, score, workspace);
}

bool SimpleDecode256(const MatView<const float>& posteriors, const VecView<int>& states, float* score,
                     DecoderWorkspace* workspace) {
    return Decode<256>(posteriors, states, score, workspace);
}

bool SimpleDecode1024(const MatView<const float>& posteriors, const VecView<int>& states, float* score,
                      DecoderWorkspace* workspace) {
    return Decode<1024>(posteriors, states, score, workspace);
}

bool SimpleDecode4096(const MatView<const float>& posteriors, const VecView<int>& states, float* score,
                      DecoderWorkspace* workspace) {
    return Decode<4096>(posteriors, states, score, workspace);
}

bool SimpleDecode(const MatView<const float>& posteriors, const VecView<int>& states, float* score,
                  DecoderWorkspace* workspace) {
    switch (posteriors.cols()) {
    case 64:
        return SimpleDecode64(posteriors, states, score, workspace);
    case 256:
        return SimpleDecode256(posteriors, states, score, workspace);
    case 1024:
        return SimpleDecode1024(posteriors, states, score, workspace);
    case 4096:
        return SimpleDecode4096(posteriors, states, score, workspace);
    default:
        return false;
    }
}

// Both overloads share one template; moves never exceed 15, so they fit either element type.
std::int32_t MovesFromStates(const VecView<const int>& states, const VecView<std::int8_t>& moves, int k,
                             bool staysOnRepeat) {
    return Moves(states, moves, k, staysOnRepeat);
}

std::int32_t MovesFromStates(const VecView<const int>& states, const VecView<std::uint8_t>& moves, int k,
                             bool staysOnRepeat) {
    return Moves(states, moves, k, staysOnRepeat);
}

}  // namespace BasecallCore
