/*
 * Checks the banded global aligner: scores, alignment columns, band shape, refused input and reuse
 * of one object. Reference fills the whole matrix without a band, and ScoreOfColumns adds up the
 * price of a returned path, so a result is tested against a second programme and against itself. A
 * column pairs a position in the first sequence with one in the second, and -1 marks a gap. The
 * six penalties form two triples, for gaps in the first and in the second sequence, each giving
 * the price before that sequence starts, after it ends and inside it.
 */
#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pair_align/FastAlign.h"

namespace {

using PairAlignment::AlignmentColumns;
using PairAlignment::FastAlign;
using PairAlignment::ScoreMatrixView;
using PairAlignment::SymbolView;
using Codes = std::vector<std::int32_t>;

// n x n, `match` on the diagonal and `mismatch` elsewhere.
std::vector<std::int32_t> SimpleMatrix(int n, int match, int mismatch) {
    std::vector<std::int32_t> m(static_cast<std::size_t>(n * n), mismatch);
    for (int i = 0; i < n; ++i) {
        m[static_cast<std::size_t>(i * n + i)] = match;
    }
    return m;
}

// The last two arguments are the row and column strides, n and 1 for row-by-row storage. The view
// borrows m, which has to outlive it.
ScoreMatrixView View(const std::vector<std::int32_t>& m, int n) {
    return ScoreMatrixView(m.data(), n, n, n, 1);
}

AlignmentColumns Columns(std::initializer_list<std::pair<int, int>> list) { return list; }

struct Result {
    int score;
    AlignmentColumns columns;
};

Result AlignCodes(FastAlign& aligner, const Codes& first, const Codes& second) {
    Result r;
    r.score = aligner.Align(SymbolView(first), SymbolView(second), r.columns);
    return r;
}

// Plain full-matrix programme with the same position-dependent gaps and the
// same preference among equal candidates: diagonal, then a step along the
// second sequence, then one along the first.
Result Reference(const Codes& first, const Codes& second, const std::vector<std::int32_t>& matrix, int n,
                 const std::vector<int>& six) {
    const int l = static_cast<int>(first.size());
    const int m = static_cast<int>(second.size());
    // Marks a step that would leave the matrix. It is only compared, never added to, and lies far
    // below the scores these tests can reach.
    constexpr int outside = -1000000000;
    std::vector<std::vector<int>> score(l + 1, std::vector<int>(m + 1, 0));
    // Records the step that entered each cell: 0 for the diagonal, 1 along the second sequence, 2
    // along the first.
    std::vector<std::vector<int>> code(l + 1, std::vector<int>(m + 1, 0));
    // The borders need no separate setup: a missing neighbour counts as outside, so the one
    // possible step wins. With six[0] = 1, cell (0, 2) gets -2.
    for (int i = 0; i <= l; ++i) {
        for (int j = 0; j <= m; ++j) {
            if (i == 0 && j == 0) {
                continue;
            }
            const int diag =
                (i > 0 && j > 0) ? score[i - 1][j - 1] + matrix[first[i - 1] * n + second[j - 1]] : outside;
            // A step along the second sequence leaves a gap in the first, so its price depends on
            // i, and the other price on j. With {0, 0, 2, 0, 0, 2}, gaps at the ends are free and
            // inner ones cost 2.
            const int gap_first = i == 0 ? six[0] : (i == l ? six[1] : six[2]);
            const int gap_second = j == 0 ? six[3] : (j == m ? six[4] : six[5]);
            const int along_second = j > 0 ? score[i][j - 1] - gap_first : outside;
            const int along_first = i > 0 ? score[i - 1][j] - gap_second : outside;
            // The diagonal wins its ties through >=. The strict comparison in the next branch
            // gives a tie between the two gap steps to the one along the first sequence: diagonal
            // -1 and both gaps 0 yield code 2.
            if (diag >= along_second && diag >= along_first) {
                score[i][j] = diag;
                code[i][j] = 0;
            } else if (along_second > along_first) {
                score[i][j] = along_second;
                code[i][j] = 1;
            } else {
                score[i][j] = along_first;
                code[i][j] = 2;
            }
        }
    }
    Result r{score[l][m], {}};
    int i = l;
    int j = m;
    // Walks back from the last cell, so the columns come out in reverse order. Border cells never
    // hold code 0, because the diagonal is outside there, and neither index can fall below zero.
    while (i > 0 || j > 0) {
        const int c = code[i][j];
        if (c == 0) {
            // Cell (i, j) has consumed symbols i - 1 and j - 1, hence the decrement before use.
            r.columns.emplace_back(--i, --j);
        } else if (c == 1) {
            r.columns.emplace_back(-1, --j);
        } else {
            r.columns.emplace_back(--i, -1);
        }
    }
    std::reverse(r.columns.begin(), r.columns.end());
    return r;
}

// The score that a list of columns earns, charged as the aligner charges it.
int ScoreOfColumns(const AlignmentColumns& columns, const Codes& first, const Codes& second,
                   const std::vector<std::int32_t>& matrix, int n, const std::vector<int>& six) {
    const int l = static_cast<int>(first.size());
    const int m = static_cast<int>(second.size());
    int i = 0;
    int j = 0;
    int total = 0;
    // i and j count the symbols used so far. Each column has to continue exactly there, so a
    // skipped or repeated symbol fails the checks in the loop.
    for (const auto& [a, b] : columns) {
        if (a >= 0 && b >= 0) {
            EXPECT_EQ(a, i);
            EXPECT_EQ(b, j);
            total += matrix[first[i++] * n + second[j++]];
        } else if (a < 0) {
            EXPECT_EQ(b, j);
            // The price depends on i, which this step does not change, so it equals the price of
            // the cell being entered in the matrix programme.
            total -= i == 0 ? six[0] : (i == l ? six[1] : six[2]);
            ++j;
        } else {
            EXPECT_EQ(a, i);
            total -= j == 0 ? six[3] : (j == m ? six[4] : six[5]);
            ++i;
        }
    }
    // The alignment is global: end gaps have columns too, and both sequences must be used up.
    EXPECT_EQ(i, l);
    EXPECT_EQ(j, m);
    return total;
}

TEST(FastAlign, WorkedExamples) {
    const auto matrix = SimpleMatrix(4, 2, -1);
    struct Case {
        const char* what;
        std::vector<int> gaps;
        Codes first;
        Codes second;
        int score;
        AlignmentColumns columns;
    };
    // In the first case three matches earn 6 and the skipped symbol costs the inner penalty 2,
    // leaving 4. In the second, two free gaps score 0 and beat the mismatch at -1. In the third,
    // leading gaps are free, so the single match of 2 can sit at the end.
    const std::vector<Case> cases = {
        {"inner gap in the second",
         {0, 0, 2, 0, 0, 2},
         {0, 1, 2, 3},
         {0, 1, 3},
         4,
         Columns({{0, 0}, {1, 1}, {2, -1}, {3, 2}})},
        {"gap paths tie, the first sequence's step wins",
         {0, 0, 0, 0, 0, 0},
         {0},
         {1},
         0,
         Columns({{-1, 0}, {0, -1}})},
        {"diagonal wins the tie at the last cell",
         {0, 0, 2, 0, 0, 2},
         {0, 0, 0},
         {0},
         2,
         Columns({{0, -1}, {1, -1}, {2, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FastAlign aligner(View(matrix, 4), c.gaps, 200);
        const Result r = AlignCodes(aligner, c.first, c.second);
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.columns, c.columns);
    }
}

TEST(FastAlign, EightPenaltiesSkipTheExtendValues) {
    const auto matrix = SimpleMatrix(4, 3, -2);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> code(0, 3);
    std::uniform_int_distribution<int> penalty(0, 4);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<int> six(6);
        for (int& p : six) {
            p = penalty(rng);
        }
        // The longer form has one more value after each triple. 12345 and -999 are so far from the
        // real penalties that using either would show in the score.
        const std::vector<int> eight = {six[0], six[1], six[2], 12345, six[3], six[4], six[5], -999};
        // Lengths run from 1 to 9 and from 1 to 7, so they pair up differently as the trials go
        // on. Neither is ever 0, since empty input gets a fixed score.
        Codes first(1 + trial % 9);
        Codes second(1 + trial % 7);
        for (auto& c : first) c = code(rng);
        for (auto& c : second) c = code(rng);
        FastAlign from_six(View(matrix, 4), six, 20);
        FastAlign from_eight(View(matrix, 4), eight, 20);
        const Result a = AlignCodes(from_six, first, second);
        const Result b = AlignCodes(from_eight, first, second);
        EXPECT_EQ(a.score, b.score);
        EXPECT_EQ(a.columns, b.columns);
    }
}

TEST(FastAlign, AgreesWithFullMatrixProgrammeWhenTheBandCoversAll) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 2 + trial % 4;
        std::uniform_int_distribution<int> entry(-6, 6);
        std::vector<std::int32_t> matrix(static_cast<std::size_t>(n * n));
        for (auto& e : matrix) e = entry(rng);
        std::uniform_int_distribution<int> penalty(-2, 6);  // negative penalties reward gaps
        std::vector<int> six(6);
        for (int& p : six) p = penalty(rng);
        // Every fourth case is long enough for the vector path of the inner cells.
        std::uniform_int_distribution<int> length(1, trial % 4 == 0 ? 80 : 14);
        std::uniform_int_distribution<int> code(0, n - 1);
        Codes first(static_cast<std::size_t>(length(rng)));
        Codes second(static_cast<std::size_t>(length(rng)));
        for (auto& c : first) c = code(rng);
        for (auto& c : second) c = code(rng);
        // A band narrower than the longer sequence restricts: full bands are
        // checked against the reference, restricted ones for a consistent path
        // and a score no better than the full programme's.
        const int band = trial % 4 == 0 ? (trial % 8 == 0 ? 100 : 41) : trial % 31;
        FastAlign aligner(View(matrix, n), six, band);
        const Result got = AlignCodes(aligner, first, second);
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int longer = static_cast<int>(std::max(first.size(), second.size()));
        if (aligner.BandWidthLimit() >= longer) {
            const Result want = Reference(first, second, matrix, n, six);
            EXPECT_EQ(got.score, want.score);
            EXPECT_EQ(got.columns, want.columns);
        } else {
            EXPECT_LE(got.score, Reference(first, second, matrix, n, six).score);
        }
        // Holds for a restricted band too: the path may not be the best one, but it must earn the
        // score reported with it.
        EXPECT_EQ(ScoreOfColumns(got.columns, first, second, matrix, n, six), got.score);
    }
}

TEST(FastAlign, BandStartsAndCounts) {
    const auto matrix = SimpleMatrix(4, 1, -1);
    const std::vector<int> gaps(6, 1);
    struct Case {
        int band;
        int l;
        int m;
        // Entry d is the lowest position in the second sequence among the band's cells with i + j
        // = d, and counts says how many cells follow. There are l + m + 1 diagonals. In the 3 x 8
        // case diagonal 3 starts at 1 with three cells: (2, 1), (1, 2) and (0, 3).
        std::vector<std::int32_t> starts;
        std::vector<std::int32_t> counts;
    };
    const std::vector<Case> cases = {
        {3, 3, 8, {0, 0, 0, 1, 2, 3, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 3, 3, 3, 3, 3, 3, 2, 2, 1}},
        {5, 5, 5, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1}},
        // One cell per diagonal shows the band centre: along the second
        // sequence first, then alternating.
        {1, 5, 5, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, std::vector<std::int32_t>(11, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.l) + " x " + std::to_string(c.m));
        FastAlign aligner(View(matrix, 4), gaps, c.band);
        AlignCodes(aligner, Codes(c.l, 0), Codes(c.m, 1));
        // Starts and counts describe the latest alignment, so they are read only after Align has
        // run.
        EXPECT_EQ(aligner.BandStarts(), c.starts);
        EXPECT_EQ(aligner.BandCounts(), c.counts);
    }
}

