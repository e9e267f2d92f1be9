// The prior alignment of a read pair, its cutting into pair chunks, the
// mismatch table and the stitching of pair chunk calls.

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "pipeline/MismatchData.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/StrandAligner.h"

namespace {

using AsyncCaller::ChunkDataMD;
using AsyncCaller::ReadHolderMD;
using AsyncCaller::StrandAligner;
using ::testing::ElementsAre;

// Hands back a fixed path, whatever it is given.
class FixedAligner : public PairAlignment::Aligner {
public:
    // The path is held by value and copied out on each Align() call, so one aligner can answer
    // repeated calls alike. A column {i, j} pairs label i of strand 1 with label j of strand 2,
    // and -1 marks a gap on that side.
    explicit FixedAligner(PairAlignment::AlignmentColumns path) : path_(std::move(path)) {}
    int Align(const PairAlignment::SymbolView&, const PairAlignment::SymbolView&,
              PairAlignment::AlignmentColumns& alignment) override {
        alignment = path_;
        return 0;
    }

private:
    PairAlignment::AlignmentColumns path_;
};

// The template lengths, 900 and 700, are far longer than the few labels cover, so a test can tell
// a segment narrowed by AlignStrands() from one left alone. Four labels at stride 10 cover only 40
// samples.
ReadHolderMD LabelledPair(std::vector<std::int32_t> labels1, std::vector<std::int32_t> labels2,
                          std::uint64_t stride) {
    ReadHolderMD pair;
    pair.SetStrandLabels(labels1, labels2, stride, true);
    pair.info1.template_start = 100;
    pair.info1.template_length = 900;
    pair.info2.template_start = 50;
    pair.info2.template_length = 700;
    return pair;
}

// Aligner step and label stride are both 10, so four labels give four map entries, and both
// segments shrink to 4 x 10 = 40 samples. With no label left over on either strand, neither start
// moves.
TEST(AlignStrands, DiagonalPathMapsEveryStep) {
    ReadHolderMD pair = LabelledPair({0, 1, 2, 3}, {0, 1, 2, 3}, 10);
    StrandAligner aligner;
    aligner.aligner =
        std::make_unique<FixedAligner>(PairAlignment::AlignmentColumns{{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    aligner.step = 10;
    ASSERT_TRUE(pair.AlignStrands(aligner));
    EXPECT_THAT(pair.alignment, ElementsAre(0u, 10u, 20u, 30u));
    EXPECT_EQ(pair.alignment_step, 10u);
    EXPECT_EQ(pair.info1.template_start, 100u);
    EXPECT_EQ(pair.info1.template_length, 40u);
    EXPECT_EQ(pair.info2.template_start, 50u);
    EXPECT_EQ(pair.info2.template_length, 40u);
}

// Strand 1's label 0 faces a gap, so it is cut off and the start moves from 100 to 110. Strand 2
// is matched from its far end: its leftover last label is the first 10 samples of its segment,
// which moves that start from 50 to 60.
TEST(AlignStrands, GapsAndOverhangsShapeTheSpansAndTheMap) {
    // Strand 1 starts one label late and strand 2 has an insertion of one
    // label against strand 1's label 2; strand 2's last label is left over.
    ReadHolderMD pair = LabelledPair({9, 0, 1, 2, 3}, {0, 1, 7, 2, 3, 5}, 10);
    StrandAligner aligner;
    aligner.aligner = std::make_unique<FixedAligner>(
        PairAlignment::AlignmentColumns{{0, -1}, {1, 0}, {2, 1}, {-1, 2}, {3, 3}, {4, 4}, {-1, 5}});
    // Half the label stride, so the map has to interpolate between the P1 and P2 points listed
    // below. At 10 it gives 5 + 5 / 7 x 10 = 12.1, stored as 12; at 15 it gives 15 + 3 / 5 x 10 =
    // 21; at 20 it gives 25 + 3 / 8 x 10 = 28.75, stored as 28.
    aligner.step = 5;
    ASSERT_TRUE(pair.AlignStrands(aligner));
    // Aligned columns 1 to 5: labels 1..4 of strand 1, 0..4 of strand 2.
    EXPECT_EQ(pair.info1.template_start, 110u);
    EXPECT_EQ(pair.info1.template_length, 40u);
    EXPECT_EQ(pair.info2.template_start, 60u);  // 10 x 6 - 10 x 5 from the end
    EXPECT_EQ(pair.info2.template_length, 50u);
    // Strand 1's label 1 faces two strand-2 labels and spreads over them:
    // P1 = 0 5 12 17 25 35 40, P2 = 0 5 15 25 35 45 50; past the span the map
    // runs on to the ends of both label sequences.
    EXPECT_THAT(pair.alignment, ElementsAre(0u, 5u, 12u, 21u, 28u, 35u, 40u, 45u, 50u, 55u));
}

// Only column {1, 0} has a label on both sides, and one such column is too few for a map. The
// refusal must come before the segments are narrowed for good, so the lengths 900 and 700 are
// still there afterwards.
TEST(AlignStrands, OneAlignedColumnFailsAndChangesNothing) {
    ReadHolderMD pair = LabelledPair({0, 1}, {0, 1}, 10);
    StrandAligner aligner;
    aligner.aligner =
        std::make_unique<FixedAligner>(PairAlignment::AlignmentColumns{{0, -1}, {1, 0}, {-1, 1}});
    EXPECT_FALSE(pair.AlignStrands(aligner));
    EXPECT_TRUE(pair.alignment.empty());
    EXPECT_EQ(pair.info1.template_start, 100u);
    EXPECT_EQ(pair.info1.template_length, 900u);
    EXPECT_EQ(pair.info2.template_length, 700u);
}

TEST(AlignStrands, StrandsWhoseLabelsAgreeTooLittleAreNotAligned) {
    // The agreement is the share of the longer strand's labels that the path
    // pairs with an equal label: gap columns and unequal pairs count against
    // it, so an aligner that aligns only the labels that happen to agree
    // does not make two unrelated reads look like one molecule.
    struct Case {
        const char* name;
        std::vector<std::int32_t> labels1;
        std::vector<std::int32_t> labels2;
        PairAlignment::AlignmentColumns path;
        float agreement;
    };
    const std::vector<Case> cases{
        {"equal strands", {0, 1, 2, 3}, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 1.0f},
        {"one label in four differs", {0, 1, 2, 3}, {0, 1, 9, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 0.75f},
        // Two equal labels aligned, the rest gaps: 2 of the 8 labels of strand 2.
        {"few aligned columns",
         {0, 1, 2, 3},
         {0, 5, 6, 7, 8, 9, 10, 3},
         {{0, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {-1, 4}, {-1, 5}, {-1, 6}, {1, -1}, {2, -1}, {3, 7}},
         0.25f},
    };
    for (const Case& c : cases) {
        // A threshold of 0 accepts each case, even the one at 0.25; a threshold of 0.5 refuses
        // that one alone.
        for (const float least : {0.0f, 0.5f}) {
            ReadHolderMD pair = LabelledPair(c.labels1, c.labels2, 10);
            StrandAligner aligner;
            aligner.aligner = std::make_unique<FixedAligner>(c.path);
            aligner.min_agreement = least;
            const bool aligned = pair.AlignStrands(aligner);
            // The share is left in the aligner whether or not the pair is accepted, so a caller
            // can read how far a refused pair fell short.
            EXPECT_FLOAT_EQ(aligner.agreement, c.agreement) << c.name;
            EXPECT_EQ(aligned, c.agreement >= least) << c.name << " " << least;
            EXPECT_EQ(pair.strands_aligned, aligned) << c.name;
            EXPECT_EQ(pair.alignment.empty(), !aligned) << c.name;
            // Each path pairs labels in its first and last columns, so an accepted pair keeps all
            // four labels of strand 1, 40 samples.
            EXPECT_EQ(pair.info1.template_length, aligned ? 40u : 900u) << c.name;
            // The flag travels with the pair and outlives its alignment.
            ReadHolderMD moved(std::move(pair));
            moved.ClearRawData();
            EXPECT_EQ(moved.strands_aligned, aligned) << c.name;
        }
    }
}

// A pair of T1 and T2 template samples with a linear map every 10 samples.
ReadHolderMD CutPair(std::uint64_t t1, std::uint64_t t2) {
    ReadHolderMD pair;
    std::vector<std::int16_t> raw1(t1, 1);
    std::vector<std::int16_t> raw2(t2, 2);
    pair.SetStrandSignal(raw1, raw2, 10, true, 0.5f);
    pair.info1.template_length = t1;
    pair.info2.template_length = t2;
    // The strands get different medians and MADs, so a chunk scaled with the other strand's values
    // would show up.
    pair.info1.median = 100.0f;
    pair.info1.mad = 2.0f;
    pair.info2.median = 50.0f;
    pair.info2.mad = 4.0f;
    pair.info1.read_tag = pair.info2.read_tag = 42;
    pair.info1.priority = 1;
    // The overlap counts events of model_stride samples, 5 x 2 = 10, which here is exactly one map
    // step.
    pair.model_stride = 2;
    pair.overlap = 5;  // 10 samples
    pair.alignment_step = 10;
    for (std::uint64_t t = 0; t < t1 / 10; ++t) {
        // Entry t is the distance into strand 2 that faces sample 10 x t of strand 1: for 1000 and
        // 2000 samples, entry 3 is 3 x 10 x 2000 / 1000 = 60. Multiplying before dividing keeps
        // integer division from cutting the ratio of the lengths to a whole number.
        pair.alignment.push_back(t * 10 * t2 / t1);
    }
    return pair;
}

// Turns each chunk's strand-1 pointer back into a [begin, end) range of pair.raw1. This works only
// because the chunks point into the pair's own buffer, so the pair must outlive them and raw1 must
// not be reallocated in between.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Strand1Spans(const ReadHolderMD& pair,
                                                                  const AsyncCaller::ChunkList& chunks) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& c : chunks) {
        const auto& md = static_cast<const ChunkDataMD&>(*c);
        const auto begin = static_cast<std::uint64_t>(md.raw_data1 - pair.raw1.data());
        out.emplace_back(begin, begin + md.num_samples1);
    }
    return out;
}

// The limit of 300 events is 600 samples, so 1000 samples take two chunks. The cut falls at 500,
// and the first chunk runs on by the 10 samples of overlap to 510.
TEST(DistributePair, CutsOnTheStepAndMatchesStrandTwoFromItsEnd) {
    ReadHolderMD pair = CutPair(1000, 1000);
    const AsyncCaller::ChunkList chunks = pair.DistributeData(300, 2);
    ASSERT_EQ(chunks.size(), 2u);
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_THAT(Strand1Spans(pair, chunks), ElementsAre(Span{0, 510}, Span{500, 1000}));
    const auto& first = static_cast<const ChunkDataMD&>(*chunks.front());
    const auto& second = static_cast<const ChunkDataMD&>(*chunks.back());
    // Map distances count back from the end of strand 2: the first chunk faces its last 510
    // samples, which begin at 1000 - 510 = 490, and the second faces its first 500.
    EXPECT_EQ(first.raw_data2 - pair.raw2.data(), 490);
    EXPECT_EQ(first.num_samples2, 510u);
    EXPECT_EQ(second.raw_data2 - pair.raw2.data(), 0);
    EXPECT_EQ(second.num_samples2, 500u);
    EXPECT_EQ(first.num_events1, 255u);
    EXPECT_EQ(first.alignment.size(), 51u);
    EXPECT_EQ(first.alignment[50], 500u);
    EXPECT_EQ(second.alignment.size(), 50u);
    // A chunk's map is counted from the chunk's own start: this entry is 500 in the pair's map and
    // 0 here.
    EXPECT_EQ(second.alignment[0], 0u);
    EXPECT_EQ(second.alignment[1], 10u);
    EXPECT_EQ(first.alignment_step, 10u);
    // The median is folded into the offset in raw units: 100 / 0.5 = 200 for strand 1 and 50 / 0.5
    // = 100 for strand 2. A sample at the median then comes out as 0.
    EXPECT_EQ(first.raw_offset1, 10 - 200);
    EXPECT_EQ(first.raw_offset2, 10 - 100);
    // For normally distributed samples 1.4826 times the MAD estimates the standard deviation, so
    // this scale takes raw units to standard deviations: 0.5 / 2.9652, about 0.169.
    EXPECT_FLOAT_EQ(first.raw_scale1, 0.5f / (1.4826f * 2.0f));
    EXPECT_FLOAT_EQ(second.raw_scale2, 0.5f / (1.4826f * 4.0f));
    EXPECT_EQ(first.read_tag, 42u);
    EXPECT_EQ(first.priority, 1);
    // Cutting does not number the chunks for submission: SubmissionOrder hands out its numbers
    // from 0, so -1 cannot clash with one of them.
    EXPECT_EQ(first.chunk_id, -1);
    EXPECT_EQ(second.chunk_index, 1u);
    EXPECT_EQ(second.num_chunks, 2u);
    // Each chunk carries its own place in the list, and that iterator must still hold in the list
    // the caller receives.
    EXPECT_EQ(chunks.front()->position, chunks.begin());
}

// 250 events are 500 samples. Two chunks would advance by 500 and need 510 with the overlap, so a
// third is added. The cuts at 333.3 and 666.7 are rounded up to the map step, 340 and 670, and
// each chunk but the last ends 10 samples past the next one's start.
TEST(DistributePair, AddsAChunkWhenOneWouldNotFit) {
    ReadHolderMD pair = CutPair(1000, 1000);
    const AsyncCaller::ChunkList chunks = pair.DistributeData(250, 2);
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_THAT(Strand1Spans(pair, chunks), ElementsAre(Span{0, 350}, Span{340, 680}, Span{670, 1000}));
}

// The spans are the halves of the three in the test above: 0 to 350 is cut at 175, rounded up to
// 180, and its first half ends at 190. Uncut, 350 samples would face about 700 of strand 2, over
// the 600 allowed; 190 face about 380.
TEST(DistributePair, SplitsChunksWhoseSecondStrandIsTooLong) {
    ReadHolderMD pair = CutPair(1000, 2000);
    const AsyncCaller::ChunkList chunks = pair.DistributeData(300, 2);
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_THAT(Strand1Spans(pair, chunks), ElementsAre(Span{0, 190}, Span{180, 350}, Span{340, 520},
                                                        Span{510, 680}, Span{670, 850}, Span{840, 1000}));
    std::uint64_t index = 0;
    for (const auto& c : chunks) {
        // Index and count describe the list after splitting, so the halves are numbered without
        // gaps or repeats.
        EXPECT_EQ(c->chunk_index, index++);
        EXPECT_EQ(c->num_chunks, 6u);
        EXPECT_LE(static_cast<const ChunkDataMD&>(*c).num_samples2, 600u);
    }
    // Twice as long again: even the halves do not fit.
    ReadHolderMD longer = CutPair(1000, 4000);
    EXPECT_TRUE(longer.DistributeData(300, 2).empty());
}

// The two kinds of refusal differ: a call without an alignment throws, while a pair whose segments
// or map do not fit its signal gives an empty list.
TEST(DistributePair, RefusesPairsWithoutAlignmentOrOutsideTheirSignals) {
    ReadHolderMD unaligned;
    try {
        unaligned.DistributeData(300, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to call DistributeData() without successful prior alignment.");
    }
    // Segments from a file may claim more signal than there is.
    ReadHolderMD shifted = CutPair(1000, 1000);
    // A segment of 1000 samples from 500 on would end at 1500, past the 1000 samples held, and
    // chunks would point outside the buffer.
    shifted.info1.template_start = 500;
    EXPECT_TRUE(shifted.DistributeData(300, 2).empty());
    ReadHolderMD short_map = CutPair(1000, 1000);
    // Twenty entries reach only to strand-1 sample 199, while the cut at 500 needs entry 50.
    short_map.alignment.resize(20);  // rounding up passes the map's end
    EXPECT_TRUE(short_map.DistributeData(300, 2).empty());
}

class MismatchDataTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a returned path holds its table only until the next
    // call. The stream is flushed and closed on return, before the caller opens the path.
    std::string Write(const std::vector<std::string>& cells, const std::string& header = "prob") {
        const std::string path = folder_.File("mismatch.tsv");
        std::ofstream out(path);
        out << header << "\n";
        for (const std::string& cell : cells) {
            out << cell << "\n";
        }
        return path;
    }
    quarro_test::TempFolder folder_;
};

// Scores are natural logarithms cut towards 0, not rounded: 0.25 gives -138.6 and is stored as
// -138, and 1e-3 gives -690.8 and is stored as -690. A probability of 1 is the highest score, 0.
TEST_F(MismatchDataTest, ScoresAreHundredTimesTheLogarithm) {
    std::vector<std::string> cells(4096, "0.25");
    cells[0] = "1";
    cells[1] = "0.5";
    cells[4095] = "1e-3";
    const std::vector<std::int32_t> scores = AsyncCaller::LoadMismatchData(Write(cells));
    ASSERT_EQ(scores.size(), 4096u);
    EXPECT_EQ(scores[0], 0);
    EXPECT_EQ(scores[1], -69);
    EXPECT_EQ(scores[2], -138);
    EXPECT_EQ(scores[4095], -690);
}

// Each case has a single fault. Rows in the messages count from 1 and leave out the header, so
// bad_row 7 is reported as row 8. Zero and negative cells are refused because they have no finite
// logarithm.
TEST_F(MismatchDataTest, RefusesBadTables) {
    struct Case {
        std::size_t rows;
        std::size_t bad_row;
        std::string bad_cell;
        std::string header;
        std::string message;
    };
    const std::vector<Case> cases = {
        {4095, 0, "0.5", "prob", "Unexpected size of mismatch data."},
        {4097, 0, "0.5", "prob", "Unexpected size of mismatch data."},
        {4096, 0, "0.5", "p", "has no column \"prob\""},
        {4096, 7, "", "prob", "row 8 is empty"},
        {4096, 9, "abc", "prob", "row 10 is not a number"},
        {4096, 9, "0.5x", "prob", "row 10 is not a number"},
        {4096, 3, "0", "prob", "row 4 is not above 0"},
        {4096, 3, "-0.1", "prob", "row 4 is not above 0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> cells(c.rows, "0.5");
        cells[c.bad_row] = c.bad_cell;
        try {
            AsyncCaller::LoadMismatchData(Write(cells, c.header));
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

// The bundled table: strand-2 labels counted against strand-1 labels, rows
// normalised. Each row's most likely label is the strand-1 label itself,
// and its probabilities sum to 1 (up to the scores' truncation to integers).
TEST(BundledMismatchData, LoadsAsRowsOfProbabilities) {
    const std::vector<std::int32_t> scores =
        AsyncCaller::LoadMismatchData(std::string(QUARRO_SOURCE_DIR) + "/data/dna_qro001_1d2_mismatch.tsv");
    ASSERT_EQ(scores.size(), 4096u);
    for (std::size_t i = 0; i < 64; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < 64; ++j) {
            const std::int32_t score = scores[64 * i + j];
            EXPECT_LE(score, 0);
            if (j != i) {
                EXPECT_LT(score, scores[64 * i + i]) << "row " << i << ", label " << j;
            }
            // Undoes the scaling of the loader: -69 becomes exp(-0.69), about 0.50.
            sum += std::exp(score / 100.0);
        }
        // Cutting towards 0 raises a score by less than 1, and so a probability by about 1% at
        // most, well within this tolerance.
        EXPECT_NEAR(sum, 1.0, 0.05) << "row " << i;
    }
}

// The character '+' is 43, quality 10 at the usual offset of 33. Strand 2 takes what halving
// leaves, so an odd total is kept: 21 events become 10 and 11.
std::unique_ptr<ChunkDataMD> CalledChunk(const std::string& sequence, float score, std::uint64_t events) {
    auto chunk = std::make_unique<ChunkDataMD>();
    chunk->sequence = sequence;
    chunk->qstring = std::string(sequence.size(), '+');  // quality 10
    chunk->pair_score = score;
    chunk->num_events1 = events / 2;
    chunk->num_events2 = events - events / 2;
    return chunk;
}

// Takes over the chunks and queues them in the order given, which is the order Aggregate() joins
// them in. The overlap is in events; the stitching turns it into bases from the bases called per
// event.
ReadHolderMD StitchPair(std::vector<std::unique_ptr<ChunkDataMD>> chunks, std::uint64_t overlap) {
    ReadHolderMD pair;
    pair.info1.read_id = "a";
    pair.info2.read_id = "b";
    pair.overlap = overlap;
    for (auto& c : chunks) {
        pair.chunks.push_back(std::move(c));
    }
    return pair;
}

TEST(PairStitching, OneChunkIsTheCall) {
    std::vector<std::unique_ptr<ChunkDataMD>> chunks;
    chunks.push_back(CalledChunk("ACGTACGTAC", -20.0f, 20));
    ReadHolderMD pair = StitchPair(std::move(chunks), 4);
    pair.Aggregate();
    EXPECT_EQ(pair.sequence, "ACGTACGTAC");
    EXPECT_EQ(pair.qstring, "++++++++++");
    // The score is per base called: -20 over 10 bases.
    EXPECT_FLOAT_EQ(pair.strand_score, -2.0f);
    EXPECT_NEAR(pair.mean_qscore, 10.0f, 1e-4);
    EXPECT_TRUE(pair.chunks.empty());
}

TEST(PairStitching, IdenticalOverlapsJoinAtTheStartOfTheOverlap) {
    // 40 bases over 40 events: K = 2 x 4 = 8.
    std::vector<std::unique_ptr<ChunkDataMD>> chunks;
    // The last 8 bases here and the first 8 of the next chunk are both ACGTTGCA, so 12 bases are
    // kept from this chunk and all 20 of the next, 32 in all.
    chunks.push_back(CalledChunk("AAAAAAAAAAAAACGTTGCA", -10.0f, 20));
    chunks.push_back(CalledChunk("ACGTTGCACCCCCCCCCCCC", -30.0f, 20));
    ReadHolderMD pair = StitchPair(std::move(chunks), 4);
    pair.Aggregate();
    EXPECT_EQ(pair.sequence,
              "AAAAAAAAAAAA"
              "ACGTTGCACCCCCCCCCCCC");
    EXPECT_EQ(pair.qstring.size(), pair.sequence.size());
    // The summed score is divided by the 40 bases of both chunks, not by the 32 of the joined
    // call, in which the shared 8 count once.
    EXPECT_FLOAT_EQ(pair.strand_score, -40.0f / 40.0f);
}

TEST(PairStitching, OtherLettersCompareAsA) {
    std::vector<std::unique_ptr<ChunkDataMD>> chunks;
    // The eight Ns match the eight As of the next chunk, so the join again falls at the start of
    // the overlap. The next chunk supplies those bases, and no N reaches the call.
    chunks.push_back(CalledChunk("CCCCCCCCCCCCNNNNNNNN", -10.0f, 20));
    chunks.push_back(CalledChunk("AAAAAAAAGGGGGGGGGGGG", -10.0f, 20));
    ReadHolderMD pair = StitchPair(std::move(chunks), 4);
    pair.Aggregate();
    EXPECT_EQ(pair.sequence,
              "CCCCCCCCCCCC"
              "AAAAAAAAGGGGGGGGGGGG");
}

TEST(PairStitching, FailuresLeaveTheCallEmpty) {
    {
        // The last chunk is shorter than the overlap.
        std::vector<std::unique_ptr<ChunkDataMD>> chunks;
        chunks.push_back(CalledChunk("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", -10.0f, 20));
        // At one base per event the overlap is 8 bases, and this chunk has only 6.
        chunks.push_back(CalledChunk("AAAAAA", -10.0f, 20));
        ReadHolderMD pair = StitchPair(std::move(chunks), 4);
        pair.Aggregate();
        EXPECT_TRUE(pair.sequence.empty());
        EXPECT_TRUE(pair.qstring.empty());
        EXPECT_EQ(pair.strand_score, 0.0f);
        // A successful call empties the list; after a failure the chunks stay with the pair.
        EXPECT_EQ(pair.chunks.size(), 2u);
    }
    {
        // A chunk that was not called.
        std::vector<std::unique_ptr<ChunkDataMD>> chunks;
        chunks.push_back(CalledChunk("ACGT", -10.0f, 20));
        // One empty chunk fails the whole pair, even though the chunk before it has bases.
        chunks.push_back(CalledChunk("", 0.0f, 20));
        ReadHolderMD pair = StitchPair(std::move(chunks), 4);
        pair.Aggregate();
        EXPECT_TRUE(pair.sequence.empty());
        EXPECT_EQ(pair.chunks.size(), 2u);
    }
    {
        // No events at all: the overlap is 0 rather than a NaN made integer.
        std::vector<std::unique_ptr<ChunkDataMD>> chunks;
        chunks.push_back(CalledChunk("ACGT", -10.0f, 0));
        chunks.push_back(CalledChunk("ACGT", -10.0f, 0));
        ReadHolderMD pair = StitchPair(std::move(chunks), 4);
        pair.Aggregate();
        EXPECT_TRUE(pair.sequence.empty());
    }
    {
        ReadHolderMD pair = StitchPair({}, 4);
        // With no chunks there is nothing to join, but an earlier call must still be cleared or it
        // would pass for the result.
        pair.sequence = "stale";
        pair.Aggregate();
        EXPECT_TRUE(pair.sequence.empty());
    }
}

}  // namespace
