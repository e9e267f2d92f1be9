// A chunk's call is the same bits whichever chunks share its batch: alone,
// and at every place of batches of 2, 7, 20 and 32 chunks of other lengths,
// for the bundled model and for a random network of the benchmarks' shape
// (convolution 1 -> 16, three GRU layers of 64, global-norm output), whose
// larger weights round differently from a trained model's. Which chunks a
// runner calls together depends on timing, so two runs of the same reads
// may only agree if this holds.

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn/loader/NNLoader.h"
#include "tests/nn/runner/BundledModel.h"
#include "tests/pipeline/RandomModel.h"

namespace {

using skua::data_wrappers::VecView;

// Everything a call leaves in the runner's results, as bytes.
struct CallBits {
    std::vector<std::int32_t> states;
    std::vector<std::uint8_t> moves;
    std::vector<float> qdata;
    std::vector<float> weights;
    float score = 0.0f;

    bool operator==(const CallBits& other) const {
        return states == other.states && moves == other.moves && SameBits(qdata, other.qdata) &&
               SameBits(weights, other.weights) && std::memcmp(&score, &other.score, sizeof(float)) == 0;
    }
    static bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    }
};

CallBits BitsOf(const BasecallCore::NNRunner& runner) {
    const auto& r = runner.results;
    CallBits bits;
    bits.states.assign(r.states.begin(), r.states.end());
    bits.moves.assign(r.moves.begin(), r.moves.end());
    bits.qdata.assign(r.qdata.begin(), r.qdata.end());
    bits.weights.assign(r.weights.begin(), r.weights.end());
    bits.score = r.score;
    return bits;
}

Common::EventData<Common::Deep> EventsFor(const std::vector<float>& samples, int stride) {
    Common::EventData<Common::Deep> events;
    events.Resize((samples.size() - 1) / static_cast<std::size_t>(stride) + 1);
    return events;
}

class ChunkDeterminism : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        loggingWasEnabled_ = boost::log::core::get()->get_logging_enabled();
        boost::log::core::get()->set_logging_enabled(false);
        if (GetParam() == "bundled") {
            model_ = BundledModelTest::LoadBundledModel("dna_qro001_fast");
            network_ = model_.network;
        } else {
            const PipelineTest::TempModelFile file(PipelineTest::RandomFlipflopModel(16, 64, 5, 0.4f));
            const BasecallCore::NNLoader loader(file.path(), 1.0f, 1.0f);
            network_ = std::make_shared<BasecallCore::NNCallerCblas>();
            loader.LoadInto(*network_);
        }
        // Chunks of many lengths, from a few rows to a few hundred, cut from
        // the simulated reads' templates.
        std::vector<float> signal;
        for (const auto& read : PipelineTest::LoadSimulatedReads()) {
            const std::vector<float> pa = BundledModelTest::TemplateSignal(read);
            signal.insert(signal.end(), pa.begin(), pa.end());
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < 40; ++i) {
            const std::size_t length = 20 + (i * 379) % 1300;
            pool_.emplace_back(signal.begin() + static_cast<std::ptrdiff_t>(at),
                               signal.begin() + static_cast<std::ptrdiff_t>(at + length));
            at = (at + length) % (signal.size() - 1400);
        }
    }

    void TearDown() override { boost::log::core::get()->set_logging_enabled(loggingWasEnabled_); }

    // The call of pool_[watched] in a batch of `size` chunks where it sits at
    // `place`, the others taken from the pool in an order that moves with
    // the place.
    CallBits InBatch(BasecallCore::NNRunner& runner, std::size_t watched, std::size_t size,
                     std::size_t place) {
        std::vector<std::size_t> members;
        for (std::size_t k = 0; members.size() + 1 < size; ++k) {
            const std::size_t other = (watched + 1 + place * 7 + k * 3) % pool_.size();
            if (other != watched) {
                members.push_back(other);
            }
        }
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(place), watched);
        std::vector<Common::EventData<Common::Deep>> events;
        std::vector<BasecallCore::NNRunner::RawChunk> chunks;
        for (const std::size_t m : members) {
            events.push_back(EventsFor(pool_[m], network_->stride));
        }
        for (std::size_t j = 0; j < members.size(); ++j) {
            chunks.push_back({&events[j], VecView<const float>(pool_[members[j]])});
        }
        CallBits bits;
        BasecallCore::TransProbs probs;
        runner.CallBatch(chunks, 4000.0f, probs, 1e-5f, -1, -1, true, true, false, [&](std::size_t j) {
            if (j == place) {
                bits = BitsOf(runner);
            }
        });
        return bits;
    }

    bool loggingWasEnabled_ = true;
    BundledModelTest::BundledModel model_;
    std::shared_ptr<BasecallCore::NNCallerCblas> network_;
    std::vector<std::vector<float>> pool_;
};

TEST_P(ChunkDeterminism, AChunksCallIsTheSameAloneAndAtEveryPlaceOfEveryBatch) {
    // A short chunk that finishes while most of its batch goes on, and a
    // long one that outlasts most of its company.
    for (const std::size_t watched : {std::size_t{1}, std::size_t{10}}) {
        SCOPED_TRACE(testing::Message() << "chunk of " << pool_[watched].size() << " samples");
        const auto alone = network_->NewRunner(network_, 16);
        auto events = EventsFor(pool_[watched], network_->stride);
        BasecallCore::TransProbs probs;
        alone->Call(events, VecView<const float>(pool_[watched]), 4000.0f, probs, 1e-5f, -1, -1, true, true,
                    false);
        const CallBits expected = BitsOf(*alone);
        ASSERT_FALSE(expected.states.empty());

        const auto batched = network_->NewRunner(network_, 16);
        // The last batch of one runs on a runner reserved for many.
        for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{20},
                                       std::size_t{32}, std::size_t{1}}) {
            for (std::size_t place = 0; place < size; ++place) {
                EXPECT_TRUE(InBatch(*batched, watched, size, place) == expected)
                    << "batch of " << size << ", place " << place;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, ChunkDeterminism, ::testing::Values("bundled", "random"),
                         [](const auto& info) { return info.param; });

}  // namespace
