// The chunk call end to end, driven by injection networks whose samples
// choose the output layer's input for every event, so that each decoder
// gets a posterior matrix with a known best path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CapturedLog.h"
#include "decode/basecall/NontransducerDecode.h"
#include "decode/basecall/TransducerDecode.h"
#include "nn/runner/NNRunnerCblas.h"
#include "nn/runner/TestNetworks.h"

namespace {

using BasecallCore::DecodeType;
using BasecallCore::FeatureFunction;
using BasecallCore::NNCallerCblas;
using BasecallCore::NNRunnerCblas;
using BasecallCore::TransProbs;
using Common::Deep;
using Common::EventData;
using quarro_test::InjectionNetwork;
using quarro_test::Output;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The pseudo-count handed to every call below and used again in Shrunk, so the expected posteriors
// are smoothed with the value the call was given. Over 64 state columns it adds 6.4e-4 to a row's
// sum.
constexpr float kThreshold = 1e-5f;

// n pseudo-events of `length` samples each, tiling the chunk.
EventData<Deep> Events(std::size_t n, std::int64_t length) {
    // Starts are multiples of `length`, so event i ends where event i + 1 begins: with length 65
    // they start at 0, 65, 130. The raw networks read the samples; the means matter only to a
    // model fed from events.
    EventData<Deep> events;
    events.Resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        events.mean[i] = 100.0f + static_cast<float>(i);
        events.stdv[i] = 1.0f;
        events.start[i] = static_cast<std::int64_t>(i) * length;
        events.length[i] = length;
    }
    return events;
}

// Samples for rows of w values: `high` at the chosen column, `low` elsewhere.
std::vector<float> Samples(int w, const std::vector<int>& chosen, float high, float low) {
    // The result is row-major, chosen.size() * w values long. A column outside 0 to w - 1 would
    // give a row with no favoured value.
    std::vector<float> samples;
    for (int column : chosen) {
        for (int c = 0; c < w; ++c) samples.push_back(c == column ? high : low);
    }
    return samples;
}

// What the network makes of the samples, row by row, from a runner of its own.
std::vector<std::vector<double>> NetworkOutput(const std::shared_ptr<NNCallerCblas>& network,
                                               const std::vector<float>& samples) {
    // Normalisation is off here and in RunCall, since rescaling the samples would change the high
    // and low values the tests choose. The rows are copied out because `out` is only a view and
    // the runner ends with this function.
    NNRunnerCblas runner(network, 1);
    runner.normaliseRaw = false;
    const MatView<float> out = runner.RunNetworkRaw(VecView<const float>(samples));
    std::vector<std::vector<double>> rows(out.rows());
    for (std::size_t r = 0; r < out.rows(); ++r) {
        for (std::size_t c = 0; c < out.cols(); ++c) rows[r].push_back(out(r, c));
    }
    return rows;
}

// The runner is kept because the results live inside it. It sits behind a pointer, so its address
// stays the same when the record is returned or moved.
struct Call {
    std::unique_ptr<NNRunnerCblas> runner;
    EventData<Deep> events;
    TransProbs transProbs;
};

// The default event bounds of -1 leave the range unset; the non-transducer test passes real ones
// to have bucket events removed.
Call RunCall(const std::shared_ptr<NNCallerCblas>& network, const std::vector<float>& samples,
             int firstEvent = -1, int lastEvent = -1) {
    Call call;
    call.runner = std::make_unique<NNRunnerCblas>(network, 16);
    call.runner->normaliseRaw = false;
    // Rounded up, so a last partial stride still gets an event: 130 samples at stride 65 give 2
    // events, 131 give 3. A call whose event count does not fit its samples throws.
    const std::size_t n = (samples.size() + network->stride - 1) / network->stride;
    call.events = Events(n, network->stride);
    call.runner->Call(call.events, VecView<const float>(samples), 4000.0f, call.transProbs, kThreshold,
                      firstEvent, lastEvent, true, true, false);
    return call;
}

// log(exp(a) + exp(b)) with the larger term taken out, so neither exponential exceeds 1 and large
// scores cannot overflow. One argument may be minus infinity, as in a fresh sum: the other comes
// back unchanged. Both may not be, because infinity minus infinity is NaN.
double LogAdd(double a, double b) {
    const double m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// ---- flip-flop -------------------------------------------------------------

// The transition column that leads from flip-flop state `from` to `to`.
int FlipflopColumn(int from, int to) {
    // States 0 to 3 are the flips and 4 to 7 the flops. A flip can be entered from all eight
    // states, which fills columns 0 to 31; a flop only from its own flip (32 to 35) or from itself
    // (36 to 39). So 4 to 1 is column 12, 0 to 4 is 32 and 4 to 4 is 36. Other moves into a flop
    // are not rejected here, so callers must not ask for them.
    if (to < 4) return 8 * to + from;
    const int base = to - 4;
    return from == to ? 36 + base : 32 + base;
}

// Forward-backward in double: per event the probability of each of the
// eight states the event's transition ends in.
std::vector<std::array<double, 8>> FlipflopStateProbs(const std::vector<std::vector<double>>& p) {
    // F[r][s] is the log sum over all paths through the first r events that end in s, B[r][s] the
    // same over the paths from s through the remaining events. A transition's posterior at event r
    // joins the two: F[r][from] + p[r][col] + B[r + 1][to], less the log sum over all paths.
    const std::size_t T = p.size();
    // Visits each allowed transition once: 4 flips with 8 sources plus 4 flops with 2 sources make
    // the 40 columns. The three passes below share it, so they cannot disagree on which moves
    // exist.
    auto transitions = [](auto&& visit) {
        for (int to = 0; to < 8; ++to) {
            for (int from = 0; from < 8; ++from) {
                if (to < 4 || from == to || from == to - 4) visit(from, to, FlipflopColumn(from, to));
            }
        }
    };
    std::vector<std::array<double, 8>> F(T + 1), B(T + 1);
    // Zero is the log of weight 1: a path may start and end in any of the eight states, with none
    // preferred.
    F[0].fill(0.0);
    B[T].fill(0.0);
    const double none = -std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < T; ++r) {
        F[r + 1].fill(none);
        transitions(
            [&](int from, int to, int col) { F[r + 1][to] = LogAdd(F[r + 1][to], F[r][from] + p[r][col]); });
    }
    // The test reads r before the decrement, so the body sees T - 1 down to 0 and the unsigned
    // counter ends the loop without a negative value.
    for (std::size_t r = T; r-- > 0;) {
        B[r].fill(none);
        transitions(
            [&](int from, int to, int col) { B[r][from] = LogAdd(B[r][from], p[r][col] + B[r + 1][to]); });
    }
    // Taken from the last forward row alone, because B[T] is zero. Dividing by it makes the eight
    // probabilities of each event sum to 1.
    double total = none;
    for (int s = 0; s < 8; ++s) total = LogAdd(total, F[T][s]);
    std::vector<std::array<double, 8>> probs(T);
    for (std::size_t r = 0; r < T; ++r) {
        probs[r].fill(0.0);
        transitions([&](int from, int to, int col) {
            probs[r][to] += std::exp(F[r][from] + p[r][col] + B[r + 1][to] - total);
        });
    }
    return probs;
}

