/*
 * Finds the best joint k-mer path through the posteriors of two strands with a Viterbi search over
 * a band of cells, where cell (j, i) pairs block j of strand 1 with block i of strand 2. Call
 * checks its input, numbers the cells of the band, turns posteriors into integer log scores, fills
 * the cells in number order and walks back from the last one. Scores are kept for two blocks of
 * strand 2 at a time, in rows that swap roles, while one choice byte per node and state is kept
 * for the walk back. The scalar and AVX2 kernels must agree on every tie, or the path would depend
 * on the processor.
 */
#include "decode/md/ViterbiMD.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logger/Log.h"
#include "nn/layers/VectorMath.h"

namespace BasecallMD {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Charged on a step because a k-mer has four possible successors one base on; a skip has sixteen
// and pays the cost below.
constexpr int kOneBaseCost = 139;  // 100 ln 4, rounded
constexpr int kTwoBaseCost = 277;  // 100 ln 16, rounded
// One node adds no less than about -14100 to a score (six logs at the floor of about -2302, and
// 277), so costs can be added to this value without leaving 32 bits.
constexpr std::int32_t kOutside = -100000000;
constexpr int kMinStates = 16;     // k = 2: the skip pooling needs 4^(k-2) >= 1
constexpr int kMaxStates = 16384;  // k = 7: states must fit the 16-bit state path
// With 64 states there are only 4 groups of sixteen, fewer than the 8 lanes PoolAvx2 loads and
// stores at once; 256 states give 16 groups.
constexpr int kWideStates = 256;   // the AVX2 kernels need 8 groups of sixteen

// A node-store byte: transition type in bits 0-1, move in bits 2-3, the
// digit c of the predecessor in bits 4-7.
constexpr std::int32_t kStepChoice = 1 << 2;
constexpr std::int32_t kSkipChoice = 2 << 2;

int ChoiceType(std::uint8_t choice) { return choice & 3; }
int ChoiceCode(std::uint8_t choice) { return (choice >> 2) & 3; }
int ChoiceDigit(std::uint8_t choice) { return choice >> 4; }

[[noreturn]] void ThrowBadMove() {
    throw std::runtime_error("Error in backtrace. Unrecognised movement value.");
}

// Undoes a move: the state loses its newest one or two bases and the stored digit supplies the
// oldest ones. With 64 states, state 27 (base digits 1, 2, 3) reached by a step with digit 2 came
// from 6 + 2 * 16 = 38 (2, 1, 2); by a skip with digit 9 it came from 1 + 9 * 4 = 37 (2, 1, 1).
int StateFrom(int state, std::uint8_t choice, int states) {
    switch (ChoiceCode(choice)) {
    case 0:
        return state;
    case 1:
        return (state >> 2) + ChoiceDigit(choice) * (states / 4);
    case 2:
        return (state >> 4) + ChoiceDigit(choice) * (states / 16);
    default:
        ThrowBadMove();
    }
}

// Stay, step and skip values of one transition type at one node.
struct Costs {
    std::int32_t stay;
    std::int32_t step;
    std::int32_t skip;
};

// Everything one node's kernel reads and writes.
struct NodeWork {
    // Like the other arrays of three, indexed by transition type; each entry points at the
    // predecessor cell's scores, one per state.
    const std::int32_t* candidates[3];
    // One value per group s >> 2: the four states that can step into s share it, so pooling once
    // serves all four successors.
    const std::int32_t* best4[3];
    const std::int32_t* code4[3];
    const std::int32_t* best16[3];
    // Holds finished choice bits, move and digit together, so a kernel only has to add the
    // transition type.
    const std::int32_t* code16[3];
    Costs costs[3];
    const std::int32_t* emissions1;
    const std::int32_t* emissions2;
    std::int32_t* scores;
    std::uint8_t* choices;
};

// Best of the `members` candidates candidates[g + c groups], c ascending,
// for every group g; a tie keeps the lowest c. The code packs the move
// with c.
void PoolScalar(const std::int32_t* candidates, int groups, int members, std::int32_t move,
                std::int32_t* best, std::int32_t* code) {
    // Members of a group lie `groups` apart because c is the leading digit of the state. With 16
    // states and a step, group 1 is states 1, 5, 9 and 13; if 9 scores best, c is 2 and the code
    // is 4 | 32 = 36.
    for (int g = 0; g < groups; ++g) {
        std::int32_t value = candidates[g];
        int digit = 0;
        for (int c = 1; c < members; ++c) {
            const std::int32_t v = candidates[g + c * groups];
            if (v > value) {
                value = v;
                digit = c;
            }
        }
        best[g] = value;
        code[g] = move | (digit << 4);
    }
}

// Picks the best move within each transition type first, then the best type. Emissions are added
// between the two, since they are the same for all three moves of a type but differ between types.
void NodeScalar(const NodeWork& w, int states) {
    for (int s = 0; s < states; ++s) {
        std::int32_t score[3];
        std::int32_t choice[3];
        for (int t = 0; t < 3; ++t) {
            std::int32_t v = w.candidates[t][s] + w.costs[t].stay;
            std::int32_t c = 0;
            const std::int32_t step = w.best4[t][s >> 2] + w.costs[t].step;
            // Strict comparisons let a stay win a tie against a step, and either of them a tie
            // against a skip.
            if (step > v) {
                v = step;
                c = w.code4[t][s >> 2];
            }
            const std::int32_t skip = w.best16[t][s >> 4] + w.costs[t].skip;
            if (skip > v) {
                v = skip;
                c = w.code16[t][s >> 4];
            }
            score[t] = v;
            choice[t] = c;
        }
        score[ViterbiMD::kDiag] += w.emissions1[s] + w.emissions2[s];
        score[ViterbiMD::kLeft] += w.emissions1[s];
        score[ViterbiMD::kUp] += w.emissions2[s];
        // Up is the fallback, so it wins a tie with left, while diagonal wins its ties with both.
        int type = ViterbiMD::kUp;
        if (score[ViterbiMD::kDiag] >= score[ViterbiMD::kLeft] &&
            score[ViterbiMD::kDiag] >= score[ViterbiMD::kUp]) {
            type = ViterbiMD::kDiag;
        } else if (score[ViterbiMD::kLeft] > score[ViterbiMD::kUp]) {
            type = ViterbiMD::kLeft;
        }
        w.scores[s] = score[type];
        w.choices[s] = static_cast<std::uint8_t>(choice[type] | type);
    }
}

// Lets these functions use AVX2 while the rest is built for the baseline processor, so they may be
// called only after a check with HasAvx2.
#define QUARRO_AVX2 __attribute__((target("avx2,fma")))

// Matches PoolScalar eight groups at a time; `groups` must be a multiple of 8, or the last pass
// would run past the rows.
QUARRO_AVX2 void PoolAvx2(const std::int32_t* candidates, int groups, int members, std::int32_t move,
                          std::int32_t* best, std::int32_t* code) {
    const __m256i moveBits = _mm256_set1_epi32(move);
    for (int g = 0; g < groups; g += 8) {
        __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(candidates + g));
        __m256i digit = _mm256_setzero_si256();
        for (int c = 1; c < members; ++c) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(candidates + g + c * groups));
            // Taken before `value` is raised, since it must compare with the old best; the strict
            // test keeps the lowest c on a tie.
            const __m256i better = _mm256_cmpgt_epi32(v, value);
            value = _mm256_max_epi32(value, v);
            digit = _mm256_blendv_epi8(digit, _mm256_set1_epi32(c), better);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best + g), value);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + g),
                            _mm256_or_si256(moveBits, _mm256_slli_epi32(digit, 4)));
    }
}

