// A buffered caller of band 5 over simulated read pairs: strand 2 is strand
// 1's signal read backwards with noise of its own, both strands labelled
// from their signal levels, and a test read processor aligns them before
// the pair is cut into chunks.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pair_align/FastAlign.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/StrandAligner.h"
#include "pipeline/ThreadCount.h"

namespace {

using AsyncCaller::ReadHolderMD;
using BasecallPipeline::BufferedCaller;

constexpr std::uint64_t kLabelStride = 10;

std::shared_ptr<BasecallCore::BasecallConfig> PairConfig() {
    static const auto config = std::make_shared<BasecallCore::BasecallConfig>(
        "pair", std::string(QUARRO_TEST_DATA_DIR) + "/nn/models/corvanet_raw.json",
        BasecallCore::CallSettings{.hp_correct = false,
                                   .qscore_offset = 0.0f,
                                   .qscore_scale = 1.0f,
                                   .temp_weight = 1.0f,
                                   .temp_bias = 1.0f,
                                   .stay_penalty = 1.0f});
    return config;
}

// One of 64 labels per label stride: the stretch's mean level, quantised.
std::vector<std::int32_t> LevelLabels(const std::vector<std::int16_t>& signal) {
    std::vector<std::int32_t> labels;
    for (std::size_t at = 0; at + kLabelStride <= signal.size(); at += kLabelStride) {
        int sum = 0;
        for (std::size_t i = at; i < at + kLabelStride; ++i) {
            sum += signal[i];
        }
        const int level = sum / static_cast<int>(kLabelStride) - 380;
        labels.push_back(std::clamp(level / 4, 0, 63));
    }
    return labels;
}

// Aligns the strands of every pair it is given, one pair at a time.
class TestPairAligner : public AsyncCaller::ReadProcessor {
public:
    TestPairAligner() : matrix_(64 * 64, -100) {
        for (int i = 0; i < 64; ++i) {
            for (int j = std::max(0, i - 1); j <= std::min(63, i + 1); ++j) {
                matrix_[static_cast<std::size_t>(i * 64 + j)] = i == j ? 100 : 20;
            }
        }
        aligner_.aligner = std::make_unique<PairAlignment::FastAlign>(
            PairAlignment::ScoreMatrixView(matrix_.data(), 64, 64),
            std::vector<int>{100, 100, 150, 150, 100, 100, 150, 150}, 50);
        aligner_.step = 10;
    }
    bool IsAligner() const override { return true; }
    bool Preprocess(AsyncCaller::ReadHolder& read) override {
        auto& pair = dynamic_cast<ReadHolderMD&>(read);
        std::lock_guard<std::mutex> lock(mutex_);
        return pair.AlignStrands(aligner_);
    }

private:
    std::vector<std::int32_t> matrix_;
    std::mutex mutex_;
    AsyncCaller::StrandAligner aligner_;
};

std::unique_ptr<ReadHolderMD> SimulatedPair(std::uint64_t tag, std::size_t samples) {
    std::mt19937 rng(static_cast<unsigned>(tag) + 11);
    std::uniform_int_distribution<int> level(400, 620);
    std::uniform_int_distribution<int> dwell(8, 16);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<int> levels;
    while (levels.size() < samples) {
        const int l = level(rng);
        for (int d = dwell(rng); d > 0; --d) {
            levels.push_back(l);
        }
    }
    std::vector<std::int16_t> raw1(samples);
    std::vector<std::int16_t> raw2(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        raw1[i] = static_cast<std::int16_t>(levels[i] + static_cast<int>(noise(rng)));
        raw2[samples - 1 - i] = static_cast<std::int16_t>(levels[i] + static_cast<int>(noise(rng)));
    }
    std::vector<std::int32_t> labels1 = LevelLabels(raw1);
    std::vector<std::int32_t> labels2 = LevelLabels(raw2);
    std::reverse(labels2.begin(), labels2.end());  // strand 2 runs backwards
    auto pair = std::make_unique<ReadHolderMD>();
    pair->SetStrandSignal(raw1, raw2, 0, true, 1.0f);
    pair->SetStrandLabels(labels1, labels2, kLabelStride, true);
    pair->SetReadTag(tag);
    pair->SetPriority(0);
    pair->info1.read_id = "read" + std::to_string(tag) + "a";
    pair->info2.read_id = "read" + std::to_string(tag) + "b";
    for (AsyncCaller::ReadInfo* info : {&pair->info1, &pair->info2}) {
        info->template_start = 0;
        info->template_length = samples;
        info->median = 510.0f;
        info->mad = 60.0f;
    }
    pair->model_stride = 2;
    return pair;
}

TEST(PairBufferedCallerTest, CallsEveryPairOnce) {
    const std::size_t before = quarro_test::CountThreads();
    {
        BufferedCaller caller(2, 500, PairConfig(), 50, 20, false, 5);
        EXPECT_EQ(caller.dimension, AsyncCaller::READ_PAIR);
        EXPECT_EQ(caller.model_stride, 2u);
        EXPECT_NO_THROW(caller.SetEventDetection(3, 6, 1.4f, 1.1f, 0.2f));

        auto unaligned = SimulatedPair(99, 400);
        try {
            caller.AddRead(*unaligned);
            ADD_FAILURE() << "a pair was taken without a prior aligner";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Read was passed to multi-dimensional basecaller without setting a prior "
                         "aligner.");
        }
        std::unique_ptr<AsyncCaller::ReadProcessor> processor = std::make_unique<TestPairAligner>();
        caller.SetReadProcessor(processor);
        EXPECT_EQ(processor, nullptr);  // a pair caller starts without one

        constexpr std::uint64_t kPairs = 4;
        for (std::uint64_t tag = 1; tag <= kPairs; ++tag) {
            auto pair = SimulatedPair(tag, 1600 + 300 * tag);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!caller.AddRead(*pair)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        caller.Finish();
        AsyncCaller::ReadList out;
        caller.GetCompletedReads(out, 0);
        ASSERT_EQ(out.size(), kPairs);
        std::map<std::uint64_t, int> seen;
        for (auto& read : out) {
            ++seen[read->GetReadTag()];
            auto& pair = dynamic_cast<ReadHolderMD&>(*read);
            EXPECT_FALSE(pair.chunks.empty());
            EXPECT_GT(pair.info1.template_length, 1000u);
            for (const auto& chunk : pair.chunks) {
                EXPECT_EQ(chunk->sequence.size(), chunk->qstring.size());
                EXPECT_FALSE(chunk->sequence.empty());
            }
            EXPECT_EQ(pair.state_length, 4);
            pair.Aggregate();
            EXPECT_FALSE(pair.sequence.empty());
            EXPECT_EQ(pair.sequence.size(), pair.qstring.size());
        }
        for (std::uint64_t tag = 1; tag <= kPairs; ++tag) {
            EXPECT_EQ(seen[tag], 1) << tag;
        }
    }
    EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
}

}  // namespace
