#pragma once
// Banded global alignment by anti-diagonals. Gaps cost a fixed amount per
// column, with separate costs for the leading, inner and trailing gaps of
// each sequence, so that overhangs can be cheap while inner gaps are not.
//
// The band follows the line from the top-left to the bottom-right corner of
// the matrix; when it is wider than the longer sequence it covers every cell
// and the result is the unrestricted global alignment. All working storage
// lives in the object and only grows, so each thread aligns with an instance
// of its own and repeated calls allocate nothing but the output.

#include <cstdint>
#include <vector>

#include "common/views/MatView.h"
#include "pair_align/Aligner.h"

namespace PairAlignment {

using ScoreMatrixView = skua::data_wrappers::MatView<const std::int32_t>;

class FastAlign : public Aligner {
public:
    // Score returned when either sequence is empty.
    static constexpr int EMPTY_SCORE = -1000000000;
    // Largest traceback (one byte per band cell) that Align builds.
    static constexpr std::int64_t MAX_TRACEBACK_BYTES = std::int64_t{1} << 30;

    // `matrix`: square, row chosen by the first sequence's code, column by the
    // second's; higher is better. `gap_penalties`: six values (start, end and
    // inside of the first sequence, then of the second) or the eight barcoding
    // options (start, end, open, extend of each; the extend values are not
    // used). A step along the second sequence is a gap in the first. Throws
    // std::runtime_error for another length, a non-square or empty matrix or a
    // penalty that has no negative; std::length_error for a negative band.
    FastAlign(const ScoreMatrixView& matrix, const std::vector<int>& gap_penalties, int band_width);

    // Views must have stride 1. A code outside [0, n) scores as the matrix's
    // lowest entry against anything. Throws std::runtime_error (leaving
    // `alignment` untouched) for another stride, for a traceback larger than
    // MAX_TRACEBACK_BYTES and for inputs whose score could leave the range
    // the programme works in.
    int Align(const SymbolView& first, const SymbolView& second, AlignmentColumns& alignment) override;

    // Entry (i, j); for indices outside the matrix a line on std::clog and 0.
    int GetMismatchScore(int i, int j) const override;

    int AlphabetSize() const { return alphabet_size; }
    int BandWidthLimit() const { return band_width_limit; }

    // The band of the last Align call: first second-sequence index and cell
    // count per anti-diagonal.
    const std::vector<std::int32_t>& BandStarts() const { return band_start; }
    const std::vector<std::int32_t>& BandCounts() const { return band_count; }

private:
    void Prepare(const SymbolView& first, const SymbolView& second, std::int64_t width);
    void Trace(std::int64_t l, std::int64_t m, std::int64_t width, AlignmentColumns& alignment) const;

    std::vector<std::int32_t> matrix;  // n x n, row-major

    // Score rows of the current diagonal and the two before it, and the
    // gathered substitution scores of the current one. Position p of a
    // diagonal's band lives at index p + 1: indices 0 and count + 1 hold a
    // sentinel so that reads just outside a band need no test.
    std::vector<std::int32_t> current;
    std::vector<std::int32_t> previous;
    std::vector<std::int32_t> before_previous;
    std::vector<std::int32_t> substitution;

    std::vector<std::uint8_t> traceback;  // (l + m + 1) x w codes
    std::vector<std::int32_t> band_start;
    std::vector<std::int32_t> band_count;

    // Gap scores (negated penalties).
    std::int32_t start_gap_first = 0;
    std::int32_t end_gap_first = 0;
    std::int32_t inside_gap_first = 0;
    std::int32_t start_gap_second = 0;
    std::int32_t end_gap_second = 0;
    std::int32_t inside_gap_second = 0;

    std::int32_t band_width_limit = 1;
    std::int32_t alphabet_size = 0;

    // The matrix with one more row and column holding its lowest entry, where
    // every out-of-range code lands; and the two sequences as indices into
    // it (the first reversed and pre-multiplied by the row length, so that a
    // diagonal's cells read both sequences forwards).
    std::vector<std::int32_t> padded_matrix;
    std::vector<std::int32_t> first_rows;
    std::vector<std::int32_t> second_columns;
    std::int64_t largest_step = 0;  // largest magnitude of any matrix entry or gap score
};

}  // namespace PairAlignment
