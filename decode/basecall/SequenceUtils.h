#pragma once
// Utilities over decoded k-mer paths: base sequences from states and moves,
// bases with per-base qualities from a path and its quality data, and
// quality data summed directly from posteriors.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

// quality[i][4p + b] = sum of the posteriors of row i over the states whose
// base p (0 newest) is b, for the quality matrix's rows and its first
// 4 * (columns / 4) columns; the rest of each quality row is zeroed.
void AccumulateQualityData(const skua::data_wrappers::MatView<const float>& posteriors,
                           const skua::data_wrappers::MatView<float>& quality);

// Adds weight x row[4(K-1-m) + b] to baseProbs[4 window[m] + b]: the newest
// base of the window receives position group 0 of the quality row. Throws a
// runtime error when the row, the window or the rows it names are too short.
template <int K>
void AddBaseWeights(std::vector<float>& baseProbs,
                    const skua::data_wrappers::VecView<const float>& qualityRow,
                    const std::vector<std::int32_t>& window, float weight);

// Base codes and qualities of a path: each event's quality row, weighted by
// the event weight, is added to the bases its k-mer covers; each base's
// quality is -10 log10 of the probability that it is not the called base,
// then scale x q + offset, at least 1. qualityParams = (offset, scale).
// Moves are clamped to 0 .. K; a move above K is also reported on standard
// error. Throws a runtime error when there are fewer states or weights than
// moves, and the row errors of the views on missing quality rows.
template <int K>
void PathToBaseProbs(const skua::data_wrappers::VecView<const int>& states,
                     const skua::data_wrappers::VecView<const std::int8_t>& moves,
                     const skua::data_wrappers::MatView<const float>& qualityData,
                     const skua::data_wrappers::VecView<const float>& weights,
                     std::vector<std::uint8_t>& baseCodes, std::vector<float>& qualities,
                     std::pair<float, float> qualityParams);

// The base letters of a path. Without one move per state the moves are
// derived from the states, a repeated state being a stay. Moves are clamped
// to 0 .. K.
template <int K>
std::string StatesToSequence(const skua::data_wrappers::VecView<const int>& states,
                             skua::data_wrappers::VecView<const std::int8_t> moves);

// StatesToSequence for a k-mer length known only at run time (1 to 7);
// throws a runtime error for any other.
std::string StatesToSequence(const skua::data_wrappers::VecView<const int>& states,
                             skua::data_wrappers::VecView<const std::int8_t> moves, int k);

#define QUARRO_DECLARE_SEQUENCE_UTILS(K)                                                                    \
    extern template void AddBaseWeights<K>(std::vector<float>&,                                             \
                                           const skua::data_wrappers::VecView<const float>&,                \
                                           const std::vector<std::int32_t>&, float);                        \
    extern template void PathToBaseProbs<K>(                                                                \
        const skua::data_wrappers::VecView<const int>&,                                                     \
        const skua::data_wrappers::VecView<const std::int8_t>&,                                             \
        const skua::data_wrappers::MatView<const float>&, const skua::data_wrappers::VecView<const float>&, \
        std::vector<std::uint8_t>&, std::vector<float>&, std::pair<float, float>);                          \
    extern template std::string StatesToSequence<K>(const skua::data_wrappers::VecView<const int>&,         \
                                                    skua::data_wrappers::VecView<const std::int8_t>);

QUARRO_DECLARE_SEQUENCE_UTILS(1)
QUARRO_DECLARE_SEQUENCE_UTILS(2)
QUARRO_DECLARE_SEQUENCE_UTILS(3)
QUARRO_DECLARE_SEQUENCE_UTILS(4)
QUARRO_DECLARE_SEQUENCE_UTILS(5)
QUARRO_DECLARE_SEQUENCE_UTILS(6)
QUARRO_DECLARE_SEQUENCE_UTILS(7)

#undef QUARRO_DECLARE_SEQUENCE_UTILS

}  // namespace BasecallCore
