/*
 * Compares the banded two-strand Viterbi decoder with a slow, direct version of the same
 * recurrence and with results worked out by hand. Random or uniform strands go through both
 * decoders, and score, path, states and moves must agree exactly, which also fixes how ties are
 * settled. Further cases look at transition logs, node links, log messages and refused input. A
 * call builds nodes from the band, scores them in order and then traces back, and the moves stay
 * in the decoder itself. Several cases call one decoder again, because its buffers are reused
 * between calls.
 */
#include "decode/md/ViterbiMD.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/logger/LogTestSupport.h"
#include "nn/layers/VectorMath.h"

namespace {

using BasecallMD::ViterbiMD;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Low enough to lose against any score reached on these small inputs, yet far enough above the int
// minimum of about -2.1e9 that adding further costs cannot overflow.
constexpr int kOutside = -100000000;

// trunc(100 ln(max(p, 1e-10))) with the vectorised logarithm the decoder
// uses for its emissions.
int T(float p) {
    float x = p > 1e-10f ? std::min(p, FLT_MAX) : 1e-10f;
    BasecallCore::VectorMath::Log(1, &x, &x);
    return static_cast<int>(100.0f * x);
}

// One strand's decoder input: B x states posteriors and B stay values.
struct Strand {
    int blocks = 0;
    int states = 0;
    std::vector<float> post;
    std::vector<float> stay;
    MatView<const float> View() const { return MatView<const float>(post.data(), blocks, states); }
    VecView<const float> Stay() const { return VecView<const float>(stay); }
    float At(int b, int s) const { return post[static_cast<std::size_t>(b * states + s)]; }
};

// Row-normalised peaked random posteriors, so that decodes mix stays, steps,
// skips and all three transition types.
Strand RandomStrand(int blocks, int states, std::mt19937& rng) {
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::uniform_real_distribution<float> stay(0.05f, 0.95f);
    Strand strand{blocks, states, {}, {}};
    for (int b = 0; b < blocks; ++b) {
        float sum = 0.0f;
        for (int s = 0; s < states; ++s) {
            strand.post.push_back(std::exp(logit(rng)));
            sum += strand.post.back();
        }
        for (int s = 0; s < states; ++s) {
            strand.post[static_cast<std::size_t>(b * states + s)] /= sum;
        }
        strand.stay.push_back(stay(rng));
    }
    return strand;
}

// A stay value of 0.5 makes staying and moving equally likely, and every state emits the same
// score. Many candidates then tie, so the result depends on the tie rules.
Strand UniformStrand(int blocks, int states) {
    return Strand{blocks, states,
                  std::vector<float>(static_cast<std::size_t>(blocks * states), 1.0f / states),
                  std::vector<float>(static_cast<std::size_t>(blocks), 0.5f)};
}

// The three vectors run in parallel, one entry per path step from first to last. In a path pair,
// -1 marks the strand that does not advance in that step.
struct Decode {
    int score = 0;
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    std::vector<std::int8_t> moves;
};

// The decoder written out from the transition table over the whole band,
// every predecessor state tried one by one.
Decode BruteForce(const Strand& a, const Strand& b, const std::vector<int>& lower,
                  const std::vector<int>& upper, const std::vector<int>& initial, float p1, float p2) {
    const int S = a.states;
    const int B1 = a.blocks;
    const int B2 = b.blocks;
    // For each strand, s is the logarithm for a step, from 1 - p, and k the one for a skip, from
    // p.
    const int P1s = T(1.0f - p1), P1k = T(p1), P2s = T(1.0f - p2), P2k = T(p2);
    // The sign checks and the bound on i come first, because callers ask about neighbours such as
    // (-1, -1) and lower and upper must not be indexed with those.
    const auto inBand = [&](int j, int i) {
        return j >= 0 && i >= 0 && i < B2 && j >= lower[static_cast<std::size_t>(i)] &&
               j <= upper[static_cast<std::size_t>(i)];
    };
    const auto cell = [&](int j, int i) { return static_cast<std::size_t>(i * B1 + j); };
    std::vector<std::vector<int>> score(static_cast<std::size_t>(B1 * B2));
    struct Back {
        int type, from, code;
    };
    std::vector<std::vector<Back>> back(static_cast<std::size_t>(B1 * B2));
    const std::vector<int> outside(static_cast<std::size_t>(S), kOutside);
    // Both stay -1 until a band cell has been scored, so they mark the first cell. After the loops
    // they name the last band cell, where the backtrace starts.
    int lastJ = -1, lastI = -1;
    // Going through strand 2 outside and strand 1 inside means the left, upper and diagonal
    // neighbours of a cell are finished before it needs them.
    for (int i = 0; i < B2; ++i) {
        for (int j = 0; j < B1; ++j) {
            if (!inBand(j, i)) {
                continue;
            }
            const int S1 = T(a.stay[static_cast<std::size_t>(j)]),
                      M1 = T(1.0f - a.stay[static_cast<std::size_t>(j)]);
            const int S2 = T(b.stay[static_cast<std::size_t>(i)]),
                      M2 = T(1.0f - b.stay[static_cast<std::size_t>(i)]);
            // The next block's move logarithm enters the costs of types that leave this strand
            // waiting. Past the last block there is none, and 0 adds no cost.
            const int nM1 = j + 1 < B1 ? T(1.0f - a.stay[static_cast<std::size_t>(j + 1)]) : 0;
            const int nM2 = i + 1 < B2 ? T(1.0f - b.stay[static_cast<std::size_t>(i + 1)]) : 0;
            // Index 0 advances both strands, index 1 strand 1 alone and index 2 strand 2 alone. A
            // stay pays just for the strands that advance.
            const int stay[3] = {S1 + S2, S1, S2};
            // When one strand advances alone, a step still charges the waiting strand: its skip
            // logarithm and the move logarithm of its next block. The skip costs below charge that
            // skip logarithm twice.
            const int step[3] = {P1s + P2s + M1 + M2 - 139, P1s + M1 + P2k - 139 + nM2,
                                 P2s + M2 + P1k - 139 + nM1};
            const int skip[3] = {P1k + P2k + M1 + M2 - 277, P1k + M1 + 2 * P2k - 277 + nM2,
                                 P2k + M2 + 2 * P1k - 277 + nM1};
            const bool first = lastJ < 0;
            // The first cell takes the initial scores through its diagonal source, and its other
            // two sources are outside the band. For later cells a neighbour beyond the band
            // supplies kOutside for each state, so no path worth keeping comes from there.
            const std::vector<int>* sources[3] = {first                  ? &initial
                                                  : inBand(j - 1, i - 1) ? &score[cell(j - 1, i - 1)]
                                                                         : &outside,
                                                  inBand(j - 1, i) ? &score[cell(j - 1, i)] : &outside,
                                                  inBand(j, i - 1) ? &score[cell(j, i - 1)] : &outside};
            auto& out = score[cell(j, i)];
            auto& bk = back[cell(j, i)];
            // The sources point at other elements of score, whose outer size is fixed, so filling
            // this cell leaves those pointers valid.
            out.assign(static_cast<std::size_t>(S), 0);
            bk.assign(static_cast<std::size_t>(S), Back{});
            for (int s = 0; s < S; ++s) {
                int best[3];
                Back choice[3];
                for (int t = 0; t < 3; ++t) {
                    const std::vector<int>& c = *sources[t];
                    best[t] = c[static_cast<std::size_t>(s)] + stay[t];
                    choice[t] = {t, s, 0};
                    // Each new base count: its predecessors (s >> shift) + d S / members,
                    // one by one; the first of equal scores is kept.
                    for (const auto& [code, shift, members, cost] :
                         {std::tuple{1, 2, 4, step[t]}, std::tuple{2, 4, 16, skip[t]}}) {
                        int from = -1;
                        for (int d = 0; d < members; ++d) {
                            // For 64 states and s = 6 (ACG), a step has s >> 2 = 1 and d * 16,
                            // giving 1, 17, 33 and 49: AAC, CAC, GAC and TAC. The shift drops the
                            // newest base and d supplies the lost oldest one. A skip does the same
                            // with two bases.
                            const int pred = (s >> shift) + d * (S / members);
                            if (from < 0 ||
                                c[static_cast<std::size_t>(pred)] > c[static_cast<std::size_t>(from)]) {
                                from = pred;
                            }
                        }
                        // The strict comparison keeps the earlier choice on equal scores, so a
                        // stay beats a step and a step beats a skip.
                        if (c[static_cast<std::size_t>(from)] + cost > best[t]) {
                            best[t] = c[static_cast<std::size_t>(from)] + cost;
                            choice[t] = {t, from, code};
                        }
                    }
                }
                // Emissions depend on the new state and the type, not on the base count, so adding
                // them after stay, step and skip are settled cannot change that choice. A diagonal
                // pays for both strands, the others for one.
                best[0] += T(a.At(j, s)) + T(b.At(i, s));
                best[1] += T(a.At(j, s));
                best[2] += T(b.At(i, s));
                // On equal scores the diagonal wins over both others, but strand 1 alone must be
                // strictly better than strand 2 alone. A tie between those two therefore goes to
                // type 2.
                const int t = best[0] >= best[1] && best[0] >= best[2] ? 0 : best[1] > best[2] ? 1 : 2;
                out[static_cast<std::size_t>(s)] = best[t];
                bk[static_cast<std::size_t>(s)] = choice[t];
            }
            lastJ = j;
            lastI = i;
        }
    }
    Decode d;
    const auto& last = score[cell(lastJ, lastI)];
    // max_element returns the first maximum, so the lowest state wins among equal end scores.
    int s = static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
    d.score = last[static_cast<std::size_t>(s)];
    int j = lastJ, i = lastI;
    // The entry of the current state is read before j, i and s move on, since it holds both the
    // type that picks the next cell and the state to continue from. Leaving the origin makes an
    // index negative, which ends the walk.
    while (inBand(j, i)) {
        const Back bk = back[cell(j, i)][static_cast<std::size_t>(s)];
        d.moves.push_back(static_cast<std::int8_t>(bk.code));
        d.states.push_back(static_cast<short>(s));
        const bool firstCell = j == 0 && i == 0;
        if (bk.type == 0) {
            d.path.emplace_back(j, i);
            --j;
            --i;
        } else if (bk.type == 1) {
            d.path.emplace_back(j, -1);
            --j;
        } else {
            d.path.emplace_back(-1, i);
            --i;
        }
        s = bk.from;
        if (firstCell) {
            break;
        }
    }
    // Steps were collected from the end backwards. All three lists are turned round together so
    // that their entries still belong to each other.
    std::reverse(d.path.begin(), d.path.end());
    std::reverse(d.states.begin(), d.states.end());
    std::reverse(d.moves.begin(), d.moves.end());
    return d;
}

// The score comes back as a float holding a whole number, so the cast loses nothing. Moves are
// copied from the decoder because its next call overwrites them.
Decode RunDecoder(ViterbiMD& decoder, const Strand& a, const Strand& b, const std::vector<int>& lower,
                  const std::vector<int>& upper, const std::vector<int>& initial, float p1, float p2) {
    Decode d;
    d.score = static_cast<int>(decoder.Call(a.View(), b.View(), a.Stay(), b.Stay(), lower, upper, initial,
                                            d.path, d.states, p1, p2));
    d.moves = decoder.moves;
    return d;
}

// Equality is exact, without a tolerance, because both sides add the same truncated integers. A
// single tie settled differently shows up in the path, states or moves even when the score agrees.
void ExpectSame(const Decode& got, const Decode& want) {
    EXPECT_EQ(got.score, want.score);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.states, want.states);
    EXPECT_EQ(got.moves, want.moves);
}

