#pragma once
// The interface of a global pairwise aligner of two integer-coded sequences.
// Barcode detection and the stitching of paired-read calls align through it,
// so that a test or a later aligner can stand in for the fast one.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/views/VecView.h"

namespace PairAlignment {

using SymbolView = skua::data_wrappers::VecView<const std::int32_t>;

// One column per entry, from the start of the alignment: (i, j) aligns
// first[i] with second[j]; -1 on either side stands for a gap.
using AlignmentColumns = std::vector<std::pair<int, int>>;

class Aligner {
public:
    virtual ~Aligner() = default;

    // Fills `alignment` (passed empty) and returns the alignment's score.
    virtual int Align(const SymbolView& first, const SymbolView& second, AlignmentColumns& alignment) = 0;

    // The substitution score of codes i and j; -1 for an aligner without one.
    virtual int GetMismatchScore(int /*i*/, int /*j*/) const { return -1; }
};

}  // namespace PairAlignment
