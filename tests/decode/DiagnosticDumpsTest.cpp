/*
 * Pins the exact text the diagnostic dumps produce for small k-mer paths, posterior matrices and
 * code vectors, and checks the two helpers that label and shorten codes. A k-mer code reads as a
 * base-4 number with A, C, G, T as 0 to 3 and the first base most significant, and the expected
 * strings follow from that. The dump tests compare whole strings for tiny inputs and search for
 * marker text in long ones. Most also check that input which cannot be labelled raises an error.
 */
#include "decode/basecall/DiagnosticDumps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Both containers start with stale content, so the size checks also show that old entries are
// replaced. GA is 2 * 4 + 0 = 8.
TEST(KmerLabels, ListsEveryKmerInCodeOrder) {
    std::vector<std::string> labels{"stale"};
    std::map<std::string, int> index{{"X", 1}};
    KmerLabels(labels, index, 2);
    ASSERT_EQ(labels.size(), 16u);
    EXPECT_EQ(labels[0], "AA");
    EXPECT_EQ(labels[1], "AC");
    EXPECT_EQ(labels[4], "CA");
    EXPECT_EQ(labels[15], "TT");
    EXPECT_EQ(index.size(), 16u);
    EXPECT_EQ(index.at("TT"), 15);
    EXPECT_EQ(index.at("GA"), 8);

    KmerLabels(labels, index, 0);
    EXPECT_TRUE(labels.empty());
    EXPECT_TRUE(index.empty());
    // 4^16 is 2^32, more codes than a 32-bit int can number.
    EXPECT_THROW(KmerLabels(labels, index, 16), std::runtime_error);
}

TEST(CentralKmer, KeepsTheMiddleBases) {
    // k = 5 ACGTA (0b00'01'10'11'00 = 108): middle three CGT = 27.
    EXPECT_EQ(CentralKmer(108, 5, 3, true), 27);
    EXPECT_EQ(CentralKmer(108, 5, 3, false), 27);
    // k = 6 ACGTAC (433): flag set keeps GTA (44), clear keeps CGT (27).
    EXPECT_EQ(CentralKmer(433, 6, 3, true), 44);
    // Three of six bases must go, so the cut is uneven: the flag picks two from the front and one
    // from the back, or the reverse.
    EXPECT_EQ(CentralKmer(433, 6, 3, false), 27);
    EXPECT_EQ(CentralKmer(433, 6, 6, true), 433);
    // Asking for more bases than k returns the code whole.
    EXPECT_EQ(CentralKmer(433, 6, 8, true), 433);
    EXPECT_EQ(CentralKmer(433, 6, 0, true), 0);
}

TEST(DumpIndexPath, OneLinePerPair) {
    // Index -1 marks a gap and prints as []. Other indices look up a code: first[1] is 20 = 1 * 16
    // + 1 * 4 + 0, or CCA.
    const std::vector<std::pair<std::int32_t, std::int32_t>> path{{0, 0}, {1, -1}, {-1, 1}};
    const std::vector<int> first{5, 20};
    const std::vector<int> second{63, 0};
    EXPECT_EQ(dumpIndexPath(path, first, second, 3, 3),
              "(length 3):\n"
              "pos 0: 0 = 0 (ACC = TTT)\n"
              "pos 1: 1 = -1 (CCA = [] )\n"
              "pos 2: -1 = 1 ( [] = AAA)\n");
    const int score = 42;
    EXPECT_EQ(dumpIndexPath({}, VecView<const int>(first), VecView<const int>(second), 3, 3, &score),
              "(length 0, score 42): {}\n");

    class Sum : public StatePairScorer {
    public:
        // The sum reveals which codes reach the scorer: shortened ones give 27 + 0 = 27,
        // unshortened ones would give 108.
        int PairScore(int a, int b) const override { return a + b; }
    } sum;
    // 5-mers shortened to their central 3-mers: 108 (ACGTA) -> CGT.
    const std::vector<int> longFirst{108};
    const std::vector<int> longSecond{0};
    EXPECT_EQ(dumpIndexPath({{0, 0}}, longFirst, longSecond, 5, 3, &score, &sum),
              "(length 1, score 42):\npos 0: 0 = 0 (CGT = AAA), score 27\n");
}

TEST(DumpIndexPath, LongPathsShowTheirEndsOnly) {
    std::vector<std::pair<std::int32_t, std::int32_t>> path(250, {0, 0});
    const std::vector<int> states{0};
    const std::string text = dumpIndexPath(path, states, states, 1, 1);
    // One header line, positions 0 to 100, then positions 150 to 249; the gap adds no newline of
    // its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 101 + 100);
    EXPECT_NE(text.find("pos 100:"), std::string::npos);
    EXPECT_EQ(text.find("pos 101:"), std::string::npos);
    EXPECT_EQ(text.find("pos 149:"), std::string::npos);
    EXPECT_NE(text.find("pos 150:"), std::string::npos);
}