int StatesOf(int k) { return 1 << (2 * k); }

// The seed does more than feed the generator: an odd one gives random initial scores, an even one
// zeros, and its remainders by 5 and 3 select the two skip probabilities.
struct BandCase {
    int k;
    int blocks1;
    int blocks2;
    int halfWidth;  // -1: every cell
    bool uniform;
    unsigned seed;
};

class AgainstBruteForce : public ::testing::TestWithParam<BandCase> {};

TEST_P(AgainstBruteForce, SamePathStatesMovesAndScore) {
    const BandCase& c = GetParam();
    const int S = StatesOf(c.k);
    std::mt19937 rng(c.seed);
    const Strand a = c.uniform ? UniformStrand(c.blocks1, S) : RandomStrand(c.blocks1, S, rng);
    const Strand b = c.uniform ? UniformStrand(c.blocks2, S) : RandomStrand(c.blocks2, S, rng);
    std::vector<int> lower(static_cast<std::size_t>(c.blocks2), 0);
    std::vector<int> upper(static_cast<std::size_t>(c.blocks2), c.blocks1 - 1);
    if (c.halfWidth >= 0) {
        for (int i = 0; i < c.blocks2; ++i) {
            // The band centre runs from block 0 to the last block of strand 1, so the first cell
            // is (0, 0) and the last corner is covered. With 7 and 5 blocks the centres are 0, 1,
            // 3, 4 and 6. The max avoids dividing by zero when strand 2 has one block.
            const int centre = i * (c.blocks1 - 1) / std::max(c.blocks2 - 1, 1);
            lower[static_cast<std::size_t>(i)] = std::max(0, centre - c.halfWidth);
            upper[static_cast<std::size_t>(i)] = std::min(c.blocks1 - 1, centre + c.halfWidth);
        }
    }
    std::uniform_int_distribution<int> start(-300, 0);
    std::vector<int> initial(static_cast<std::size_t>(S), 0);
    if (c.seed % 2 == 1) {
        for (int& v : initial) {
            v = start(rng);
        }
    }
    // p1 takes values from 0.1 to 0.7 and p2 is 0.6, 0.4 or 0.2, so neither p nor 1 - p reaches
    // the logarithm's floor. Seed 7 gives 0.4 for both.
    const float p1 = 0.1f + 0.15f * static_cast<float>(c.seed % 5);
    const float p2 = 0.6f - 0.2f * static_cast<float>(c.seed % 3);
    // One node more than the cells is needed, because node 0 is the start node in front of the
    // band.
    ViterbiMD decoder(c.blocks1 * c.blocks2 + 1, std::max(c.blocks1, c.blocks2), S);
    const Decode got = RunDecoder(decoder, a, b, lower, upper, initial, p1, p2);
    ExpectSame(got, BruteForce(a, b, lower, upper, initial, p1, p2));
    ASSERT_FALSE(got.path.empty());
    // A second call on the same decoder reuses its buffers.
    ExpectSame(RunDecoder(decoder, a, b, lower, upper, initial, p1, p2), got);
}

// State counts run from 16 to 1024. The last two cases give one strand a single block, which
// forces the path to advance the other strand alone almost everywhere.
INSTANTIATE_TEST_SUITE_P(TinyRandomInputs, AgainstBruteForce,
                         ::testing::Values(BandCase{2, 5, 4, -1, false, 1}, BandCase{2, 6, 6, 1, false, 2},
                                           BandCase{3, 5, 6, -1, false, 3}, BandCase{3, 7, 5, 1, false, 4},
                                           BandCase{4, 6, 5, -1, false, 5}, BandCase{4, 7, 7, 2, false, 6},
                                           BandCase{5, 5, 4, -1, false, 7}, BandCase{5, 6, 6, 1, false, 8},
                                           BandCase{2, 4, 4, -1, true, 9}, BandCase{4, 4, 5, 1, true, 10},
                                           BandCase{5, 3, 3, -1, true, 11}, BandCase{3, 1, 6, -1, false, 12},
                                           BandCase{4, 6, 1, -1, false, 13}));

TEST(ViterbiMD, TransitionLogs) {
    // For 0.25 the step uses ln(0.75), which gives -28.8 and is cut to -28, and the skip uses
    // ln(0.25), cut to -138.
    ViterbiMD decoder(4, 2, 16, 0.25f, 0.5f);
    EXPECT_EQ(decoder.StepLog1(), -28);
    EXPECT_EQ(decoder.SkipLog1(), -138);
    EXPECT_EQ(decoder.StepLog2(), -69);
    EXPECT_EQ(decoder.SkipLog2(), -69);
    EXPECT_EQ(ViterbiMD::LogScore(0.0f), -2302);
    EXPECT_EQ(ViterbiMD::LogScore(1.0f), 0);
    EXPECT_EQ(ViterbiMD::LogScore(0.5f), -69);
    EXPECT_EQ(ViterbiMD::LogScore(std::nanf("")), -2302);
    EXPECT_EQ(ViterbiMD::LogScore(INFINITY), ViterbiMD::LogScore(FLT_MAX));

    // A call with a negative skip probability keeps the previous logs.
    const Strand one = UniformStrand(1, 16);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    const std::vector<int> zeros(16, 0);
    // One negative value is enough to keep both pairs: strand 2 is given a valid 0.1, yet its skip
    // logarithm stays at -69 and does not become -230.
    decoder.Call(one.View(), one.View(), one.Stay(), one.Stay(), {0}, {0}, zeros, path, states, -1.0f, 0.1f);
    EXPECT_EQ(decoder.StepLog1(), -28);
    EXPECT_EQ(decoder.SkipLog2(), -69);
    decoder.Call(one.View(), one.View(), one.Stay(), one.Stay(), {0}, {0}, zeros, path, states, 0.5f, 0.0f);
    EXPECT_EQ(decoder.StepLog1(), -69);
    EXPECT_EQ(decoder.SkipLog2(), -2302);
}

