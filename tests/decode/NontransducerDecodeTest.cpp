/*
 * Checks decoding of 3-mer state posteriors: estimating stay, step and skip probabilities between
 * events, finding the best state path, and turning a path into counts of new bases. The path
 * search is compared with an exhaustive search over all sequences of three events, using the same
 * transition rules. Other cases fix tie-breaking, what is written on failure, and which inputs are
 * refused by exception rather than by a false result.
 */
#include "decode/basecall/NontransducerDecode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "decode/basecall/DecoderWorkspace.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;
using ::testing::FloatNear;

constexpr int N = 64;

// Builds one row per event with all probability on the given state, so expected transitions can be
// worked out by hand.
std::vector<float> OneHotRows(const std::vector<int>& states) {
    std::vector<float> post(states.size() * N, 0.0f);
    for (std::size_t i = 0; i < states.size(); ++i) {
        post[i * N + static_cast<std::size_t>(states[i])] = 1.0f;
    }
    return post;
}

// Fills the output with -1 beforehand, so rows the estimator leaves alone can be told from
// computed zeros.
std::vector<float> Estimate(const std::vector<float>& post, int T, TransProbs prior) {
    std::vector<float> transitions(static_cast<std::size_t>(3 * T), -1.0f);
    EstimateTransProbs(MatView<const float>(post.data(), T, N), prior,
                       MatView<float>(transitions.data(), T, 3));
    return transitions;
}

TEST(EstimateTransProbs, WeighsStaysStepsAndSkips) {
    // Raw rows before weighting with the prior: a stay (1, 0, 0) and a step
    // from 5 into 22 (0, 0.25, 0.0625), 5 being a one- and a two-base
    // predecessor of 22. Row T-1 is left alone.
    TransProbs flat{true, 1.0f, 1.0f, 1.0f};
    EXPECT_THAT(Estimate(OneHotRows({5, 5}), 2, flat), ElementsAre(1, 0, 0, -1, -1, -1));

    // The raw step 0.25 and skip 0.0625 become 0.25 * 0.8 = 0.2 and 0.0625 * 0.2 = 0.0125, then
    // are divided by their sum 0.2125. A default record thus acts with a step to skip ratio of 4
    // to 1, although its own step field reads 0.
    const std::vector<float> step = Estimate(OneHotRows({5, 22}), 2, TransProbs{});
    EXPECT_THAT(step, ElementsAre(0, FloatNear(0.2f / 0.2125f, 1e-6f), FloatNear(0.0125f / 0.2125f, 1e-6f),
                                  -1, -1, -1));
    // A zero skip weight removes the skip share, and normalising lifts the remaining step to 1
    // whatever its weight.
    EXPECT_THAT(Estimate(OneHotRows({5, 22}), 2, TransProbs{true, 0.5f, 0.5f, 0.0f}),
                ElementsAre(0, 1, 0, -1, -1, -1));

    // The caller's record is a copy: it is not changed.
    TransProbs prior{};
    std::vector<float> transitions(6);
    const std::vector<float> post = OneHotRows({5, 22});
    EstimateTransProbs(MatView<const float>(post.data(), 2, N), prior,
                       MatView<float>(transitions.data(), 2, 3));
    EXPECT_EQ(prior.stay, 0.0f);
    EXPECT_EQ(prior.step, 0.0f);
}

TEST(EstimateTransProbs, ShortInputsWriteNothingAndSmallOutputsAreRefused) {
    const std::vector<float> post = OneHotRows({5});
    // A single event has no following event, so there is no transition to estimate.
    EXPECT_THAT(Estimate(post, 1, TransProbs{}), ElementsAre(-1, -1, -1));
    const std::vector<float> three = OneHotRows({5, 22, 23});
    std::vector<float> transitions(6);
    EXPECT_THROW(EstimateTransProbs(MatView<const float>(three.data(), 3, N), TransProbs{},
                                    MatView<float>(transitions.data(), 1, 3)),
                 std::runtime_error);
    EXPECT_THROW(EstimateTransProbs(MatView<const float>(three.data(), 3, N), TransProbs{},
                                    MatView<float>(transitions.data(), 3, 2)),
                 std::runtime_error);
}