TEST(ChunkCall, FlipflopInjection) {
    auto network = InjectionNetwork(40, Output::GlobalNormTwoState);
    network->decodeType = DecodeType::Flipflop;
    // Four states are 4^1, hence the k of 1 expected below; the eight flip-flop states are not
    // what is counted here.
    network->stateCount = 4;
    // A, flop A, flop A again (a stay), C, C in flip (a stay), G, flop G, T.
    const std::vector<int> path = {0, 4, 4, 1, 1, 2, 6, 3};
    std::vector<int> columns;
    for (std::size_t r = 0; r < path.size(); ++r) {
        // The first event has no predecessor, so it is given the flip A to flip A transition. The
        // whole path becomes columns 0, 32, 36, 12, 9, 17, 34, 30, each starting in the state
        // where the one before ended; otherwise no single path could collect every high score.
        columns.push_back(FlipflopColumn(r == 0 ? 0 : path[r - 1], path[r]));
    }
    // tanh saturates: the chosen transition scores +5, every other -5.
    const std::vector<float> samples = Samples(40, columns, 30.0f, -30.0f);
    const auto posterior = NetworkOutput(network, samples);
    const auto stateProbs = FlipflopStateProbs(posterior);

    Call call = RunCall(network, samples);
    const auto& results = call.runner->results;
    // Flip and flop of a base are reported as the same state, so only the moves tell a repeated
    // base from a stay: 0 to 4 is a second A with move 1, 4 to 4 is a stay with move 0. The first
    // event counts as a move.
    EXPECT_THAT(results.states, ElementsAreArray({0, 0, 0, 1, 1, 2, 2, 3}));
    EXPECT_THAT(results.moves, ElementsAreArray({1, 1, 0, 1, 0, 1, 1, 1}));
    // A flip-flop call that succeeds reports a score of exactly 0; a failed one reports minus
    // infinity, as the next test checks.
    EXPECT_EQ(results.score, 0.0f);
    EXPECT_EQ(results.k, 1);
    ASSERT_EQ(results.qdata.size(), 4 * path.size());
    ASSERT_EQ(results.flipflopProbs.size(), 8 * path.size());
    for (std::size_t r = 0; r < path.size(); ++r) {
        for (int b = 0; b < 4; ++b) {
            // The quality of a base is the probability of its flip and its flop together,
            // whichever of them the path took.
            const double q = stateProbs[r][b] + stateProbs[r][4 + b];
            EXPECT_NEAR(results.qdata[4 * r + b], q, 1e-4) << r << "," << b;
        }
        for (int s = 0; s < 8; ++s) {
            // The eight state probabilities are stored scaled to 0 to 255, so one unit of
            // tolerance absorbs a rounding that falls on the other side.
            EXPECT_NEAR(results.flipflopProbs[8 * r + s], std::round(255.0 * stateProbs[r][s]), 1.0)
                << r << "," << s;
        }
        // The weight of an event is the quality value of the base called there. The strong
        // injected scores must bring it close to 1, which shows that the path and the posteriors
        // agree.
        EXPECT_FLOAT_EQ(results.weights[r], results.qdata[4 * r + results.states[r]]);
        EXPECT_GT(results.weights[r], 0.99f);
    }
    // With this decoder the estimates are plain shares of the moves: 2 stays and 6 steps in 8
    // events. A skip cannot occur.
    EXPECT_FLOAT_EQ(call.transProbs.stay, 2.0f / 8.0f);
    EXPECT_FLOAT_EQ(call.transProbs.step, 6.0f / 8.0f);
    EXPECT_EQ(call.transProbs.skip, 0.0f);
    EXPECT_EQ(call.events.size(), path.size());
}

