/*
 * Turns a decoded path of k-mer states into bases, with or without qualities, and sums posteriors
 * into per-position base weights. A state holds its bases as two-bit digits, the newest in the
 * lowest bits. Both path walks count the bases from the clamped moves, size the output, emit all K
 * bases of the first state, then the v newest bases of each later one. Count and walk must clamp
 * alike, or the emission would run past the buffer. PathToBaseProbs also slides a window of base
 * indices along the path, so that each event's quality row reaches the bases its k-mer covers.
 */
#include "decode/basecall/SequenceUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/Utilities.h"
#include "decode/basecall/NontransducerDecode.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Moves outside 0 .. K would emit bases that were never counted, or move
// the window backwards.
template <int K>
int ClampMove(int move) {
    return std::clamp(move, 0, K);
}

template <int K>
void CheckQualityRow(const VecView<const float>& row) {
    if (row.size() < 4 * K) {
        throw std::runtime_error("Quality data rows need " + std::to_string(4 * K) + " columns, got " +
                                 std::to_string(row.size()) + ".");
    }
}

// The accumulation without checks, for callers that sized everything.
template <int K>
void AddWeights(std::vector<float>& probs, const VecView<const float>& row,
                const std::vector<std::int32_t>& window, float weight) {
    // Window slots run oldest to newest while the row's groups run newest to oldest, hence the K -
    // 1 - m. With K = 3, slot 2 reads columns 0 to 3 and slot 0 reads columns 8 to 11.
    for (int m = 0; m < K; ++m) {
        float* target = probs.data() + 4 * static_cast<std::size_t>(window[m]);
        for (int b = 0; b < 4; ++b) {
            const float product = weight * row[static_cast<std::uint64_t>(4 * (K - 1 - m) + b)];
            target[b] += product;
        }
    }
}

// Writes the v newest bases of a state, oldest first.
template <typename Code>
void EmitBases(int state, int v, Code* out) {
    // The newest base sits in the lowest two bits, so the shift starts at v - 1 digits and falls
    // to 0. State 27 is 1, 2, 3 in base 4; with v = 2 the loop writes 2, then 3.
    for (int l = 0; l < v; ++l) {
        out[l] = static_cast<Code>((state >> (2 * (v - 1 - l))) & 3);
    }
}

}  // namespace

void AccumulateQualityData(const MatView<const float>& posteriors, const MatView<float>& quality) {
    const std::uint64_t rows = quality.rows();
    const std::uint64_t states = posteriors.cols();
    const std::uint64_t positions = quality.cols() / 4;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const VecView<const float> prow = posteriors.row(i);
        const VecView<float> qrow = quality.row(i);
        for (float& value : qrow) {
            value = 0.0f;
        }
        // Every state adds its posterior once to each position group. State 27 adds to columns 3,
        // 6 and 9 when there are three positions, because its digits from the newest are 3, 2 and
        // 1.
        for (std::uint64_t j = 0; j < states; ++j) {
            const float value = prow[j];
            for (std::uint64_t p = 0; p < positions; ++p) {
                // Shifting a 64-bit value by 64 or more is undefined, so positions from 32 on take
                // digit 0 without a shift.
                const std::uint64_t digit = 2 * p < 64 ? (j >> (2 * p)) & 3 : 0;
                qrow[4 * p + digit] += value;
            }
        }
    }
}

template <int K>
void AddBaseWeights(std::vector<float>& baseProbs, const VecView<const float>& qualityRow,
                    const std::vector<std::int32_t>& window, float weight) {
    static_assert(K >= 1 && K <= 7);
    CheckQualityRow<K>(qualityRow);
    if (window.size() < K) {
        throw std::runtime_error("Base index window needs " + std::to_string(K) + " slots.");
    }
    // All slots are checked before the first addition, so a throw leaves baseProbs unchanged. The
    // index is widened before it is multiplied by 4, which could overflow in 32 bits.
    for (int m = 0; m < K; ++m) {
        if (window[m] < 0 || 4 * static_cast<std::uint64_t>(window[m]) + 4 > baseProbs.size()) {
            throw std::runtime_error("Base index " + std::to_string(window[m]) + " is outside the " +
                                     std::to_string(baseProbs.size() / 4) + " base probability rows.");
        }
    }
    AddWeights<K>(baseProbs, qualityRow, window, weight);
}