// The pooled values of states s .. s + 7: groups s/4 and s/4 + 1, four
// lanes each.
QUARRO_AVX2 inline __m256i ExpandPairs(const std::int32_t* values) {
    // Loads exactly two values, so the last pair of a pooled row is read without running past its
    // end.
    const __m256i pairs = _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values)));
    return _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// Matches NodeScalar for eight states at a time; the number of states must be a multiple of 8.
QUARRO_AVX2 void NodeAvx2(const NodeWork& w, int states) {
    const __m256i typeLeft = _mm256_set1_epi32(ViterbiMD::kLeft);
    const __m256i typeUp = _mm256_set1_epi32(ViterbiMD::kUp);
    // The low byte of every 32-bit lane, gathered into the first 8 bytes.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                              4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // The shuffle works within each 128-bit half and leaves four bytes in lane 0 and four in lane
    // 4; this order puts them side by side.
    const __m256i gatherLanes = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    __m256i stay[3];
    __m256i step[3];
    __m256i skip[3];
    for (int t = 0; t < 3; ++t) {
        stay[t] = _mm256_set1_epi32(w.costs[t].stay);
        step[t] = _mm256_set1_epi32(w.costs[t].step);
        skip[t] = _mm256_set1_epi32(w.costs[t].skip);
    }
    for (int s = 0; s < states; s += 8) {
        __m256i score[3];
        __m256i choice[3];
        for (int t = 0; t < 3; ++t) {
            __m256i v = _mm256_add_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.candidates[t] + s)), stay[t]);
            const __m256i stepScore = _mm256_add_epi32(ExpandPairs(w.best4[t] + (s >> 2)), step[t]);
            const __m256i takeStep = _mm256_cmpgt_epi32(stepScore, v);
            v = _mm256_max_epi32(v, stepScore);
            // A stay has code 0, so masking the step code is enough where the step does not win.
            __m256i c = _mm256_and_si256(takeStep, ExpandPairs(w.code4[t] + (s >> 2)));
            // States s to s + 7 lie in one group of sixteen because s is a multiple of 8, so a
            // single pooled value serves all lanes.
            const __m256i skipScore = _mm256_add_epi32(_mm256_set1_epi32(w.best16[t][s >> 4]), skip[t]);
            const __m256i takeSkip = _mm256_cmpgt_epi32(skipScore, v);
            v = _mm256_max_epi32(v, skipScore);
            c = _mm256_blendv_epi8(c, _mm256_set1_epi32(w.code16[t][s >> 4]), takeSkip);
            score[t] = v;
            choice[t] = c;
        }
        const __m256i e1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.emissions1 + s));
        const __m256i e2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.emissions2 + s));
        const __m256i diag = _mm256_add_epi32(score[ViterbiMD::kDiag], _mm256_add_epi32(e1, e2));
        const __m256i left = _mm256_add_epi32(score[ViterbiMD::kLeft], e1);
        const __m256i up = _mm256_add_epi32(score[ViterbiMD::kUp], e2);

        // Diagonal when at least both others, else left when strictly
        // above up, else up.
        const __m256i leftWins = _mm256_cmpgt_epi32(left, up);
        __m256i best = _mm256_blendv_epi8(up, left, leftWins);
        __m256i chosen = _mm256_blendv_epi8(_mm256_or_si256(choice[ViterbiMD::kUp], typeUp),
                                            _mm256_or_si256(choice[ViterbiMD::kLeft], typeLeft), leftWins);
        const __m256i diagLoses =
            _mm256_or_si256(_mm256_cmpgt_epi32(left, diag), _mm256_cmpgt_epi32(up, diag));
        best = _mm256_blendv_epi8(diag, best, diagLoses);
        // The diagonal choice gets no type bits here, which relies on kDiag being 0.
        chosen = _mm256_blendv_epi8(choice[ViterbiMD::kDiag], chosen, diagLoses);

        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w.scores + s), best);
        // The largest choice is a skip with digit 15, 240 + 8 plus the type, so each lane fits its
        // low byte.
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(chosen, lowBytes), gatherLanes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w.choices + s), _mm256_castsi256_si128(packed));
    }
}

