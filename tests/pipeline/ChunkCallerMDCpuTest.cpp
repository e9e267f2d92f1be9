/*
 * Drives the two-strand CPU chunk caller with small models and checks what it hands back: refused
 * models and chunks, inline and threaded runs, result order and failures. The fixture keeps the
 * loaded models and the synthetic signals alive, since a chunk holds raw pointers into those
 * signals. Data flows from MakeChunk into SubmitChunk and out of GetCompletedChunk as the same
 * pointer, with the result fields filled in. Where workers exist, HasIdleRunner comes before
 * SubmitChunk with the same token; a caller with zero workers must have its finished chunk taken
 * back before it accepts the next.
 */
#include <chrono>
#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/loader/NNLoader.h"
#include "pipeline/ChunkCallerMDCpu.h"
#include "pipeline/ChunkDataMD.h"
#include "pipeline/CollectChunks.h"
#include "pipeline/ThreadCount.h"

namespace {

using AsyncCaller::ChunkCaller;
using AsyncCaller::ChunkDataMD;
using BasecallPipeline::ChunkCallerMDCpu;

std::string Model(const char* name) { return std::string(QUARRO_TEST_DATA_DIR) + "/nn/models/" + name; }

// A step signal: levels of 6 to 14 samples, seeded.
std::vector<std::int16_t> StepSignal(std::size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(-120, 120);
    std::uniform_int_distribution<int> dwell(6, 14);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<std::int16_t> out;
    while (out.size() < samples) {
        const int l = level(rng);
        // The size test inside the loop cuts the last level short, so exactly `samples` values
        // come out, and none for a length of zero.
        for (int d = dwell(rng); d > 0 && out.size() < samples; --d) {
            // Values centre on 500. MakeChunk's offset of -500 and scale of 1/60 bring the levels
            // of +-120 to about +-2 before noise.
            out.push_back(static_cast<std::int16_t>(500 + l + static_cast<int>(noise(rng))));
        }
    }
    return out;
}

// GoogleTest builds a fresh fixture for each test, so `signals_` starts empty. Callers are locals
// of the test bodies and are therefore destroyed before the loaders they were built from.
class ChunkCallerMDCpuTest : public ::testing::Test {
protected:
    // A chunk over two signals of the given lengths with a diagonal prior
    // alignment in steps of 10 samples.
    std::unique_ptr<ChunkDataMD> MakeChunk(std::size_t samples1, std::size_t samples2, unsigned seed = 1) {
        // `s1` is still used after the second push_back. A std::list leaves its elements in place
        // as it grows, whereas a vector could reallocate and leave that reference dangling.
        signals_.push_back(StepSignal(samples1, seed));
        const std::vector<std::int16_t>& s1 = signals_.back();
        signals_.push_back(StepSignal(samples2, seed + 100));
        const std::vector<std::int16_t>& s2 = signals_.back();
        auto chunk = std::make_unique<ChunkDataMD>();
        chunk->raw_data1 = s1.empty() ? nullptr : s1.data();
        chunk->num_samples1 = samples1;
        chunk->raw_data2 = s2.empty() ? nullptr : s2.data();
        chunk->num_samples2 = samples2;
        chunk->raw_offset1 = chunk->raw_offset2 = -500;
        chunk->raw_scale1 = chunk->raw_scale2 = 1.0f / 60.0f;
        chunk->alignment_step = 10;
        // One entry per started step of strand 1, holding the matching sample of strand 2. For 300
        // and 360 samples this gives 30 entries: 0, 12, 24 and so on up to 348. The clamp keeps an
        // entry from passing the end of strand 2.
        for (std::size_t t = 0; t * 10 < samples1; ++t) {
            chunk->alignment.push_back(
                std::min<std::size_t>(t * 10 * samples2 / std::max<std::size_t>(samples1, 1), samples2));
        }
        chunk->state_length = -7;  // left alone by an empty call
        return chunk;
    }

    // The generous time limit turns a hung worker into a short result, which the test then
    // reports, instead of a run that never ends.
    std::vector<AsyncCaller::ChunkData*> Collect(ChunkCallerMDCpu& caller, std::size_t count) {
        return PipelineTest::CollectChunks(caller, count, std::chrono::seconds(120));
    }

