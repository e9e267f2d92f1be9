#pragma once
// The call of a read pair around the joint decoder: strand 2's posteriors
// turned into those of its reverse complement before decoding, and the
// decoded path turned into bases and quality characters after it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/views/MatView.h"
#include "decode/basecall/KmerStateTable.h"

namespace BasecallMD {

// What the extraction needs of the paired-read chunk caller, which owns
// it: the k-mer length, the state table built for 4^k states and the
// quality offset and scale.
struct PairCallSettings {
    std::uint64_t kmer_length = 0;
    BasecallCore::KmerStateTable state_table;
    float qscore_offset = 0.0f;
    float qscore_scale = 1.0f;
};

// Reverses the row order and swaps every k-mer column with the column of
// its reverse complement, in place. Throws std::runtime_error
// "Unsupported number of states in posteriors." for k = 0 (after the rows
// are reversed) and, leaving the matrix as it was, for a column count other
// than 4^k.
void ReverseComplementPosteriors(std::uint64_t k, const skua::data_wrappers::MatView<float>& posteriors);

// k of a state count 4^k; throws std::runtime_error "Unsupported number of
// states: N. State count should be a positive power of 4." otherwise.
int KmerLength(int states);

// One posterior row per path step (the normalised product of both strands'
// rows for a diagonal step, the one strand's row otherwise; a product row
// summing to 0 is uniform), turned into base probabilities with the state
// table, then into bases and qualities by MakeSequenceAndQstring. Appends
// to both strings; an empty path appends nothing. Both matrices must have
// the same number of columns.
void ExtractPairCall(const PairCallSettings& settings,
                     const skua::data_wrappers::MatView<const float>& posteriors1,
                     const skua::data_wrappers::MatView<const float>& posteriors2,
                     const std::vector<std::pair<int, int>>& path, const std::vector<short>& statePath,
                     const std::vector<std::int8_t>& moves, std::string& sequence, std::string& qualities);

// Bases of the state path (all k bases of the first step, then the last
// `move` bases of each later step) and one quality character per base from
// the evidence of every step whose k-mer covers it. baseProbabilities[r]
// holds 4 columns per k-mer position, counted from the newest base. Appends
// to both strings. Throws std::out_of_range "row index out of bounds." for
// a step without a row, std::runtime_error for moves that do not match the
// state path or lie outside 0 .. k.
void MakeSequenceAndQstring(const PairCallSettings& settings,
                            const skua::data_wrappers::MatView<const float>& baseProbabilities,
                            const std::vector<short>& statePath, const std::vector<std::int8_t>& moves,
                            std::string& sequence, std::string& qualities);

}  // namespace BasecallMD