TEST(ChunkCall, FlipflopWithUnusableOutputFails) {
    auto network = InjectionNetwork(40, Output::GlobalNormTwoState);
    network->decodeType = DecodeType::Flipflop;
    network->stateCount = 4;
    std::vector<float> samples = Samples(40, {0, 8, 9}, 30.0f, -30.0f);
    // Sample 45 lies in the second row (40 to 79), at column 5, which is not the favoured one. A
    // single NaN there must fail the whole chunk and not just its event: the results and the event
    // table both end up empty.
    samples[45] = std::numeric_limits<float>::quiet_NaN();
    Call call = RunCall(network, samples);
    EXPECT_EQ(call.runner->results.score, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(call.runner->results.states.empty());
    EXPECT_TRUE(call.runner->results.qdata.empty());
    EXPECT_EQ(call.events.size(), 0u);
}

// ---- k-mer models ----------------------------------------------------------

constexpr int kStay = 64;  // stay (transducer) or bucket (non-transducer) column

// The 65 outputs are the 64 states of a 3-mer (4^3) plus the stay or bucket column, which
// stateCount leaves out.
std::shared_ptr<NNCallerCblas> KmerNetwork(DecodeType type) {
    auto network = InjectionNetwork(65, Output::Softmax);
    network->decodeType = type;
    network->stateCount = 64;
    return network;
}

// Posterior rows without their last column, renormalised with the
// pseudo-count, as the call leaves them.
std::vector<std::vector<double>> Shrunk(const std::vector<std::vector<double>>& rows) {
    // The denominator holds the pseudo-count once per column, so each row sums to 1 again. The
    // dropped column's probability is thereby spread over the states in proportion, and no state
    // is left at exactly zero.
    std::vector<std::vector<double>> out;
    for (const auto& row : rows) {
        double s = 0.0;
        for (int c = 0; c < 64; ++c) s += row[c];
        std::vector<double> r;
        for (int c = 0; c < 64; ++c) r.push_back((row[c] + kThreshold) / (s + 64 * kThreshold));
        out.push_back(r);
    }
    return out;
}

// Checks all that the call derives from its final posterior matrix. The caller must pass the rows
// in that same final form, with folding or bucket removal and Shrunk already applied.
void ExpectQualityData(const BasecallCore::PosteriorData<Deep>& results,
                       const std::vector<std::vector<double>>& shrunk) {
    ASSERT_EQ(results.posterior.rows(), shrunk.size());
    ASSERT_EQ(results.qdata.size(), 12 * shrunk.size());
    for (std::size_t i = 0; i < shrunk.size(); ++i) {
        for (int c = 0; c < 64; ++c) {
            EXPECT_NEAR(results.posterior(i, c), shrunk[i][c], 1e-5) << i << "," << c;
        }
        for (int p = 0; p < 3; ++p) {
            for (int b = 0; b < 4; ++b) {
                double q = 0.0;
                for (int s = 0; s < 64; ++s) {
                    // Each base takes two bits, with the last base of the k-mer lowest: state 6 is
                    // 00 01 10, or ACG, so p = 0 picks G, p = 1 picks C and p = 2 picks A. Three
                    // positions of four bases give the 12 values per event.
                    if (((s >> (2 * p)) & 3) == b) q += shrunk[i][s];
                }
                EXPECT_NEAR(results.qdata[12 * i + 4 * p + b], q, 1e-5) << i << "," << p << "," << b;
            }
        }
        const int state = results.states[i];
        EXPECT_NEAR(results.stateProbs[i], shrunk[i][state], 1e-5);
        // The best state is the row's own maximum, independent of the decoded path; max_element
        // takes the first of equal values.
        const auto best = std::max_element(shrunk[i].begin(), shrunk[i].end());
        EXPECT_EQ(results.bestStates[i], best - shrunk[i].begin());
        EXPECT_NEAR(results.bestProbs[i], *best, 1e-5);
    }
}

struct TransducerCase {
    std::vector<int> columns;  // the column favoured at each event
    std::vector<int> states;
    std::vector<int> moves;
};

class TransducerInjection : public ::testing::TestWithParam<TransducerCase> {};

// Rebuilds from the network's raw output all that the call should report: the decoder's score, the
// folded posteriors and the transition estimates.
TEST_P(TransducerInjection, DecodesFoldsAndScores) {
    const TransducerCase& c = GetParam();
    auto network = KmerNetwork(DecodeType::Transducer);
    const std::vector<float> samples = Samples(65, c.columns, 10.0f, 0.0f);
    const auto posterior = NetworkOutput(network, samples);
    const std::size_t n = posterior.size();

    // The decoder on the same matrix gives the score the call must report.
    std::vector<float> direct;
    // These doubles were widened from the network's floats, so narrowing them restores the same
    // values. That is why the two scores can be compared for equality further down.
    for (const auto& row : posterior) direct.insert(direct.end(), row.begin(), row.end());
    std::vector<int> directStates(n);
    std::vector<std::uint8_t> directMoves(n);
    float directScore = 0.0f;
    ASSERT_TRUE(BasecallCore::TransducerDecode(MatView<const float>(direct.data(), n, 65),
                                               VecView<int>(directStates), directMoves, &directScore, false,
                                               1.0f));

    Call call = RunCall(network, samples);
    const auto& results = call.runner->results;
    // A stay event has no state of its own and repeats the previous one: column 64 after column 6
    // gives state 6 with move 0. From 44 (GTA) to 5 (ACC) only one base overlaps, hence move 2.
    EXPECT_THAT(results.states, ElementsAreArray(c.states));
    EXPECT_THAT(results.moves, ElementsAreArray(c.moves));
    EXPECT_EQ(results.score, directScore);
    EXPECT_EQ(results.k, 3);

    // Stay probabilities folded into the state columns, then the stay
    // column dropped.
    std::vector<std::vector<double>> folded = posterior;
    double staySum = 0.0;
    // The order matters: event j takes its share from row j - 1 after that row was folded, so a
    // run of stays carries the state along. The first event has nothing before it, so its stay
    // probability is neither folded nor added to staySum, though the mean below still divides by
    // all n events.
    for (std::size_t j = 1; j < n; ++j) {
        for (int col = 0; col < kStay; ++col) folded[j][col] += folded[j][kStay] * folded[j - 1][col];
        staySum += posterior[j][kStay];
    }
    for (std::size_t j = 0; j < n; ++j) {
        // The weight comes from the stay column as the network gave it, before folding.
        EXPECT_NEAR(results.weights[j], 1.0 - posterior[j][kStay], 1e-6);
    }
    ExpectQualityData(results, Shrunk(folded));

    const double stay = staySum / static_cast<double>(n);
    const double stays = static_cast<double>(std::count(c.moves.begin(), c.moves.end(), 0));
    const double skips = static_cast<double>(std::count(c.moves.begin(), c.moves.end(), 2));
    // The skip estimate is the stay estimate scaled by the ratio of skip moves to stay moves. The
    // first path has one of each, so both estimates are equal. The second has no stay, where the
    // ratio would divide by zero, so it gives 1 skip in 5 events, 0.2.
    const double skip = stays > 0 ? skips * stay / stays : skips / static_cast<double>(n);
    EXPECT_NEAR(call.transProbs.stay, stay, 1e-6);
    EXPECT_NEAR(call.transProbs.skip, skip, 1e-6);
    EXPECT_NEAR(call.transProbs.step, 1.0 - stay - skip, 1e-6);
    EXPECT_TRUE(std::isfinite(call.transProbs.skip));
}

INSTANTIATE_TEST_SUITE_P(Paths, TransducerInjection,
                         ::testing::Values(
                             // ACG, stay, CGT, GTA, skip to ACC, CCT.
                             TransducerCase{
                                 {6, kStay, 27, 44, 5, 23}, {6, 6, 27, 44, 5, 23}, {1, 0, 1, 1, 2, 1}},
                             // No stay move at all: the skip share is reported as it is.
                             TransducerCase{{6, 27, 44, 5, 23}, {6, 27, 44, 5, 23}, {1, 1, 1, 2, 1}}));

TEST(ChunkCall, TransducerDecodeFailureIsAnEmptyCall) {
    // Five columns (k = 1) are beyond the transducer kernels: decoding fails.
    auto network = InjectionNetwork(5, Output::Softmax);
    network->decodeType = DecodeType::Transducer;
    network->stateCount = 4;
    const std::vector<float> samples = Samples(5, {0, 1, 2}, 10.0f, 0.0f);
    // The capture must exist before the call so that it sees the call's messages.
    quarro_test::CapturedLog log;
    Call call = RunCall(network, samples);
    const auto& results = call.runner->results;
    EXPECT_EQ(results.score, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(results.states.empty());
    EXPECT_TRUE(results.moves.empty());
    EXPECT_TRUE(results.qdata.empty());
    EXPECT_TRUE(results.weights.empty());
    EXPECT_EQ(call.events.size(), 0u);
    // The failed call gives back the memory of the event columns too; clearing them alone would
    // leave the capacity in place.
    EXPECT_EQ(call.events.length.capacity(), 0u);
    EXPECT_THAT(log.Text(), HasSubstr("Basecall failed"));
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Basecall succeeded")));
}

// A firstEvent of -1 keeps all events, one of 0 or more turns on the removal of bucket events. The
// lengths are those of the event table after the call.
struct NontransducerCase {
    std::vector<int> columns;
    int firstEvent;
    std::vector<int> states;
    std::vector<int> moves;
    std::vector<std::int64_t> lengths;
};

class NontransducerInjection : public ::testing::TestWithParam<NontransducerCase> {};

TEST_P(NontransducerInjection, DecodesAndEstimates) {
    const NontransducerCase& c = GetParam();
    auto network = KmerNetwork(DecodeType::Nontransducer);
    const std::vector<float> samples = Samples(65, c.columns, 10.0f, 0.0f);
    auto posterior = NetworkOutput(network, samples);

    quarro_test::CapturedLog log;
    // One past the last event, so the log text checked below names lastEvent - 1.
    const int lastEvent = static_cast<int>(posterior.size());
    Call call = RunCall(network, samples, c.firstEvent, lastEvent);
    const auto& results = call.runner->results;
    EXPECT_THAT(results.states, ElementsAreArray(c.states));
    EXPECT_THAT(results.moves, ElementsAreArray(c.moves));
    EXPECT_THAT(call.events.length, ElementsAreArray(c.lengths));

    // Events whose bucket wins are gone from the posteriors too.
    if (c.firstEvent >= 0) {
        // Must run on the full 65-column rows: once Shrunk has dropped the bucket column, a bucket
        // event can no longer be recognised.
        posterior.erase(std::remove_if(posterior.begin(), posterior.end(),
                                       [](const std::vector<double>& row) {
                                           return std::max_element(row.begin(), row.end()) - row.begin() ==
                                                  kStay;
                                       }),
                        posterior.end());
    }
    const auto shrunk = Shrunk(posterior);
    ExpectQualityData(results, shrunk);
    for (std::size_t i = 0; i < shrunk.size(); ++i) {
        double s = 0.0;
        for (int col = 0; col < kStay; ++col) s += posterior[i][col];
        // The state columns' sum before renormalisation, in effect 1 minus the bucket's
        // probability; after Shrunk it would be 1 for every event.
        EXPECT_NEAR(results.weights[i], s, 1e-5);
    }

    // Score and transition estimate, recomputed from the reference matrix.
    std::vector<float> flat;
    // The decoder runs on the smoothed 64-column matrix here, unlike the transducer, which decodes
    // with its stay column present. The reference is rebuilt in double and then narrowed, so the
    // results are compared with a tolerance.
    for (const auto& row : shrunk) flat.insert(flat.end(), row.begin(), row.end());
    const MatView<const float> reference(flat.data(), shrunk.size(), 64);
    std::vector<int> states(shrunk.size());
    float score = 0.0f;
    ASSERT_TRUE(BasecallCore::SimpleDecode(reference, VecView<int>(states), &score));
    EXPECT_NEAR(results.score, score, 1e-4);
    // One row per event with its evidence for stay, step and skip, in that order. The column sums
    // divided by their total are the estimates the call must return.
    std::vector<float> evidence(3 * shrunk.size(), 0.0f);
    BasecallCore::EstimateTransProbs(reference, TransProbs{},
                                     MatView<float>(evidence.data(), shrunk.size(), 3));
    double sums[3] = {0, 0, 0};
    for (std::size_t i = 0; i < shrunk.size(); ++i) {
        for (int k = 0; k < 3; ++k) sums[k] += evidence[3 * i + k];
    }
    const double total = sums[0] + sums[1] + sums[2];
    EXPECT_NEAR(call.transProbs.stay, sums[0] / total, 1e-4);
    EXPECT_NEAR(call.transProbs.step, sums[1] / total, 1e-4);
    EXPECT_NEAR(call.transProbs.skip, sums[2] / total, 1e-4);
    EXPECT_THAT(log.Text(), HasSubstr("Removing of low-quality events and bucket state (start event: " +
                                      std::to_string(c.firstEvent) +
                                      ", last event:" + std::to_string(lastEvent - 1) + ")"));
    EXPECT_THAT(log.Text(), HasSubstr("Estimating transition probabilities: "));
    EXPECT_THAT(log.Text(), HasSubstr("Basecall succeeded"));
}

// In the second case the six events of 65 samples become five, yet their lengths still add up to
// 390: event 1 grows from 65 to 130. Moves are those between the remaining states, so 27 to 44 is
// a plain step.
INSTANTIATE_TEST_SUITE_P(
    Paths, NontransducerInjection,
    ::testing::Values(
        // A repeated state is a stay; 44 to 5 needs two new bases.
        NontransducerCase{
            {6, 6, 27, 44, 5, 23}, -1, {6, 6, 27, 44, 5, 23}, {1, 0, 1, 1, 2, 1}, {65, 65, 65, 65, 65, 65}},
        // The bucket event goes, and its samples join the event before it.
        NontransducerCase{
            {6, 27, kStay, 44, 5, 23}, 0, {6, 27, 44, 5, 23}, {1, 1, 1, 2, 1}, {65, 130, 65, 65, 65}}));

TEST(ChunkCall, EventModelUsesTheDwellOfEachEvent) {
    // Events -> 12 window features -> dense 65 -> softmax; 64 states + bucket.
    auto network = std::make_shared<NNCallerCblas>();
    // The window of one event before and one after covers 3 events, and 4 features for each make
    // the dense layer's 12 inputs.
    network->featureFunction = FeatureFunction::Studentise;
    network->windowBefore = 1;
    network->windowAfter = 1;
    quarro_test::AddDense(*network, 12, 65);
    // With identity weights and zero bias the softmax layer works directly on the dense layer's 65
    // outputs.
    std::vector<float> eye = quarro_test::Identity(65);
    std::vector<float> zero(65, 0.0f);
    network->AddSoftmaxLayer(65, 65, MatView<float>(eye.data(), 65, 65), VecView<float>(zero));
    network->decodeType = DecodeType::Nontransducer;
    network->stateCount = 64;
    network->outputSize = 65;

    // Both runs use the same means, deviations and network; only the lengths differ, cycling
    // through 5, 8, 11 and 14. A difference in the best probabilities can therefore come only from
    // the event lengths.
    auto call = [&network](bool varyLengths) {
        NNRunnerCblas runner(network, 4);
        EventData<Deep> events = Events(20, 10);
        for (std::size_t i = 0; i < events.size(); ++i) {
            events.mean[i] = static_cast<float>((i * 7) % 5);
            if (varyLengths) events.length[i] = static_cast<std::int64_t>(5 + (i % 4) * 3);
        }
        TransProbs probs;
        // No samples are passed: this model takes its input from the events. Without event bounds
        // no event is removed, so all 20 remain even where the bucket wins.
        runner.Call(events, VecView<const float>(), 4000.0f, probs, kThreshold, -1, -1, true, true, false);
        EXPECT_EQ(events.size(), 20u);
        EXPECT_EQ(runner.results.states.size(), 20u);
        EXPECT_EQ(runner.results.qdata.size(), 20u * 12u);
        EXPECT_TRUE(std::isfinite(runner.results.score));
        return std::vector<float>(runner.results.bestProbs);
    };
    EXPECT_NE(call(false), call(true));
}

// ---- errors ------------------------------------------------------------------

std::string CallError(const std::shared_ptr<NNCallerCblas>& network, EventData<Deep> events,
                      const std::vector<float>& samples, bool extractPath = true, bool removeState = true) {
    NNRunnerCblas runner(network, 8);
    TransProbs probs;
    try {
        runner.Call(events, VecView<const float>(samples), 4000.0f, probs, kThreshold, -1, -1, extractPath,
                    removeState, false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ChunkCall, StateCountsAndKmerLength) {
    auto network = KmerNetwork(DecodeType::Transducer);
    for (int k = 1; k <= 6; ++k) {
        // Gives 4, 16, 64 and so on up to 4096. The network still has 65 outputs, which does not
        // matter as the call stops before running it.
        network->stateCount = 1 << (2 * k);
        NNRunnerCblas runner(network, 8);
        TransProbs probs;
        EventData<Deep> events = Events(1, 65);
        // Fails on the missing samples, after the record is set up.
        EXPECT_THROW(runner.Call(events, VecView<const float>(), 4000.0f, probs, kThreshold, -1, -1, true,
                                 true, false),
                     std::runtime_error);
        EXPECT_EQ(runner.results.k, k);
    }
    // Zero and -4 are not positive, 2 is a power of two only, 12 and 48 are multiples of 4 but no
    // powers. Event and samples fit each other, leaving the state count as the only cause of the
    // error.
    for (int count : {0, 2, 12, 48, -4}) {
        network->stateCount = count;
        EXPECT_EQ(CallError(network, Events(1, 65), std::vector<float>(65)),
                  "Unsupported number of states: " + std::to_string(count) +
                      ". State count should be a positive power of 4.");
    }
}

TEST(ChunkCall, ErrorTexts) {
    auto network = KmerNetwork(DecodeType::Transducer);
    EXPECT_EQ(CallError(network, Events(1, 65), {}),
              "Trying to basecall with raw model, but no raw data provided.");

    auto strided = InjectionNetwork(5, Output::GlobalNormTwoState);
    strided->decodeType = DecodeType::Flipflop;
    strided->stateCount = 4;
    // 4001 samples at stride 5 need 801 events, the last one for a single sample; 800 events cover
    // only 4000.
    EXPECT_EQ(CallError(strided, Events(800, 5), std::vector<float>(4001)),
              "Mismatch between size of raw data and event data: rawSamples.size() = 4001, "
              "events.size() = 800, eventStride = 5");
    // 801 events fit; the call then fails on the flip-flop column count.
    EXPECT_EQ(CallError(strided, Events(801, 5), std::vector<float>(4001)),
              "Unexpected size of posterior matrix.");

    EXPECT_EQ(CallError(network, Events(1, 65), std::vector<float>(65), true, false),
              "Can only extract path from NN posteriors after bucket state removal.");
    // Keeping the bucket state is no error in itself for a flip-flop model: the call gets as far
    // as the check for 40 columns and fails on its 5.
    EXPECT_EQ(CallError(strided, Events(1, 5), std::vector<float>(5), true, false),
              "Unexpected size of posterior matrix.");

    // Event model without events.
    auto events = std::make_shared<NNCallerCblas>();
    events->eventWindow = {0};
    quarro_test::AddDense(*events, 4, 5);
    events->stateCount = 4;
    events->outputSize = 5;
    EXPECT_EQ(CallError(events, EventData<Deep>(), {}), "Cannot basecall a chunk with no events.");
    EventData<Deep> ragged = Events(3, 10);
    // Only the length column is cut, to 2 entries against 3 in the others, so the size check must
    // compare the columns with each other.
    ragged.length.pop_back();
    EXPECT_THAT(CallError(events, ragged, {}), HasSubstr("Event table columns differ in size"));
}

TEST(ChunkCall, PosteriorRowsMustMatchEvents) {
    // Window 2, stride 2, no padding: 5 samples give 2 rows, not 3.
    auto network = std::make_shared<NNCallerCblas>();
    network->featureFunction = FeatureFunction::Raw;
    std::vector<float> eye = quarro_test::Identity(2);
    std::vector<float> zero(2, 0.0f);
    network->AddConvolutionLayer(BasecallCore::Activation::identity, 1, 2, 2, 2, 0, 0,
                                 MatView<float>(eye.data(), 2, 2), VecView<float>(zero));
    network->stateCount = 4;
    network->outputSize = 2;
    // Three events are right for 5 samples at stride 2 when rounding up, so the earlier size check
    // passes. The convolution gives (5 - 2) / 2 + 1 = 2 rows, which only the check after the
    // network run can notice.
    EXPECT_EQ(CallError(network, Events(3, 2), std::vector<float>(5)),
              "The network gave 2 posterior rows for 3 events.");
}

TEST(ChunkCall, RunnerReachesASteadyState) {
    // Calls after the first reuse every buffer of the runner.
    auto network = KmerNetwork(DecodeType::Nontransducer);
    const std::vector<float> samples = Samples(65, {6, 27, 44, 5, 23, 23, 28}, 10.0f, 0.0f);
    // Created for a size of 1, so the first call has to grow the buffers for its 455 samples and 7
    // events.
    NNRunnerCblas runner(network, 1);
    runner.normaliseRaw = false;
    TransProbs probs;
    std::vector<const void*> first;
    for (int round = 0; round < 3; ++round) {
        // Built anew each round, since a call may change its event table; every round then asks
        // for the same amount of memory.
        EventData<Deep> events = Events(7, 65);
        runner.Call(events, VecView<const float>(samples), 4000.0f, probs, kThreshold, -1, -1, true, true,
                    false);
        // An unchanged address shows that a buffer was not reallocated. Two network buffers and
        // two result arrays are watched.
        const std::vector<const void*> now = {runner.buffer0.data(), runner.buffer1.data(),
                                              runner.results.states.data(), runner.results.qdata.data()};
        if (round == 0) {
            first = now;
        } else {
            EXPECT_EQ(now, first);
        }
    }
}

}  // namespace