TEST(ViterbiMD, NodeLinksOfABand) {
    const int S = 16;
    std::mt19937 rng(3);
    const Strand a = RandomStrand(3, S, rng);
    const Strand b = RandomStrand(3, S, rng);
    // The band below has 2 + 3 + 2 = 7 cells, so with the start node the capacity of 8 is used up
    // exactly.
    ViterbiMD decoder(8, 3, S);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    decoder.Call(a.View(), b.View(), a.Stay(), b.Stay(), {0, 0, 1}, {1, 2, 2}, std::vector<int>(S, 0), path,
                 states, 0.1f, 0.1f);
    ASSERT_EQ(decoder.NodeCount(), 8);
    struct Expected {
        int j, i, left, up, diag;
    };
    // Nodes are numbered through one strand 2 block after the other. The links lead to (j - 1, i),
    // (j, i - 1) and (j - 1, i - 1), with -1 where that cell lies outside the band. Node 6 is (1,
    // 2): (0, 2) is outside, (1, 1) is node 4 and (0, 1) is node 3. Node 1 is tied to the start
    // node by its diagonal.
    const Expected nodes[] = {{0, 0, -1, -1, 0}, {1, 0, 1, -1, -1}, {0, 1, -1, 1, -1}, {1, 1, 3, 2, 1},
                              {2, 1, 4, -1, 2},  {1, 2, -1, 4, 3},  {2, 2, 6, 5, 4}};
    for (int n = 1; n < 8; ++n) {
        const ViterbiMD::Node& node = decoder.GetNode(n);
        const Expected& e = nodes[n - 1];
        EXPECT_EQ(node.j, e.j) << "node " << n;
        EXPECT_EQ(node.i, e.i) << "node " << n;
        EXPECT_EQ(node.left, e.left) << "node " << n;
        EXPECT_EQ(node.up, e.up) << "node " << n;
        EXPECT_EQ(node.diag, e.diag) << "node " << n;
    }
    const ViterbiMD::Node& start = decoder.GetNode(0);
    EXPECT_EQ(start.j, -1);
    EXPECT_EQ(start.diag, -1);
    for (int s = 0; s < S; ++s) {
        EXPECT_EQ(decoder.TypeOf(0, s), ViterbiMD::kStart);
        EXPECT_EQ(decoder.From(0, s), 0);
        EXPECT_EQ(decoder.CodeOf(0, s), 0);
    }
    EXPECT_THROW(decoder.GetNode(8), std::out_of_range);
    // The path ends at the last cell and moves one block at a time.
    ASSERT_FALSE(path.empty());
    // Both indexes being set also shows that, with this seed, the last cell was entered
    // diagonally.
    EXPECT_EQ(path.back(), std::make_pair(2, 2));
}