TEST(FastAlign, BandWidthFollowsTheLongerSequence) {
    const auto matrix = SimpleMatrix(4, 1, -1);
    FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1), 200);
    // An even width is raised to the next odd number, 200 to 201 and 0 to 1, which leaves a centre
    // cell.
    EXPECT_EQ(aligner.BandWidthLimit(), 201);
    EXPECT_EQ(FastAlign(View(matrix, 4), std::vector<int>(6, 1), 0).BandWidthLimit(), 1);

    // 150 x 40: the band is the full matrix, so each diagonal holds every cell.
    AlignCodes(aligner, Codes(150, 0), Codes(40, 1));
    for (int d = 0; d <= 190; ++d) {
        // A full diagonal grows from the origin, is capped by the shorter sequence and shrinks
        // towards the end. Diagonal 10 has 11 cells, diagonal 100 has 41 and diagonal 180 has 11
        // again.
        const int full = std::min({d, 40, 150, 190 - d}) + 1;
        ASSERT_EQ(aligner.BandCounts()[static_cast<std::size_t>(d)], full) << "diagonal " << d;
    }
    // 300 x 280: restricted to 201 cells.
    AlignCodes(aligner, Codes(300, 0), Codes(280, 1));
    // Without the restriction the longest diagonal would hold 281 cells.
    EXPECT_EQ(*std::max_element(aligner.BandCounts().begin(), aligner.BandCounts().end()), 201);
}

TEST(FastAlign, EmptySequences) {
    const auto matrix = SimpleMatrix(4, 2, -1);
    FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1), 10);
    struct Case {
        Codes first;
        Codes second;
        AlignmentColumns columns;
    };
    const std::vector<Case> cases = {
        {{}, {0, 1, 2}, Columns({{-1, 0}, {-1, 1}, {-1, 2}})},
        {{3, 2}, {}, Columns({{0, -1}, {1, -1}})},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        const Result r = AlignCodes(aligner, c.first, c.second);
        // An empty sequence yields this fixed score and not the sum of its gaps, which would be -3
        // for the three symbols of the first case. The columns still list each symbol against a
        // gap.
        EXPECT_EQ(r.score, -1000000000);
        EXPECT_EQ(r.columns, c.columns);
    }
}

TEST(FastAlign, ConstructionErrors) {
    const auto matrix = SimpleMatrix(4, 2, -1);
    // The sizes lie around the two accepted ones, with 7 between them.
    for (const std::size_t size : {0u, 5u, 7u, 9u}) {
        try {
            FastAlign(View(matrix, 4), std::vector<int>(size, 1), 10);
            ADD_FAILURE() << size << " penalties accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Gap penalty vector must be length 6 or 8.");
        }
    }
    // std::length_error is a logic error and not a std::runtime_error, so a handler for the other
    // refusals here does not catch it.
    EXPECT_THROW(FastAlign(View(matrix, 4), std::vector<int>(6, 1), -1), std::length_error);
    EXPECT_THROW(FastAlign(ScoreMatrixView(matrix.data(), 2, 4, 4, 1), std::vector<int>(6, 1), 10),
                 std::runtime_error);
    EXPECT_THROW(FastAlign(ScoreMatrixView(), std::vector<int>(6, 1), 10), std::runtime_error);
    // The negative of INT32_MIN does not fit in 32 bits, although other negative penalties are
    // accepted.
    EXPECT_THROW(FastAlign(View(matrix, 4), {0, 0, INT32_MIN, 0, 0, 0}, 10), std::runtime_error);
}

