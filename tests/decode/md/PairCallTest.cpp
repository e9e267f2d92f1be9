/*
 * Checks how posteriors of two strands become a base sequence and a quality string, using matrices
 * small enough to work out by hand. The reverse-complement tests change a matrix in place and
 * compare the moved entries. The sequence tests pass a state path, its moves and per-position base
 * probabilities, then read back the bases and the quality characters, which are 33 plus the
 * rounded quality. The pair tests add the step before that, where a path of block pairs selects
 * rows from both strands. Outputs are appended to, so strings are cleared between calls that share
 * them.
 */
#include "decode/md/PairCall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using BasecallMD::ExtractPairCall;
using BasecallMD::KmerLength;
using BasecallMD::MakeSequenceAndQstring;
using BasecallMD::PairCallSettings;
using BasecallMD::ReverseComplementPosteriors;
using skua::data_wrappers::MatView;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The state table is built for 4^k states, so k = 3 gives 1 << 6 = 64. Length and table have to
// agree, because a path state is turned into k bases through them.
PairCallSettings Settings(int k, float offset = 0.0f, float scale = 1.0f) {
    PairCallSettings settings;
    settings.kmer_length = static_cast<std::uint64_t>(k);
    settings.state_table.BuildStateTable(1 << (2 * k));
    settings.qscore_offset = offset;
    settings.qscore_scale = scale;
    return settings;
}

// Rows of 0, 1, 2, ... so that every entry names its row and column.
std::vector<float> Counting(int rows, int cols) {
    std::vector<float> m(static_cast<std::size_t>(rows * cols));
    for (std::size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<float>(i);
    }
    return m;
}

TEST(ReverseComplementPosteriors, ReversesRowsAndSwapsPartners) {
    std::vector<float> m = Counting(3, 4);
    // With k = 1 the partner of column s is 3 - s. Together with the row reversal this turns the
    // whole 12-entry buffer back to front, so entry (0, 0) ends up holding 11.
    ReverseComplementPosteriors(1, MatView<float>(m.data(), 3, 4));
    // A <-> T and C <-> G, rows last to first.
    EXPECT_THAT(m, ElementsAre(11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));

    // With A, C, G, T as digits 0 to 3 and the oldest base highest, AC is 0 * 4 + 1 = 1 and GT is
    // 2 * 4 + 3 = 11. A single row leaves nothing to reverse, so just the column exchange shows.
    std::vector<float> k2 = Counting(1, 16);
    ReverseComplementPosteriors(2, MatView<float>(k2.data(), 1, 16));
    EXPECT_EQ(k2[1], 11.0f);  // AC <-> GT
    EXPECT_EQ(k2[11], 1.0f);
    EXPECT_EQ(k2[3], 3.0f);   // AT is its own reverse complement
    EXPECT_EQ(k2[0], 15.0f);  // AA <-> TT
    EXPECT_EQ(k2[6], 6.0f);   // CG stays

    // Applying it twice gives the matrix back, for k = 3 with an odd row count.
    std::vector<float> k3 = Counting(5, 64);
    const std::vector<float> original = k3;
    // Of five rows the middle one stays in place, yet its columns must still be exchanged exactly
    // once. Exchanging them twice, or not at all, would leave that row unchanged after one pass.
    ReverseComplementPosteriors(3, MatView<float>(k3.data(), 5, 64));
    EXPECT_NE(k3, original);
    ReverseComplementPosteriors(3, MatView<float>(k3.data(), 5, 64));
    EXPECT_EQ(k3, original);
}

TEST(ReverseComplementPosteriors, RefusedShapes) {
    std::vector<float> m = Counting(2, 4);
    try {
        ReverseComplementPosteriors(0, MatView<float>(m.data(), 2, 4));
        ADD_FAILURE() << "k = 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported number of states in posteriors.");
    }
    EXPECT_THAT(m, ElementsAre(4, 5, 6, 7, 0, 1, 2, 3));  // the rows were already reversed

    // Columns that are not 4^k would have partners outside the row: refused
    // before anything moves.
    std::vector<float> five = Counting(2, 5);
    const std::vector<float> before = five;
    // Five columns are not 4^1, and four columns are not 4^2. For k = 40 the count 4^40 = 2^80
    // does not fit in 64 bits, so it has to be refused too and must not wrap to some matching
    // value.
    EXPECT_THROW(ReverseComplementPosteriors(1, MatView<float>(five.data(), 2, 5)), std::runtime_error);
    EXPECT_THROW(ReverseComplementPosteriors(2, MatView<float>(five.data(), 1, 4)), std::runtime_error);
    EXPECT_THROW(ReverseComplementPosteriors(40, MatView<float>(five.data(), 1, 4)), std::runtime_error);
    EXPECT_EQ(five, before);
}

