/*
 * Exercises a record that carries a posterior matrix view together with per-row result vectors, in
 * an owning form (Deep) and a viewing form (Shallow). The constructor sets the scalars and
 * offsets, the caller then assigns the posterior view, Resize takes the vector lengths from its
 * row count, and FindRowMaxima fills one best state and probability per row. The matrix stays in a
 * vector of the test, which must outlive the view. A Shallow record made from a Deep one shares
 * its elements, while a Deep one made from a Shallow one holds its own.
 */
#include "nn/layers/PosteriorData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using ::testing::ElementsAre;

TEST(PosteriorData, ConstructionComputesModifiedBaseOffsets) {
    const PosteriorData<Deep> deep(3, 5, {1, 0, 0, 0});
    // Each offset is the sum of the counts before it: {1, 0, 0, 0} gives 0, 1, 1, 1 and {2, 1}
    // below gives 0, 2. The last count does not enter.
    EXPECT_THAT(deep.canNmodsOffsets, ElementsAre(0, 1, 1, 1));
    EXPECT_EQ(deep.k, 3);
    EXPECT_EQ(deep.alphabetSize, 5);
    EXPECT_EQ(deep.score, 0.0f);
    EXPECT_EQ(deep.posterior.data(), nullptr);
    EXPECT_EQ(deep.posterior.rows(), 0u);
    const PosteriorData<Shallow> shallow(1, 0, {2, 1});
    EXPECT_THAT(shallow.canNmodsOffsets, ElementsAre(0, 2));
    EXPECT_EQ(shallow.weights.data(), nullptr);
    EXPECT_EQ(shallow.weights.stride(), 1);
    EXPECT_THROW(PosteriorData<Deep>(-1, 0, {}), std::runtime_error);
}

TEST(PosteriorData, ResizeFollowsThePosteriorRows) {
    std::vector<float> matrix(10 * 65, 0.0f);
    PosteriorData<Deep> deep(3, 0, {});
    deep.posterior = MatView<float>(matrix.data(), 10, 65);
    // Stale content, so the check after Resize shows that it is emptied and not merely left alone.
    deep.auxBytes0 = {1, 2};
    deep.Resize(false);
    EXPECT_EQ(deep.weights.size(), 10u);
    EXPECT_EQ(deep.moves.size(), 10u);
    EXPECT_EQ(deep.bestProbs.size(), 10u);
    // The sizes fit 4 * k values per row: 10 * 4 * 3 = 120 here, 10 * 4 * 1 = 40 for k = 1 below.
    EXPECT_EQ(deep.qdata.size(), 120u);
    EXPECT_TRUE(deep.flipflopProbs.empty());
    EXPECT_TRUE(deep.auxBytes0.empty());

    PosteriorData<Deep> flipflop(1, 0, {});
    flipflop.posterior = MatView<float>(matrix.data(), 10, 40);
    flipflop.Resize(true);
    EXPECT_EQ(flipflop.qdata.size(), 40u);
    EXPECT_EQ(flipflop.flipflopProbs.size(), 80u);
}

TEST(PosteriorData, ResetKeepsTheScalars) {
    std::vector<float> matrix(4 * 8, 0.0f);
    PosteriorData<Deep> deep(2, 6, {1, 1});
    deep.posterior = MatView<float>(matrix.data(), 4, 8);
    deep.Resize(false);
    // Reset leaves this value in place, so a reused record carries its old score until someone
    // overwrites it.
    deep.score = -3.5f;
    deep.auxValue = 7;
    deep.Reset();
    EXPECT_TRUE(deep.states.empty());
    EXPECT_TRUE(deep.qdata.empty());
    EXPECT_EQ(deep.posterior.rows(), 0u);
    EXPECT_EQ(deep.posterior.data(), nullptr);
    EXPECT_EQ(deep.score, -3.5f);
    EXPECT_EQ(deep.k, 2);
    EXPECT_EQ(deep.alphabetSize, 6);
    EXPECT_THAT(deep.canNmods, ElementsAre(1, 1));
    EXPECT_THAT(deep.canNmodsOffsets, ElementsAre(0, 1));
}

