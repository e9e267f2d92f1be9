// The bundled paired-read model (a raw k-mer transducer) as the paired-read
// program loads it: its shape, its network against torch's output for the
// same chunk, and the read identity its single-read calls reach through the
// chunk call's transducer decoding on simulated reads. A fault in the
// softmax loader's class order, the transducer decoder or the k-mer
// sequence shows up as a large drop in identity.

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/nn/runner/BundledModel.h"

namespace {

using skua::data_wrappers::VecView;

const char* const kConfig = "dna_qro001_1d2";

// The bundled paired model reaches a median identity of 0.84 on these reads
// (0.848 on 200 held-out reads, tools/measure_identity.py; both count the two
// flank bases that the first and last k-mer add at each end), its worst read
// 0.75. A fault in the loader's class order, the decoder or the k-mer
// sequence costs far more.
constexpr double kMedianIdentityFloor = 0.80;

// torch's output for one chunk (tools/train/reference_outputs.py): the
// normalised samples, the engine's column index of each stored column (the
// stay class last) and the probabilities of those columns per output row.
struct TorchChunk {
    std::vector<float> samples;
    std::vector<std::uint64_t> columns;
    std::vector<std::vector<float>> probs;
};

TorchChunk ReadTorchChunk(const std::string& path) {
    std::ifstream in(path);
    using BundledModelTest::ReadSection;
    TorchChunk chunk;
    chunk.samples = ReadSection<float>(in, "samples", false).front();
    chunk.columns = ReadSection<std::uint64_t>(in, "columns", false).front();
    chunk.probs = ReadSection<float>(in, "probs", true);
    return chunk;
}

class PairedModel : public ::testing::Test {
protected:
    void SetUp() override {
        loggingWasEnabled_ = boost::log::core::get()->get_logging_enabled();
        boost::log::core::get()->set_logging_enabled(false);
        model_ = BundledModelTest::LoadBundledModel(kConfig);
    }

    void TearDown() override { boost::log::core::get()->set_logging_enabled(loggingWasEnabled_); }

    bool loggingWasEnabled_ = true;
    BundledModelTest::BundledModel model_;
};

TEST_F(PairedModel, IsARawTransducerOfFiveMers) {
    const auto& network = *model_.network;
    EXPECT_EQ(network.featureFunction, BasecallCore::FeatureFunction::Raw);
    EXPECT_EQ(network.decodeType, BasecallCore::DecodeType::Transducer);
    EXPECT_EQ(network.stateCount, 1024);
    EXPECT_EQ(network.outputSize, 1025);
    EXPECT_EQ(network.stride, 5);
}

// The model file reproduces the network it was exported from: every stored
// column within 1e-4 of torch's probability, with torch's first class (the
// stay) arriving in the engine's last column.
TEST_F(PairedModel, NetworkGivesTorchsProbabilities) {
    const TorchChunk chunk =
        ReadTorchChunk(std::string(QUARRO_TEST_DATA_DIR) + "/simulated/paired_model_chunk.txt");
    ASSERT_FALSE(chunk.probs.empty());
    ASSERT_NE(std::find(chunk.columns.begin(), chunk.columns.end(), 1024u), chunk.columns.end());
    const auto runner = model_.network->NewRunner(model_.network, 16);
    // The samples are normalised already, as torch was given them.
    runner->normaliseRaw = false;
    const auto out = runner->RunNetworkRaw(VecView<const float>(chunk.samples));
    ASSERT_EQ(out.rows(), chunk.probs.size());
    ASSERT_EQ(out.cols(), 1025u);
    float worst = 0.0f;
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < out.cols(); ++c) sum += out(r, c);
        EXPECT_NEAR(sum, 1.0f, 1e-4f) << "row " << r;
        for (std::size_t k = 0; k < chunk.columns.size(); ++k) {
            worst = std::max(worst, std::fabs(out(r, chunk.columns[k]) - chunk.probs[r][k]));
        }
    }
    EXPECT_LE(worst, 1e-4f);
}

TEST_F(PairedModel, SingleChunkReadsMatchTheirTruth) {
    const auto reads = PipelineTest::LoadSimulatedReads();
    ASSERT_GE(reads.size(), 5u);
    const auto runner = model_.network->NewRunner(model_.network, 16);
    std::vector<double> identities;
    for (const auto& read : reads) {
        const std::string call =
            BundledModelTest::CallChunk(*runner, BundledModelTest::TemplateSignal(read), "ACGT");
        ASSERT_FALSE(call.empty()) << read.read_id;
        identities.push_back(BundledModelTest::Identity(call, read.truth));
    }
    std::sort(identities.begin(), identities.end());
    const double median = identities[identities.size() / 2];
    std::printf("paired model, %zu single-chunk reads: median identity %.4f (worst %.4f)\n",
                identities.size(), median, identities.front());
    EXPECT_GE(median, kMedianIdentityFloor);
}

}  // namespace