// Holds for 3-mers only. A step keeps the last two bases of the source (from % 16) as the first
// two of the target (to / 4); a skip keeps just the last one. For example 5 reaches 22 both ways:
// 22 / 4 = 5 and 22 / 16 = 1 = 5 % 4.
bool Reachable(int from, int to) { return from == to || to / 4 == from % 16 || to / 16 == from % 4; }

TEST(SimpleDecode, MatchesBruteForceBestPath) {
    const int T = 3;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> post(T * N);
        for (float& v : post) {
            v = dist(rng);
        }
        if (seed == 3) {
            // A far state whose only way in is the jump from the best state.
            for (int s = 0; s < N; ++s) {
                // The jump from 0 to 47 costs 1e-5, while any route avoiding it takes a posterior
                // of 1e-7 in one of the first two events, so the jump wins by a factor of about
                // 100.
                post[static_cast<std::size_t>(N + s)] = s == 47 ? 1.0f : 1e-7f;
                post[static_cast<std::size_t>(s)] = s == 0 ? 1.0f : 1e-7f;
            }
        }
        auto p = [&](int t, int s) { return static_cast<double>(post[static_cast<std::size_t>(t * N + s)]); };

        // Brute force over all 64^T state sequences. A jump of weight 1e-5
        // is open only from the state with the best prefix score.
        std::vector<double> bestPrefix(N);
        for (int s = 0; s < N; ++s) {
            // Every start state has the same prior 1/N, which is why the expected scores carry one
            // division by N.
            bestPrefix[static_cast<std::size_t>(s)] = p(0, s) / N;
        }
        // Entry t is the best state after t events; entry 0 is only a placeholder that keeps the
        // indices aligned.
        std::vector<int> tops{0};  // best state after each event
        for (int t = 1; t <= T; ++t) {
            int top = 0;
            for (int s = 1; s < N; ++s) {
                // The strict comparison keeps the lowest state on a tie.
                if (bestPrefix[static_cast<std::size_t>(s)] > bestPrefix[static_cast<std::size_t>(top)]) {
                    top = s;
                }
            }
            tops.push_back(top);
            if (t == T) {
                break;
            }
            std::vector<double> next(N, 0.0);
            for (int to = 0; to < N; ++to) {
                for (int from = 0; from < N; ++from) {
                    const double w = Reachable(from, to) ? 1.0 : (from == top ? 1e-5 : 0.0);
                    next[static_cast<std::size_t>(to)] =
                        std::max(next[static_cast<std::size_t>(to)],
                                 bestPrefix[static_cast<std::size_t>(from)] * w * p(t, to));
                }
            }
            bestPrefix = next;
        }
        double best = -1.0;
        std::vector<int> bestPath;
        for (int a = 0; a < N; ++a) {
            for (int b = 0; b < N; ++b) {
                // The jump into the second event opens from the best state after one event,
                // tops[1]; the jump into the third uses tops[2]. Both must match the prefix scores
                // computed above.
                const double wab = Reachable(a, b) ? 1.0 : (a == tops[1] ? 1e-5 : 0.0);
                for (int c = 0; c < N; ++c) {
                    const double wbc = Reachable(b, c) ? 1.0 : (b == tops[2] ? 1e-5 : 0.0);
                    const double product = p(0, a) / N * wab * p(1, b) * wbc * p(2, c);
                    if (product > best) {
                        best = product;
                        bestPath = {a, b, c};
                    }
                }
            }
        }

        std::vector<int> states(T, -1);
        float score = 0.0f;
        DecoderWorkspace workspace;
        ASSERT_TRUE(
            SimpleDecode(MatView<const float>(post.data(), T, N), VecView<int>(states), &score, &workspace));
        EXPECT_EQ(states, bestPath) << seed;
        // The decoder returns a natural logarithm, whereas the search multiplies plain
        // probabilities.
        EXPECT_NEAR(score, std::log(best), 1e-4) << seed;
        if (seed == 3) {
            EXPECT_EQ(states[1], 47);
        }
    }
}

TEST(SimpleDecode, EdgeCases) {
    std::vector<int> states(1, -1);
    float score = 7.0f;
    std::vector<float> wrong(65, 0.5f);
    EXPECT_FALSE(SimpleDecode(MatView<const float>(wrong.data(), 1, 65), VecView<int>(states), &score));
    // A column count of 65 gives false before the score is touched.
    EXPECT_EQ(score, 7.0f);

    std::vector<float> row(N, 0.25f);
    row[12] = 0.75f;
    row[40] = 0.75f;
    ASSERT_TRUE(SimpleDecode(MatView<const float>(row.data(), 1, N), VecView<int>(states), &score));
    // States 12 and 40 tie, and the lower one is taken.
    EXPECT_EQ(states[0], 12);
    EXPECT_NEAR(score, std::log(0.75f / N), 1e-6);

    std::vector<float> zeros(2 * N, 0.5f);
    std::fill(zeros.begin() + N, zeros.end(), 0.0f);
    std::vector<int> two(2, -4);
    // No path has a positive probability through the all-zero second row. The call returns false
    // and resets the score to 0, but leaves the path as it was.
    EXPECT_FALSE(SimpleDecode(MatView<const float>(zeros.data(), 2, N), VecView<int>(two), &score));
    EXPECT_EQ(score, 0.0f);
    EXPECT_THAT(two, ElementsAre(-4, -4));

    std::vector<int> tooFew(1);
    // The same posteriors now throw, so the path length is checked before the search can report
    // failure.
    EXPECT_THROW(SimpleDecode(MatView<const float>(zeros.data(), 2, N), VecView<int>(tooFew), &score),
                 std::runtime_error);
}

TEST(SimpleDecode, TiesPreferStepsOverStaysOverJumps) {
    // Two uniform events: every state ties; the first event's back-pointers
    // come from the two-base step of the lowest group member.
    std::vector<float> post(2 * N, 1.0f);
    std::vector<int> states(2);
    float score = 0.0f;
    ASSERT_TRUE(SimpleDecode(MatView<const float>(post.data(), 2, N), VecView<int>(states), &score));
    // End in state 0; its two-base predecessor scan starts at code 0.
    EXPECT_THAT(states, ElementsAre(0, 0));
    EXPECT_NEAR(score, std::log(1.0 / N), 1e-6);
}

TEST(MovesFromStates, CountsTheNewBasesOfEachStep) {
    struct Case {
        std::vector<int> states;
        int k;
        // When false, equal neighbours are not taken as a stay but compared by overlap like any
        // other pair.
        bool stays;
        std::vector<std::int8_t> moves;
        int result;
    };
    // The first event always counts 1. In the first case 22 to 40 shares one base (40 / 16 = 2 =
    // 22 % 4) and moves 2, while 40 to 50 shares none and moves k = 3. Without stays, 0 to 0 still
    // overlaps as a step and gives 1, but 5 to 5 has no overlap and gives 3.
    const std::vector<Case> cases{
        {{5, 5, 22, 40, 50}, 3, true, {1, 0, 1, 2, 3}, 7},
        {{0, 0}, 3, false, {1, 1}, 2},
        {{5, 5}, 3, false, {1, 3}, 4},
        {{7}, 3, true, {1}, 1},
        {{}, 3, true, {}, 0},
        {{6, 11}, 2, true, {1, 1}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::int8_t> moves(c.states.size(), -9);
        const std::int32_t result =
            MovesFromStates(VecView<const int>(c.states), VecView<std::int8_t>(moves), c.k, c.stays);
        EXPECT_EQ(moves, c.moves);
        EXPECT_EQ(result, c.result);
    }
    // Unsigned moves, as a posterior record holds them, and a strided view.
    const std::vector<int> states{5, 5, 22, 40, 50};
    // The 99s between the strided elements show that only every second byte is written.
    std::vector<std::uint8_t> storage(10, 99);
    EXPECT_EQ(
        MovesFromStates(VecView<const int>(states), VecView<std::uint8_t>(storage.data(), 5, 2), 3, true), 7);
    EXPECT_THAT(storage, ElementsAre(1, 99, 0, 99, 1, 99, 2, 99, 3, 99));

    std::vector<std::int8_t> few(4);
    EXPECT_THROW(MovesFromStates(VecView<const int>(states), VecView<std::int8_t>(few), 3, true),
                 std::runtime_error);
    std::vector<std::int8_t> enough(5);
    // The output is long enough here, so k = 16 is what gets refused; 4^16 is 2^32, more distinct
    // codes than a 32-bit int has non-negative values.
    EXPECT_THROW(MovesFromStates(VecView<const int>(states), VecView<std::int8_t>(enough), 16, true),
                 std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore
