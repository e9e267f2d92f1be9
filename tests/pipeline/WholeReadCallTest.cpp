// Whole simulated reads through trimming, chunking, the CPU chunk caller and
// stitching, as a buffered caller drives them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/loader/NNLoader.h"
#include "pipeline/ChunkCallerCpu.h"
#include "pipeline/CollectChunks.h"
#include "pipeline/DataTrimmer.h"
#include "pipeline/RandomModel.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/SimulatedReads.h"

namespace {

using AsyncCaller::ChunkData1D;
using AsyncCaller::ReadHolder1D;
using BasecallPipeline::ChunkCallerCpu;

// Median read identity that the bundled model must reach on the simulated
// reads, called as one chunk or as several (the model reaches about 0.88 to
// 0.90). It sits below the single-chunk accuracy test's 90 %, because whole
// reads add trimming and, cut into chunks, stitching at the chunk edges.
constexpr double ACCURACY_FLOOR = 0.86;

std::string BundledModel() { return std::string(QUARRO_SOURCE_DIR) + "/data/dna_qro001_fast.json"; }

BasecallPipeline::DataTrimmer Trimmer() {
    return BasecallPipeline::DataTrimmer(1000, 3, 5.0f, "dna", 10, 10.0f, 1.0f, false, 0.0f, 1.0f, 30.0f, 0,
                                         true, 0.0f, 1.0f);
}

// Trims, cuts into chunks of at most `max_events` events, calls them and
// stitches the read. False when the read could not be cut.
bool CallRead(ReadHolder1D& read, ChunkCallerCpu& caller, std::uint64_t max_events, std::uint64_t overlap) {
    BasecallPipeline::DataTrimmer trimmer = Trimmer();
    if (!trimmer.Preprocess(read)) {
        return false;
    }
    read.overlap = overlap;
    const std::uint64_t events = read.GetNumEvents();
    const std::uint64_t num_chunks =
        events <= max_events ? 1 : (events + max_events - overlap - 1) / (max_events - overlap);
    AsyncCaller::ChunkList chunks = read.DistributeData(max_events, num_chunks);
    if (chunks.empty()) {
        return false;
    }
    std::vector<AsyncCaller::ChunkData*> order;
    for (auto& chunk : chunks) {
        order.push_back(chunk.get());
    }
    PipelineTest::CallInOrder(caller, order);
    read.chunks.splice(read.chunks.end(), chunks);
    read.state_length = static_cast<std::uint16_t>(read.chunks.back()->state_length);
    read.qscore_offset = caller.qscore_offset;
    read.qscore_scale = caller.qscore_scale;
    read.ClearRawData();
    read.Aggregate();
    return true;
}

ReadHolder1D MakeRead(const PipelineTest::SimulatedRead& simulated) {
    ReadHolder1D read;
    std::vector<std::int16_t> raw = simulated.raw;
    read.SetRawData(raw, simulated.offset, true, simulated.pa_scale);
    read.model_stride = 5;
    read.info.read_id = simulated.read_id;
    read.info.duration = simulated.raw.size();
    return read;
}

// 1 - edit distance / truth length, floored at 0.
double Accuracy(const std::string& called, const std::string& truth) {
    std::vector<std::size_t> row(truth.size() + 1);
    for (std::size_t j = 0; j <= truth.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= called.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= truth.size(); ++j) {
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (called[i - 1] == truth[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    return std::max(0.0, 1.0 - static_cast<double>(row[truth.size()]) / static_cast<double>(truth.size()));
}

// The stitched call of a read cut into several chunks has every event once
// and as many bases as its moves say, whatever the network.
TEST(WholeReadCall, ChunkedReadsStitchConsistently) {
    PipelineTest::TempModelFile model(PipelineTest::RandomFlipflopModel(8, 8, 3));
    BasecallCore::NNLoader loader(model.path(), 1.0f, 1.0f);
    ChunkCallerCpu caller(3, 150, loader, false, true, 1.0f);
    for (const auto& simulated : PipelineTest::LoadSimulatedReads()) {
        ReadHolder1D read = MakeRead(simulated);
        ASSERT_TRUE(CallRead(read, caller, 150, 51));
        const std::uint64_t events = read.GetNumEvents();
        EXPECT_GE(read.chunks.size(), 3u);
        EXPECT_EQ(read.moves.size(), events);
        EXPECT_EQ(read.posteriors.size(), events * read.posterior_columns);
        EXPECT_EQ(read.posterior_columns, 40u);
        std::uint64_t bases = 0;
        for (std::int8_t m : read.moves) {
            bases += static_cast<std::uint64_t>(m);
        }
        EXPECT_EQ(read.sequence.size(), bases);
        EXPECT_EQ(read.qstring.size(), bases);
        EXPECT_GE(read.mean_qscore, 1.0f);
        EXPECT_LE(read.mean_qscore, 90.0f);
    }
}

TEST(WholeReadCall, BundledModelKeepsItsAccuracyAcrossChunks) {
    if (!std::filesystem::exists(BundledModel())) {
        GTEST_SKIP() << "bundled model not present";
    }
    BasecallCore::NNLoader loader(BundledModel(), 1.0f, 1.0f);
    ChunkCallerCpu whole_caller(2, 2000, loader, false, false, 1.0f);
    ChunkCallerCpu chunk_caller(2, 150, loader, false, false, 1.0f);
    std::vector<double> whole_accuracy;
    std::vector<double> chunked_accuracy;
    for (const auto& simulated : PipelineTest::LoadSimulatedReads()) {
        ReadHolder1D whole = MakeRead(simulated);
        ASSERT_TRUE(CallRead(whole, whole_caller, 2000, 50));
        ASSERT_EQ(whole.chunks.size(), 1u);
        ReadHolder1D chunked = MakeRead(simulated);
        ASSERT_TRUE(CallRead(chunked, chunk_caller, 150, 50));
        EXPECT_GE(chunked.chunks.size(), 3u);
        whole_accuracy.push_back(Accuracy(whole.sequence, simulated.truth));
        chunked_accuracy.push_back(Accuracy(chunked.sequence, simulated.truth));
        // Seams cost no more than a few bases of a read.
        EXPECT_GE(chunked_accuracy.back(), whole_accuracy.back() - 0.05) << simulated.read_id;
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double whole_median = median(whole_accuracy);
    const double chunked_median = median(chunked_accuracy);
    std::printf("median identity: one chunk %.4f, several chunks %.4f\n", whole_median, chunked_median);
    EXPECT_GE(whole_median, ACCURACY_FLOOR);
    EXPECT_GE(chunked_median, ACCURACY_FLOOR);
    EXPECT_GE(chunked_median, whole_median - 0.02);
}

// Runners calling several chunks at once (chunks of unequal length, from
// different reads, in one batch) give the calls of one chunk at a time:
// the same bases, qualities and moves, and decoded scores equal up to float
// rounding.
TEST(WholeReadCall, BatchedCallsMatchOneChunkCalls) {
    if (!std::filesystem::exists(BundledModel())) {
        GTEST_SKIP() << "bundled model not present";
    }
    BasecallCore::NNLoader loader(BundledModel(), 1.0f, 1.0f);
    const auto simulated = PipelineTest::LoadSimulatedReads();
    // Each read cut at its own chunk length, so batches mix lengths.
    struct Cut {
        std::vector<ReadHolder1D> reads;
        std::vector<AsyncCaller::ChunkList> chunks;
    };
    const auto cut = [&simulated] {
        Cut out;
        out.reads.reserve(simulated.size());
        for (std::size_t r = 0; r < simulated.size(); ++r) {
            out.reads.push_back(MakeRead(simulated[r]));
            ReadHolder1D& read = out.reads.back();
            BasecallPipeline::DataTrimmer trimmer = Trimmer();
            EXPECT_TRUE(trimmer.Preprocess(read));
            const std::uint64_t max_events = 60 + (r * 53) % 140;
            read.overlap = 20;
            const std::uint64_t events = read.GetNumEvents();
            const std::uint64_t n = events <= max_events ? 1 : (events + max_events - 21) / (max_events - 20);
            out.chunks.push_back(read.DistributeData(max_events, n));
        }
        return out;
    };
    const auto call_all = [](Cut& set, ChunkCallerCpu& caller) {
        std::vector<ChunkData1D*> order;
        for (auto& list : set.chunks) {
            for (auto& chunk : list) {
                order.push_back(dynamic_cast<ChunkData1D*>(chunk.get()));
            }
        }
        PipelineTest::CallInOrder(caller, order);
        return order;
    };

    Cut reference_set = cut();
    ChunkCallerCpu reference_caller(0, 200, loader, false, true, 1.0f);
    const std::vector<ChunkData1D*> reference = call_all(reference_set, reference_caller);
    std::set<std::uint64_t> lengths;
    for (const ChunkData1D* chunk : reference) {
        lengths.insert(chunk->num_samples);
    }
    ASSERT_GE(lengths.size(), 3u);
    for (const std::size_t per_runner : {1u, 3u, 20u}) {
        Cut set = cut();
        ChunkCallerCpu caller(2, 200, loader, false, true, 1.0f, per_runner);
        const std::vector<ChunkData1D*> batched = call_all(set, caller);
        ASSERT_EQ(batched.size(), reference.size());
        for (std::size_t i = 0; i < batched.size(); ++i) {
            const ChunkData1D& want = *reference[i];
            const ChunkData1D& got = *batched[i];
            SCOPED_TRACE(testing::Message() << per_runner << " chunks per runner, chunk " << i);
            EXPECT_EQ(got.sequence, want.sequence);
            EXPECT_EQ(got.qstring, want.qstring);
            EXPECT_EQ(got.moves, want.moves);
            ASSERT_EQ(got.posteriors.size(), want.posteriors.size());
            float worst = 0.0f;
            for (std::size_t j = 0; j < want.posteriors.size(); ++j) {
                const float scale = std::max(1.0f, std::fabs(want.posteriors[j]));
                worst = std::max(worst, std::fabs(got.posteriors[j] - want.posteriors[j]) / scale);
            }
            // These are the decoder's joint log-scores, sums over the whole chunk
            // of the network's outputs, so their rounding grows with its length.
            EXPECT_LE(worst, 1e-4f);
        }
    }
}

}  // namespace
