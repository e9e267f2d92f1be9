// The bundled model through the engine's chunk call on simulated reads with
// known truth. Every read's template fits one chunk, so the call sees the
// whole template at once, as the trainer's own evaluation does; a fault in
// the loader, a layer, the input normalisation or the flip-flop decoder
// shows up here as a drop in read identity.

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nn/runner/InputFeatures.h"
#include "tests/nn/runner/BundledModel.h"

namespace {

using skua::data_wrappers::VecView;

// The bundled model reaches a median identity of 0.91 on these reads (0.9000
// on 200 held-out reads, tools/measure_identity.py), its worst read 0.83.
// The median must reach 90 %: a fault in the engine, the decoders or the
// loader costs far more.
constexpr double kMedianIdentityFloor = 0.90;
// No read of this set may fall apart entirely; the worst of eight reads moves
// by points between models of equal median, so the bound is that of the
// broad set below.
constexpr double kWorstIdentityFloor = 0.70;
// Reads of every speed, dwell law and noise of the broad family (minimum
// dwell 1 or 2 samples, gamma shape 1 to 3, mean 7 to 11 samples per base,
// speed spread up to 0.25, noise scale 0.8 to 1.4), each of its own law. The
// bundled model reaches a median identity of 0.88 on them, its worst read
// 0.72; the floors leave a margin for the few reads they are taken over.
constexpr double kBroadMedianIdentityFloor = 0.84;
constexpr double kBroadWorstIdentityFloor = 0.70;

using BundledModelTest::CallChunk;
using BundledModelTest::DataDir;
using BundledModelTest::Identity;
using BundledModelTest::TemplateSignal;

// torch's network output for one chunk of the first read
// (tools/train/reference_outputs.py): its normalised samples and the 40
// transition scores of every output row.
struct TorchChunk {
    std::vector<float> samples;
    std::vector<std::vector<float>> scores;
};

TorchChunk ReadTorchChunk(const std::string& path) {
    std::ifstream in(path);
    using BundledModelTest::ReadSection;
    return {ReadSection<float>(in, "samples", false).front(), ReadSection<float>(in, "scores", true)};
}

// torch's call of every read (tools/train/reference_outputs.py), by read
// id, with the template start its trimmer found.
struct TorchCall {
    std::uint64_t templateStart = 0;
    std::string bases;
};

std::map<std::string, TorchCall> ReadTorchCalls(const std::string& path) {
    std::map<std::string, TorchCall> calls;
    std::ifstream in(path);
    std::string header;
    std::string bases;
    while (std::getline(in, header) && std::getline(in, bases)) {
        std::istringstream fields(header.substr(1));
        std::string id;
        std::string field;
        fields >> id;
        TorchCall call;
        while (fields >> field) {
            if (field.rfind("template_start=", 0) == 0) {
                call.templateStart = std::stoull(field.substr(15));
            }
        }
        call.bases = bases;
        calls[id] = call;
    }
    return calls;
}

// A read's template normalised as the trainer's tools give it to torch: in
// double precision, by the median and MAD of rank n / 2, rounded to float
// at the end.
std::vector<float> TorchInput(const PipelineTest::SimulatedRead& read, std::uint64_t templateStart) {
    const double scale = read.range / read.digitisation;
    std::vector<double> pa;
    for (std::size_t i = templateStart; i < read.raw.size(); ++i) {
        pa.push_back((static_cast<double>(read.raw[i]) + read.offset) * scale);
    }
    std::vector<double> sorted = pa;
    const std::size_t k = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    const double median = sorted[k];
    for (double& v : sorted) v = std::fabs(v - median);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    const double mad = sorted[k];
    std::vector<float> x;
    for (const double v : pa) x.push_back(static_cast<float>((v - median) / (1.4826 * mad)));
    return x;
}

class BundledModelAccuracy : public ::testing::Test {
protected:
    void SetUp() override {
        // Every call logs its steps; a dozen calls would bury the figures.
        loggingWasEnabled_ = boost::log::core::get()->get_logging_enabled();
        boost::log::core::get()->set_logging_enabled(false);
        if (!std::filesystem::exists(DataDir() + "/dna_qro001_fast.cfg")) {
            GTEST_SKIP() << "bundled model not present";
        }
        model_ = BundledModelTest::LoadBundledModel("dna_qro001_fast");
        reads_ = PipelineTest::LoadSimulatedReads();
        ASSERT_GE(reads_.size(), 5u);
        alphabet_ = model_.config->loader.GetOutputAlphabet();
        if (alphabet_.size() < 4) alphabet_ = "ACGT";
    }