    // An empty call clears the text and the score but does not write `state_length`, so the -7
    // planted by MakeChunk has to survive.
    static void ExpectEmptyCall(const ChunkDataMD& chunk) {
        EXPECT_TRUE(chunk.sequence.empty());
        EXPECT_TRUE(chunk.qstring.empty());
        EXPECT_EQ(chunk.pair_score, 0.0f);
        EXPECT_EQ(chunk.state_length, -7);
    }

    BasecallCore::NNLoader raw_{Model("corvanet_raw.json"), 1.0f, 1.0f};                // k 4, stride 2
    BasecallCore::NNLoader events_{Model("tremby_event_transducer.json"), 1.0f, 1.0f};  // k 3
    std::list<std::vector<std::int16_t>> signals_;  // stable while chunks view them
};

TEST_F(ChunkCallerMDCpuTest, FlipflopModelsAreRefusedBeforeAnyThreadStarts) {
    const BasecallCore::NNLoader flipflop(Model("tremby_raw_flipflop.json"), 1.0f, 1.0f);
    // Counted after the loader is built, so that the comparison covers just what the caller's
    // constructor does.
    const std::size_t before = quarro_test::CountThreads();
    try {
        ChunkCallerMDCpu caller(4, 100, 5, flipflop);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot use Flipflop model for Md basecall.");
    }
    EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
}

TEST_F(ChunkCallerMDCpuTest, ModelFactsAndDecoderSizes) {
    const ChunkCallerMDCpu raw(0, 1000, 5, raw_);
    EXPECT_TRUE(raw.IsRawModel());
    EXPECT_FALSE(raw.IsTransducer());
    EXPECT_EQ(raw.EventStride(), 2u);
    EXPECT_EQ(raw.KmerLength(), 4u);
    EXPECT_EQ(raw.MaxEvents(), 1000u);
    EXPECT_EQ(raw.qscore_offset, 0.0f);
    EXPECT_EQ(raw.qscore_scale, 1.0f);
    EXPECT_EQ(raw.window_length1, 0u);
    EXPECT_EQ(raw.peak_height, 0.0f);
    const ChunkCallerMDCpu events(2, 1000, 5, events_);
    EXPECT_FALSE(events.IsRawModel());
    EXPECT_TRUE(events.IsTransducer());
    EXPECT_EQ(events.KmerLength(), 3u);
    // The same size argument of 1000 gives this caller room for 2000 events, against 1000 for the
    // raw model above.
    EXPECT_EQ(events.MaxEvents(), 2000u);
}

TEST_F(ChunkCallerMDCpuTest, SkipFractionAndChunkScore) {
    BasecallCore::TransProbs probs;
    probs.stay = 0.2f;
    probs.step = 0.6f;
    probs.skip = 0.2f;
    // 0.25 is skip's share of skip and step together: 0.2 / (0.2 + 0.6). The same probabilities
    // give a far smaller fraction when the flag is true.
    EXPECT_FLOAT_EQ(ChunkCallerMDCpu::SkipFraction(probs, false), 0.25f);
    EXPECT_FLOAT_EQ(ChunkCallerMDCpu::SkipFraction(probs, true), 0.0005f);
    EXPECT_FLOAT_EQ(ChunkCallerMDCpu::ChunkScore(-25000.0f, 100), -250.0f);
    // A length of zero has to yield a score of 0 and not a division by zero; otherwise the score
    // is spread over the length, as in -25000 / 100 = -250.
    EXPECT_EQ(ChunkCallerMDCpu::ChunkScore(-25000.0f, 0), 0.0f);
}

TEST_F(ChunkCallerMDCpuTest, ChunksThatCannotBeCalledGetTheEmptyCall) {
    ChunkCallerMDCpu caller(0, 100, 5, raw_);
    ChunkCaller::RunnerToken token;
    struct Case {
        std::size_t samples1, samples2;
    };
    // Shorter than the stride; 1 event after cutting to whole strides; one
    // event more than the 100 a strand may have.
    for (const Case& c : {Case{1, 150}, Case{150, 3}, Case{202, 100}}) {
        auto chunk = MakeChunk(c.samples1, c.samples2);
        // Without old text in the field, a caller that forgot to clear it would still pass.
        chunk->sequence = "stale";
        caller.SubmitChunk(token, chunk.get());
        // Taking the chunk back is also what lets the next round submit, because this caller has
        // no workers.
        ASSERT_EQ(caller.GetCompletedChunk(false), chunk.get());
        ExpectEmptyCall(*chunk);
    }
}

TEST_F(ChunkCallerMDCpuTest, RawModelCallsAPairWithOneStayPerStrand) {
    ChunkCallerMDCpu caller(0, 200, 5, raw_);
    caller.SetQScoreParams(0.0f, 1.0f);
    ChunkCaller::RunnerToken token;
    // 10 and 23 samples at stride 2 are 5 and 11 events; 2 events is enough.
    for (std::size_t samples2 : {std::size_t{4}, std::size_t{23}, std::size_t{360}}) {
        auto chunk = MakeChunk(300, samples2, 3);
        caller.SubmitChunk(token, chunk.get());
        ASSERT_EQ(caller.GetCompletedChunk(false), chunk.get());
        EXPECT_FALSE(chunk->sequence.empty()) << samples2;
        EXPECT_EQ(chunk->sequence.size(), chunk->qstring.size());
        EXPECT_EQ(chunk->sequence.find_first_not_of("ACGT"), std::string::npos);
        // A real call overwrites the -7 with the model's k-mer length: 4 here, 3 for the event
        // model.
        EXPECT_EQ(chunk->state_length, 4);
        EXPECT_TRUE(std::isfinite(chunk->pair_score));
        EXPECT_LT(chunk->pair_score, 0.0f);
        const std::vector<float>& stay1 = caller.LastStay(0, 1);
        const std::vector<float>& stay2 = caller.LastStay(0, 2);
        ASSERT_EQ(stay1.size(), 150u);
        ASSERT_EQ(stay2.size(), (samples2 / 2));
        // Exact float comparison is intended: the raw model uses one stay value for a whole
        // strand, so the entries are copies and not separately computed numbers.
        for (float s : stay1) {
            EXPECT_EQ(s, stay1.front());
        }
        for (float s : stay2) {
            EXPECT_EQ(s, stay2.front());
        }
    }
}

TEST_F(ChunkCallerMDCpuTest, EventModelDetectsEventsAndKeepsAStayPerRow) {
    ChunkCallerMDCpu caller(0, 200, 5, events_);
    // The detection settings are plain members set after construction, and they have to be in
    // place before SubmitChunk because this caller works inline.
    caller.window_length1 = 3;
    caller.window_length2 = 6;
    caller.threshold1 = 1.4f;
    caller.threshold2 = 1.1f;
    caller.peak_height = 0.2f;
    ChunkCaller::RunnerToken token;
    auto chunk = MakeChunk(600, 640, 5);
    caller.SubmitChunk(token, chunk.get());
    ASSERT_EQ(caller.GetCompletedChunk(false), chunk.get());
    EXPECT_FALSE(chunk->sequence.empty());
    EXPECT_EQ(chunk->sequence.size(), chunk->qstring.size());
    EXPECT_EQ(chunk->state_length, 3);
    const std::vector<float>& stay1 = caller.LastStay(0, 1);
    // The number of rows depends on where events are detected, so just a lower bound is checked,
    // unlike the fixed samples / stride of the raw model.
    ASSERT_GE(stay1.size(), 2u);
    bool differ = false;
    for (float s : stay1) {
        EXPECT_GE(s, 0.0f);
        EXPECT_LE(s, 1.0f);
        // Stays true once a single row departs from the first one, which is enough to rule out one
        // shared stay for the strand.
        differ = differ || s != stay1.front();
    }
    EXPECT_TRUE(differ);
}

TEST_F(ChunkCallerMDCpuTest, SingleThreadModeCallsInlineAndRefusesASecondChunk) {
    ChunkCallerMDCpu caller(0, 200, 5, raw_);
    ChunkCaller::RunnerToken token;
    auto first = MakeChunk(200, 200);
    auto second = MakeChunk(200, 200);
    EXPECT_TRUE(caller.HasIdleRunner(token));
    caller.SubmitChunk(token, first.get());
    // The work is already done when SubmitChunk returns, so the caller is not busy. It still has
    // no idle runner, because the finished chunk has not been collected.
    EXPECT_FALSE(caller.IsBusy());
    EXPECT_FALSE(caller.HasIdleRunner(token));
    EXPECT_FALSE(first->sequence.empty());
    EXPECT_EQ(first->chunk_id, 0);
    try {
        caller.SubmitChunk(token, second.get());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tried to submit a chunk in single threading mode before retrieving last "
                     "chunk's results.");
    }
    EXPECT_EQ(caller.GetCompletedChunk(false), first.get());
    caller.SubmitChunk(token, second.get());
    // The refused attempt above used up no id: the second chunk gets 1, directly after 0.
    EXPECT_EQ(second->chunk_id, 1);
    EXPECT_EQ(caller.GetCompletedChunk(false), second.get());
    EXPECT_EQ(caller.GetCompletedChunk(false), nullptr);
}

TEST_F(ChunkCallerMDCpuTest, ThreadedChunksComeBackInSubmissionOrder) {
    const std::size_t before = quarro_test::CountThreads();
    {
        // 800 samples at stride 2 make 400 events, exactly the limit given here, so the first
        // chunk is still called and not emptied.
        ChunkCallerMDCpu caller(3, 400, 5, raw_);
        ChunkCaller::RunnerToken token;
        // The first chunk takes longest; the two empty calls finish first.
        std::vector<std::unique_ptr<ChunkDataMD>> chunks;
        chunks.push_back(MakeChunk(800, 800));
        chunks.push_back(MakeChunk(1, 800));
        chunks.push_back(MakeChunk(800, 1));
        for (auto& chunk : chunks) {
            ASSERT_TRUE(caller.HasIdleRunner(token));
            caller.SubmitChunk(token, chunk.get());
        }
        // The two quick chunks may be finished by now, but their runners count as taken until
        // results are collected.
        EXPECT_FALSE(caller.HasIdleRunner(token));
        try {
            auto extra = MakeChunk(10, 10);
            caller.SubmitChunk(token, extra.get());
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tried to submit a chunk when no runners were available.");
        }
        const auto back = Collect(caller, 3);
        // Fatal on purpose, since the loop below indexes three elements and fewer may arrive
        // before the time limit.
        ASSERT_EQ(back.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back[i], chunks[i].get());
        }
        EXPECT_FALSE(chunks[0]->sequence.empty());
        EXPECT_FALSE(caller.IsBusy());
    }
    // Checked outside the inner scope, after the destructor has run, because that is what has to
    // end the worker threads.
    EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
}

