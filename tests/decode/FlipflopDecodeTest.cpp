/*
 * Checks flip-flop decoding against an exhaustive enumeration of paths, and checks the two kernel
 * choices against each other. ForEachPath walks the transitions that TransitionColumn allows, and
 * the brute-force test turns the visited paths into a total, a best path and per-event masses.
 * Those are compared with FlipflopForwardScore, FlipflopDecode and FlipflopPosteriors in turn.
 * FlipflopPosteriors overwrites its score matrix, so a test that needs the scores again must keep
 * a copy. The remaining tests cover strides, empty input, ties, non-finite scores and wrong
 * shapes.
 */
#include "decode/basecall/FlipflopDecode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "decode/basecall/DecoderWorkspace.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Column of the transition from state `from` into state `to`, or -1 when the
// flip-flop model does not allow it.
int TransitionColumn(int from, int to) {
    // States 0 to 3 are flips and 4 to 7 the flops of the same bases. A flip can be entered from
    // all 8 states, which fills columns 0 to 31.
    if (to < 4) {
        return 8 * to + from;
    }
    const int b = to - 4;
    // A flop is entered only from its own flip or from itself. For flop 5, b is 1: from state 1
    // the column is 33, from state 5 it is 37, and from state 2 there is none.
    if (from == b) {
        return 32 + b;
    }
    if (from == to) {
        return 36 + b;
    }
    return -1;
}

// One complete walk. The start state is not in states, so a visitor needs it separately to find
// the first transition.
struct Path {
    std::vector<int> states;  // state after each event
    double score = 0.0;
};

// Every path: a free start state, then one allowed transition per event.
void ForEachPath(const std::vector<float>& post, int T, int cols,
                 const std::function<void(const Path&, int start)>& visit) {
    Path path;
    // Depth-first recursion over one shared path: each level appends a state, recurses and undoes
    // its change. Each state has 5 allowed successors, so T events give 8 * 5^T paths, or 25000
    // for T = 5; the work grows too fast for long inputs.
    std::function<void(int, int, int)> extend = [&](int r, int previous, int start) {
        if (r == T) {
            // The visitor gets a reference to the shared path, which changes after it returns, so
            // anything it wants to keep must be copied.
            visit(path, start);
            return;
        }
        for (int to = 0; to < 8; ++to) {
            const int column = TransitionColumn(previous, to);
            if (column < 0) {
                continue;
            }
            // Restoring the saved score brings back the exact value, whereas subtracting the
            // transition again could leave rounding error behind.
            const double before = path.score;
            path.score += post[static_cast<std::size_t>(r * cols + column)];
            path.states.push_back(to);
            extend(r + 1, to, start);
            path.states.pop_back();
            path.score = before;
        }
    };
    for (int start = 0; start < 8; ++start) {
        // The start is passed twice: once as the previous state, which changes with depth, and
        // once unchanged for the visitor. It adds nothing to the score.
        extend(0, start, start);
    }
}

// The fixed seed makes the scores repeat from run to run. Columns past the 40 transitions are
// filled as well, so a test can notice if they change.
std::vector<float> RandomScores(int T, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> post(static_cast<std::size_t>(T * cols));
    for (float& v : post) {
        v = dist(rng);
    }
    return post;
}

TEST(FlipflopDecode, MatchesBruteForceOverAllPaths) {
    // Runs once with exactly the 40 transition columns and once with two extra ones, which must
    // not affect the results.
    for (const int mods : {0, 2}) {
        const std::int32_t modColumns = mods;
        const int cols = 40 + mods;
        const int T = 5;
        std::vector<float> post = RandomScores(T, cols, 7u + static_cast<unsigned>(mods));
        const MatView<float> view(post.data(), T, cols);

        // Brute force in double: total, best path, per-event base and state
        // masses, and per-transition masses.
        double total = 0.0;
        double best = -std::numeric_limits<double>::infinity();
        std::vector<int> bestStates;
        std::vector<double> stateMass(static_cast<std::size_t>(T * 8), 0.0);
        std::vector<double> transitionMass(static_cast<std::size_t>(T * 40), 0.0);
        ForEachPath(post, T, cols, [&](const Path& path, int start) {
            // Five scores between -2 and 2 keep the path score within about 10 of zero, so exp
            // neither overflows nor vanishes.
            const double weight = std::exp(path.score);
            total += weight;
            // The strict comparison keeps the first of equal paths; random scores make such ties
            // unlikely, and the tie rule has its own test.
            if (path.score > best) {
                best = path.score;
                bestStates = path.states;
            }
            // states[0] is the state after the first event, so the first transition has to begin
            // at start.
            int previous = start;
            for (int r = 0; r < T; ++r) {
                const int s = path.states[static_cast<std::size_t>(r)];
                stateMass[static_cast<std::size_t>(r * 8 + s)] += weight;
                transitionMass[static_cast<std::size_t>(r * 40 + TransitionColumn(previous, s))] += weight;
                previous = s;
            }
        });

        for (const FlipflopKernels kernels : {FlipflopKernels::Widest, FlipflopKernels::NoAvx512}) {
            EXPECT_NEAR(FlipflopForwardScore(modColumns, view, kernels), std::log(total), 1e-9);
        }

        // Filled with -1, which is no state, so an entry left unwritten cannot match the best
        // path.
        std::vector<std::int32_t> states(T, -1);
        // The path comes back through states; the return value is expected to be 0, not the path's
        // score.
        EXPECT_EQ(FlipflopDecode(modColumns, view, states), 0.0f);
        EXPECT_EQ(states, bestStates);

        const std::vector<float> modsBefore(post.begin(), post.end());
        for (const FlipflopKernels kernels : {FlipflopKernels::Widest, FlipflopKernels::NoAvx512}) {
            SCOPED_TRACE(kernels == FlipflopKernels::NoAvx512 ? "kernels without AVX-512" : "widest kernels");
            // The previous kernel run replaced the scores with posteriors, so they are put back
            // first. The view still points into post, so this relies on an equal-sized assignment
            // reusing the vector's storage.
            post = modsBefore;
            std::vector<float> qdata(static_cast<std::size_t>(T * 4));
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(T * 8));
            DecoderWorkspace workspace;
            FlipflopPosteriors(modColumns, view, MatView<float>(qdata.data(), T, 4),
                               VecView<std::uint8_t>(bytes), &workspace, kernels);
            for (int r = 0; r < T; ++r) {
                double rowTotal = 0.0;
                for (int s = 0; s < 8; ++s) {
                    // Each path is in exactly one state after an event, so this sum equals the
                    // total weight in every row.
                    rowTotal += stateMass[static_cast<std::size_t>(r * 8 + s)];
                }
                for (int b = 0; b < 4; ++b) {
                    // A base's quality is the share of its flip and its flop together.
                    const double q = (stateMass[static_cast<std::size_t>(r * 8 + b)] +
                                      stateMass[static_cast<std::size_t>(r * 8 + 4 + b)]) /
                                     rowTotal;
                    EXPECT_NEAR(qdata[static_cast<std::size_t>(r * 4 + b)], q, 1e-5) << r << " " << b;
                }
                for (int s = 0; s < 8; ++s) {
                    const double share = stateMass[static_cast<std::size_t>(r * 8 + s)] / rowTotal;
                    // The byte is the state's share scaled to 255; a tolerance of 1 allows for a
                    // value near a half rounding the other way.
                    EXPECT_NEAR(bytes[static_cast<std::size_t>(r * 8 + s)], std::round(255.0 * share), 1.0)
                        << r << " " << s;
                }
                for (int c = 0; c < 40; ++c) {
                    const double mass = transitionMass[static_cast<std::size_t>(r * 40 + c)];
                    // The matrix now holds log masses that are not divided by the total;
                    // subtracting the forward score would turn them into log probabilities.
                    EXPECT_NEAR(post[static_cast<std::size_t>(r * cols + c)], std::log(mass), 2e-5)
                        << r << " " << c;
                }
                for (int c = 40; c < cols; ++c) {
                    // The extra columns must come through bit for bit, hence the exact comparison.
                    EXPECT_EQ(post[static_cast<std::size_t>(r * cols + c)],
                              modsBefore[static_cast<std::size_t>(r * cols + c)]);
                }
            }
        }
    }
}

// The widest kernels and the others agree to rounding over a chunk's worth of
// events, normalised per event as the runner does, with rows of extreme and
// impossible transitions among them.
TEST(FlipflopDecode, FlipflopKernelsAgreeOnALongChunk) {
    const std::int32_t modColumns = 1;
    const int T = 1500;
    const int cols = 41;
    std::vector<float> post = RandomScores(T, cols, 38);
    for (int c = 0; c < 40; ++c) {
        // Row 700 cycles through -60, -20 and 20, far outside the random range. In row 900 the
        // even columns become impossible, but the odd ones stay finite, so the overall total does
        // too.
        post[static_cast<std::size_t>(700 * cols + c)] = 40.0f * static_cast<float>(c % 3) - 60.0f;
        if (c % 2 == 0) {
            post[static_cast<std::size_t>(900 * cols + c)] = -std::numeric_limits<float>::infinity();
        }
    }
    // Each path takes one transition per event, so lowering all 40 scores of each row by forward /
    // T lowers every path by the same amount. The total moves close to 0 and the relative weights
    // stay as they were.
    const float perRow =
        static_cast<float>(FlipflopForwardScore(modColumns, MatView<const float>(post.data(), T, cols)) / T);
    for (int r = 0; r < T; ++r) {
        for (int c = 0; c < 40; ++c) {
            post[static_cast<std::size_t>(r * cols + c)] -= perRow;
        }
    }
    struct Result {
        std::vector<float> post;
        std::vector<float> qdata;
        std::vector<std::uint8_t> bytes;
    };
    const auto run = [&](FlipflopKernels kernels) {
        // Each run works on its own copy of post because the posteriors are written over the
        // scores; the captured matrix stays intact for the other kernel.
        Result out{post, std::vector<float>(static_cast<std::size_t>(T * 4)),
                   std::vector<std::uint8_t>(static_cast<std::size_t>(T * 8))};
        FlipflopPosteriors(modColumns, MatView<float>(out.post.data(), T, cols),
                           MatView<float>(out.qdata.data(), T, 4), VecView<std::uint8_t>(out.bytes), nullptr,
                           kernels);
        return out;
    };
    const MatView<const float> scores(post.data(), T, cols);
    const double forward = FlipflopForwardScore(modColumns, scores, FlipflopKernels::NoAvx512);
    EXPECT_NEAR(FlipflopForwardScore(modColumns, scores, FlipflopKernels::Widest), forward, 1e-9);
    const Result wide = run(FlipflopKernels::Widest);
    const Result sse = run(FlipflopKernels::NoAvx512);
    for (int r = 0; r < T; ++r) {
        SCOPED_TRACE(testing::Message() << "event " << r);
        for (int b = 0; b < 4; ++b) {
            const std::size_t at = static_cast<std::size_t>(r * 4 + b);
            EXPECT_NEAR(wide.qdata[at], sse.qdata[at], 1e-5f) << "base " << b;
        }
        for (int s = 0; s < 8; ++s) {
            const std::size_t at = static_cast<std::size_t>(r * 8 + s);
            EXPECT_NEAR(wide.bytes[at], sse.bytes[at], 1) << "state " << s;
        }
        for (int c = 0; c < cols; ++c) {
            const float want = sse.post[static_cast<std::size_t>(r * cols + c)];
            const float got = wide.post[static_cast<std::size_t>(r * cols + c)];
            // Infinity minus infinity is NaN, which no tolerance accepts, so non-finite values are
            // compared separately. NaN is tested by kind, since it never equals itself.
            if (!std::isfinite(want)) {
                EXPECT_EQ(std::isnan(got), std::isnan(want)) << "column " << c;
                if (!std::isnan(want)) {
                    EXPECT_EQ(got, want) << "column " << c;
                }
                continue;
            }
            // The tolerance grows with the magnitude: it is 1e-5 up to 1 and 6e-4 for a value of
            // -60, in line with float precision.
            EXPECT_NEAR(got, want, 1e-5f * std::max(1.0f, std::fabs(want))) << "column " << c;
        }
    }
}

