#pragma once
// The mismatch score matrix of barcode alignment: one score for each ordered
// pair of the letters "ACGT", read from a tab-separated file whose columns
// "A", "C", "G" and "T" (any order, among others) each hold four data rows,
// standing for A, C, G and T in that order.

#include <cstdint>
#include <string>
#include <vector>

#include "common/views/MatView.h"

namespace Barcoding {

struct ScoreMatrix {
    std::uint64_t rows = 4;
    std::uint64_t columns = 4;
    // Element (r, k), at r * 4 + k, is data row k of the file's column named by
    // letter r of "ACGT": the score of code r in the aligner's first sequence
    // against code k in its second.
    std::vector<std::int32_t> elements;

    // A read-only view over the elements (row stride 4, column stride 1) for
    // the aligners; valid while this record lives and is not changed.
    skua::data_wrappers::MatView<const std::int32_t> View() const {
        return skua::data_wrappers::MatView<const std::int32_t>(elements.data(), rows, columns,
                                                                static_cast<std::int64_t>(columns), 1);
    }
};

// Throws std::runtime_error for a missing file, the table reader's errors
// (unreadable or ragged file, a cell that is not a whole number) and a
// column that is absent or does not hold exactly four values.
ScoreMatrix LoadScoreMatrix(const std::string& path);

}  // namespace Barcoding