TEST(PosteriorData, RowMaximaTakeTheLowestColumnOnTies) {
    // Seen as two rows of three, row 0 has its maximum 0.5 in columns 1 and 2, and column 1 must
    // win.
    std::vector<float> matrix{0.2f, 0.5f, 0.5f, 0.9f, 0.1f, 0.0f};
    PosteriorData<Deep> deep(1, 0, {});
    deep.posterior = MatView<float>(matrix.data(), 2, 3);
    deep.Resize(false);
    deep.FindRowMaxima();
    EXPECT_THAT(deep.bestStates, ElementsAre(1, 0));
    EXPECT_THAT(deep.bestProbs, ElementsAre(0.5f, 0.9f));

    PosteriorData<Shallow> shallow(deep);
    // The view writes into deep's vector, so this -1 has to be replaced through the view for the
    // next check to hold.
    shallow.bestStates[0] = -1;
    shallow.FindRowMaxima();
    EXPECT_THAT(deep.bestStates, ElementsAre(1, 0));

    // More rows than the per-event vectors hold.
    deep.posterior = MatView<float>(matrix.data(), 3, 2);
    // Resize is left out on purpose: the vectors still have two entries, so row 2 of the new view
    // has no place to go.
    try {
        deep.FindRowMaxima();
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "row index out of bounds.");
    }
}

TEST(PosteriorData, ShallowRecordsViewAndCopyBack) {
    PosteriorData<Deep> empty(3, 0, {});
    const PosteriorData<Shallow> emptyView(empty);
    EXPECT_EQ(emptyView.states.data(), nullptr);
    EXPECT_EQ(emptyView.states.size(), 0u);

    std::vector<float> matrix(4 * 65, 0.0f);
    PosteriorData<Deep> deep(3, 0, {1, 0, 0, 0});
    deep.posterior = MatView<float>(matrix.data(), 4, 65);
    deep.Resize(false);
    deep.states = {4, 5, 6, 7};
    deep.score = 2.0f;
    PosteriorData<Shallow> shallow(deep);
    EXPECT_EQ(shallow.states.data(), deep.states.data());
    EXPECT_EQ(shallow.score, 2.0f);
    shallow.moves[2] = 9;
    EXPECT_EQ(deep.moves[2], 9);

    // Copying the view copies the views, not the elements.
    const PosteriorData<Shallow> copy(shallow);
    EXPECT_EQ(copy.states.data(), deep.states.data());

    const PosteriorData<Deep> back(shallow);
    EXPECT_THAT(back.states, ElementsAre(4, 5, 6, 7));
    EXPECT_NE(back.states.data(), deep.states.data());
    EXPECT_EQ(back.qdata.size(), 48u);
    EXPECT_THAT(back.canNmodsOffsets, ElementsAre(0, 1, 1, 1));

    // Views shrink with fewer rows and refuse to grow.
    shallow.posterior = MatView<float>(matrix.data(), 2, 65);
    shallow.Resize(false);
    EXPECT_EQ(shallow.states.size(), 2u);
    EXPECT_EQ(shallow.qdata.size(), 24u);
    EXPECT_EQ(shallow.flipflopProbs.size(), 0u);
    shallow.posterior = MatView<float>(matrix.data(), 3, 65);
    // The view was cut to 2 rows, so 3 is refused even though deep's vectors still hold 4: a view
    // goes by its current length.
    try {
        shallow.Resize(false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot enlarge VecView");
    }
    shallow.Reset();
    EXPECT_EQ(shallow.states.data(), nullptr);
    EXPECT_EQ(shallow.posterior.rows(), 0u);
}

}  // namespace
}  // namespace BasecallCore
