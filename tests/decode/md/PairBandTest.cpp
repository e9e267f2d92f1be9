#include "decode/md/PairBand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "decode/md/PairBlockIndex.h"

namespace {

using BasecallMD::BandFromAlignment;
using BasecallMD::BlockPath;
using BasecallMD::MakePairBlockIndex;
using BasecallMD::MapAlignmentToBlocks;
using BasecallMD::PairBlockIndex;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

Common::EventData<Common::Deep> EventsOfLengths(const std::vector<std::int64_t>& lengths) {
    Common::EventData<Common::Deep> events;
    std::int64_t start = 0;
    for (const std::int64_t length : lengths) {
        events.mean.push_back(0.0f);
        events.stdv.push_back(0.0f);
        events.start.push_back(start);
        events.length.push_back(length);
        start += length;
    }
    return events;
}

BlockPath Map(const std::vector<std::int64_t>& alignment, std::uint64_t step, const PairBlockIndex& index) {
    return MapAlignmentToBlocks(VecView<const std::int64_t>(alignment), step, index);
}

TEST(PairBlockIndex, UniformFormClampsToTheStrand) {
    const PairBlockIndex index(4, 10, 8);
    EXPECT_EQ(index.blocks1, 2U);
    EXPECT_EQ(index.blocks2, 2U);
    EXPECT_EQ(index.Index(0, 9), 2U);  // past the last whole block, inside the strand
    EXPECT_EQ(index.Index(0, 25), 2U);
    EXPECT_EQ(index.Index(1, 7), 1U);
    EXPECT_EQ(index.Index(1, 3), 0U);
    EXPECT_THROW(PairBlockIndex(0, 10, 8), std::runtime_error);
}

TEST(PairBlockIndex, CumulativeFormCountsStrandTwoFromItsEnd) {
    const PairBlockIndex index = MakePairBlockIndex(EventsOfLengths({4, 1, 6}), EventsOfLengths({3, 5, 2}));
    EXPECT_EQ(index.block_size, 0U);
    EXPECT_EQ(index.length1, 11U);
    EXPECT_EQ(index.length2, 10U);
    EXPECT_EQ(index.blocks2, 3U);
    EXPECT_THAT(index.starts1, ElementsAre(0, 4, 5));
    EXPECT_THAT(index.starts2, ElementsAre(0, 2, 7));
    EXPECT_EQ(index.Index(1, 1), 0U);
    EXPECT_EQ(index.Index(1, 2), 1U);
    EXPECT_EQ(index.Index(1, 100), 2U);
    EXPECT_EQ(index.Index(0, 4), 1U);
    EXPECT_EQ(index.Index(0, 5), 2U);
}

TEST(PairBlockIndex, RefusedInputs) {
    const PairBlockIndex index(4, 10, 8);
    for (const int strand : {2, -1}) {
        try {
            index.Index(strand, 0);
            ADD_FAILURE() << "strand " << strand << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid value of strand for Index() method.");
        }
    }
    const PairBlockIndex empty(4, 10, 0);
    EXPECT_THROW(empty.Index(1, 0), std::runtime_error);
    EXPECT_EQ(empty.Index(0, 0), 0U);

    try {
        MakePairBlockIndex(EventsOfLengths({3}), EventsOfLengths({}));
        ADD_FAILURE() << "table without events accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no events"));
    }
    auto ragged = EventsOfLengths({3, 4});
    ragged.length.pop_back();
    EXPECT_THROW(MakePairBlockIndex(ragged, EventsOfLengths({3})), std::runtime_error);
}

TEST(MapAlignmentToBlocks, SegmentsInterpolateTheSlowerStrand) {
    // Block size 1: positions are blocks. Anchors (0, 0), (0, 0), (4, 1): the repeated anchor adds nothing.
    EXPECT_THAT(Map({0, 4}, 4, PairBlockIndex(1, 5, 2)),
                ElementsAre(Pair(0, 0), Pair(1, 0), Pair(2, 1), Pair(3, 1), Pair(4, 1)));
    // Anchors (0, 0), (1, 4): strand 2 advances more.
    EXPECT_THAT(Map({0, 4}, 1, PairBlockIndex(1, 2, 5)),
                ElementsAre(Pair(0, 0), Pair(0, 1), Pair(1, 2), Pair(1, 3), Pair(1, 4)));
}