template <int K>
void PathToBaseProbs(const VecView<const int>& states, const VecView<const std::int8_t>& moves,
                     const MatView<const float>& qualityData, const VecView<const float>& weights,
                     std::vector<std::uint8_t>& baseCodes, std::vector<float>& qualities,
                     std::pair<float, float> qualityParams) {
    static_assert(K >= 1 && K <= 7);
    if (states.size() == 0) {
        baseCodes.clear();
        qualities.clear();
        return;
    }
    const auto M = static_cast<std::int32_t>(std::min<std::uint64_t>(
        moves.size(), static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    // The first state and its quality row are used even when no moves are given, so at least one
    // state and one weight must exist.
    const std::uint64_t events = std::max<std::int32_t>(M, 1);
    if (states.size() < events || weights.size() < events) {
        throw std::runtime_error("A path of " + std::to_string(events) + " events got " +
                                 std::to_string(states.size()) + " states and " +
                                 std::to_string(weights.size()) + " weights.");
    }

    // The first k-mer brings K bases and its own move is not counted. With K = 3 and moves 1, 1,
    // 0, 2 the total is 3 + 1 + 0 + 2 = 6.
    std::uint64_t bases = K;
    for (std::int32_t i = 1; i < M; ++i) {
        const int move = moves[static_cast<std::uint64_t>(i)];
        if (move > K) {
            std::cerr << "Event " << i << "has move " << move << std::endl;
        }
        bases += static_cast<std::uint64_t>(ClampMove<K>(move));
    }

    baseCodes.resize(bases);
    std::vector<float> probs(4 * bases, 0.0f);
    std::vector<std::int32_t> window(K);
    EmitBases(states[0], K, baseCodes.data());
    for (int m = 0; m < K; ++m) {
        window[m] = m;
    }
    std::uint64_t position = K;

    VecView<const float> row = qualityData.row(0);
    CheckQualityRow<K>(row);
    AddWeights<K>(probs, row, window, weights[0]);

    for (std::int32_t i = 1; i < M; ++i) {
        const auto event = static_cast<std::uint64_t>(i);
        const int v = ClampMove<K>(moves[event]);
        // A full step shares no base with the old window, so the window restarts after its last
        // index. The general branch below would read window[K - 1 - v], which is window[-1] here.
        if (v == K) {
            const std::int32_t last = window[K - 1];
            for (int m = 0; m < K; ++m) {
                window[m] = last + 1 + m;
            }
        } else if (v > 0) {
            // With K = 3, window 4, 5, 6 and v = 1, the shift gives 5, 6, 6; last is then
            // window[1] = 6 and the new slot becomes 7.
            for (int m = 0; m < K - v; ++m) {
                window[m] = window[m + v];
            }
            const std::int32_t last = window[K - 1 - v];
            for (int l = 0; l < v; ++l) {
                window[K - v + l] = last + 1 + l;
            }
        }
        if (v > 0) {
            EmitBases(states[event], v, baseCodes.data() + position);
            position += static_cast<std::uint64_t>(v);
        }
        // A stay emits nothing but still adds its row, so a base gathers weight from every event
        // whose k-mer covers it.
        row = qualityData.row(event);
        CheckQualityRow<K>(row);
        AddWeights<K>(probs, row, window, weights[event]);
    }

    // A base whose weights are all zero would otherwise have nothing to normalise. With this floor
    // its four entries sum to 4e-30 and become 0.25 each, which gives an error of 0.75 and a raw
    // quality of about 1.25.
    for (float& value : probs) {
        value += 1.0e-30f;
    }
    for (std::uint64_t n = 0; n < bases; ++n) {
        float* p = probs.data() + 4 * n;
        const float sum = ((p[0] + p[1]) + p[2]) + p[3];
        if (sum >= std::numeric_limits<float>::min() && std::isfinite(sum)) {
            const float reciprocal = 1.0f / sum;
            for (int b = 0; b < 4; ++b) {
                p[b] *= reciprocal;
            }
        }
    }

    qualities.resize(bases);
    for (std::uint64_t n = 0; n < bases; ++n) {
        // The limits keep the logarithm finite, with raw between almost 0 and 60. An error of
        // 0.001 gives 30 before scale and offset are applied.
        float error = 1.0f - probs[4 * n + baseCodes[n]];
        error = std::max(error, 1e-6f);
        error = std::min(error, 0.999999f);
        const float raw = -10.0f * std::log10(error);
        qualities[n] = std::max(qualityParams.second * raw + qualityParams.first, 1.0f);
    }
}

template <int K>
std::string StatesToSequence(const VecView<const int>& states, VecView<const std::int8_t> moves) {
    static_assert(K >= 1 && K <= 7);
    if (states.size() == 0) {
        return std::string();
    }
    std::vector<std::int8_t> buffer(states.size(), 0);
    if (moves.size() == states.size()) {
        std::copy(moves.begin(), moves.end(), buffer.begin());
    } else {
        MovesFromStates(states, VecView<std::int8_t>(buffer), K, true);
    }

    const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(
        buffer.size(), static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    std::uint64_t bases = K;
    // Entry 0 is skipped here and in the emitting loop because the first state emits all its K
    // bases whatever its move.
    for (std::int32_t i = 1; i < n; ++i) {
        bases += static_cast<std::uint64_t>(ClampMove<K>(buffer[static_cast<std::size_t>(i)]));
    }
    std::vector<std::int8_t> codes(bases, 0);
    EmitBases(states[0], K, codes.data());
    std::uint64_t position = K;
    for (std::int32_t i = 1; i < n; ++i) {
        const int v = ClampMove<K>(buffer[static_cast<std::size_t>(i)]);
        if (v > 0) {
            EmitBases(states[static_cast<std::uint64_t>(i)], v, codes.data() + position);
            position += static_cast<std::uint64_t>(v);
        }
    }
    return Common::CodesToBases(codes);
}

#define QUARRO_DEFINE_SEQUENCE_UTILS(K)                                                            \
    template void AddBaseWeights<K>(std::vector<float>&, const VecView<const float>&,              \
                                    const std::vector<std::int32_t>&, float);                      \
    template void PathToBaseProbs<K>(const VecView<const int>&, const VecView<const std::int8_t>&, \
                                     const MatView<const float>&, const VecView<const float>&,     \
                                     std::vector<std::uint8_t>&, std::vector<float>&,              \
                                     std::pair<float, float>);                                     \
    template std::string StatesToSequence<K>(const VecView<const int>&, VecView<const std::int8_t>);

// These instantiations supply the bodies promised by the extern template declarations in the
// header, so both lists must cover the same lengths.
QUARRO_DEFINE_SEQUENCE_UTILS(1)
QUARRO_DEFINE_SEQUENCE_UTILS(2)
QUARRO_DEFINE_SEQUENCE_UTILS(3)
QUARRO_DEFINE_SEQUENCE_UTILS(4)
QUARRO_DEFINE_SEQUENCE_UTILS(5)
QUARRO_DEFINE_SEQUENCE_UTILS(6)
QUARRO_DEFINE_SEQUENCE_UTILS(7)

#undef QUARRO_DEFINE_SEQUENCE_UTILS

std::string StatesToSequence(const VecView<const int>& states, VecView<const std::int8_t> moves, int k) {
    // The k-mer length is a template argument, so the run-time value has to be mapped to one of
    // the instantiations above.
    switch (k) {
    case 1:
        return StatesToSequence<1>(states, moves);
    case 2:
        return StatesToSequence<2>(states, moves);
    case 3:
        return StatesToSequence<3>(states, moves);
    case 4:
        return StatesToSequence<4>(states, moves);
    case 5:
        return StatesToSequence<5>(states, moves);
    case 6:
        return StatesToSequence<6>(states, moves);
    case 7:
        return StatesToSequence<7>(states, moves);
    default:
        throw std::runtime_error("No sequence for k-mers of length " + std::to_string(k) + ".");
    }
}

}  // namespace BasecallCore
