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
#include <memory>
#include <string>
#include <vector>

#include "decode/md/EventData.h"
#include "nn/layers/NNCallerCblas.h"
#include "nn/loader/BasecallConfig.h"
#include "nn/runner/InputFeatures.h"
#include "nn/runner/NNRunnerCblas.h"
#include "tests/pipeline/SimulatedReads.h"

namespace {

using skua::data_wrappers::VecView;

// The bundled model reaches a median identity of 0.92 on these reads (0.9007
// on 200 held-out reads, tools/measure_identity.py), its worst read 0.76.
// The median must reach 90 %: that leaves a margin for the few reads it is
// taken over, and a fault in the engine, the decoders or the loader costs far
// more.
constexpr double kMedianIdentityFloor = 0.90;
// No read of this set may fall apart entirely.
constexpr double kWorstIdentityFloor = 0.75;
// Reads of every speed, dwell law and noise of the broad family (minimum
// dwell 1 or 2 samples, gamma shape 1 to 3, mean 7 to 11 samples per base,
// speed spread up to 0.25, noise scale 0.8 to 1.4), each of its own law. The
// bundled model reaches a median identity of 0.87 on them, its worst read
// 0.745; the floors leave a margin for the few reads they are taken over.
constexpr double kBroadMedianIdentityFloor = 0.84;
constexpr double kBroadWorstIdentityFloor = 0.70;

std::string DataDir() { return std::string(QUARRO_SOURCE_DIR) + "/data"; }

// "key = value" lines of the bundled basecalling configuration.
std::map<std::string, std::string> ReadConfig(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    const auto trim = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r");
        const auto last = s.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    while (std::getline(in, line)) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// The configuration and network of the bundled model, as the basecaller
// builds them from the configuration file.
struct BundledModel {
    std::unique_ptr<BasecallCore::BasecallConfig> config;
    std::shared_ptr<BasecallCore::NNCallerCblas> network;
};

BundledModel LoadBundledModel() {
    const auto cfg = ReadConfig(DataDir() + "/dna_qro001_fast.cfg");
    const auto value = [&](const std::string& key, float fallback) {
        const auto it = cfg.find(key);
        return it == cfg.end() ? fallback : std::stof(it->second);
    };
    BundledModel model;
    model.config = std::make_unique<BasecallCore::BasecallConfig>(
        "dna_qro001_fast", DataDir() + "/" + cfg.at("model_file"),
        BasecallCore::CallSettings{.hp_correct = false,
                                   .qscore_offset = value("qscore_offset", 0.0f),
                                   .qscore_scale = value("qscore_scale", 1.0f),
                                   .temp_weight = value("temp_weight", 1.0f),
                                   .temp_bias = value("temp_bias", 1.0f),
                                   .stay_penalty = value("stay_penalty", 1.0f)});
    model.network = std::make_shared<BasecallCore::NNCallerCblas>();
    model.config->loader.LoadInto(*model.network);
    return model;
}

// The template of a read in picoamperes, from the simulator's template start.
std::vector<float> TemplateSignal(const PipelineTest::SimulatedRead& read) {
    std::vector<float> pa;
    for (std::size_t i = read.template_start; i < read.raw.size(); ++i) {
        pa.push_back(static_cast<float>(read.raw[i] + read.offset) * read.pa_scale);
    }
    return pa;
}

// One chunk call; the bases where the decoded path moves, or "" when the
// call failed.
std::string CallChunk(BasecallCore::NNRunner& runner, const std::vector<float>& samples,
                      const std::string& alphabet) {
    const auto stride = static_cast<std::size_t>(runner.GetCaller().stride);
    Common::EventData<Common::Deep> events;
    events.Resize((samples.size() - 1) / stride + 1);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events.start[i] = static_cast<std::int64_t>(i * stride);
        events.length[i] = static_cast<std::int64_t>(stride);
    }
    BasecallCore::TransProbs probs;
    runner.Call(events, VecView<const float>(samples), 4000.0f, probs, 1e-5f, -1, -1, true, true, false);
    const auto& results = runner.results;
    if (!std::isfinite(results.score)) return "";
    std::string bases;
    for (std::size_t i = 0; i < results.moves.size(); ++i) {
        if (results.moves[i] != 0) bases += alphabet.at(static_cast<std::size_t>(results.states[i]));
    }
    return bases;
}

// 1 - edit distance / truth length, floored at 0.
double Identity(const std::string& call, const std::string& truth) {
    std::vector<std::size_t> row(truth.size() + 1);
    for (std::size_t j = 0; j <= truth.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= call.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= truth.size(); ++j) {
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (call[i - 1] == truth[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    return std::max(0.0, 1.0 - static_cast<double>(row[truth.size()]) / static_cast<double>(truth.size()));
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
        model_ = LoadBundledModel();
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
    BundledModel model_;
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

}  // namespace