TEST(FlipflopDecode, HonoursStridesOfATransposedMatrix) {
    const std::int32_t modColumns = 0;
    const int T = 4;
    std::vector<float> rowMajor = RandomScores(T, 40, 3);
    std::vector<float> columnMajor(rowMajor.size());
    for (int r = 0; r < T; ++r) {
        for (int c = 0; c < 40; ++c) {
            columnMajor[static_cast<std::size_t>(c * T + r)] = rowMajor[static_cast<std::size_t>(r * 40 + c)];
        }
    }
    const MatView<float> dense(rowMajor.data(), T, 40);
    // Row stride 1 and column stride T put element (r, c) at r + c * T, matching how columnMajor
    // was filled.
    const MatView<float> transposed(columnMajor.data(), T, 40, 1, T);
    EXPECT_DOUBLE_EQ(FlipflopForwardScore(modColumns, dense), FlipflopForwardScore(modColumns, transposed));
    std::vector<std::int32_t> a(T);
    std::vector<std::int32_t> b(T);
    FlipflopDecode(modColumns, dense, a);
    FlipflopDecode(modColumns, transposed, b);
    EXPECT_EQ(a, b);
}

TEST(FlipflopDecode, EdgeCasesOfNoRowsAndOneRowOfZeros) {
    const std::int32_t modColumns = 0;
    const MatView<float> empty(nullptr, 0, 40, 40, 1);
    // With no events, the 8 free start states remain, each with weight 1, which gives log 8.
    EXPECT_NEAR(FlipflopForwardScore(modColumns, empty), std::log(8.0), 1e-12);
    std::vector<std::int32_t> none;
    EXPECT_EQ(FlipflopDecode(modColumns, empty, none), 0.0f);
    FlipflopPosteriors(modColumns, empty, MatView<float>(nullptr, 0, 4, 4, 1), VecView<std::uint8_t>());

    std::vector<float> zeros(40, 0.0f);
    const MatView<float> one(zeros.data(), 1, 40);
    // One event of zeros gives each of the 40 transitions weight 1.
    EXPECT_NEAR(FlipflopForwardScore(modColumns, one), std::log(40.0), 1e-12);
    std::vector<float> qdata(4);
    std::vector<std::uint8_t> bytes(8);
    FlipflopPosteriors(modColumns, one, MatView<float>(qdata.data(), 1, 4), VecView<std::uint8_t>(bytes));
    EXPECT_THAT(qdata, ::testing::Each(::testing::FloatNear(0.25f, 1e-6f)));
    // A flip is entered by 8 of the 40 transitions, and 255 * 0.2 = 51. A flop is entered by 2,
    // and 255 * 0.05 = 12.75 rounds to 13. Together they make the quality 10 / 40 = 0.25.
    EXPECT_THAT(bytes, ::testing::ElementsAre(51, 51, 51, 51, 13, 13, 13, 13));
}

TEST(FlipflopDecode, TiesKeepTheFlopStayAndTheLowestSource) {
    const std::int32_t modColumns = 0;
    std::vector<float> zeros(2 * 40, 0.0f);
    std::vector<std::int32_t> states(2);
    FlipflopDecode(modColumns, MatView<float>(zeros.data(), 2, 40), states);
    // Every path scores 0: state 0 wins at the end, reached from state 0.
    EXPECT_THAT(states, ::testing::ElementsAre(0, 0));

    // Make flop 5 the end; entering it from flip 1 and staying in it tie.
    std::vector<float> post(2 * 40, -10.0f);
    post[40 + 32 + 1] = 1.0f;  // event 1: flip 1 -> flop 5
    post[40 + 36 + 1] = 1.0f;  // event 1: flop 5 -> flop 5
    post[32 + 1] = 0.0f;       // event 0: flip 1 -> flop 5
    post[8 * 1 + 1] = 0.0f;    // event 0: flip 1 -> flip 1
    // The paths 1 -> 5 -> 5 and 1 -> 1 -> 5 both score 1, so the expected 5, 5 shows that staying
    // in the flop wins over entering it from the flip.
    FlipflopDecode(modColumns, MatView<float>(post.data(), 2, 40), states);
    EXPECT_THAT(states, ::testing::ElementsAre(5, 5));
}

TEST(FlipflopDecode, NonFiniteTotalsGiveUniformQualityAndZeroBytes) {
    const std::int32_t modColumns = 0;
    for (const FlipflopKernels kernels : {FlipflopKernels::Widest, FlipflopKernels::NoAvx512}) {
        SCOPED_TRACE(kernels == FlipflopKernels::NoAvx512 ? "kernels without AVX-512" : "widest kernels");
        for (const float score :
             {-std::numeric_limits<float>::infinity(), 1e30f, std::numeric_limits<float>::quiet_NaN()}) {
            SCOPED_TRACE(testing::Message() << "every score " << score);
            // Rebuilt for each score and kernel, because the posteriors are written into it.
            std::vector<float> post(2 * 40, score);
            // In double precision 1e30 is an ordinary score.
            EXPECT_EQ(
                std::isfinite(FlipflopForwardScore(modColumns, MatView<float>(post.data(), 2, 40), kernels)),
                score == 1e30f);
            // The fill values -1 and 99 differ from the expected results, so the checks below also
            // show that every entry was written.
            std::vector<float> qdata(2 * 4, -1.0f);
            std::vector<std::uint8_t> bytes(2 * 8, 99);
            FlipflopPosteriors(modColumns, MatView<float>(post.data(), 2, 40),
                               MatView<float>(qdata.data(), 2, 4), VecView<std::uint8_t>(bytes), nullptr,
                               kernels);
            EXPECT_THAT(qdata, ::testing::Each(0.25f));
            EXPECT_THAT(bytes, ::testing::Each(0));
        }
    }
}

TEST(FlipflopDecode, RefusesWrongShapesBeforeWriting) {
    const std::int32_t modColumns = 2;
    std::vector<float> post(3 * 43, 0.5f);
    std::vector<std::int32_t> states(3, -7);
    // Two extra columns call for a width of 42, so these are one too narrow and one too wide. The
    // buffer is sized for the wider view.
    for (const int cols : {41, 43}) {
        const MatView<float> view(post.data(), 3, cols);
        EXPECT_THROW(
            {
                try {
                    FlipflopForwardScore(modColumns, view);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Unexpected size of posterior matrix.");
                    // Rethrown so that the outer check still sees the exception and its type after
                    // the message has been compared.
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_THROW(FlipflopDecode(modColumns, view, states), std::runtime_error);
        std::vector<float> qdata(12);
        std::vector<std::uint8_t> bytes(24);
        EXPECT_THROW(FlipflopPosteriors(modColumns, view, MatView<float>(qdata.data(), 3, 4),
                                        VecView<std::uint8_t>(bytes)),
                     std::runtime_error);
    }
    EXPECT_THAT(states, ::testing::Each(-7));

    const MatView<float> good(post.data(), 3, 42);
    const std::vector<float> before(post);
    // Large enough for the biggest shape tried below, 4 x 4, so each wrong view still lies inside
    // its buffer.
    std::vector<float> qdata(20);
    std::vector<std::uint8_t> bytes(24);
    for (const auto& [rows, cols] : {std::pair{4, 4}, std::pair{3, 5}, std::pair{2, 4}}) {
        try {
            FlipflopPosteriors(modColumns, good,
                               MatView<float>(qdata.data(), static_cast<std::uint64_t>(rows),
                                              static_cast<std::uint64_t>(cols)),
                               VecView<std::uint8_t>(bytes));
            ADD_FAILURE() << "no error for qdata " << rows << " x " << cols;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unexpected size of qdata matrix.");
        }
    }
    // Three events need 24 bytes, 8 for each.
    std::vector<std::uint8_t> shortBytes(23);
    EXPECT_THROW(FlipflopPosteriors(modColumns, good, MatView<float>(qdata.data(), 3, 4),
                                    VecView<std::uint8_t>(shortBytes)),
                 std::runtime_error);
    std::vector<std::int32_t> shortStates(2);
    EXPECT_THROW(FlipflopDecode(modColumns, good, shortStates), std::runtime_error);
    // The posteriors would have replaced the scores, so unchanged values show that each refusal
    // came before any write.
    EXPECT_EQ(post, before);
}

}  // namespace
}  // namespace BasecallCore
