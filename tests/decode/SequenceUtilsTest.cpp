/*
 * Checks how a path of k-mer states becomes a base sequence, base codes and per-base qualities.
 * Moves say how many new bases each event adds; each event then lends its weighted quality row to
 * the k bases it covers, and the normalised evidence is turned into a scaled quality score. The
 * lower-level helpers that add one row and that sum posteriors into quality rows are tested on
 * their own. Bases are coded A, C, G, T as 0 to 3, with the newest base in the lowest two bits of
 * a state.
 */
#include "decode/basecall/SequenceUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;
using ::testing::FloatNear;

// An empty view makes StatesToSequence work out the moves from the states themselves.
VecView<const std::int8_t> NoMoves() { return VecView<const std::int8_t>(); }

TEST(StatesToSequence, EmitsTheNewBasesOfEachMove) {
    const std::vector<int> cg_gt{6, 11};
    EXPECT_EQ(StatesToSequence<2>(VecView<const int>(cg_gt), NoMoves()), "CGT");
    const std::vector<std::int8_t> stay{1, 0};
    // The second event is a stay, so its state 11 (GT) adds nothing even though it differs from
    // the first.
    EXPECT_EQ(StatesToSequence<2>(VecView<const int>(cg_gt), VecView<const std::int8_t>(stay)), "CG");

    const std::vector<int> single{27};
    EXPECT_EQ(StatesToSequence<3>(VecView<const int>(single), NoMoves()), "CGT");
    EXPECT_EQ(StatesToSequence<3>(VecView<const int>(), NoMoves()), "");
    const std::vector<int> repeats{6, 6, 6, 27};
    // State 6 is ACG as a 3-mer. Its repeats count as stays, and the overlap with 27 (CGT) adds
    // only T.
    EXPECT_EQ(StatesToSequence<3>(VecView<const int>(repeats), NoMoves()), "ACGT");
    // A move count that does not match the states is ignored.
    const std::vector<std::int8_t> partial{1, 3};
    EXPECT_EQ(StatesToSequence<3>(VecView<const int>(repeats), VecView<const std::int8_t>(partial)), "ACGT");
}

TEST(StatesToSequence, ClampsMovesOutsideTheKmer) {
    const std::vector<int> states{6, 27, 27};
    const std::vector<std::int8_t> moves{1, 9, -4};
    // 9 counts as 3 (all of CGT new), -4 as a stay.
    EXPECT_EQ(StatesToSequence<3>(VecView<const int>(states), VecView<const std::int8_t>(moves)), "ACGCGT");
}

// Quality rows for k = 1 that name one base with the given probability.
std::vector<float> BaseRows(const std::vector<int>& bases, float p) {
    // The remaining probability is shared equally by the other three bases, so each row sums to 1.
    std::vector<float> rows;
    for (int b : bases) {
        for (int c = 0; c < 4; ++c) {
            rows.push_back(c == b ? p : (1.0f - p) / 3.0f);
        }
    }
    return rows;
}

TEST(PathToBaseProbs, QualitiesFollowTheWeightedEvidence) {
    // k = 2: AC, CG (step), CG (stay), GT (step).
    const std::vector<int> states{1, 6, 6, 11};
    const std::vector<std::int8_t> moves{1, 1, 0, 1};
    const std::vector<float> weights{1, 1, 1, 1};
    // Position 0 (newest) and 1 of each 2-mer, as a state table lays it out.
    std::vector<float> qdata;
    for (int s : states) {
        for (int p = 0; p < 2; ++p) {
            // Two bits per position, lowest first: for state 6, position 0 gives 2 (G) and
            // position 1 gives 1 (C).
            const int base = (s >> (2 * p)) & 3;
            for (int b = 0; b < 4; ++b) {
                qdata.push_back(b == base ? 0.7f : 0.1f);
            }
        }
    }
    // Seven old entries are more than the four bases expected, so the call must resize the vector
    // rather than just overwrite its front.
    std::vector<std::uint8_t> codes{9, 9, 9, 9, 9, 9, 9};
    std::vector<float> qualities;
    PathToBaseProbs<2>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(qdata.data(), 4, 8), VecView<const float>(weights), codes,
                       qualities, {0.0f, 1.0f});
    // The first event gives k = 2 bases and later moves add 1 + 0 + 1, four in all. A and T are
    // seen by one event each, C and G by three, but normalising removes that difference.
    EXPECT_THAT(codes, ElementsAre(0, 1, 2, 3));
    // Every base's evidence is 0.7 against 0.1 for each other base, so each
    // normalises to 0.7 and gets -10 log10(0.3).
    const float expected = -10.0f * std::log10(0.3f);
    EXPECT_THAT(qualities, ElementsAre(FloatNear(expected, 1e-4f), FloatNear(expected, 1e-4f),
                                       FloatNear(expected, 1e-4f), FloatNear(expected, 1e-4f)));

    // Offset and scale apply after the raw value; the floor is 1.
    PathToBaseProbs<2>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(qdata.data(), 4, 8), VecView<const float>(weights), codes,
                       qualities, {-10.0f, 2.0f});
    // The raw value is about 5.23, so 2 * 5.23 - 10 gives about 0.46, which the floor lifts to 1.
    EXPECT_THAT(qualities, ::testing::Each(FloatNear(std::max(2.0f * expected - 10.0f, 1.0f), 1e-4f)));
}