TEST(ViterbiMD, OneCellBand) {
    const int S = 16;
    std::mt19937 rng(5);
    const Strand a = RandomStrand(1, S, rng);
    const Strand b = RandomStrand(1, S, rng);
    ViterbiMD decoder(2, 1, S);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    std::vector<int> initial(S, 0);
    initial[5] = 40;  // makes steps and skips from state 5 worth taking
    const float score =
        decoder.Call(a.View(), b.View(), a.Stay(), b.Stay(), {0}, {0}, initial, path, states, 0.2f, 0.3f);
    EXPECT_EQ(decoder.NodeCount(), 2);
    EXPECT_THAT(path, ElementsAre(Pair(0, 0)));
    ASSERT_EQ(states.size(), 1U);
    ASSERT_EQ(decoder.moves.size(), 1U);
    // The single cell is entered diagonally from the start node, so both strands pay together. The
    // expected score can then be formed directly from the initial scores.
    const int stay = T(a.stay[0]) + T(b.stay[0]);
    const int move = T(1.0f - a.stay[0]) + T(1.0f - b.stay[0]);
    int best = INT32_MIN;
    for (int s = 0; s < S; ++s) {
        EXPECT_EQ(decoder.TypeOf(1, s), ViterbiMD::kDiag);
        int v = initial[static_cast<std::size_t>(s)] + stay;
        int step = INT32_MIN, skip = INT32_MIN;
        for (int c = 0; c < 4; ++c)
            step = std::max(step, initial[static_cast<std::size_t>((s >> 2) + 4 * c)]);
        // With 16 states, s >> 4 is 0 for each state, so a skip can come from any of the sixteen
        // and the maximum is the same for all s.
        for (int c = 0; c < 16; ++c) skip = std::max(skip, initial[static_cast<std::size_t>(c)]);
        v = std::max(
            {v, step + T(1.0f - 0.2f) + T(1.0f - 0.3f) + move - 139, skip + T(0.2f) + T(0.3f) + move - 277});
        best = std::max(best, v + T(a.At(0, s)) + T(b.At(0, s)));
    }
    EXPECT_EQ(static_cast<int>(score), best);
}

TEST(ViterbiMD, TieRules) {
    // Uniform posteriors and equal strands tie everywhere: at (1, 1) the
    // diagonal wins over both others, a stay over a step and a skip, and the
    // first state among equal end scores is taken. (The brute-force cases
    // with uniform posteriors cover the other tie rules.)
    const int S = 64;
    const Strand u = UniformStrand(2, S);
    ViterbiMD decoder(5, 2, S);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    const std::vector<int> zeros(S, 0);
    const float score =
        decoder.Call(u.View(), u.View(), u.Stay(), u.Stay(), {0, 0}, {1, 1}, zeros, path, states, 0.5f, 0.5f);
    EXPECT_THAT(path, ElementsAre(Pair(0, 0), Pair(1, 1)));
    EXPECT_THAT(states, ElementsAre(0, 0));
    EXPECT_THAT(decoder.moves, ElementsAre(0, 0));
    // Both steps are diagonal stays, each paying two stay and two emission logarithms: 4 * -69 + 4
    // * -415 = -1936. Going through (1, 0) or (0, 1) adds up to the same total, so only the tie
    // rule decides.
    EXPECT_EQ(static_cast<int>(score), 4 * T(0.5f) + 4 * T(1.0f / S));
}

// Equal predecessors: the one with the lowest digit c (oldest base A for a
// step) wins, in the scalar kernel (16 states) and the wide one (256).
TEST(ViterbiMD, PoolingTiesKeepTheLowestDigit) {
    for (const int S : {16, 256}) {
        const Strand u = UniformStrand(1, S);
        ViterbiMD decoder(2, 1, S);
        // At -10000 the other states cannot compete. A step from a zero state costs 321 before
        // emissions and a skip 735, so both beat a stay from -10000.
        std::vector<int> initial(static_cast<std::size_t>(S), -10000);
        initial[2] = 0;          // step digit 0 of group 2, skip digit 0 of group 2
        initial[2 + S / 4] = 0;  // step digit 1 of group 2
        std::vector<std::pair<int, int>> path;
        std::vector<short> states;
        decoder.Call(u.View(), u.View(), u.Stay(), u.Stay(), {0}, {0}, initial, path, states, 0.2f, 0.2f);
        EXPECT_EQ(decoder.CodeOf(1, 8), 1) << S;
        EXPECT_EQ(decoder.From(1, 8), 2) << S;
        // A skip state whose sixteen predecessors include both zeros.
        const int skipState = S == 16 ? 4 : 32;
        EXPECT_EQ(decoder.CodeOf(1, skipState), 2) << S;
        EXPECT_EQ(decoder.From(1, skipState), 2) << S;
        // State 2 + S/4 keeps itself: a stay beats its outside step and skip.
        EXPECT_EQ(decoder.CodeOf(1, 2 + S / 4), 0) << S;
        EXPECT_EQ(decoder.From(1, 2 + S / 4), 2 + S / 4) << S;
    }
}

TEST(ViterbiMD, VerboseLines) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    // The decoder is created after the sink so that its construction message is captured too. The
    // list is compared whole, so an extra message or a changed order of stages fails.
    ViterbiMD decoder(2, 1, 16);
    const Strand one = UniformStrand(1, 16);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    decoder.Call(one.View(), one.View(), one.Stay(), one.Stay(), {0}, {0}, std::vector<int>(16, 0), path,
                 states, 0.1f, 0.1f);
    std::vector<std::string> messages;
    for (const auto& record : sink.records()) {
        EXPECT_EQ(record.severity, Common::logging::attributes::verbose);
        messages.push_back(record.message);
    }
    EXPECT_THAT(messages,
                ElementsAre("ViterbiMD instantiated", "ViterbiMD::Call() with MatView objects",
                            "ViterbiMD::initNodes()", "ViterbiMD::processNodes()", "ViterbiMD::backTrace"));
}

TEST(ViterbiMD, ConstructionRefusesUnsupportedSizes) {
    try {
        ViterbiMD decoder(10, 10, 65);
        ADD_FAILURE() << "65 states accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Unsupported number of states: 65. State count should be a positive power of 4.");
    }
    // 4 is a power of 4 but is refused here, though KmerLength accepts it: skip predecessors lie S
    // / 16 apart, which would be 0. 48 is a multiple of 16 without being a power of 4. Numbers up
    // to 65535 would not fit the short that holds a path state.
    for (const int states : {0, 2, 4, 48, 65536}) {
        EXPECT_THROW(ViterbiMD(10, 10, states), std::runtime_error) << states << " states";
    }
    EXPECT_THROW(ViterbiMD(0, 10, 16), std::runtime_error);
    EXPECT_THROW(ViterbiMD(10, 0, 16), std::runtime_error);
}

