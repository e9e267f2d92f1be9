#include "pair_align/FastAlign.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace PairAlignment {

namespace {

// Value of a candidate whose predecessor lies outside the band. Align keeps
// every real score well above it (see the range test there), so such a
// candidate never wins while any real one exists.
constexpr std::int32_t OUTSIDE = -1000000000;

// Sizes of the matrix whose padded copy can still be indexed in 32 bits.
constexpr std::uint64_t MAX_ALPHABET = 46000;

// Real scores stay within +-(l + m + 1) times the largest step; that must
// stay below the magnitude of OUTSIDE for the band sentinel to lose.
constexpr std::int64_t SCORE_RANGE = 1000000000;

std::int32_t NegatedPenalty(int penalty) {
    if (penalty == INT_MIN) {
        throw std::runtime_error("Gap penalty " + std::to_string(penalty) + " is out of range.");
    }
    return -penalty;
}

std::int64_t Magnitude(std::int64_t value) { return value < 0 ? -value : value; }

// The inner cells of one diagonal: plain arrays that do not overlap the
// output. The predecessor along the first sequence sits one entry after the
// one along the second. Codes follow the recurrence's preference: the
// diagonal on ties, then the step along the second sequence.
void InnerCellsScalar(const std::int32_t* __restrict diagonal, const std::int32_t* __restrict horizontal,
                      const std::int32_t* __restrict sub, std::int32_t* __restrict out,
                      std::uint8_t* __restrict codes, std::int64_t count, std::int32_t inside_first,
                      std::int32_t inside_second) {
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int32_t take_diagonal = diagonal[p] + sub[p];
        const std::int32_t take_second = horizontal[p] + inside_first;
        const std::int32_t take_first = horizontal[p + 1] + inside_second;
        const std::int32_t best_gap = std::max(take_second, take_first);
        out[p] = std::max(take_diagonal, best_gap);
        codes[p] =
            static_cast<std::uint8_t>(take_diagonal >= best_gap ? 0 : (take_second > take_first ? 1 : 2));
    }
}

#if defined(__SSE2__)
// Four cells of the recurrence; the code lanes hold 0, 1 or 2.
inline __m128i FourCells(const std::int32_t* diagonal, const std::int32_t* horizontal,
                         const std::int32_t* sub, std::int32_t* out, __m128i inside_first,
                         __m128i inside_second, __m128i two) {
    const __m128i take_diagonal = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(diagonal)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub)));
    const __m128i take_second =
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(horizontal)), inside_first);
    const __m128i take_first =
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(horizontal + 1)), inside_second);
    const __m128i second_wins = _mm_cmpgt_epi32(take_second, take_first);
    const __m128i best_gap =
        _mm_or_si128(_mm_and_si128(second_wins, take_second), _mm_andnot_si128(second_wins, take_first));
    const __m128i gap_wins = _mm_cmpgt_epi32(best_gap, take_diagonal);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_or_si128(_mm_and_si128(gap_wins, best_gap), _mm_andnot_si128(gap_wins, take_diagonal)));
    // 2 + (-1) = 1 where the step along the second sequence wins.
    return _mm_and_si128(gap_wins, _mm_add_epi32(two, second_wins));
}
#endif

void InnerCells(const std::int32_t* diagonal, const std::int32_t* horizontal, const std::int32_t* sub,
                std::int32_t* out, std::uint8_t* codes, std::int64_t count, std::int32_t inside_first,
                std::int32_t inside_second) {
    std::int64_t p = 0;
#if defined(__SSE2__)
    // The baseline instruction set has no 32-bit max: compare and select.
    const __m128i first_gap = _mm_set1_epi32(inside_first);
    const __m128i second_gap = _mm_set1_epi32(inside_second);
    const __m128i two = _mm_set1_epi32(2);
    for (; p + 16 <= count; p += 16) {
        const __m128i c0 =
            FourCells(diagonal + p, horizontal + p, sub + p, out + p, first_gap, second_gap, two);
        const __m128i c1 = FourCells(diagonal + p + 4, horizontal + p + 4, sub + p + 4, out + p + 4,
                                     first_gap, second_gap, two);
        const __m128i c2 = FourCells(diagonal + p + 8, horizontal + p + 8, sub + p + 8, out + p + 8,
                                     first_gap, second_gap, two);
        const __m128i c3 = FourCells(diagonal + p + 12, horizontal + p + 12, sub + p + 12, out + p + 12,
                                     first_gap, second_gap, two);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + p),
                         _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3)));
    }
#endif
    InnerCellsScalar(diagonal + p, horizontal + p, sub + p, out + p, codes + p, count - p, inside_first,
                     inside_second);
}

}  // namespace

FastAlign::FastAlign(const ScoreMatrixView& view, const std::vector<int>& gaps, int band_width) {
    if (gaps.size() != 6 && gaps.size() != 8) {
        throw std::runtime_error("Gap penalty vector must be length 6 or 8.");
    }
    if (view.rows() != view.cols()) {
        throw std::runtime_error("Mismatch matrix must be square.");
    }
    if (view.rows() == 0 || view.rows() > MAX_ALPHABET) {
        throw std::runtime_error("Mismatch matrix must have between 1 and " + std::to_string(MAX_ALPHABET) +
                                 " rows.");
    }
    alphabet_size = static_cast<std::int32_t>(view.rows());
    const std::size_t n = view.rows();
    matrix.resize(n * n);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            matrix[r * n + c] = view(r, c);
        }
    }

    // The eight-value form carries the two extend penalties at 3 and 7.
    const bool eight = gaps.size() == 8;
    start_gap_first = NegatedPenalty(gaps[0]);
    end_gap_first = NegatedPenalty(gaps[1]);
    inside_gap_first = NegatedPenalty(gaps[2]);
    start_gap_second = NegatedPenalty(gaps[eight ? 4 : 3]);
    end_gap_second = NegatedPenalty(gaps[eight ? 5 : 4]);
    inside_gap_second = NegatedPenalty(gaps[eight ? 6 : 5]);

    if (band_width < 0) {
        throw std::length_error("vector::reserve");
    }
    band_width_limit = band_width % 2 == 1 ? band_width : band_width + 1;  // INT_MAX is odd

    // Out-of-range codes land on row and column n, which hold the lowest entry.
    const std::int32_t lowest = *std::min_element(matrix.begin(), matrix.end());
    const std::size_t padded = n + 1;
    padded_matrix.assign(padded * padded, lowest);
    for (std::size_t r = 0; r < n; ++r) {
        std::copy_n(matrix.begin() + static_cast<std::ptrdiff_t>(r * n), n,
                    padded_matrix.begin() + static_cast<std::ptrdiff_t>(r * padded));
    }
    for (const std::int32_t entry : matrix) {
        largest_step = std::max(largest_step, Magnitude(entry));
    }
    for (const std::int32_t gap : {start_gap_first, end_gap_first, inside_gap_first, start_gap_second,
                                   end_gap_second, inside_gap_second}) {
        largest_step = std::max(largest_step, Magnitude(gap));
    }

    // Only a capacity hint: the rows grow to what a call needs.
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(band_width_limit), 4096) + 2;
    current.reserve(rows);
    previous.reserve(rows);
    before_previous.reserve(rows);
    substitution.reserve(rows);
}

int FastAlign::GetMismatchScore(int i, int j) const {
    if (i < 0 || j < 0 || i >= alphabet_size || j >= alphabet_size) {
        std::clog << "Trying to access mismatch matrix element (" << i << ", " << j << ")!" << std::endl;
        return 0;
    }
    return matrix[static_cast<std::size_t>(i) * static_cast<std::size_t>(alphabet_size) +
                  static_cast<std::size_t>(j)];
}

void FastAlign::Prepare(const SymbolView& first, const SymbolView& second, std::int64_t width) {
    const auto l = static_cast<std::int64_t>(first.size());
    const auto m = static_cast<std::int64_t>(second.size());
    const auto diagonals = static_cast<std::size_t>(l + m + 1);
    band_start.resize(diagonals);
    band_count.resize(diagonals);
    const auto row = static_cast<std::size_t>(width + 2);
    for (auto* storage : {&current, &previous, &before_previous, &substitution}) {
        if (storage->size() < row) {
            storage->resize(row);
        }
    }
    const std::size_t cells = diagonals * static_cast<std::size_t>(width);
    if (traceback.size() < cells) {
        traceback.resize(cells);
    }

    const std::uint32_t n = static_cast<std::uint32_t>(alphabet_size);
    const std::int32_t row_length = alphabet_size + 1;
    first_rows.resize(static_cast<std::size_t>(l));
    const std::int32_t* first_data = first.data();
    for (std::int64_t k = 0; k < l; ++k) {
        const auto code = static_cast<std::uint32_t>(first_data[l - 1 - k]);
        first_rows[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(code < n ? code : n) * row_length;
    }
    second_columns.resize(static_cast<std::size_t>(m));
    const std::int32_t* second_data = second.data();
    for (std::int64_t k = 0; k < m; ++k) {
        const auto code = static_cast<std::uint32_t>(second_data[k]);
        second_columns[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(code < n ? code : n);
    }
}

int FastAlign::Align(const SymbolView& first, const SymbolView& second, AlignmentColumns& alignment) {
    if (first.stride() != 1 || second.stride() != 1) {
        throw std::runtime_error("Fast aligner does not allow non-unit-stride sequence vectors.");
    }
    const std::uint64_t first_size = first.size();
    const std::uint64_t second_size = second.size();
    if (first_size == 0 || second_size == 0) {
        // Lengths that cannot be indexed by the output's ints get no columns.
        if (first_size > INT_MAX || second_size > INT_MAX) {
            throw std::runtime_error("Fast aligner sequences must be shorter than 2^31 symbols.");
        }
        for (std::uint64_t j = 0; first_size == 0 && j < second_size; ++j) {
            alignment.emplace_back(-1, static_cast<int>(j));
        }
        for (std::uint64_t i = 0; second_size == 0 && i < first_size; ++i) {
            alignment.emplace_back(static_cast<int>(i), -1);
        }
        return EMPTY_SCORE;
    }

    const unsigned __int128 longer = std::max(first_size, second_size);
    const unsigned __int128 limit = static_cast<unsigned __int128>(band_width_limit);
    const unsigned __int128 wide = limit < longer ? limit : (longer % 2 == 0 ? longer + 1 : longer + 2);
    const unsigned __int128 diagonals = static_cast<unsigned __int128>(first_size) + second_size + 1;
    const unsigned __int128 cells = diagonals * wide;
    if (cells > static_cast<unsigned __int128>(MAX_TRACEBACK_BYTES)) {
        throw std::runtime_error("Fast aligner traceback for sequences of lengths " +
                                 std::to_string(first_size) + " and " + std::to_string(second_size) +
                                 " would exceed " + std::to_string(MAX_TRACEBACK_BYTES) + " bytes.");
    }
    if (diagonals * static_cast<unsigned __int128>(largest_step) >=
        static_cast<unsigned __int128>(SCORE_RANGE)) {
        throw std::runtime_error("Fast aligner scores for sequences of lengths " +
                                 std::to_string(first_size) + " and " + std::to_string(second_size) +
                                 " could leave the score range with steps of up to " +
                                 std::to_string(largest_step) + ".");
    }

    // From here on every size fits comfortably in 64 (and 32) bits.
    const auto l = static_cast<std::int64_t>(first_size);
    const auto m = static_cast<std::int64_t>(second_size);
    const auto w = static_cast<std::int64_t>(wide);
    const std::int64_t half = w / 2;
    Prepare(first, second, w);

    std::int32_t* cur = current.data();
    std::int32_t* prev = previous.data();
    std::int32_t* prev2 = before_previous.data();
    std::int32_t* sub = substitution.data();
    const std::int32_t* scores = padded_matrix.data();
    const std::int32_t* rows = first_rows.data();
    const std::int32_t* columns = second_columns.data();
    std::uint8_t* codes_base = traceback.data();

    // Diagonal -1 is empty (its start taken as 0); diagonal 0 is cell (0, 0).
    prev2[0] = OUTSIDE;
    prev2[1] = OUTSIDE;
    prev[0] = OUTSIDE;
    prev[1] = 0;
    prev[2] = OUTSIDE;
    band_start[0] = 0;
    band_count[0] = 1;
    codes_base[0] = 0;
    std::int64_t start1 = 0;  // band start of diagonal d - 1
    std::int64_t start2 = 0;  // and of d - 2

    const double step = 1.0 / static_cast<double>(l + m + 1);
    const double first_span = static_cast<double>(l + 1);
    const double second_span = static_cast<double>(m + 1);
    std::int64_t along_first = 0;
    std::int64_t along_second = 0;

    const std::int32_t inside_first = inside_gap_first;
    const std::int32_t inside_second = inside_gap_second;

    for (std::int64_t d = 1; d <= l + m; ++d) {
        const double x = static_cast<double>(d) * step;
        if (first_span * x - static_cast<double>(along_first) >
            x * second_span - static_cast<double>(along_second)) {
            ++along_first;
        } else {
            ++along_second;
        }
        const std::int64_t lo = std::max({std::int64_t{0}, d - l, along_second - half});
        const std::int64_t hi = std::min({m, d, along_second + half});
        const std::int64_t count = hi - lo + 1;
        band_start[static_cast<std::size_t>(d)] = static_cast<std::int32_t>(lo);
        band_count[static_cast<std::size_t>(d)] = static_cast<std::int32_t>(count);

        // Predecessors of band position p: (i, j - 1) at horizontal[p],
        // (i - 1, j) at vertical[p], (i - 1, j - 1) at diagonal[p].
        const std::int32_t* horizontal = prev + (lo - start1);
        const std::int32_t* vertical = horizontal + 1;
        const std::int32_t* diagonal = prev2 + (lo - start2);
        std::int32_t* out = cur + 1;
        std::uint8_t* codes = codes_base + d * w;

        // Inner cells have 0 < i < l and 0 < j < m, so only inside gaps apply
        // and every code is in the sequences.
        if (count > 2) {
            const std::int32_t* row_of = rows + (l - d + lo);    // first[i - 1]
            const std::int32_t* column_of = columns + (lo - 1);  // second[j - 1]
            for (std::int64_t p = 1; p < count - 1; ++p) {
                sub[p] = scores[row_of[p] + column_of[p]];
            }
            InnerCells(diagonal + 1, horizontal + 1, sub + 1, out + 1, codes + 1, count - 2, inside_first,
                       inside_second);
        }

        // The band's two end cells may lie on the matrix's edges, where the
        // start and end gap scores apply.
        auto edge_cell = [&](std::int64_t p) {
            const std::int64_t j = lo + p;
            const std::int64_t i = d - j;
            std::int32_t take_diagonal = OUTSIDE;
            if (i > 0 && j > 0) {
                take_diagonal = diagonal[p] + scores[rows[l - i] + columns[j - 1]];
            }
            std::int32_t take_second = OUTSIDE;
            if (j > 0) {
                const std::int32_t gap = i == 0 ? start_gap_first : (i == l ? end_gap_first : inside_first);
                take_second = horizontal[p] + gap;
            }
            std::int32_t take_first = OUTSIDE;
            if (i > 0) {
                const std::int32_t gap =
                    j == 0 ? start_gap_second : (j == m ? end_gap_second : inside_second);
                take_first = vertical[p] + gap;
            }
            const std::int32_t best_gap = std::max(take_second, take_first);
            out[p] = std::max(take_diagonal, best_gap);
            codes[p] =
                static_cast<std::uint8_t>(take_diagonal >= best_gap ? 0 : (take_second > take_first ? 1 : 2));
        };
        edge_cell(0);
        if (count > 1) {
            edge_cell(count - 1);
        }
        cur[0] = OUTSIDE;
        cur[count + 1] = OUTSIDE;

        std::int32_t* oldest = prev2;
        prev2 = prev;
        prev = cur;
        cur = oldest;
        start2 = start1;
        start1 = lo;
    }
    const int score = prev[1];

    Trace(l, m, w, alignment);
    return score;
}

void FastAlign::Trace(std::int64_t l, std::int64_t m, std::int64_t width, AlignmentColumns& alignment) const {
    alignment.clear();
    alignment.reserve(static_cast<std::size_t>(l + m + 1));
    std::int64_t i = l;
    std::int64_t j = m;
    std::int64_t d = l + m;
    std::int64_t p = 0;
    while (i > 0 || j > 0) {
        alignment.emplace_back(static_cast<int>(i - 1), static_cast<int>(j - 1));
        std::uint8_t code = traceback[static_cast<std::size_t>(d * width + p)];
        // On the matrix's edges only one move exists; the recurrence never
        // records another there, and this keeps the walk inside if it did.
        if (i == 0) {
            code = 1;
        } else if (j == 0) {
            code = 2;
        }
        const std::int64_t start = band_start[static_cast<std::size_t>(d)];
        if (code == 0) {
            p += start - band_start[static_cast<std::size_t>(d - 2)] - 1;
            --i;
            --j;
            d -= 2;
        } else if (code == 1) {
            p += start - band_start[static_cast<std::size_t>(d - 1)] - 1;
            --j;
            --d;
        } else {
            p += start - band_start[static_cast<std::size_t>(d - 1)];
            --i;
            --d;
        }
    }
    // A column whose index repeats in the next (earlier) column is a gap on
    // that side.
    for (std::size_t k = 0; k + 1 < alignment.size(); ++k) {
        const auto next = alignment[k + 1];
        if (alignment[k].first == next.first) {
            alignment[k].first = -1;
        }
        if (alignment[k].second == next.second) {
            alignment[k].second = -1;
        }
    }
    std::reverse(alignment.begin(), alignment.end());
}

}  // namespace PairAlignment