TEST(PathToBaseProbs, EdgeValuesOfTheQualityScale) {
    const std::vector<int> states{0, 1};
    const std::vector<std::int8_t> moves{1, 1};
    std::vector<std::uint8_t> codes;
    std::vector<float> qualities;
    // Zero weights: every base normalises to 0.25.
    const std::vector<float> zero{0, 0};
    const std::vector<float> certain = BaseRows({0, 1}, 1.0f);
    PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(certain.data(), 2, 4), VecView<const float>(zero), codes,
                       qualities, {0.0f, 1.0f});
    // With no evidence the error probability is 0.75, and -10 log10(0.75) is 1.2494.
    EXPECT_THAT(qualities, ElementsAre(FloatNear(1.2494f, 1e-4f), FloatNear(1.2494f, 1e-4f)));
    // Certain bases reach 60; bases certainly wrong are floored at 1.
    const std::vector<float> ones{1, 1};
    PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(certain.data(), 2, 4), VecView<const float>(ones), codes,
                       qualities, {0.0f, 1.0f});
    // A certain base would have error 0 and an infinite quality; the cap of 60 corresponds to an
    // error of 1e-6.
    EXPECT_THAT(qualities, ElementsAre(FloatNear(60.0f, 1e-3f), FloatNear(60.0f, 1e-3f)));
    const std::vector<float> wrong = BaseRows({3, 3}, 1.0f);
    PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(wrong.data(), 2, 4), VecView<const float>(ones), codes, qualities,
                       {0.0f, 1.0f});
    // The path calls bases 0 and 1 while all evidence is for base 3, so the raw quality is 0
    // before the floor.
    EXPECT_THAT(qualities, ElementsAre(1.0f, 1.0f));

    // An empty path empties both outputs; one event gives k bases.
    PathToBaseProbs<1>(VecView<const int>(), VecView<const std::int8_t>(), MatView<const float>(),
                       VecView<const float>(), codes, qualities, {0.0f, 1.0f});
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(qualities.empty());
    const std::vector<int> one{27};
    std::vector<float> row(12, 0.25f);
    // The weights hold two entries for one event, so a longer weight vector is accepted. Without
    // moves the single state still yields all three of its bases.
    PathToBaseProbs<3>(VecView<const int>(one), VecView<const std::int8_t>(),
                       MatView<const float>(row.data(), 1, 12), VecView<const float>(ones), codes, qualities,
                       {0.0f, 1.0f});
    EXPECT_THAT(codes, ElementsAre(1, 2, 3));
    EXPECT_EQ(qualities.size(), 3u);
}

TEST(PathToBaseProbs, LongMovesAreReportedAndClamped) {
    const std::vector<int> states{0, 3};
    const std::vector<std::int8_t> moves{1, 5};
    const std::vector<float> weights{1, 1};
    const std::vector<float> rows = BaseRows({0, 3}, 0.9f);
    std::vector<std::uint8_t> codes;
    std::vector<float> qualities;
    ::testing::internal::CaptureStderr();
    // With k = 1 a move of 5 is cut to 1, so the path still has two bases. The message goes to
    // stderr, so capturing has to start before this call.
    PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                       MatView<const float>(rows.data(), 2, 4), VecView<const float>(weights), codes,
                       qualities, {0.0f, 1.0f});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Event 1has move 5\n");
    EXPECT_THAT(codes, ElementsAre(0, 3));
    EXPECT_EQ(qualities.size(), 2u);

    const std::vector<std::int8_t> negative{1, -2};
    // A negative move counts as a stay, which leaves only the base of the first event.
    PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(negative),
                       MatView<const float>(rows.data(), 2, 4), VecView<const float>(weights), codes,
                       qualities, {0.0f, 1.0f});
    EXPECT_THAT(codes, ElementsAre(0));
}

TEST(PathToBaseProbs, RefusesShortInputs) {
    const std::vector<int> states{0, 1, 2};
    const std::vector<std::int8_t> moves{1, 1, 1};
    const std::vector<float> weights{1, 1, 1};
    const std::vector<float> rows = BaseRows({0, 1, 2}, 0.9f);
    std::vector<std::uint8_t> codes;
    std::vector<float> qualities{5.0f};
    // The old entry serves as a marker for whether a failed call has touched the qualities.
    try {
        PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                           MatView<const float>(rows.data(), 2, 4), VecView<const float>(weights), codes,
                           qualities, {0.0f, 1.0f});
        ADD_FAILURE() << "no error for missing quality rows";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "row index out of bounds.");
    }
    // The codes are already sized for the three bases when the missing row is found, while the
    // qualities are still untouched. A caller must not take filled codes as a sign of success.
    EXPECT_EQ(codes.size(), 3u);
    EXPECT_THAT(qualities, ElementsAre(5.0f));

    const std::vector<int> fewStates{0, 1};
    EXPECT_THROW(PathToBaseProbs<1>(VecView<const int>(fewStates), VecView<const std::int8_t>(moves),
                                    MatView<const float>(rows.data(), 3, 4), VecView<const float>(weights),
                                    codes, qualities, {0.0f, 1.0f}),
                 std::runtime_error);
    const std::vector<float> fewWeights{1, 1};
    EXPECT_THROW(PathToBaseProbs<1>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                                    MatView<const float>(rows.data(), 3, 4), VecView<const float>(fewWeights),
                                    codes, qualities, {0.0f, 1.0f}),
                 std::runtime_error);
    // Quality rows narrower than 4k columns.
    EXPECT_THROW(PathToBaseProbs<2>(VecView<const int>(states), VecView<const std::int8_t>(moves),
                                    MatView<const float>(rows.data(), 3, 4), VecView<const float>(weights),
                                    codes, qualities, {0.0f, 1.0f}),
                 std::runtime_error);
}

TEST(AddBaseWeights, NewestBaseTakesPositionZero) {
    std::vector<float> probs(4 * 3, 0.0f);
    std::vector<float> row{1, 2, 3, 4, 5, 6, 7, 8};
    // The indices run from oldest to newest base while the row starts with the newest. Index 2
    // therefore receives 1 to 4 halved, index 1 receives 5 to 8 halved, and base 0 stays zero.
    AddBaseWeights<2>(probs, VecView<const float>(row), {1, 2}, 0.5f);
    EXPECT_THAT(probs, ElementsAre(0, 0, 0, 0, 2.5f, 3, 3.5f, 4, 0.5f, 1, 1.5f, 2));
    // The buffer holds three bases, so index 3 is past the end; the next call tests the lower
    // bound.
    EXPECT_THROW(AddBaseWeights<2>(probs, VecView<const float>(row), {2, 3}, 1.0f), std::runtime_error);
    EXPECT_THROW(AddBaseWeights<2>(probs, VecView<const float>(row), {-1, 0}, 1.0f), std::runtime_error);
    // Three positions need 12 values, but the row has 8.
    EXPECT_THROW(AddBaseWeights<3>(probs, VecView<const float>(row), {0, 1, 2}, 1.0f), std::runtime_error);
}

TEST(AccumulateQualityData, SumsPosteriorsPerBasePosition) {
    // k = 2: 16 states; state 6 = CG has G newest (position 0) and C at 1.
    std::vector<float> post(16, 0.0f);
    post[6] = 0.75f;
    post[11] = 0.25f;                      // GT
    std::vector<float> quality(9, -1.0f);  // 9 columns: two positions and one left over
    AccumulateQualityData(MatView<const float>(post.data(), 1, 16), MatView<float>(quality.data(), 1, 9));
    // State 6 adds 0.75 to columns 2 (G at position 0) and 4 + 1 = 5 (C at position 1); state 11
    // adds 0.25 to columns 3 and 6. The leftover ninth column is set to zero rather than left at
    // -1.
    EXPECT_THAT(quality, ElementsAre(0, 0, 0.75f, 0.25f, 0, 0.75f, 0.25f, 0, 0));

    std::vector<float> two(2 * 8);
    // Rows are processed following the output, which asks for a second posterior row that does not
    // exist. A caller catching this error is left with partly written output.
    EXPECT_THROW(
        AccumulateQualityData(MatView<const float>(post.data(), 1, 16), MatView<float>(two.data(), 2, 8)),
        std::out_of_range);
    // The first row was written before the missing one was found.
    EXPECT_THAT(std::vector<float>(two.begin(), two.begin() + 8),
                ElementsAre(0, 0, 0.75f, 0.25f, 0, 0.75f, 0.25f, 0));
}

}  // namespace
}  // namespace BasecallCore