    void TearDown() override { boost::log::core::get()->set_logging_enabled(loggingWasEnabled_); }

    // Every read called as one chunk; the identities in ascending order.
    std::vector<double> SingleChunkIdentities(const std::vector<PipelineTest::SimulatedRead>& reads,
                                              double worstFloor) {
        // Started small so that every read makes the runner's buffers grow.
        const auto runner = model_.network->NewRunner(model_.network, 16);
        std::vector<double> identities;
        for (const auto& read : reads) {
            const std::string call = CallChunk(*runner, TemplateSignal(read), alphabet_);
            EXPECT_FALSE(call.empty()) << read.read_id;
            identities.push_back(Identity(call, read.truth));
            EXPECT_GE(identities.back(), worstFloor) << read.read_id;
            // A stride-5 model calls about one base per 9 samples; a length far
            // off the truth's means moves are lost or invented by the decoder.
            EXPECT_NEAR(static_cast<double>(call.size()) / read.truth.size(), 1.0, 0.15) << read.read_id;
        }
        std::sort(identities.begin(), identities.end());
        return identities;
    }

    bool loggingWasEnabled_ = true;
    BundledModelTest::BundledModel model_;
    std::vector<PipelineTest::SimulatedRead> reads_;
    std::string alphabet_;
};

TEST_F(BundledModelAccuracy, SingleChunkReadsMatchTheirTruth) {
    ASSERT_EQ(model_.network->featureFunction, BasecallCore::FeatureFunction::Raw);
    ASSERT_EQ(model_.network->decodeType, BasecallCore::DecodeType::Flipflop);
    const auto identities = SingleChunkIdentities(reads_, kWorstIdentityFloor);
    const double median = identities[identities.size() / 2];
    std::printf("bundled model, %zu single-chunk reads: median identity %.4f (worst %.4f)\n",
                identities.size(), median, identities.front());
    EXPECT_GE(median, kMedianIdentityFloor);
}

TEST_F(BundledModelAccuracy, SingleChunkReadsOfTheBroadFamilyMatchTheirTruth) {
    const auto reads = PipelineTest::LoadSimulatedReads(PipelineTest::SimulatedBroadDir());
    ASSERT_GE(reads.size(), 20u);
    const auto identities = SingleChunkIdentities(reads, kBroadWorstIdentityFloor);
    const double median = identities[identities.size() / 2];
    std::printf(
        "bundled model, %zu single-chunk reads of the broad family: median identity %.4f (worst %.4f)\n",
        identities.size(), median, identities.front());
    EXPECT_GE(median, kBroadMedianIdentityFloor);
}

// A runner is reused for chunks of every size; what it keeps between calls
// must not leak into the next call. The same chunk called first, after a
// longer chunk and after a shorter one gives the same bases, and a fresh
// runner agrees.
TEST_F(BundledModelAccuracy, CallsDoNotDependOnTheRunnersHistory) {
    std::vector<std::vector<float>> chunks;
    for (const auto& read : reads_) chunks.push_back(TemplateSignal(read));
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    const auto& shortest = chunks.front();
    const auto& middle = chunks[chunks.size() / 2];
    const auto& longest = chunks.back();

    const auto fresh = model_.network->NewRunner(model_.network, 16);
    const std::string expected = CallChunk(*fresh, middle, alphabet_);
    ASSERT_FALSE(expected.empty());

    const auto reused = model_.network->NewRunner(model_.network, 16);
    CallChunk(*reused, longest, alphabet_);
    EXPECT_EQ(CallChunk(*reused, middle, alphabet_), expected);
    CallChunk(*reused, shortest, alphabet_);
    EXPECT_EQ(CallChunk(*reused, middle, alphabet_), expected);
}

// A runner reserved for a batch of full chunks holds, per chunk, its input
// samples and one slot of the widest activation (1000 rows of the GRUs' 80
// units), which the recurrent and output layers write over; and exactly
// that: growing the batch by one chunk leaves no spare capacity behind.
TEST_F(BundledModelAccuracy, BatchReservationHoldsTheWidestActivationOncePerChunk) {
    BasecallCore::NNRunnerCblas runner(model_.network, 1000);
    runner.ReserveBatch(5000, 19);
    runner.ReserveBatch(5000, 20);
    EXPECT_EQ(runner.buffer0.size(), 20u * 5000u);
    EXPECT_EQ(runner.buffer1.size(), 20u * 1000u * 80u);
    EXPECT_EQ(runner.buffer0.capacity(), runner.buffer0.size());
    EXPECT_EQ(runner.buffer1.capacity(), runner.buffer1.size());
    EXPECT_EQ(runner.workspace.capacity(), runner.workspace.size());
}

// On a runner reserved for batches, a chunk's outputs are the same bits
// whether it is called alone, among shorter and longer chunks, or in a full
// batch: which chunks share a batch depends on timing, and two runs of the
// same reads must not differ.
TEST_F(BundledModelAccuracy, AChunksOutputsDoNotDependOnItsCompany) {
    const auto runner = model_.network->NewRunner(model_.network, 16);
    std::vector<std::vector<float>> chunks;
    for (std::size_t j = 0; j < 20; ++j) {
        std::vector<float> samples = TemplateSignal(reads_[j % reads_.size()]);
        samples.resize(std::max<std::size_t>(50, samples.size() * (20 - (j * 7) % 20) / 20));
        chunks.push_back(std::move(samples));
    }
    int longest = 0;
    for (const auto& samples : chunks) longest = std::max(longest, static_cast<int>(samples.size()));
    runner->ReserveBatch(longest, 20);
    const auto run = [&](const std::vector<std::size_t>& members, std::size_t watched) {
        std::vector<int> rows;
        for (std::size_t j = 0; j < members.size(); ++j) {
            rows.push_back(static_cast<int>(chunks[members[j]].size()));
            BasecallCore::computeFeaturesRaw(VecView<const float>(chunks[members[j]]),
                                             runner->GetInputView(static_cast<int>(j)));
        }
        const auto& out = runner->RunBatch(rows)[watched];
        std::vector<float> copy;
        for (std::uint64_t r = 0; r < out.rows(); ++r) {
            for (std::uint64_t c = 0; c < out.cols(); ++c) copy.push_back(out(r, c));
        }
        return copy;
    };
    const std::vector<float> alone = run({5}, 0);
    ASSERT_FALSE(alone.empty());
    std::vector<std::size_t> all(20);
    for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
    EXPECT_EQ(run({0, 5, 3}, 1), alone);
    EXPECT_EQ(run({12, 9, 5}, 2), alone);
    EXPECT_EQ(run(all, 5), alone);
}

// Chunks run through the network together give each chunk's one-chunk
// network output to float rounding (relative to the score's size) and the
// same calls, for batches of 1, 3 and 20 chunks of unequal length.
TEST_F(BundledModelAccuracy, BatchedCallsMatchOneChunkCalls) {
    const auto single = model_.network->NewRunner(model_.network, 16);
    const auto batched = model_.network->NewRunner(model_.network, 16);
    for (const std::size_t count : {1u, 3u, 20u}) {
        SCOPED_TRACE(testing::Message() << count << " chunks");
        // Reads in turn, each cut to its own length.
        std::vector<std::vector<float>> chunks;
        for (std::size_t j = 0; j < count; ++j) {
            std::vector<float> samples = TemplateSignal(reads_[j % reads_.size()]);
            samples.resize(std::max<std::size_t>(50, samples.size() * (20 - j) / 20));
            chunks.push_back(std::move(samples));
        }
        std::vector<std::vector<float>> expected;
        std::vector<std::string> expectedCalls;
        for (const auto& samples : chunks) {
            const auto out = single->RunNetworkRaw(VecView<const float>(samples));
            std::vector<float> copy;
            for (std::uint64_t r = 0; r < out.rows(); ++r) {
                for (std::uint64_t c = 0; c < out.cols(); ++c) copy.push_back(out(r, c));
            }
            expected.push_back(std::move(copy));
            expectedCalls.push_back(CallChunk(*single, samples, alphabet_));
        }

        // The network alone: normalised input written into each chunk's view.
        std::vector<int> rows;
        for (const auto& samples : chunks) rows.push_back(static_cast<int>(samples.size()));
        batched->ReserveBatch(*std::max_element(rows.begin(), rows.end()), static_cast<int>(count));
        for (std::size_t j = 0; j < count; ++j) {
            const auto input = batched->GetInputView(static_cast<int>(j));
            BasecallCore::computeFeaturesRaw(VecView<const float>(chunks[j]), input);
        }
        const auto& outputs = batched->RunBatch(rows);
        ASSERT_EQ(outputs.size(), count);
        for (std::size_t j = 0; j < count; ++j) {
            const auto& out = outputs[j];
            ASSERT_EQ(out.rows() * out.cols(), expected[j].size()) << "chunk " << j;
            float worst = 0.0f;
            std::size_t at = 0;
            for (std::uint64_t r = 0; r < out.rows(); ++r) {
                for (std::uint64_t c = 0; c < out.cols(); ++c) {
                    const float want = expected[j][at++];
                    worst = std::max(worst, std::fabs(out(r, c) - want) / std::max(1.0f, std::fabs(want)));
                }
            }
            // The matrix product sums in another order than the one-chunk
            // matrix-vector product; over thousands of recurrent steps that
            // ulp-sized difference grows to a few 1e-5 of a score, which the
            // layers' own tests bound at 1e-5 on short chunks.
            EXPECT_LE(worst, 5e-4f) << "chunk " << j;
        }

        // The whole call.
        std::vector<Common::EventData<Common::Deep>> events(count);
        std::vector<BasecallCore::NNRunner::RawChunk> inputs;
        const auto stride = static_cast<std::size_t>(model_.network->stride);
        for (std::size_t j = 0; j < count; ++j) {
            events[j].Resize((chunks[j].size() - 1) / stride + 1);
            inputs.push_back({&events[j], VecView<const float>(chunks[j])});
        }
        std::vector<std::string> calls(count);
        BasecallCore::TransProbs probs;
        batched->CallBatch(inputs, 4000.0f, probs, 1e-5f, -1, -1, true, true, false, [&](std::size_t j) {
            const auto& results = batched->results;
            for (std::size_t i = 0; i < results.moves.size(); ++i) {
                if (results.moves[i] != 0) {
                    calls[j] += alphabet_.at(static_cast<std::size_t>(results.states[i]));
                }
            }
        });
        for (std::size_t j = 0; j < count; ++j) {
            EXPECT_EQ(calls[j], expectedCalls[j]) << "chunk " << j;
        }
    }
    // A runner sized for batches still calls a long chunk on its own, when
    // its runner thread finds only one chunk queued.
    std::vector<float> longest;
    for (const auto& read : reads_) {
        const std::vector<float> samples = TemplateSignal(read);
        longest.insert(longest.end(), samples.begin(), samples.end());
    }
    batched->ReserveBatch(static_cast<int>(longest.size()), 2);
    EXPECT_EQ(CallChunk(*batched, longest, alphabet_), CallChunk(*single, longest, alphabet_));
}

// The model file reproduces the network it was exported from: every score
// of a 1000-sample chunk within 1e-4 of torch's (scores reach +-5; torch
// sums in its own order).
TEST_F(BundledModelAccuracy, NetworkGivesTorchsScores) {
    const TorchChunk chunk = ReadTorchChunk(std::string(QUARRO_TEST_DATA_DIR) + "/simulated/model_chunk.txt");
    ASSERT_FALSE(chunk.scores.empty());
    const auto runner = model_.network->NewRunner(model_.network, 16);
    // The samples are normalised already, as torch was given them.
    runner->normaliseRaw = false;
    const auto out = runner->RunNetworkRaw(VecView<const float>(chunk.samples));
    ASSERT_EQ(out.rows(), chunk.scores.size());
    ASSERT_EQ(out.cols(), chunk.scores.front().size());
    float worst = 0.0f;
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        for (std::uint64_t c = 0; c < out.cols(); ++c) {
            worst = std::max(worst, std::fabs(out(r, c) - chunk.scores[r][c]));
        }
    }
    std::printf("bundled model against torch: largest score difference %.2g\n", worst);
    EXPECT_LE(worst, 1e-4f);
}

// Every read's template, normalised as torch was given it and called as one
// chunk, gives torch's call with the engine's decoding (the best path
// through the transitions' posterior scores). At a near tie of two paths a
// difference of rounding between the two networks can pick the other one:
// one read may differ, by a few bases.
TEST_F(BundledModelAccuracy, CallsMatchTorchsCalls) {
    const auto torch = ReadTorchCalls(std::string(QUARRO_TEST_DATA_DIR) + "/simulated/torch_calls.fasta");
    ASSERT_EQ(torch.size(), reads_.size());
    const auto runner = model_.network->NewRunner(model_.network, 16);
    runner->normaliseRaw = false;
    std::size_t equal = 0;
    for (const auto& read : reads_) {
        SCOPED_TRACE(read.read_id);
        const auto it = torch.find(read.read_id);
        ASSERT_NE(it, torch.end());
        const std::string call = CallChunk(*runner, TorchInput(read, it->second.templateStart), alphabet_);
        equal += call == it->second.bases ? 1 : 0;
        EXPECT_GE(Identity(call, it->second.bases), 0.995) << call << "\n" << it->second.bases;
    }
    std::printf("bundled model against torch: %zu of %zu calls equal\n", equal, reads_.size());
    EXPECT_GE(equal + 1, reads_.size());
}

}  // namespace