#undef QUARRO_AVX2

void Pool(const std::int32_t* candidates, int groups, int members, std::int32_t move, std::int32_t* best,
          std::int32_t* code, bool wide) {
    wide ? PoolAvx2(candidates, groups, members, move, best, code)
         : PoolScalar(candidates, groups, members, move, best, code);
}

// Rejecting values below 4 first excludes 4^0 = 1 and keeps 0, which divides by 4 without end, out
// of the loop.
bool IsPowerOfFour(int n) {
    if (n < 4) {
        return false;
    }
    while (n % 4 == 0) {
        n /= 4;
    }
    return n == 1;
}

}  // namespace

// Sizes all working stores once for the largest call. maxNodes counts the start node, so a band
// may have at most maxNodes - 1 cells.
ViterbiMD::ViterbiMD(int maxNodes, int maxEvents, int states, float p1, float p2)
    : m_maxNodes(maxNodes), m_maxEvents(maxEvents), m_states(states) {
    if (!IsPowerOfFour(states)) {
        throw std::runtime_error("Unsupported number of states: " + std::to_string(states) +
                                 ". State count should be a positive power of 4.");
    }
    if (states < kMinStates || states > kMaxStates) {
        throw std::runtime_error(
            "The paired decoder supports k-mers of 2 to 7 bases (16 to 16384 states), got " +
            std::to_string(states) + " states.");
    }
    if (maxNodes < 1 || maxEvents < 1) {
        throw std::runtime_error("The paired decoder needs room for at least one node and one event, got " +
                                 std::to_string(maxNodes) + " nodes and " + std::to_string(maxEvents) +
                                 " events.");
    }
    const auto s = static_cast<std::size_t>(states);
    const auto events = static_cast<std::size_t>(maxEvents);
    m_nodes.resize(static_cast<std::size_t>(maxNodes));
    // The start node: no cell, type 3 for every state, move 0, from 0.
    m_choices.assign(static_cast<std::size_t>(maxNodes) * s, 0);
    std::fill(m_choices.begin(), m_choices.begin() + static_cast<std::ptrdiff_t>(s),
              static_cast<std::uint8_t>(kStart));
    m_emissions1.assign(events * s, 0);
    m_emissions2.assign(events * s, 0);
    // One row more than there are events: cell j writes row j + 1, which leaves row 0 for the
    // scores before the first block.
    m_rowsA.assign((events + 1) * s, 0);
    m_rowsB.assign((events + 1) * s, 0);
    // A third for each transition type, so the pools of one node's three predecessors do not
    // overwrite each other.
    m_best4.assign(3 * s / 4, 0);
    m_code4.assign(3 * s / 4, 0);
    m_best16.assign(3 * s / 16, 0);
    m_code16.assign(3 * s / 16, 0);
    // A missing predecessor: every candidate at the outside score. Pooled
    // once here, since all its groups are alike (ties keep digit 0).
    m_outside.assign(s + s / 4 + s / 4 + s / 16 + s / 16, kOutside);
    // Laid out as candidates, best4, code4, best16, code16. For 16 states these start at 0, 16,
    // 20, 24 and 25. The pooled view keeps raw pointers, so the vector must not be resized later.
    std::int32_t* outside = m_outside.data();
    std::fill(outside + s + s / 4, outside + s + s / 2, kStepChoice);
    std::fill(outside + s + s / 2 + s / 16, outside + s + s / 2 + s / 8, kSkipChoice);
    m_outsidePooled =
        Pooled{outside, outside + s, outside + s + s / 4, outside + s + s / 2, outside + s + s / 2 + s / 16};
    m_stayLog1.assign(events, 0);
    m_moveLog1.assign(events, 0);
    m_stayLog2.assign(events, 0);
    m_moveLog2.assign(events, 0);
    m_blockFirstNode.assign(events, -1);
    m_logScratch.assign(s, 0.0f);
    m_current = m_rowsA.data();
    m_previous = m_rowsB.data();
    moves.reserve(static_cast<std::size_t>(maxNodes));
    setSkipProbs(p1, p2);
    QLOG_VERBOSE << "ViterbiMD instantiated";
}

// Gives 100 ln p cut toward zero: 0.5 becomes -69, and 0 becomes about -2302 through the floor.
// Capping at FLT_MAX keeps an infinite input from producing a log that cannot be converted to int.
int ViterbiMD::LogScore(float p) {
    // NaN fails the comparison and takes the floor.
    float x = p > 1e-10f ? std::min(p, FLT_MAX) : 1e-10f;
    BasecallCore::VectorMath::Log(1, &x, &x);
    return static_cast<int>(100.0f * x);
}

// p is the chance of a skip and 1 - p that of a step, given a move. For p = 0.1 the skip costs
// -230 and the step -10.
void ViterbiMD::setSkipProbs(float p1, float p2) {
    m_stepLog1 = LogScore(1.0f - p1);
    m_skipLog1 = LogScore(p1);
    m_stepLog2 = LogScore(1.0f - p2);
    m_skipLog2 = LogScore(p2);
}

// Valid indices depend on the latest Call; after a refused one only the start node, 0, remains.
const ViterbiMD::Node& ViterbiMD::GetNode(int index) const {
    if (index < 0 || index >= m_nodeCount) {
        throw std::out_of_range("Node " + std::to_string(index) + " is not a node of the last call.");
    }
    return m_nodes[static_cast<std::size_t>(index)];
}