TEST(DumpIndexPath, RefusesIndicesAndCodesWithoutLabels) {
    const std::vector<int> states{5, 64};
    // Index 2 is past the end, -2 is not the gap mark, and index 1 finds code 64, one past the
    // last 3-mer.
    EXPECT_THROW(dumpIndexPath({{2, 0}}, states, states, 3, 3), std::runtime_error);
    EXPECT_THROW(dumpIndexPath({{-2, 0}}, states, states, 3, 3), std::runtime_error);
    EXPECT_THROW(dumpIndexPath({{1, 0}}, states, states, 3, 3), std::runtime_error);
}

TEST(DumpEventStates, ShowsValuesAboveTheThreshold) {
    std::vector<float> values(2 * 65, 0.01f);
    values[5] = 0.5f;
    values[64] = 0.3f;
    values[65 + 21] = 0.9f;
    // With 65 columns for k = 3, column 64 follows the 64 k-mers and prints as [].
    EXPECT_EQ(dumpEventStates(MatView<const float>(values.data(), 2, 65), 3),
              "2 events, 65 states\n"
              "\n"
              ">>> Event 0<<<\n"
              "state 5 (ACC): 0.5\n"
              "state 64 ([]): 0.3\n"
              ">>> Event 1<<<\n"
              "state 21 (CCC): 0.9");

    // Log values: the threshold is -2.3.
    std::vector<double> logs{-5.0, -1.0, -2.0, -3.0};
    EXPECT_EQ(dumpEventStates(MatView<const double>(logs.data(), 1, 4), 1),
              "1 events, 4 states\n\n>>> Event 0<<<\nstate 1 (C): -1\nstate 2 (G): -2");

    std::vector<float> many(250 * 4, 0.0f);
    const std::string text = dumpEventStates(MatView<const float>(many.data(), 250, 4), 1);
    // The header gives the full event count although only events 0 to 199 are listed.
    EXPECT_EQ(text.rfind("250 events, 4 states", 0), 0u);
    EXPECT_NE(text.find(">>> Event 199<<<"), std::string::npos);
    EXPECT_EQ(text.find(">>> Event 200<<<"), std::string::npos);
}

TEST(DumpEventStates, BandRowsStartAtTheirOwnStates) {
    std::vector<float> band{0.2f, 0.0f, 0.0f, 0.7f};
    // Row 1 starts at state 64, so its second value belongs to state 65, which prints without a
    // label.
    const StateBandView<const float> view(band.data(), 2, 2, 2, 1, {3, 64}, 65);
    EXPECT_EQ(dumpEventStates(view, 3),
              "2 events, 65 states\n\n>>> Event 0<<<\nstate 3 (AAT): 0.2\n>>> Event 1<<<\nstate 65: 0.7");
    const StateBandView<const float> negative(band.data(), 1, 2, 2, 1, {-1}, 65);
    EXPECT_EQ(dumpEventStates(negative, 3), "1 events, 65 states\n\n>>> Event 0<<<\nstate -1: 0.2");
    // Two rows need two start states.
    const StateBandView<const float> missingStarts(band.data(), 2, 2, 2, 1, {0}, 65);
    EXPECT_THROW(dumpEventStates(missingStarts, 3), std::runtime_error);
}

TEST(DumpDataView, ListsLabelsInTheVectorForm) {
    const std::vector<int> codes{5, 20, 64};
    EXPECT_EQ(dumpDataView(codes, 3, false, 100), "[size 3, capacity 4] {ACC; CCA; []}");
    // Over the limit, only the ends are shown, unless the flag in the next call asks for the full
    // list.
    EXPECT_EQ(dumpDataView(VecView<const int>(codes), 3, false, 1), "[size 3, capacity 4] {ACC; ...; []}");
    EXPECT_EQ(dumpDataView(codes, 3, true, 1), "[size 3, capacity 4] {ACC; CCA; []}");
    const std::string empty = dumpDataView(std::vector<int>{}, 3, false, 100);
    EXPECT_EQ(empty.rfind("[type  ", 0), 0u);
    EXPECT_NE(empty.find(", size 0, stride 1] {}"), std::string::npos);
    EXPECT_THROW(dumpDataView(std::vector<int>{65}, 3, false, 100), std::runtime_error);
    EXPECT_THROW(dumpDataView(std::vector<int>{-1}, 3, false, 100), std::runtime_error);
}

TEST(DumpPathSequence, OneMiddleBasePerChangeOfState) {
    // Codes 0, 1, 6 and 27 are AAA, AAC, ACG and CGT, whose middle bases spell AACG.
    EXPECT_EQ(dumpPathSequence({0, 0, 1, 6, 6, 27}, 3), "AACG");
    EXPECT_EQ(dumpPathSequence({-1, -1, 6}, 3), "C");
    std::vector<int> changes;
    for (int i = 0; i < 150; ++i) {
        changes.push_back(i % 2 == 0 ? 0 : 63);
    }
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += i % 2 == 0 ? 'A' : 'T';
    }
    EXPECT_EQ(dumpPathSequence(changes, 3), expected + "...");
    // A -1 is skipped before the first state but refused after one.
    EXPECT_THROW(dumpPathSequence({6, -1}, 3), std::runtime_error);
    EXPECT_THROW(dumpPathSequence({256}, 4), std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore
