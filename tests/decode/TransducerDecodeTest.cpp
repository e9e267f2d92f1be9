/*
 * Checks TransducerDecode against an exhaustive path search, against paths planted in the
 * posteriors and against small cases worked out by hand. A posterior row holds one column per
 * state and a last column for the stay; a call fills states, moves (0 for a stay, otherwise 1 or 2
 * bases) and a log score. For the comparison, Search keeps the best product per ending state, and
 * the test turns the winner into expected states, moves and score. The other cases fix the tie
 * rules, which inputs return false and which throw, and how homopolymer correction changes moves
 * but neither states nor score.
 */
#include "decode/basecall/TransducerDecode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/NontransducerDecode.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

constexpr int N = 64;

// A state is read as three base-4 digits. `from % 16` keeps the last two and `to / 4` drops the
// newest, so a step shifts one digit in: from 5 (digits 0, 1, 1) it leads to 20 to 23.
bool OneBaseStep(int from, int to) { return to / 4 == from % (N / 4); }
// Two new digits follow the last digit of `from`: 5 % 4 is 1, so 5 leads to 16 to 31. That range
// contains 20 to 23, so a pair can satisfy both tests and the caller must decide which one counts.
bool TwoBaseStep(int from, int to) { return to / 16 == from % (N / 16); }

// The best complete path for one ending state. The product starts below zero so that the first
// path to arrive is stored even if its product is 0.
struct Best {
    double product = -1.0;
    std::vector<int> states;  // -1 marks a stay
};

// Every path of states with a stay, a one-base or a two-base step at each
// event after the first; products in double.
void Search(const std::vector<float>& post, int T, float stayWeight, int t, double product,
            std::vector<int>& path, int current, std::vector<Best>& bestEnding) {
    // A finished path competes only with paths ending in the same state, because the expected
    // score needs the best product of each ending state. The strict comparison keeps the first of
    // equal paths.
    if (t == T) {
        Best& best = bestEnding[static_cast<std::size_t>(current)];
        if (product > best.product) {
            best.product = product;
            best.states = path;
        }
        return;
    }
    const float* row = post.data() + t * (N + 1);
    path.push_back(-1);
    // A stay keeps `current` and is the only branch that takes the stay weight. Each branch pops
    // what it pushed, so `path` has its entry length again before the next branch starts.
    Search(post, T, stayWeight, t + 1, product * row[N] * stayWeight, path, current, bestEnding);
    path.pop_back();
    for (int next = 0; next < N; ++next) {
        // Joining the tests visits a state once even if both steps reach it. With at most 20
        // successors and the stay, four events cost at most 64 x 21^3, about 593,000 paths, and
        // each further event multiplies that by up to 21.
        if (OneBaseStep(current, next) || TwoBaseStep(current, next)) {
            path.push_back(next);
            Search(post, T, stayWeight, t + 1, product * row[next], path, next, bestEnding);
            path.pop_back();
        }
    }
}

std::vector<float> RandomPosteriors(int T, unsigned seed) {
    std::mt19937 rng(seed);
    // The lower bound keeps every path product above zero, so the logarithm taken for the expected
    // score stays finite.
    std::uniform_real_distribution<float> dist(0.01f, 1.0f);
    std::vector<float> post(static_cast<std::size_t>(T * (N + 1)));
    for (float& v : post) {
        v = dist(rng);
    }
    return post;
}

TEST(TransducerDecode, MatchesBruteForceBestPath) {
    const int T = 4;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // The weights leave stays as they are, penalise them and favour them, so that the winning
        // paths differ in how often they stay.
        for (const float stayWeight : {1.0f, 0.2f, 6.0f}) {
            const std::vector<float> post = RandomPosteriors(T, seed);
            std::vector<Best> bestEnding(N);
            for (int s0 = 0; s0 < N; ++s0) {
                std::vector<int> path{s0};
                // The first event has no predecessor and so no stay: its posterior is the starting
                // product, and the search goes on from event 1.
                Search(post, T, stayWeight, 1, post[static_cast<std::size_t>(s0)], path, s0, bestEnding);
            }
            int end = 0;
            // The score is normalised by the sum of the best products per ending state, not by the
            // sum over all paths.
            double total = 0.0;
            for (int s = 0; s < N; ++s) {
                total += bestEnding[static_cast<std::size_t>(s)].product;
                // Strictly greater, so the lowest ending state wins a tie, the rule that the
                // decoder is held to below.
                if (bestEnding[static_cast<std::size_t>(s)].product >
                    bestEnding[static_cast<std::size_t>(end)].product) {
                    end = s;
                }
            }
            // Expected states (stays carry the last state) and moves.
            std::vector<int> expectedStates = bestEnding[static_cast<std::size_t>(end)].states;
            // Event 0 counts as a move of 1; the loop below starts at 1 and leaves it so.
            std::vector<std::uint8_t> expectedMoves(T, 1);
            for (int j = 1; j < T; ++j) {
                // Going forward lets a run of stays copy a state that is already filled in: {5,
                // -1, -1, 22} becomes {5, 5, 5, 22} with moves 1, 0, 0, 1.
                if (expectedStates[static_cast<std::size_t>(j)] == -1) {
                    expectedStates[static_cast<std::size_t>(j)] =
                        expectedStates[static_cast<std::size_t>(j - 1)];
                    expectedMoves[static_cast<std::size_t>(j)] = 0;
                } else {
                    // The one-base test comes first, so a step that fits both lengths is expected
                    // as 1.
                    expectedMoves[static_cast<std::size_t>(j)] =
                        OneBaseStep(expectedStates[static_cast<std::size_t>(j - 1)],
                                    expectedStates[static_cast<std::size_t>(j)])
                            ? 1
                            : 2;
                }
            }

            // States written through a stride of 2.
            std::vector<int> storage(2 * T, -9);
            const VecView<int> states(storage.data(), T, 2);
            // Prefilled with 7, which is no valid move, so an entry the decoder skipped would show
            // up.
            std::vector<std::uint8_t> moves(T, 7);
            float score = 0.0f;
            DecoderWorkspace workspace;
            // Homopolymer correction is off here, since the search does not model it.
            ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), T, N + 1), states, moves, &score,
                                         false, stayWeight, &workspace));
            EXPECT_THAT(std::vector<int>(states.begin(), states.end()),
                        ::testing::ElementsAreArray(expectedStates))
                << seed << " " << stayWeight;
            EXPECT_THAT(moves, ::testing::ElementsAreArray(expectedMoves));
            EXPECT_NEAR(score, std::log(bestEnding[static_cast<std::size_t>(end)].product / total), 1e-4);
            // Index 1 lies between two strided elements, so its -9 survives only if the decoder
            // honours the stride.
            EXPECT_EQ(storage[1], -9);
        }
    }
}

// A planted path of one-base steps and a stay, for every supported state
// count, through both k-mer decoders.
TEST(TransducerDecode, EveryKernelFollowsAPlantedPath) {
    for (const int states : {64, 256, 1024, 4096}) {
        const int T = 6;
        std::vector<int> path{1};
        for (int t = 1; t < T; ++t) {
            // Multiplying by 4 and taking the remainder drops the oldest digit and appends t % 4.
            // With 64 states the path is 1, 5, 22, 22, 24, 33, where event 3 is the stay.
            path.push_back(t == 3 ? path.back() : (4 * path.back() + (t % 4)) % states);
        }
        std::vector<float> post(static_cast<std::size_t>(T * (states + 1)), 0.001f);
        std::vector<float> bare(static_cast<std::size_t>(T * states), 0.001f);
        for (int t = 0; t < T; ++t) {
            post[static_cast<std::size_t>(t * (states + 1) + path[static_cast<std::size_t>(t)])] = 1.0f;
            // At event 3 the stay's 10 outweighs the 1.0 of the planted state. `bare` has no stay
            // column, so there the repeated state carries its 1.0 alone.
            post[static_cast<std::size_t>(t * (states + 1) + states)] = t == 3 ? 10.0f : 0.001f;
            bare[static_cast<std::size_t>(t * states + path[static_cast<std::size_t>(t)])] = 1.0f;
        }
        std::vector<int> decoded(T);
        std::vector<std::uint8_t> moves(T);
        float score = 0.0f;
        ASSERT_TRUE(
            TransducerDecode(MatView<const float>(post.data(), T, static_cast<std::uint64_t>(states) + 1),
                             VecView<int>(decoded), moves, &score, true, 1.0f))
            << states;
        EXPECT_EQ(decoded, path) << states;
        EXPECT_THAT(moves, ::testing::ElementsAre(1, 1, 1, 0, 1, 1)) << states;

        // Clears the first decoder's result, which would otherwise satisfy the same comparison.
        std::fill(decoded.begin(), decoded.end(), -1);
        ASSERT_TRUE(SimpleDecode(MatView<const float>(bare.data(), T, static_cast<std::uint64_t>(states)),
                                 VecView<int>(decoded), &score))
            << states;
        EXPECT_EQ(decoded, path) << states;
    }
}

TEST(TransducerDecode, SingleEventTakesTheBestPosterior) {
    std::vector<float> post(N + 1, 0.1f);
    post[9] = 0.5f;
    post[30] = 0.5f;
    post[N] = 100.0f;  // the stay column of event 0 is not used
    std::vector<int> states(1, -5);
    std::vector<std::uint8_t> moves(1);
    float score = 0.0f;
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), 1, N + 1), VecView<int>(states), moves,
                                 &score, true, 1.0f));
    // States 9 and 30 tie at 0.5 and the lower one wins. The score is log(0.5 / 7.2), about -2.67:
    // 62 states at 0.1 and two at 0.5, with the stay's 100 left out of the sum.
    EXPECT_EQ(states[0], 9);
    EXPECT_EQ(moves[0], 1);
    EXPECT_NEAR(score, std::log(0.5f / (0.1f * 62 + 1.0f)), 1e-6);
}

TEST(TransducerDecode, TiesRecordAStayAndOneBaseStepsBeatTwoBaseSteps) {
    // Event 0 favours state 5; event 1 gives the stay exactly the weight of
    // stepping into 22 (a one- and two-base successor of 5).
    std::vector<float> post(2 * (N + 1), 0.0f);
    post[5] = 1.0f;
    post[(N + 1) + 22] = 0.5f;
    post[(N + 1) + N] = 0.5f;
    std::vector<int> states(2);
    std::vector<std::uint8_t> moves(2);
    float score = 0.0f;
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), 2, N + 1), VecView<int>(states), moves,
                                 &score, false, 1.0f));
    // State 5 (stay) and state 22 (step) tie at the end; the lowest code wins.
    EXPECT_THAT(states, ::testing::ElementsAre(5, 5));
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 0));

    // With stay weight 0 only the step remains; it is reported as one base.
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), 2, N + 1), VecView<int>(states), moves,
                                 &score, false, 0.0f));
    // The stay path falls to 1.0 x 0.5 x 0 = 0, while the step into 22 keeps 0.5. Because 22 also
    // fits a two-base step, the move of 1 shows which length is preferred.
    EXPECT_THAT(states, ::testing::ElementsAre(5, 22));
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 1));
}

TEST(TransducerDecode, FailuresLeaveTheOutputsAlone) {
    std::vector<int> states(4, -3);
    std::vector<std::uint8_t> moves(4, 9);
    float score = 42.0f;
    // The prefilled values must survive each failed call, so the decoder may write its outputs
    // only once nothing can fail any more.
    auto unchanged = [&] {
        EXPECT_THAT(states, ::testing::Each(-3));
        EXPECT_THAT(moves, ::testing::Each(9));
        EXPECT_EQ(score, 42.0f);
    };
    // One column too few and one too many for 64 states and the stay.
    for (const int cols : {64, 66}) {
        std::vector<float> post(static_cast<std::size_t>(4 * cols), 0.5f);
        EXPECT_FALSE(TransducerDecode(MatView<const float>(post.data(), 4, static_cast<std::uint64_t>(cols)),
                                      VecView<int>(states), moves, &score, true, 1.0f));
        unchanged();
    }
    // A matrix without rows returns false, even though outputs of 4 entries do not match its 0
    // rows.
    EXPECT_FALSE(TransducerDecode(MatView<const float>(nullptr, 0, 65, 65, 1), VecView<int>(states), moves,
                                  &score, true, 1.0f));
    unchanged();

    std::vector<float> post(4 * 65, 0.5f);
    std::fill(post.begin(), post.begin() + 65, 0.0f);  // row 0 all zeros
    ::testing::internal::CaptureStderr();
    // An event 0 without any weight fails silently, unlike the later event below, whose failure is
    // reported on stderr with its index.
    EXPECT_FALSE(TransducerDecode(MatView<const float>(post.data(), 4, 65), VecView<int>(states), moves,
                                  &score, true, 1.0f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    unchanged();

    std::fill(post.begin(), post.end(), 0.5f);
    std::fill(post.begin() + 3 * 65, post.end(), 0.0f);  // row 3 all zeros
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(TransducerDecode(MatView<const float>(post.data(), 4, 65), VecView<int>(states), moves,
                                  &score, true, 1.0f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Normalization of event 3 posteriors failed.\n");
    unchanged();

    // NaN makes every ordered comparison false, so a check of the form `sum <= 0` would let it
    // through.
    std::fill(post.begin(), post.end(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(TransducerDecode(MatView<const float>(post.data(), 4, 65), VecView<int>(states), moves,
                                  &score, true, 1.0f));
    unchanged();
}

// Outputs of the wrong shape throw, whereas unusable posteriors return false.
TEST(TransducerDecode, RefusesMismatchedOutputs) {
    std::vector<float> post(4 * 65, 0.5f);
    std::vector<int> states(3);
    std::vector<std::uint8_t> moves(4);
    float score = 0.0f;
    const MatView<const float> view(post.data(), 4, 65);
    EXPECT_THROW(TransducerDecode(view, VecView<int>(states), moves, &score, false, 1.0f),
                 std::runtime_error);
    std::vector<int> enough(4);
    std::vector<std::uint8_t> fewMoves(3);
    EXPECT_THROW(TransducerDecode(view, VecView<int>(enough), fewMoves, &score, false, 1.0f),
                 std::runtime_error);
    // Two rows set 130 floats apart with 2 floats between columns, which stays within the 260
    // floats of `post`, handed over with outputs of 4 entries.
    EXPECT_THROW(TransducerDecode(MatView<const float>(post.data(), 2, 65, 130, 2), VecView<int>(enough),
                                  moves, &score, false, 1.0f),
                 std::runtime_error);
}

TEST(TransducerDecode, HomopolymerCorrectionRewritesTheDecodedPath) {
    // CAA then a long stay in AAA whose posteriors speak for steps.
    const int T = 5;
    std::vector<float> post(T * 65, 0.001f);
    // State 16 has the digits 1, 0, 0 and steps into state 0. State 0 is its own one-base
    // successor, so staying and stepping there give the same states and differ only in the moves.
    post[16] = 1.0f;
    for (int j = 1; j < T; ++j) {
        post[static_cast<std::size_t>(j * 65 + 0)] = 0.9f;
        // At event 1 the stay is negligible, which forces the step into state 0. Later its 5.0
        // beats 0.9, so the decoder stays.
        post[static_cast<std::size_t>(j * 65 + 64)] = j == 1 ? 0.001f : 5.0f;
    }
    std::vector<int> states(T);
    std::vector<std::uint8_t> moves(T);
    float score = 0.0f;
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), T, 65), VecView<int>(states), moves,
                                 &score, false, 1.0f));
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 1, 0, 0, 0));
    const float uncorrected = score;
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), T, 65), VecView<int>(states), moves,
                                 &score, true, 1.0f));
    EXPECT_THAT(states, ::testing::ElementsAre(16, 0, 0, 0, 0));
    // Ratios 1.0 + 3 x 0.9 / 5.9 sum to 1.46: one step, as decoded.
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 1, 0, 0, 0));
    // The correction leaves the score of the decoded path as it was.
    EXPECT_EQ(score, uncorrected);

    // A heavy stay weight makes the decoder stay in AAA although the raw
    // posteriors speak for steps: 1.0 + 3 x 0.9 / 1.4 = 2.9 gives three.
    for (int j = 2; j < T; ++j) {
        post[static_cast<std::size_t>(j * 65 + 64)] = 0.5f;
    }
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), T, 65), VecView<int>(states), moves,
                                 &score, false, 10.0f));
    // Weighted by 10, the stay counts 0.5 x 10 = 5 against 0.9, so the uncorrected moves are the
    // same as before.
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 1, 0, 0, 0));
    ASSERT_TRUE(TransducerDecode(MatView<const float>(post.data(), T, 65), VecView<int>(states), moves,
                                 &score, true, 10.0f));
    EXPECT_THAT(states, ::testing::ElementsAre(16, 0, 0, 0, 0));
    // The correction works on unweighted posteriors: with the weight of 10 the ratios would be 0.9
    // / 5.9 again and give one step. The three steps fill the earliest events and leave the stay
    // at the end.
    EXPECT_THAT(moves, ::testing::ElementsAre(1, 1, 1, 1, 0));
}

}  // namespace
}  // namespace BasecallCore