std::uint8_t ViterbiMD::choiceAt(int node, int state) const {
    (void)GetNode(node);
    if (state < 0 || state >= m_states) {
        throw std::out_of_range("State " + std::to_string(state) + " is not a state of the decoder.");
    }
    return m_choices[static_cast<std::size_t>(node) * static_cast<std::size_t>(m_states) +
                     static_cast<std::size_t>(state)];
}

// The start node is answered apart, because its byte holds move 0 and StateFrom would return the
// state itself instead of 0.
int ViterbiMD::From(int node, int state) const {
    const std::uint8_t choice = choiceAt(node, state);
    return node == 0 ? 0 : StateFrom(state, choice, m_states);
}

int ViterbiMD::TypeOf(int node, int state) const { return ChoiceType(choiceAt(node, state)); }

int ViterbiMD::CodeOf(int node, int state) const { return ChoiceCode(choiceAt(node, state)); }

// Bounds are inclusive, and a block with lower above upper is empty and skipped. At least one cell
// is required, and the first must be (0, 0).
bool ViterbiMD::bandFits(const std::vector<int>& lower, const std::vector<int>& upper, int blocks1,
                         int blocks2) const {
    if (lower.size() < static_cast<std::size_t>(blocks2) ||
        upper.size() < static_cast<std::size_t>(blocks2)) {
        return false;
    }
    std::int64_t cells = 0;
    for (int i = 0; i < blocks2; ++i) {
        const int lo = lower[static_cast<std::size_t>(i)];
        const int hi = upper[static_cast<std::size_t>(i)];
        if (lo > hi) {
            continue;
        }
        if (lo < 0 || hi >= blocks1) {
            return false;
        }
        // The first cell's diagonal is the start node, which holds the
        // initial scores only in row 0.
        if (cells == 0 && (i != 0 || lo != 0)) {
            return false;
        }
        cells += static_cast<std::int64_t>(hi) - lo + 1;
        // The added 1 is the start node, which shares the node store with the cells.
        if (cells + 1 > m_maxNodes) {
            return false;
        }
    }
    return cells > 0;
}

void ViterbiMD::resetOutputs(std::vector<std::pair<int, int>>& path, std::vector<short>& statePath) {
    path.clear();
    statePath.clear();
    moves.clear();
}

// Returns the score of the best path in units of 100 ln, initial score included. Input that does
// not fit returns 0 with empty outputs; since an accepted call has at least one cell, an empty
// path tells refusal apart from a score of 0.
float ViterbiMD::Call(const MatView<const float>& posteriors1, const MatView<const float>& posteriors2,
                      const VecView<const float>& stay1, const VecView<const float>& stay2,
                      const std::vector<int>& lower, const std::vector<int>& upper,
                      const std::vector<int>& initialScores, std::vector<std::pair<int, int>>& path,
                      std::vector<short>& statePath, float p1, float p2) {
    QLOG_VERBOSE << "ViterbiMD::Call() with MatView objects";
    // If either value is negative, both strands keep the probabilities set earlier. New values
    // stay in force for later calls, even when this one is refused.
    if (p1 >= 0.0f && p2 >= 0.0f) {
        setSkipProbs(p1, p2);
    }
    resetOutputs(path, statePath);

    const auto fits = [this](const MatView<const float>& post, const VecView<const float>& stay) {
        // The stride must be 1 because computeEmissions reads a row through a plain pointer;
        // columns beyond the state count are ignored.
        return post.col_stride() == 1 && post.cols() >= static_cast<std::uint64_t>(m_states) &&
               post.rows() <= static_cast<std::uint64_t>(m_maxEvents) &&
               (post.rows() == 0 || post.data() != nullptr) && stay.size() >= post.rows();
    };
    // Clamped before narrowing to int; maxEvents + 1 is enough for an oversized matrix, which
    // fits() refuses by its full row count.
    const auto blocks1 = static_cast<int>(std::min<std::uint64_t>(posteriors1.rows(), m_maxEvents + 1ULL));
    const auto blocks2 = static_cast<int>(std::min<std::uint64_t>(posteriors2.rows(), m_maxEvents + 1ULL));
    if (!fits(posteriors1, stay1) || !fits(posteriors2, stay2) ||
        initialScores.size() < static_cast<std::size_t>(m_states) ||
        !bandFits(lower, upper, blocks1, blocks2)) {
        m_nodeCount = 1;
        m_blocks1 = 0;
        m_blocks2 = 0;
        m_currentView = MatView<std::int32_t>();
        return 0.0f;
    }
    m_blocks1 = blocks1;
    m_blocks2 = blocks2;
    // An earlier call may have ended with the rows swapped. The initial scores go to row 0 of the
    // previous rows, where the diagonal of cell (0, 0) reads them.
    m_current = m_rowsA.data();
    m_previous = m_rowsB.data();
    std::copy(initialScores.begin(), initialScores.begin() + m_states, m_previous);

    initNodes(lower, upper);
    computeEmissions(posteriors1, m_emissions1.data());
    computeEmissions(posteriors2, m_emissions2.data());
    processNodes(stay1, stay2);
    return static_cast<float>(backTrace(path, statePath));
}

// Applies the floor, cap and truncation of LogScore to whole rows, so emissions and transition
// costs share one scale.
void ViterbiMD::computeEmissions(const MatView<const float>& posteriors, std::int32_t* out) {
    float* scratch = m_logScratch.data();
    for (std::uint64_t r = 0; r < posteriors.rows(); ++r) {
        const float* row = &posteriors(r, 0);
        for (int s = 0; s < m_states; ++s) {
            const float p = row[s];
            scratch[s] = p > 1e-10f ? std::min(p, FLT_MAX) : 1e-10f;
        }
        BasecallCore::VectorMath::Log(m_states, scratch, scratch);
        std::int32_t* dest = out + r * static_cast<std::uint64_t>(m_states);
        for (int s = 0; s < m_states; ++s) {
            dest[s] = static_cast<std::int32_t>(100.0f * scratch[s]);
        }
    }
}

// Numbers the cells block by block with rising j, so each predecessor has a lower number than its
// successor and one forward pass suffices. For two full blocks of two cells, nodes 1 to 4 are (0,
// 0), (1, 0), (0, 1) and (1, 1); node 4 then has left 3, up 2 and diag 1.
void ViterbiMD::initNodes(const std::vector<int>& lower, const std::vector<int>& upper) {
    QLOG_VERBOSE << "ViterbiMD::initNodes()";
    if (!bandFits(lower, upper, m_blocks1, m_blocks2)) {
        throw std::runtime_error(
            "The band does not fit the strands or the node store of the paired decoder.");
    }
    int node = 1;
    for (int i = 0; i < m_blocks2; ++i) {
        const int lo = lower[static_cast<std::size_t>(i)];
        const int hi = upper[static_cast<std::size_t>(i)];
        if (lo > hi) {
            m_blockFirstNode[static_cast<std::size_t>(i)] = -1;
            continue;
        }
        m_blockFirstNode[static_cast<std::size_t>(i)] = node;
        // Node index of cell (j, i - 1), or -1 outside that block's range.
        const auto above = [&](int j) {
            if (i == 0) {
                return -1;
            }
            const auto prev = static_cast<std::size_t>(i - 1);
            const int first = m_blockFirstNode[prev];
            // An empty block has first node -1, so a cell just after it finds no predecessor
            // there.
            return first >= 0 && lower[prev] <= j && j <= upper[prev] ? first + (j - lower[prev]) : -1;
        };
        for (int j = lo; j <= hi; ++j, ++node) {
            Node& n = m_nodes[static_cast<std::size_t>(node)];
            n.j = j;
            n.i = i;
            n.left = j == lo ? -1 : node - 1;
            n.up = above(j);
            // Only the first cell connects to the start node; others on the band's edge get -1.
            n.diag = node == 1 ? 0 : above(j - 1);
        }
    }
    m_nodeCount = node;
}

// The result points into the slice of this type and holds until the next pooling of the same type.
ViterbiMD::Pooled ViterbiMD::pool(const std::int32_t* candidates, int type) {
    const int q = m_states / 4;
    const int r = m_states / 16;
    Pooled pooled{candidates, m_best4.data() + type * q, m_code4.data() + type * q,
                  m_best16.data() + type * r, m_code16.data() + type * r};
    const bool wide = m_states >= kWideStates && BasecallCore::VectorMath::HasAvx2();
    Pool(candidates, q, 4, kStepChoice, m_best4.data() + type * q, m_code4.data() + type * q, wide);
    Pool(candidates, r, 16, kSkipChoice, m_best16.data() + type * r, m_code16.data() + type * r, wide);
    return pooled;
}

void ViterbiMD::processNodes(const VecView<const float>& stay1, const VecView<const float>& stay2) {
    QLOG_VERBOSE << "ViterbiMD::processNodes()";
    if (stay1.size() < static_cast<std::uint64_t>(m_blocks1) ||
        stay2.size() < static_cast<std::uint64_t>(m_blocks2)) {
        throw std::runtime_error("The paired decoder needs one stay probability per block of each strand.");
    }
    for (int t = 0; t < m_blocks1; ++t) {
        m_stayLog1[static_cast<std::size_t>(t)] = LogScore(stay1[static_cast<std::uint64_t>(t)]);
        m_moveLog1[static_cast<std::size_t>(t)] = LogScore(1.0f - stay1[static_cast<std::uint64_t>(t)]);
    }
    for (int t = 0; t < m_blocks2; ++t) {
        m_stayLog2[static_cast<std::size_t>(t)] = LogScore(stay2[static_cast<std::uint64_t>(t)]);
        m_moveLog2[static_cast<std::size_t>(t)] = LogScore(1.0f - stay2[static_cast<std::uint64_t>(t)]);
    }

    const auto states = static_cast<std::size_t>(m_states);
    const bool wide = m_states >= kWideStates && BasecallCore::VectorMath::HasAvx2();
    int block = 0;
    for (int node = 1; node < m_nodeCount; ++node) {
        const Node& n = m_nodes[static_cast<std::size_t>(node)];
        // Node 1 lies in block 0, so the first swap comes with the first cell of a later block.
        // One swap is enough across empty blocks too, since the links into them are -1 and the
        // stale rows are not read.
        if (n.i != block) {
            std::swap(m_current, m_previous);
            block = n.i;
        }
        const auto j = static_cast<std::size_t>(n.j);
        const auto i = static_cast<std::size_t>(n.i);
        const std::int32_t s1 = m_stayLog1[j];
        const std::int32_t m1 = m_moveLog1[j];
        const std::int32_t s2 = m_stayLog2[i];
        const std::int32_t m2 = m_moveLog2[i];
        // Used when the other strand moves alone: this strand is charged the move cost of its next
        // block, or nothing past its last one.
        const std::int32_t nextM1 = n.j + 1 < m_blocks1 ? m_moveLog1[j + 1] : 0;
        const std::int32_t nextM2 = n.i + 1 < m_blocks2 ? m_moveLog2[i + 1] : 0;

        NodeWork work{};
        // With both stay probabilities 0.5 and both skip probabilities 0.1, a stay costs -138, a
        // step -10 - 10 - 69 - 69 - 139 = -297 and a skip -230 - 230 - 69 - 69 - 277 = -875.
        work.costs[kDiag] = {s1 + s2, m_stepLog1 + m_stepLog2 + m1 + m2 - kOneBaseCost,
                             m_skipLog1 + m_skipLog2 + m1 + m2 - kTwoBaseCost};
        // Strand 2 has no block here, so it pays one skip for a step and two for a skip. With the
        // same numbers and a further block on strand 2, a step costs -10 - 69 - 230 - 139 - 69 =
        // -517.
        work.costs[kLeft] = {s1, m_stepLog1 + m1 + m_skipLog2 - kOneBaseCost + nextM2,
                             m_skipLog1 + m1 + 2 * m_skipLog2 - kTwoBaseCost + nextM2};
        work.costs[kUp] = {s2, m_stepLog2 + m2 + m_skipLog1 - kOneBaseCost + nextM1,
                           m_skipLog2 + m2 + 2 * m_skipLog1 - kTwoBaseCost + nextM1};

        // diag reads cell (j - 1, i - 1) at row j of the previous rows (row
        // 0 holds the initial scores), left (j - 1, i) at row j of the
        // current rows, up (j, i - 1) at row j + 1 of the previous rows.
        const int links[3] = {n.diag, n.left, n.up};
        const std::int32_t* sources[3] = {m_previous + j * states, m_current + j * states,
                                          m_previous + (j + 1) * states};
        for (int t = 0; t < 3; ++t) {
            // The link decides, not the row: rows outside the band still hold scores of earlier
            // cells or calls.
            const Pooled pooled = links[t] < 0 ? m_outsidePooled : pool(sources[t], t);
            work.candidates[t] = pooled.candidates;
            work.best4[t] = pooled.best4;
            work.code4[t] = pooled.code4;
            work.best16[t] = pooled.best16;
            work.code16[t] = pooled.code16;
        }
        work.emissions1 = m_emissions1.data() + j * states;
        work.emissions2 = m_emissions2.data() + i * states;
        // This row is none of the three sources, so the kernel can write while it reads; the next
        // cell of the block reads it as its left predecessor.
        work.scores = m_current + (j + 1) * states;
        work.choices = m_choices.data() + static_cast<std::size_t>(node) * states;
        wide ? NodeAvx2(work, m_states) : NodeScalar(work, m_states);
    }
    // Taken after the last swap, so it shows the block of the last node, where backTrace starts.
    m_currentView = MatView<std::int32_t>(m_current, static_cast<std::uint64_t>(m_blocks1) + 1,
                                          static_cast<std::uint64_t>(m_states));
}