TEST(KmerLength, PowersOfFourOnly) {
    EXPECT_EQ(KmerLength(4), 1);
    EXPECT_EQ(KmerLength(16), 2);
    EXPECT_EQ(KmerLength(64), 3);
    EXPECT_EQ(KmerLength(1024), 5);
    // 2 and 80 are even but not powers of 4, and 65 is one more than a power. 1 is 4^0, which
    // would mean a k-mer without bases, so it is refused together with zero and the negative
    // count.
    for (const int n : {65, 2, 80, 0, 1, -16}) {
        try {
            KmerLength(n);
            ADD_FAILURE() << n << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported number of states: " + std::to_string(n) +
                                                 ". State count should be a positive power of 4.");
        }
    }
}

TEST(MakeSequenceAndQstring, BasesOfTheStatePath) {
    const PairCallSettings k3 = Settings(3);
    const std::vector<float> uniform(3 * 12, 0.25f);
    const MatView<const float> probs(uniform.data(), 3, 12);
    std::string seq;
    std::string qual;
    // State 6 is 0 * 16 + 1 * 4 + 2, that is ACG. The first state writes all k of its bases
    // whatever its move says, so the move of 1 here does not shorten the output to one base.
    MakeSequenceAndQstring(k3, probs, {6}, {1}, seq, qual);
    EXPECT_EQ(seq, "ACG");
    EXPECT_EQ(qual.size(), 3U);

    // ACG, step to CGT, skip to TAC: k bases, then one, then two.
    seq.clear();
    qual.clear();
    // CGT is 16 + 8 + 3 = 27 and TAC is 48 + 0 + 1 = 49. A move m appends the last m bases of the
    // new state, so 3 + 1 + 2 bases come out. The twelve columns are four bases for each of three
    // positions.
    MakeSequenceAndQstring(k3, probs, {6, 27, 49}, {0, 1, 2}, seq, qual);
    EXPECT_EQ(seq, "ACGTAC");
    EXPECT_EQ(qual, std::string(6, '"'));  // p = 0.25: q = 1.25

    seq.clear();
    qual.clear();
    MakeSequenceAndQstring(k3, probs, {}, {}, seq, qual);
    EXPECT_TRUE(seq.empty());
    EXPECT_TRUE(qual.empty());
}

TEST(MakeSequenceAndQstring, EveryCoveringStepAddsEvidence) {
    // k = 2: AC, CG, CG with moves (any, 1, 0). Columns 0-3 are the newest
    // position, 4-7 the oldest.
    const std::vector<float> rows = {
        0.0f, 0.9f, 0.05f, 0.05f, 0.5f, 0.5f, 0.0f, 0.0f,  // AC: C 0.9, A 0.5
        0.0f, 0.0f, 0.99f, 0.01f, 0.0f, 0.9f, 0.1f, 0.0f,  // CG: G 0.99, C 0.9
        0.0f, 0.0f, 0.9f,  0.1f,  0.1f, 0.9f, 0.0f, 0.0f,  // CG: G 0.9, C 0.9
    };
    std::string seq;
    std::string qual;
    // The step into CG makes C the oldest base, and the final stay covers the same two bases
    // again. C therefore collects evidence from all three rows and G from the last two. Qualities
    // round to nearest: 12.6 becomes 13, and 33 + 13 is '.'.
    MakeSequenceAndQstring(Settings(2), MatView<const float>(rows.data(), 3, 8), {1, 6, 6}, {0, 1, 0}, seq,
                           qual);
    EXPECT_EQ(seq, "ACG");
    // A: 0.5 from the first step only (q 3); C: 2.7 / 3 (q 10); G: 1.89 / 2
    // (q 12.6).
    EXPECT_EQ(qual, "$+.");
}

TEST(MakeSequenceAndQstring, QualityLimitsAndParameters) {
    struct Case {
        float p, offset, scale;
        char expected;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 1.0f, '{'},                           // log10(0) = -inf: capped at 90
        {1.0f, 0.0f, 0.1f, '{'}, {0.0f, 0.0f, 1.0f, '"'},  // raised to 1
        {0.0f, 5.0f, 1.0f, '&'}, {0.9f, 0.0f, 1.0f, '+'}, {0.9f, 2.0f, 1.5f, '2'},  // 15 + 2 = 17
    };
    for (const Case& c : cases) {
        const std::vector<float> row = {c.p, 1.0f - c.p, 0.0f, 0.0f};
        std::string seq;
        std::string qual;
        // The quality is -10 log10(1 - p) times the scale, plus the offset, then held between 1
        // and 90. For p = 0.9 that is 10 * 1.5 + 2 = 17, and adding the offset before scaling
        // would give 18 instead.
        MakeSequenceAndQstring(Settings(1, c.offset, c.scale), MatView<const float>(row.data(), 1, 4), {0},
                               {0}, seq, qual);
        EXPECT_EQ(seq, "A");
        EXPECT_EQ(qual, std::string(1, c.expected))
            << "p " << c.p << " offset " << c.offset << " scale " << c.scale;
    }
    // A zero row has no evidence at all: NaN becomes 1.
    const std::vector<float> zero(4, 0.0f);
    std::string seq;
    std::string qual;
    MakeSequenceAndQstring(Settings(1), MatView<const float>(zero.data(), 1, 4), {0}, {0}, seq, qual);
    EXPECT_EQ(qual, "\"");
}

TEST(MakeSequenceAndQstring, RefusedInputs) {
    const std::vector<float> probs(2 * 8, 0.25f);
    const MatView<const float> two(probs.data(), 2, 8);
    std::string seq;
    std::string qual;
    try {
        MakeSequenceAndQstring(Settings(2), two, {1, 6, 6}, {0, 1, 0}, seq, qual);
        ADD_FAILURE() << "step without a row accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "row index out of bounds.");
    }
    // A path needs one move per state. With k = 2, moves of 3 and -1 are refused, and k = 3 needs
    // 12 probability columns where this matrix has 8.
    EXPECT_THROW(MakeSequenceAndQstring(Settings(2), two, {1, 6}, {0}, seq, qual), std::runtime_error);
    EXPECT_THROW(MakeSequenceAndQstring(Settings(2), two, {1, 6}, {0, 3}, seq, qual), std::runtime_error);
    EXPECT_THROW(MakeSequenceAndQstring(Settings(2), two, {1, 6}, {0, -1}, seq, qual), std::runtime_error);
    EXPECT_THROW(MakeSequenceAndQstring(Settings(3), two, {1, 6}, {0, 1}, seq, qual), std::runtime_error);
}

TEST(ExtractPairCall, CombinesTheStrandsAlongThePath) {
    const std::vector<float> post1 = {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.05f, 0.1f, 0.8f};
    const std::vector<float> post2 = {0.4f, 0.3f, 0.2f, 0.1f, 0.7f, 0.1f, 0.1f, 0.1f};
    const MatView<const float> a(post1.data(), 2, 4);
    const MatView<const float> b(post2.data(), 2, 4);
    std::string seq = "x";
    std::string qual = "y";
    // Diagonal (0, 0): products 0.04 0.06 0.06 0.04 normalised, G at 0.3;
    // (1, -1): strand 1's row 1, T at 0.8; (-1, 1): strand 2's row 1, A at 0.7.
    ExtractPairCall(Settings(1), a, b, {{0, 0}, {1, -1}, {-1, 1}}, {2, 3, 0}, {0, 1, 1}, seq, qual);
    EXPECT_EQ(seq, "xGTA");
    EXPECT_EQ(qual, "y#(&");
}

TEST(ExtractPairCall, ZeroProductRowIsUniformAndEmptyPathWritesNothing) {
    const std::vector<float> post1 = {1.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<float> post2 = {0.0f, 1.0f, 0.0f, 0.0f};
    const MatView<const float> a(post1.data(), 1, 4);
    const MatView<const float> b(post2.data(), 1, 4);
    std::string seq;
    std::string qual;
    // The strands agree on no state, so the products sum to zero and cannot be normalised. Each of
    // the four states then gets 0.25.
    ExtractPairCall(Settings(1), a, b, {{0, 0}}, {0}, {0}, seq, qual);
    EXPECT_EQ(seq, "A");
    EXPECT_EQ(qual, "\"");  // p = 0.25

    seq.clear();
    qual.clear();
    ExtractPairCall(Settings(1), a, b, {}, {}, {}, seq, qual);
    EXPECT_TRUE(seq.empty());
    EXPECT_TRUE(qual.empty());
}

TEST(ExtractPairCall, RefusedInputs) {
    const std::vector<float> post = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f};
    const MatView<const float> one(post.data(), 1, 4);
    std::string seq;
    std::string qual;
    // Row 1 does not exist in a one-row matrix, and a pair of two -1 entries names no row at all.
    // The third call gives the strands different column counts.
    EXPECT_THROW(ExtractPairCall(Settings(1), one, one, {{1, 0}}, {0}, {0}, seq, qual), std::out_of_range);
    EXPECT_THROW(ExtractPairCall(Settings(1), one, one, {{-1, -1}}, {0}, {0}, seq, qual), std::out_of_range);
    EXPECT_THROW(ExtractPairCall(Settings(1), one, MatView<const float>(post.data(), 1, 8), {{0, 0}}, {0},
                                 {0}, seq, qual),
                 std::runtime_error);
    // The state table must match the posteriors' states.
    EXPECT_THROW(ExtractPairCall(Settings(2), one, one, {{0, 0}}, {0}, {0}, seq, qual), std::runtime_error);
}

}  // namespace
