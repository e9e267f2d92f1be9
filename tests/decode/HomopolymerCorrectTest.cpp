/*
 * Checks the correction of homopolymer runs, which rewrites a decoded path's states and moves in
 * place from k-mer and stay posteriors. A table of short 3-mer paths, each with uniform evidence
 * from Rows, covers runs that gain steps, stays that turn into a homopolymer, and paths that must
 * stay as they are. Further tests cover very short paths, a 5-mer run and input whose sizes or
 * states do not fit.
 */
#include "decode/basecall/HomopolymerCorrect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::ElementsAreArray;

// k = 3 posteriors where every row gives `state` and the stay column the
// given values.
std::vector<float> Rows(int n, int state, float value, float stay) {
    // The width of 65 is the 64 3-mers plus the stay column at index 64; columns not set below
    // stay 0.
    std::vector<float> post(static_cast<std::size_t>(n * 65), 0.0f);
    for (int j = 0; j < n; ++j) {
        post[static_cast<std::size_t>(j * 65 + state)] = value;
        post[static_cast<std::size_t>(j * 65 + 64)] = stay;
    }
    return post;
}

// One path before and after correction; name labels a failing case in the output.
struct Case {
    const char* name;
    std::vector<int> states;
    std::vector<std::uint8_t> moves;
    int state;  // the posterior column that carries the evidence
    float value;
    float stay;
    std::vector<int> expectedStates;
    std::vector<std::uint8_t> expectedMoves;
};