// Starts at the last cell of the band with its best state, the lowest on a tie, and follows the
// choice bytes. The outputs are collected backwards and reversed together so that their entries
// stay matched.
int ViterbiMD::backTrace(std::vector<std::pair<int, int>>& path, std::vector<short>& statePath) {
    QLOG_VERBOSE << "ViterbiMD::backTrace";
    resetOutputs(path, statePath);
    const Node& last = m_nodes[static_cast<std::size_t>(m_nodeCount - 1)];
    const VecView<std::int32_t> row = m_currentView.row(static_cast<std::uint64_t>(last.j + 1));
    int state = 0;
    std::int32_t best = row[0];
    for (int s = 1; s < m_states; ++s) {
        if (row[static_cast<std::uint64_t>(s)] > best) {
            best = row[static_cast<std::uint64_t>(s)];
            state = s;
        }
    }

    const auto states = static_cast<std::size_t>(m_states);
    path.reserve(static_cast<std::size_t>(m_nodeCount));
    statePath.reserve(static_cast<std::size_t>(m_nodeCount));
    int node = m_nodeCount - 1;
    // Stops at the start node, whose byte is not read, and also at a missing link of -1.
    while (node > 0) {
        const Node& n = m_nodes[static_cast<std::size_t>(node)];
        const std::uint8_t choice =
            m_choices[static_cast<std::size_t>(node) * states + static_cast<std::size_t>(state)];
        // Records the move that led into this state, so the first entry after the reversal is the
        // move out of the start node.
        moves.push_back(static_cast<std::int8_t>(ChoiceCode(choice)));
        statePath.push_back(static_cast<short>(state));
        switch (ChoiceType(choice)) {
        case kDiag:
            path.emplace_back(n.j, n.i);
            node = n.diag;
            break;
        case kLeft:
            // The -1 marks the strand that contributes no block to this step.
            path.emplace_back(n.j, -1);
            node = n.left;
            break;
        case kUp:
            path.emplace_back(-1, n.i);
            node = n.up;
            break;
        default:
            ThrowBadMove();
        }
        // Uses the choice read before `node` changed, since that byte belongs to the cell just
        // left; kMaxStates keeps the result within a short.
        state = static_cast<short>(StateFrom(state, choice, m_states));
    }
    std::reverse(path.begin(), path.end());
    std::reverse(statePath.begin(), statePath.end());
    std::reverse(moves.begin(), moves.end());
    return best;
}

}  // namespace BasecallMD