TEST_F(ChunkCallerMDCpuTest, AWorkerFailureIsThrownOnceThenCallsAreNeutral) {
    for (std::size_t workers : {std::size_t{0}, std::size_t{2}}) {
        const std::size_t before = quarro_test::CountThreads();
        {
            ChunkCallerMDCpu caller(workers, 200, 5, raw_);
            ChunkCaller::RunnerToken token;
            auto bad = MakeChunk(100, 100);
            // The sample count stays at 100, so building a view of this strand throws inside the
            // chunk's processing.
            bad->raw_data1 = nullptr;
            std::string thrown;
            try {
                caller.SubmitChunk(token, bad.get());
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // With workers the failure happens on another thread and surfaces in a later call,
                // so HasIdleRunner is polled until it throws. If nothing is thrown in 30 seconds,
                // `thrown` stays empty and the comparison below fails.
                while (std::chrono::steady_clock::now() < deadline) {
                    caller.HasIdleRunner(token);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
            EXPECT_EQ(thrown,
                      "Exception thrown in ChunkCallerMDCpu worker thread: Cannot view nullptr with "
                      "size > 0")
                << workers;
            // After the failure the caller offers no runner, even though one of the two workers
            // never had a chunk, and the bad chunk is not handed back.
            EXPECT_FALSE(caller.HasIdleRunner(token));
            EXPECT_FALSE(caller.IsBusy());
            EXPECT_EQ(caller.GetCompletedChunk(false), nullptr);
        }
        EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
    }
}

}  // namespace
