#pragma once
// The prior alignment of a read pair's two strands: their label sequences
// (one label per label stride of samples, strand 2's reversed and
// complemented) are aligned, and the aligned span becomes a map from
// strand-1 sample positions, every `step` samples, to strand-2 positions
// counted from the end of strand 2's span. One aligner serves one pair at a
// time: its results stay in it until the holder takes them.

#include <cstdint>
#include <memory>
#include <vector>

#include "barcoding/pair_align/Aligner.h"

namespace AsyncCaller {

struct StrandAligner {
    // Aligns the labels; false (results unchanged) unless at least two
    // columns align a label of each strand.
    bool Align(const PairAlignment::SymbolView& labels1, const PairAlignment::SymbolView& labels2,
               std::uint64_t label_stride);

    std::unique_ptr<PairAlignment::Aligner> aligner;
    std::uint64_t step = 10;
    std::vector<std::uint64_t> mapping;
    std::uint64_t start1 = 0;
    std::uint64_t length1 = 0;
    std::uint64_t start2 = 0;
    std::uint64_t length2 = 0;
};

// The paired-read program's name for the same record.
using PriorAlignment = StrandAligner;

}  // namespace AsyncCaller