// Input that breaks the decoder's limits gives an empty result without
// touching memory outside its buffers; the decoder stays usable.
TEST(ViterbiMD, GuardedInputsGiveAnEmptyResult) {
    const int S = 256;
    std::mt19937 rng(11);
    const Strand a = RandomStrand(4, S, rng);
    const Strand b = RandomStrand(3, S, rng);
    const Strand tall = RandomStrand(5, S, rng);
    const std::vector<int> zeros(S, 0);
    const std::vector<int> lo = {0, 1, 2};
    const std::vector<int> hi = {1, 2, 3};
    // Both buffers are real memory of the size their views describe, so the cases differ from
    // valid input in shape alone. The stride-2 view ends at index 8 * S - 2, inside the 8 * S
    // values.
    std::vector<float> narrow(static_cast<std::size_t>(4 * (S - 1)), 0.1f);
    std::vector<float> wide(static_cast<std::size_t>(4 * S * 2), 0.1f);

    struct Case {
        const char* what;
        MatView<const float> p1, p2;
        VecView<const float> s1, s2;
        std::vector<int> lower, upper, initial;
        int maxNodes;
    };
    // Each case departs from a valid call with 4 and 3 blocks and a band of 0-1, 1-2 and 2-3. That
    // band has six cells and needs seven nodes with the start node, so a limit of 6 is one too
    // few. In "first cells in block 1" the first row is empty, which makes (0, 1) the first cell.
    const Case cases[] = {
        {"more cells than nodes", a.View(), b.View(), a.Stay(), b.Stay(), lo, hi, zeros, 6},
        {"strand 1 beyond max events", tall.View(), b.View(), tall.Stay(), b.Stay(), lo, hi, zeros, 100},
        {"strand 2 beyond max events",
         a.View(),
         tall.View(),
         a.Stay(),
         tall.Stay(),
         {0, 0, 0, 0, 0},
         {3, 3, 3, 3, 3},
         zeros,
         100},
        {"band shorter than strand 2", a.View(), b.View(), a.Stay(), b.Stay(), {0, 1}, {1, 2}, zeros, 100},
        {"too few columns", MatView<const float>(narrow.data(), 4, S - 1), b.View(), a.Stay(), b.Stay(), lo,
         hi, zeros, 100},
        {"column stride 2", MatView<const float>(wide.data(), 4, S, 2 * S, 2), b.View(), a.Stay(), b.Stay(),
         lo, hi, zeros, 100},
        {"stay shorter than rows", a.View(), b.View(), VecView<const float>(a.stay.data(), 3), b.Stay(), lo,
         hi, zeros, 100},
        {"band without cells", a.View(), b.View(), a.Stay(), b.Stay(), {1, 1, 1}, {0, 0, 0}, zeros, 100},
        {"first cell not (0, 0)", a.View(), b.View(), a.Stay(), b.Stay(), {1, 1, 2}, {2, 2, 3}, zeros, 100},
        {"first cells in block 1", a.View(), b.View(), a.Stay(), b.Stay(), {1, 0, 2}, {0, 2, 3}, zeros, 100},
        {"cell beyond strand 1", a.View(), b.View(), a.Stay(), b.Stay(), {0, 1, 2}, {1, 2, 4}, zeros, 100},
        {"negative lower bound", a.View(), b.View(), a.Stay(), b.Stay(), {0, -1, 2}, {1, 2, 3}, zeros, 100},
        {"too few initial scores", a.View(), b.View(), a.Stay(), b.Stay(), lo, hi, std::vector<int>(S - 1, 0),
         100},
    };
    for (const Case& c : cases) {
        ViterbiMD decoder(c.maxNodes, 4, S);
        // The outputs start with leftovers, so the checks below show that a refused call clears
        // them and does not merely leave them alone.
        std::vector<std::pair<int, int>> path = {{7, 7}};
        std::vector<short> states = {7};
        decoder.moves = {1};
        const float score =
            decoder.Call(c.p1, c.p2, c.s1, c.s2, c.lower, c.upper, c.initial, path, states, 0.1f, 0.1f);
        EXPECT_EQ(score, 0.0f) << c.what;
        EXPECT_TRUE(path.empty()) << c.what;
        EXPECT_TRUE(states.empty()) << c.what;
        EXPECT_TRUE(decoder.moves.empty()) << c.what;
        // Just the start node is left, so there is no end cell and a separate backtrace has to
        // throw.
        EXPECT_EQ(decoder.NodeCount(), 1) << c.what;
        EXPECT_THROW(decoder.backTrace(path, states), std::out_of_range) << c.what;

        // The band holds strand 1 at block 0, so after (0, 0) the one way on is strand 2 alone.
        // Its three cells and the start node also fit the smallest limit of 6.
        decoder.Call(a.View(), b.View(), a.Stay(), b.Stay(), {0, 0, 0}, {0, 0, 0}, zeros, path, states, 0.1f,
                     0.1f);
        EXPECT_THAT(path, ElementsAre(Pair(0, 0), Pair(-1, 1), Pair(-1, 2)))
            << c.what << ": decoder not reusable";
    }
}

TEST(ViterbiMD, StagesRefuseInputOutsideTheCall) {
    ViterbiMD decoder(3, 2, 16);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    try {
        decoder.backTrace(path, states);
        ADD_FAILURE() << "backtrace before any call";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "row index out of bounds.");
    }
    const Strand u = UniformStrand(2, 16);
    // The band contains just (0, 0) and (1, 1). The second cell's left and upper neighbours are
    // outside, so two diagonal steps are the whole path, and three nodes suffice.
    decoder.Call(u.View(), u.View(), u.Stay(), u.Stay(), {0, 1}, {0, 1}, std::vector<int>(16, 0), path,
                 states, 0.1f, 0.1f);
    EXPECT_EQ(path.size(), 2U);
    EXPECT_THROW(decoder.initNodes({0, 0}, {1, 1}), std::runtime_error);  // 5 nodes > 3
    // Strand 1 gets one stay value here although the strands of the preceding call had two blocks.
    // The stage has to notice this itself, because it is called directly.
    EXPECT_THROW(decoder.processNodes(VecView<const float>(u.stay.data(), 1), u.Stay()), std::runtime_error);
}

}  // namespace
