/*
 * Exercises how the base pipeline classes treat holders, chunks and runner reservations. A holder
 * carries a dimension number, 0 for a single read and 1 for a pair; ReadProcessor and
 * FileProcessor branch on it and then work on the concrete type, so an unknown number and a wrong
 * type fail in different ways. Moves are checked from both ends, receiver and emptied source. The
 * caller part shows that a runner reservation lives as long as its token.
 */
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ChunkCaller.h"
#include "pipeline/FileProcessor.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/ReadProcessor.h"

namespace {

using namespace AsyncCaller;

// A holder whose dimension claims something its type is not.
class OddHolder : public ReadHolder {
public:
    explicit OddHolder(std::int32_t dim) : ReadHolder(dim) {}
    void Clear() override {}
    std::int32_t GetPriority() const override { return 0; }
    void SetPriority(std::int32_t) override {}
    std::uint64_t GetReadTag() const override { return 0; }
    void SetReadTag(std::uint64_t) override {}
    std::uint64_t GetNumSamples() const override { return 0; }
    std::uint64_t GetNumEvents() const override { return 0; }
    std::int32_t GetClientId() const override { return 0; }
    void ClearRawData() override {}
    void Aggregate() override {}
    std::uint64_t GetSequenceLength() const override { return 0; }
    ChunkList DistributeData(std::uint64_t, std::uint64_t) override { return {}; }
    std::string GetSummaryFields(const std::string&, const Common::ValueFormatter&) const override {
        return {};
    }
};

TEST(ReadProcessorBase, ScalesSingleReadsByMedianAndMad) {
    struct Case {
        std::vector<std::int16_t> raw;
        std::int16_t offset;
        float scale;
        float median;
        float mad;
    };
    // Expected values are in scaled units. For 10, 20, 30, 40 the median is the mean of 20 and 30,
    // and the deviations 15, 5, 5, 15 give (5 + 15) / 2 = 10. In the third row the raw median 3
    // becomes (3 + 7) * 0.5 = 5, while the offset cancels out of the MAD, leaving 1 * 0.5. No
    // samples give zeros.
    const std::vector<Case> cases = {
        {{10, 20, 30, 40}, 0, 1.0f, 25.0f, 10.0f},
        {{1, 2, 3, 4, 100}, 0, 1.0f, 3.0f, 1.0f},
        {{1, 2, 3, 4, 100}, 7, 0.5f, 5.0f, 0.5f},
        {{}, 0, 1.0f, 0.0f, 0.0f},
    };
    ReadProcessor processor;
    EXPECT_FALSE(processor.IsAligner());
    for (const Case& c : cases) {
        ReadHolder1D read;
        // SetRawData with true as its third argument empties the vector it is given, and the table
        // is const, so a copy goes in.
        std::vector<std::int16_t> raw = c.raw;
        read.SetRawData(raw, c.offset, true, c.scale);
        read.info.duration = c.raw.size();
        // A leftover start of 3 shows that Preprocess resets the template to the whole read, from
        // 0 to the full duration.
        read.info.template_start = 3;
        EXPECT_TRUE(processor.Preprocess(read));
        EXPECT_EQ(read.info.template_start, 0u);
        EXPECT_EQ(read.info.template_length, c.raw.size());
        EXPECT_FLOAT_EQ(read.info.median, c.median);
        EXPECT_FLOAT_EQ(read.info.mad, c.mad);
        EXPECT_FLOAT_EQ(read.info.scaling_median, c.median);
        EXPECT_FLOAT_EQ(read.info.scaling_mad, c.mad);
    }
}

// For a pair, Preprocess fills median, MAD and template length per strand but leaves the scaling
// values alone, unlike for a single read. The presets 9 and 8 differ from the computed 25 and 1,
// so an overwrite would show.
TEST(ReadProcessorBase, PairsKeepTheirScalingPair) {
    ReadHolderMD pair;
    std::vector<std::int16_t> s1 = {10, 20, 30, 40};
    std::vector<std::int16_t> s2 = {1, 2, 3, 4, 100};
    pair.SetStrandSignal(s1, s2, 0, true, 1.0f);
    pair.info1.duration = 4;
    pair.info2.duration = 5;
    pair.info1.scaling_median = 9.0f;
    pair.info2.scaling_mad = 8.0f;
    ReadProcessor processor;
    EXPECT_TRUE(processor.Preprocess(pair));
    EXPECT_FLOAT_EQ(pair.info1.median, 25.0f);
    EXPECT_FLOAT_EQ(pair.info1.mad, 10.0f);
    EXPECT_FLOAT_EQ(pair.info2.median, 3.0f);
    EXPECT_FLOAT_EQ(pair.info2.mad, 1.0f);
    EXPECT_EQ(pair.info2.template_length, 5u);
    EXPECT_FLOAT_EQ(pair.info1.scaling_median, 9.0f);
    EXPECT_FLOAT_EQ(pair.info2.scaling_mad, 8.0f);
}

TEST(ReadProcessorBase, RefusesUnknownAndMismatchedHolders) {
    ReadProcessor processor;
    OddHolder unknown(5);
    try {
        processor.Preprocess(unknown);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unrecognized read dimensionality.");
    }
    // Dimension 0 passes the dimension check as a single read, and the cast to the concrete holder
    // then fails, hence bad_cast instead of runtime_error.
    OddHolder mismatched(0);
    EXPECT_THROW(processor.Preprocess(mismatched), std::bad_cast);
}

TEST(FileProcessorBase, QueuesMovedReadsAndHandsThemOver) {
    FileProcessor processor;
    ReadHolder1D single;
    single.info.read_id = "one";
    std::vector<std::int16_t> raw = {1, 2, 3};
    single.SetRawData(raw, 0, true, 1.0f);
    processor.ProcessRead(single, 0);
    EXPECT_TRUE(single.raw.empty());
    ReadHolderMD pair;
    pair.info1.read_id = "two";
    processor.ProcessRead(pair, 3);
    EXPECT_EQ(processor.NumQueuedReads(), 2u);

    OddHolder unknown(2);
    try {
        processor.ProcessRead(unknown, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unrecognized read-holder dimension value.");
    }
    EXPECT_EQ(processor.NumQueuedReads(), 2u);

    ReadList out;
    // TakeReads appends: with one entry already in the list, the two queued reads land behind it
    // in arrival order and the queue is left empty.
    out.push_back(std::make_unique<ReadHolder1D>());
    processor.TakeReads(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(processor.NumQueuedReads(), 0u);
    auto it = std::next(out.begin());
    EXPECT_EQ(dynamic_cast<ReadHolder1D&>(**it).info.read_id, "one");
    EXPECT_EQ(dynamic_cast<ReadHolder1D&>(**it).raw.size(), 3u);
    EXPECT_EQ(dynamic_cast<ReadHolderMD&>(**std::next(it)).info1.read_id, "two");
}

// A token that HasIdleRunner has filled in hands its runner back through ReleaseRunner when it is
// destroyed, so the caller must outlive the tokens that point to it. The fake records the runner
// numbers it gets back.
TEST(RunnerToken, ADroppedReservationIsReleased) {
    struct CountingCaller : ChunkCaller {
        CountingCaller() : ChunkCaller(100) {}
        bool HasIdleRunner(RunnerToken& token) override {
            token.caller = this;
            token.runner = 4;
            return true;
        }
        void ReleaseRunner(RunnerToken& token) override { released.push_back(token.runner); }
        bool IsBusy() override { return false; }
        void SubmitChunk(RunnerToken&, ChunkData*) override {}
        ChunkData* GetCompletedChunk(bool) override { return nullptr; }
        std::vector<int> released;
    };
    CountingCaller caller;
    EXPECT_EQ(caller.chunk_size, 100u);
    EXPECT_EQ(caller.qscore_offset, 0.0f);
    EXPECT_EQ(caller.qscore_scale, 1.0f);
    caller.SetQScoreParams(2.0f, 0.5f);
    EXPECT_EQ(caller.qscore_offset, 2.0f);
    EXPECT_EQ(caller.qscore_scale, 0.5f);
    {
        // This token has no caller set, so its destruction must release nothing; the single 4
        // recorded comes from the other one.
        ChunkCaller::RunnerToken unused;
        ChunkCaller::RunnerToken reserved;
        caller.HasIdleRunner(reserved);
    }
    EXPECT_EQ(caller.released, std::vector<int>{4});
}

TEST(ReadHolderMD, MovesGettersAndClear) {
    ReadHolderMD pair;
    EXPECT_EQ(pair.dimension, 1);
    pair.SetReadTag(12);
    pair.SetPriority(1);
    pair.info1.client_id = 3;
    pair.info2.client_id = 4;
    pair.info1.template_length = 400;
    pair.info2.template_length = 520;
    pair.model_stride = 5;
    EXPECT_EQ(pair.info2.read_tag, 12u);
    EXPECT_EQ(pair.info2.priority, 1);
    EXPECT_EQ(pair.GetReadTag(), 12u);
    EXPECT_EQ(pair.GetPriority(), 1);
    EXPECT_EQ(pair.GetClientId(), 3);
    // 520 is the longer of the two template lengths, and 520 / 5 = 104 events; the client id 3
    // comes from the first strand.
    EXPECT_EQ(pair.GetNumSamples(), 520u);
    EXPECT_EQ(pair.GetNumEvents(), 104u);
    try {
        pair.GetSequenceLength();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "GetSequenceLength() method not available for multi-dimensional implementation.");
    }

    std::vector<std::int16_t> s1 = {1, 2}, s2 = {3};
    std::vector<std::int32_t> l1 = {5}, l2 = {6, 7};
    // The flag before the scale chooses between copying (false, s1 keeps its 2 samples) and taking
    // the vectors (true for the labels, l1 ends empty).
    pair.SetStrandSignal(s1, s2, 2, false, 0.25f);
    pair.SetStrandLabels(l1, l2, 10, true);
    EXPECT_EQ(s1.size(), 2u);
    EXPECT_TRUE(l1.empty());
    pair.alignment = {0, 10};
    pair.alignment_step = 10;
    pair.sequence = "ACG";

    ReadHolderMD moved(std::move(pair));
    EXPECT_EQ(moved.raw1.size(), 2u);
    EXPECT_EQ(moved.labels2.size(), 2u);
    EXPECT_EQ(moved.label_stride, 10u);
    EXPECT_EQ(moved.alignment.size(), 2u);
    EXPECT_EQ(moved.sequence, "ACG");
    EXPECT_EQ(moved.pa_scale, 0.25f);
    EXPECT_EQ(moved.GetReadTag(), 12u);
    // The strand infos are reset by the move, so the source's read tag falls back to 0, while its
    // dimension stays 1 and still marks it as a pair.
    EXPECT_EQ(pair.dimension, 1);
    EXPECT_TRUE(pair.raw1.empty() && pair.labels2.empty() && pair.alignment.empty());
    EXPECT_EQ(pair.info1.read_tag, 0u);
    EXPECT_EQ(pair.label_stride, 0u);
    EXPECT_TRUE(pair.sequence.empty());

    moved.ClearRawData();
    EXPECT_TRUE(moved.raw1.empty() && moved.raw2.empty() && moved.alignment.empty());
    EXPECT_EQ(moved.alignment_step, 0u);
    EXPECT_EQ(moved.label_stride, 10u);
}

// Reset puts the scaling, score and moves back to their defaults but leaves the chunk id and the
// sequence, so a reused chunk still carries the old bases until they are overwritten.
TEST(ChunkDataReset, ClearsResultsAndKeepsIdentity) {
    ChunkData1D chunk;
    chunk.chunk_id = 3;
    chunk.sequence = "AC";
    chunk.raw_offset = 5;
    chunk.raw_scale = 2.0f;
    chunk.score = 1.0f;
    chunk.moves = {1};
    chunk.Reset();
    EXPECT_EQ(chunk.chunk_id, 3);
    EXPECT_EQ(chunk.sequence, "AC");
    EXPECT_EQ(chunk.raw_offset, 0);
    EXPECT_EQ(chunk.raw_scale, 1.0f);
    EXPECT_EQ(chunk.score, 0.0f);
    EXPECT_TRUE(chunk.moves.empty());

    ChunkDataMD pair_chunk;
    EXPECT_EQ(pair_chunk.dimension, 1);
    pair_chunk.alignment = {1, 2};
    pair_chunk.num_samples2 = 9;
    pair_chunk.raw_scale1 = 3.0f;
    pair_chunk.Reset();
    EXPECT_TRUE(pair_chunk.alignment.empty());
    EXPECT_EQ(pair_chunk.num_samples2, 0u);
    EXPECT_EQ(pair_chunk.raw_scale1, 1.0f);
}

}  // namespace