TEST(HomopolymerCorrect, RewritesRunsFromTheirPosteriors) {
    // The path is CAA, then AAA for four events, then AAC and ACG. The expected steps agree with
    // rounding the summed shares value / (value + stay): 4 * 0.6 = 2.4 gives 2 and 4 * 0.9 = 3.6
    // gives 4, while 4 * 0.1 = 0.4 still keeps the entry step.
    const std::vector<int> aaaRun{16, 0, 0, 0, 0, 1, 6};
    const std::vector<std::uint8_t> aaaMoves{1, 1, 0, 0, 0, 1, 1};
    // In the stay cases 26 is CGG, 42 is GGG and 43 is GGT, so enough evidence for GGG inserts one
    // more G between the neighbours. In the leaving case 27 is CGT, which does not follow AAA by
    // one base, and the run is kept despite strong evidence.
    const std::vector<Case> cases{
        {"two of four steps", aaaRun, aaaMoves, 0, 0.6f, 0.4f, aaaRun, {1, 1, 1, 0, 0, 1, 1}},
        {"every event a step", aaaRun, aaaMoves, 0, 0.9f, 0.1f, aaaRun, {1, 1, 1, 1, 1, 1, 1}},
        {"kept at one step", aaaRun, aaaMoves, 0, 0.1f, 0.9f, aaaRun, aaaMoves},
        {"entry not from the homopolymer",
         {5, 20, 0, 0, 0, 0, 1, 6},
         {1, 1, 1, 0, 0, 0, 1, 1},
         0,
         0.6f,
         0.4f,
         {5, 20, 0, 0, 0, 0, 1, 6},
         {1, 1, 2, 1, 0, 0, 1, 1}},
        {"stay next to a homopolymer",
         {6, 26, 26, 26, 43},
         {1, 1, 0, 0, 1},
         42,
         0.7f,
         0.3f,
         {6, 26, 42, 42, 43},
         {1, 1, 1, 0, 1}},
        {"stay with too little evidence",
         {6, 26, 26, 26, 43},
         {1, 1, 0, 0, 1},
         42,
         0.2f,
         0.8f,
         {6, 26, 26, 26, 43},
         {1, 1, 0, 0, 1}},
        {"run leaving the homopolymer",
         {16, 0, 0, 0, 27},
         {1, 1, 0, 0, 2},
         0,
         0.9f,
         0.1f,
         {16, 0, 0, 0, 27},
         {1, 1, 0, 0, 2}},
        // A run reaching the end of the path ends there: its steps come from
        // the posteriors like any other run's.
        {"run at the end, little evidence",
         {16, 0, 0, 0, 0},
         {1, 1, 0, 0, 0},
         0,
         0.1f,
         0.9f,
         {16, 0, 0, 0, 0},
         {1, 1, 0, 0, 0}},
        {"run at the end, some evidence",
         {16, 0, 0, 0, 0},
         {1, 1, 0, 0, 0},
         0,
         0.6f,
         0.4f,
         {16, 0, 0, 0, 0},
         {1, 1, 1, 0, 0}},
        {"stay at the end", {6, 26, 26}, {1, 1, 0}, 42, 0.2f, 0.8f, {6, 26, 26}, {1, 1, 0}},
        {"zero denominators",
         {16, 0, 0, 0, 0},
         {1, 1, 0, 0, 0},
         0,
         0.0f,
         0.0f,
         {16, 0, 0, 0, 0},
         {1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The correction edits both vectors in place, so each case works on copies.
        std::vector<int> states = c.states;
        std::vector<std::uint8_t> moves = c.moves;
        const std::vector<float> post = Rows(static_cast<int>(states.size()), c.state, c.value, c.stay);
        HomopolymerCorrect64(MatView<const float>(post.data(), states.size(), 65), VecView<int>(states),
                             moves);
        EXPECT_THAT(states, ElementsAreArray(c.expectedStates)) << c.name;
        EXPECT_THAT(moves, ElementsAreArray(c.expectedMoves)) << c.name;
    }
}

TEST(HomopolymerCorrect, ShortPathsAndOtherKmerLengthsAreHandled) {
    for (const int n : {0, 1}) {
        std::vector<int> states(static_cast<std::size_t>(n), 0);
        std::vector<std::uint8_t> moves(static_cast<std::size_t>(n), 0);
        // The posterior view is empty even for the path of one event, and the moves must still be
        // left alone.
        HomopolymerCorrect64(MatView<const float>(), VecView<int>(states), moves);
        EXPECT_THAT(moves, ::testing::Each(0));
    }
    // k = 5: AAAAC followed by a run in CCCCC, entered by a longer step.
    const int ccccc = 341;
    std::vector<int> states{1, ccccc, ccccc, ccccc};
    std::vector<std::uint8_t> moves{1, 2, 0, 0};
    // For k = 5 there are 4^5 = 1024 states, and the stay column follows at index 1024.
    std::vector<float> post(4 * 1025, 0.0f);
    for (int j = 0; j < 4; ++j) {
        post[static_cast<std::size_t>(j * 1025 + ccccc)] = 0.9f;
        post[static_cast<std::size_t>(j * 1025 + 1024)] = 0.1f;
    }
    HomopolymerCorrect1024(MatView<const float>(post.data(), 4, 1025), VecView<int>(states), moves);
    // Three events at a share of 0.9 sum to 2.7, which fits a step on each; the entry keeps its
    // move of 2.
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 2, 1, 1));
}

TEST(HomopolymerCorrect, RefusesPathsOutsideItsContract) {
    std::vector<float> post = Rows(3, 0, 0.5f, 0.5f);
    const MatView<const float> view(post.data(), 3, 65);
    std::vector<std::uint8_t> moves{1, 0, 0};
    // 64 is the stay column, not a 3-mer, so it cannot appear in a path.
    std::vector<int> outside{0, 64, 0};
    EXPECT_THROW(HomopolymerCorrect64(view, VecView<int>(outside), moves), std::runtime_error);
    std::vector<int> negative{0, -1, 0};
    EXPECT_THROW(HomopolymerCorrect64(view, VecView<int>(negative), moves), std::runtime_error);
    // Four states do not match the three posterior rows.
    std::vector<int> tooMany{0, 0, 0, 0};
    EXPECT_THROW(HomopolymerCorrect64(view, VecView<int>(tooMany), moves), std::runtime_error);
    std::vector<int> good{0, 0, 0};
    std::vector<std::uint8_t> fewMoves{1, 0};
    EXPECT_THROW(HomopolymerCorrect64(view, VecView<int>(good), fewMoves), std::runtime_error);
    // The states and moves are valid here, but k = 4 needs 257 columns and the view has 65.
    EXPECT_THROW(HomopolymerCorrect256(view, VecView<int>(good), moves), std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore
