#pragma once
// The prior alignment of a read pair's two strands: their label sequences
// (one label per label stride of samples, strand 2's reversed and
// complemented) are aligned, and the aligned span becomes a map from
// strand-1 sample positions, every `step` samples, to strand-2 positions
// counted from the end of strand 2's span. One aligner serves one pair at a
// time: its results stay in it until the holder takes them.
//
// Labels of two unrelated reads align too, only badly: the aligner always
// finds some path, and where a gap costs about what a mismatch does it
// aligns little but the labels that happen to agree. The share of the
// longer strand's labels that the alignment pairs with an equal label of
// the other strand tells a molecule's two strands (whose single-read calls
// agree along most of their length) from reads of different molecules,
// which agree little more than by chance.

#include <cstdint>
#include <memory>
#include <vector>

#include "pair_align/Aligner.h"

namespace AsyncCaller {

struct StrandAligner {
    // Aligns the labels; false (results unchanged but `agreement`) unless at
    // least two columns align a label of each strand and the agreement is at
    // least `min_agreement`.
    bool Align(const PairAlignment::SymbolView& labels1, const PairAlignment::SymbolView& labels2,
               std::uint64_t label_stride);

    std::unique_ptr<PairAlignment::Aligner> aligner;
    std::uint64_t step = 10;
    // 0 takes every alignment.
    float min_agreement = 0.0f;
    // Of the last alignment: the number of columns that pair equal labels,
    // divided by the length of the longer label sequence (0 when both are
    // empty).
    float agreement = 0.0f;
    std::vector<std::uint64_t> mapping;
    std::uint64_t start1 = 0;
    std::uint64_t length1 = 0;
    std::uint64_t start2 = 0;
    std::uint64_t length2 = 0;
};

// The paired-read program's name for the same record.
using PriorAlignment = StrandAligner;

}  // namespace AsyncCaller