TEST(MapAlignmentToBlocks, EmptyAlignmentAndStalledAnchors) {
    const PairBlockIndex index(2, 8, 6);
    EXPECT_THAT(Map({}, 3, index), ElementsAre(Pair(3, 2)));
    // Anchors (0,0) x3, (1,0) x2, (2,2), (2,1) and the end (3,2): repeats add
    // nothing, and (2,1), which advances on neither strand, adds no points
    // but becomes the start of the last segment.
    EXPECT_THAT(Map({0, 0, 0, 0, 4, 2}, 1, index),
                ElementsAre(Pair(0, 0), Pair(1, 0), Pair(2, 1), Pair(2, 1), Pair(3, 2)));
    // Positions beyond a strand are clamped to its last block; y advances
    // by the single-precision 2/3.
    EXPECT_THAT(Map({0, 1000}, 100, index), ElementsAre(Pair(0, 0), Pair(1, 1), Pair(2, 1), Pair(3, 2)));
    // A segment in which strand 2 goes back is walked all the same.
    EXPECT_THAT(Map({0, 4, 2}, 2, index),
                ElementsAre(Pair(0, 0), Pair(1, 1), Pair(1, 2), Pair(2, 1), Pair(3, 2)));
}

TEST(BandFromAlignment, WidensThePathByTheHalfWidth) {
    std::vector<int> lower;
    std::vector<int> upper;
    BandFromAlignment({{0, 0}, {1, 1}}, 1, lower, upper);
    EXPECT_THAT(lower, ElementsAre(0, 0));
    EXPECT_THAT(upper, ElementsAre(1, 1));

    lower.clear();
    upper.clear();
    BandFromAlignment({{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}}, 1, lower, upper);
    EXPECT_THAT(lower, ElementsAre(0, 0, 1, 2, 3));
    EXPECT_THAT(upper, ElementsAre(3, 4, 5, 5, 5));
}

TEST(BandFromAlignment, OnePairPathAndNegativeHalfWidth) {
    std::vector<int> lower;
    std::vector<int> upper;
    // The path of an empty alignment with three strand-2 blocks: one column,
    // which the window around block 2 does not reach.
    BandFromAlignment({{4, 2}}, 1, lower, upper);
    EXPECT_THAT(lower, ElementsAre(0));
    EXPECT_THAT(upper, ElementsAre(0));

    lower.clear();
    upper.clear();
    BandFromAlignment({{0, 0}, {1, 1}, {2, 2}}, -1, lower, upper);
    EXPECT_THAT(lower, ElementsAre(2, 2, 2));
    EXPECT_THAT(upper, ElementsAre(0, 0, 0));
}

TEST(BandFromAlignment, MissingMembersKeepThePreviousBlock) {
    std::vector<int> lower;
    std::vector<int> upper;
    BandFromAlignment({{0, 0}, {1, -1}, {-1, 1}, {3, 2}}, 0, lower, upper);
    EXPECT_THAT(lower, ElementsAre(0, 1, 3));
    EXPECT_THAT(upper, ElementsAre(1, 1, 3));
}

TEST(BandFromAlignment, DegeneratePathsGiveEmptyBands) {
    std::vector<int> lower;
    std::vector<int> upper;
    BandFromAlignment({}, 3, lower, upper);
    EXPECT_TRUE(lower.empty());
    EXPECT_TRUE(upper.empty());
    // Last pair before the first on strand 2: no columns rather than a
    // resize to an absurd size.
    BandFromAlignment({{0, 5}, {3, -1}}, 2, lower, upper);
    EXPECT_TRUE(lower.empty());
    EXPECT_TRUE(upper.empty());
    // A half-width at the end of the int range must not overflow.
    BandFromAlignment({{0, 0}, {1, 1}}, 2147483647, lower, upper);
    EXPECT_THAT(lower, ElementsAre(0, 0));
    EXPECT_THAT(upper, ElementsAre(1, 1));
}

}  // namespace
