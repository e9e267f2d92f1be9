// The paired-read pre-aligner: level and spread of each strand's template
// segment, the prior alignment it stores, and what it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/ReadMDAligner.h"

namespace {

using AsyncCaller::ReadHolderMD;
using BasecallPipeline::ReadMDAligner;

BasecallPipeline::ReadMDAligner MakeAligner() {
    std::vector<std::int32_t> scores(64 * 64, -100);
    for (int i = 0; i < 64; ++i) {
        scores[static_cast<std::size_t>(i * 65)] = 100;
    }
    // The aligner copies the table: it outlives the vector.
    return ReadMDAligner(skua::data_wrappers::MatView<const std::int32_t>(scores.data(), 64, 64), 500, 300,
                         10, 1000);
}

// Strands of `samples` samples whose template segment [10, 10 + length) is
// at `level`, with far-off samples around it.
ReadHolderMD Pair(std::int16_t level1, std::int16_t level2, std::uint64_t length,
                  std::vector<std::int32_t> labels1, std::vector<std::int32_t> labels2) {
    ReadHolderMD pair;
    std::vector<std::int16_t> raw1(length + 20, 3000);
    std::vector<std::int16_t> raw2(length + 20, -3000);
    for (std::uint64_t i = 10; i < 10 + length; ++i) {
        raw1[i] = level1;
        raw2[i] = level2;
    }
    pair.SetStrandSignal(raw1, raw2, 10, true, 0.25f);
    pair.SetStrandLabels(labels1, labels2, 10, true);
    // Two reads, as a molecule's strands are: a read is never paired with
    // itself.
    pair.info1.read_id = "strand1";
    pair.info2.read_id = "strand2";
    for (auto* info : {&pair.info1, &pair.info2}) {
        info->template_start = 10;
        info->template_length = length;
        info->duration = length + 20;
    }
    return pair;
}

TEST(ReadMDAligner, MedianAndMadOfTheTemplateSegments) {
    // Even count: the mean of the two middle samples; the MAD likewise.
    EXPECT_EQ(ReadMDAligner::SegmentMedianAndMad({100, 1, 5, 3, 9, 100}, 1, 4), (std::pair{4.0f, 2.0f}));
    EXPECT_EQ(ReadMDAligner::SegmentMedianAndMad({1, 5, 3}, 0, 3), (std::pair{3.0f, 2.0f}));
    // Clipped to the signal; nothing left gives (0, 0).
    EXPECT_EQ(ReadMDAligner::SegmentMedianAndMad({1, 5, 3}, 1, 10), (std::pair{4.0f, 1.0f}));
    EXPECT_EQ(ReadMDAligner::SegmentMedianAndMad({1, 5, 3}, 7, 2), (std::pair{0.0f, 0.0f}));

    auto aligner = MakeAligner();
    const std::vector<std::int32_t> labels{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ReadHolderMD pair = Pair(400, 420, 100, labels, labels);
    EXPECT_TRUE(aligner.Preprocess(pair));
    EXPECT_FLOAT_EQ(pair.info1.median, 102.5f);
    EXPECT_FLOAT_EQ(pair.info2.median, 107.5f);
    EXPECT_FLOAT_EQ(pair.info1.mad, 0.0f);
    // The alignment is stored and the segments narrowed to the aligned span.
    EXPECT_EQ(pair.alignment_step, 10u);
    EXPECT_FALSE(pair.alignment.empty());
    EXPECT_EQ(pair.info1.template_start, 10u);
    EXPECT_EQ(pair.info1.template_length, 100u);
}

TEST(ReadMDAligner, RefusesSingleReadsAndPairsAlignedAtOnePosition) {
    auto aligner = MakeAligner();
    EXPECT_TRUE(aligner.IsAligner());
    AsyncCaller::ReadHolder1D single;
    try {
        aligner.Preprocess(single);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReadMDAligner can only preprocess 1d2 data.");
    }
    ReadHolderMD pair = Pair(400, 420, 100, {7}, {7});
    EXPECT_FALSE(aligner.Preprocess(pair));
    EXPECT_TRUE(pair.alignment.empty());
    EXPECT_EQ(pair.info1.template_length, 100u);  // left as it was
    EXPECT_FLOAT_EQ(pair.info1.median, 102.5f);   // measured before the alignment
}

}  // namespace