TEST(FastAlign, CopiesAStridedMatrix) {
    // A transposed view: the aligner's row follows the first sequence.
    const std::vector<std::int32_t> stored = {5, 1, -3, 2};  // column-major [[5,-3],[1,2]]
    // Element (r, c) is stored[r + 2 * c], so (0, 1) reads stored[2] = -3 and (1, 0) reads
    // stored[1] = 1. At 100 a gap costs more than any mismatch, which forces the diagonal.
    FastAlign aligner(ScoreMatrixView(stored.data(), 2, 2, 1, 2), std::vector<int>(6, 100), 5);
    EXPECT_EQ(aligner.GetMismatchScore(0, 1), -3);
    EXPECT_EQ(aligner.GetMismatchScore(1, 0), 1);
    EXPECT_EQ(AlignCodes(aligner, {0}, {1}).score, -3);
}

TEST(FastAlign, RefusesStridedSequencesAndLeavesTheOutputAlone) {
    const auto matrix = SimpleMatrix(4, 2, -1);
    FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1), 10);
    const Codes codes = {0, 1, 2, 3};
    // A recognisable column shows that the refusal comes before the output is cleared.
    AlignmentColumns out = Columns({{7, 7}});
    try {
        aligner.Align(SymbolView(codes.data(), 2, 2), SymbolView(codes), out);
        ADD_FAILURE() << "stride 2 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Fast aligner does not allow non-unit-stride sequence vectors.");
    }
    EXPECT_EQ(out, Columns({{7, 7}}));
}

TEST(FastAlign, CodesOutsideTheAlphabetScoreAsTheLowestEntry) {
    std::vector<std::int32_t> matrix = SimpleMatrix(4, 3, -1);
    // Index 6 is row 1, column 2. No alignment below pairs these two codes, so a -7 can come only
    // from the code outside the alphabet. The gap price of 1000 keeps each path on the diagonal.
    matrix[6] = -7;  // the lowest entry
    FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1000), 10);
    // The values lie just past both ends of the range 0 to 3 and at the limits of the type.
    for (const std::int32_t bad : {4, 99, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(AlignCodes(aligner, {bad}, {0}).score, -7);
        EXPECT_EQ(AlignCodes(aligner, {2}, {bad}).score, -7);
        EXPECT_EQ(AlignCodes(aligner, {bad}, {bad}).score, -7);
        EXPECT_EQ(AlignCodes(aligner, {0, bad, 2}, {0, 1, 2}).score, 3 - 7 + 3);
    }
}

TEST(FastAlign, RefusesWorkBeyondItsLimits) {
    const auto matrix = SimpleMatrix(4, 2, -1);
    const Codes small = {0, 1};
    {
        // The sizes alone decide: the views are never read.
        FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1), 2001);
        AlignmentColumns out;
        // The view claims 2^20 symbols over a store of two. Two such sequences have about 2^21
        // diagonals of up to 2001 cells, more than four thousand million in all.
        const SymbolView huge(small.data(), std::uint64_t{1} << 20);
        EXPECT_THROW(aligner.Align(huge, huge, out), std::runtime_error);
        EXPECT_TRUE(out.empty());
    }
    {
        // The constructor accepts this penalty, because the limit depends on the lengths as well:
        // four steps at 400000000 come to 1600000000, more than the size of the fixed score for
        // empty input.
        FastAlign aligner(View(matrix, 4), {400000000, 0, 0, 0, 0, 0}, 10);
        AlignmentColumns out;
        EXPECT_THROW(aligner.Align(SymbolView(small), SymbolView(small), out), std::runtime_error);
        // The same aligner still works after the throw, and empty input gets its fixed score even
        // with this penalty.
        EXPECT_EQ(AlignCodes(aligner, {0}, {}).score, -1000000000);
    }
}

TEST(FastAlign, ReusedStorageGivesFreshResults) {
    const auto matrix = SimpleMatrix(4, 2, -3);
    const std::vector<int> gaps = {0, 0, 4, 1, 1, 4};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> code(0, 3);
    FastAlign reused(View(matrix, 4), gaps, 31);
    // The lengths rise and fall, so short runs follow long ones and would expose values left in
    // the storage. The second sequence has length / 2 + 1 symbols, 31 for 60 and 1 for 1, so it is
    // never empty.
    for (const int length : {60, 5, 33, 1, 90, 12}) {
        Codes first(static_cast<std::size_t>(length));
        Codes second(static_cast<std::size_t>(length / 2 + 1));
        for (auto& c : first) c = code(rng);
        for (auto& c : second) c = code(rng);
        FastAlign fresh(View(matrix, 4), gaps, 31);
        const Result a = AlignCodes(reused, first, second);
        const Result b = AlignCodes(fresh, first, second);
        EXPECT_EQ(a.score, b.score);
        EXPECT_EQ(a.columns, b.columns);
    }
}

// Overrides Align alone, so a score lookup on it reaches the base class version, which answers -1.
class BareAligner : public PairAlignment::Aligner {
public:
    int Align(const SymbolView&, const SymbolView&, AlignmentColumns&) override { return 0; }
};

TEST(FastAlign, MismatchScoreLookups) {
    auto matrix = SimpleMatrix(4, 2, -1);
    // Only one of the two mirrored entries changes, so swapped row and column indices would be
    // noticed.
    matrix[1 * 4 + 3] = 9;
    FastAlign aligner(View(matrix, 4), std::vector<int>(6, 1), 10);
    EXPECT_EQ(aligner.GetMismatchScore(1, 3), 9);
    EXPECT_EQ(aligner.GetMismatchScore(3, 1), -1);

    std::ostringstream captured;
    auto* old = std::clog.rdbuf(captured.rdbuf());
    const int outside = aligner.GetMismatchScore(-1, 0);
    const int beyond = aligner.GetMismatchScore(2, 4);
    // The old buffer goes back before the checks and before captured is destroyed, so that
    // std::clog never writes to a dead stream.
    std::clog.rdbuf(old);
    // A lookup outside the matrix returns 0 and logs a line, whereas Align scores such a code as
    // the lowest entry.
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(captured.str(),
              "Trying to access mismatch matrix element (-1, 0)!\n"
              "Trying to access mismatch matrix element (2, 4)!\n");

    BareAligner bare;
    EXPECT_EQ(bare.GetMismatchScore(0, 0), -1);
}

}  // namespace
