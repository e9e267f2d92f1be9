/*
 * Runs small random networks through ChunkCallerCpu and checks the order, notices and errors of
 * its chunks, then checks by hand-made numbers how decoder results become bases and qualities.
 * With zero threads a chunk is called inside SubmitChunk; with more, runner threads do it and the
 * test waits for them. Either way a chunk goes in by pointer, is filled in place and has to be
 * collected with GetCompletedChunk. The tests of CallChunk need no network or thread: they build a
 * result, view it and compare the chunk with values worked out beforehand.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/loader/NNLoader.h"
#include "pipeline/ChunkCallerCpu.h"
#include "pipeline/ChunkData1D.h"
#include "pipeline/CollectChunks.h"
#include "pipeline/RandomModel.h"
#include "pipeline/ThreadCount.h"

namespace {

using AsyncCaller::ChunkCaller;
using AsyncCaller::ChunkData1D;
using BasecallCore::PosteriorData;
using BasecallPipeline::ChunkCallerCpu;

class ChunkCallerCpuTest : public ::testing::Test {
protected:
    // model_ must stay declared before loader_, because members are initialised in that order and
    // the loader reads the file at model_.path().
    ChunkCallerCpuTest()
        : model_(PipelineTest::RandomFlipflopModel(8, 8)), loader_(model_.path(), 1.0f, 1.0f) {}

    // A chunk of `samples` samples of a slowly varying signal.
    std::unique_ptr<ChunkData1D> MakeChunk(std::size_t samples) {
        // Chunks point into these buffers. When signals_ grows, the inner vectors are moved and
        // keep their storage, so pointers held by earlier chunks remain valid.
        signals_.emplace_back(samples);
        std::vector<std::int16_t>& signal = signals_.back();
        for (std::size_t i = 0; i < samples; ++i) {
            signal[i] = static_cast<std::int16_t>(500 + 40 * std::sin(0.05 * static_cast<double>(i)));
        }
        auto chunk = std::make_unique<ChunkData1D>();
        chunk->raw_data = signal.data();
        chunk->num_samples = samples;
        // Cancels the middle level of 500 used for the signal above, which swings between 460 and
        // 540.
        chunk->raw_offset = -500;
        chunk->raw_scale = 1.0f / 30.0f;
        return chunk;
    }

    // Collects `count` chunks, waiting for the runners.
    std::vector<AsyncCaller::ChunkData*> Collect(ChunkCallerCpu& caller, std::size_t count) {
        return PipelineTest::CollectChunks(caller, count, std::chrono::seconds(60));
    }

    PipelineTest::TempModelFile model_;
    BasecallCore::NNLoader loader_;
    std::vector<std::vector<std::int16_t>> signals_;
};

TEST_F(ChunkCallerCpuTest, InlineModeCallsOnTheSubmittingThread) {
    // Zero threads selects the inline mode, and the fifth argument turns the posterior output on.
    ChunkCallerCpu caller(0, 400, loader_, false, true, 1.0f);
    caller.SetQScoreParams(0.0f, 1.0f);
    ChunkCaller::RunnerToken token;
    auto chunk = MakeChunk(1000);
    EXPECT_TRUE(caller.HasIdleRunner(token));
    caller.SubmitChunk(token, chunk.get());
    // The work is done when SubmitChunk returns, so the caller is not busy even though the chunk
    // has not been collected.
    EXPECT_FALSE(caller.IsBusy());
    EXPECT_EQ(chunk->chunk_id, 0);
    // 1000 samples give 200 events, so this model takes 5 samples per event. Each event has 40
    // posterior values and 8 state probabilities.
    EXPECT_EQ(chunk->moves.size(), 200u);
    EXPECT_EQ(chunk->state_length, 1);
    EXPECT_EQ(chunk->posteriors.size(), 200u * 40);
    EXPECT_EQ(chunk->state_probs.size(), 200u * 8);
    EXPECT_EQ(chunk->sequence.size(), chunk->qstring.size());
    EXPECT_FALSE(chunk->sequence.empty());
    EXPECT_EQ(chunk->sequence.find_first_not_of("ACGT"), std::string::npos);

    auto second = MakeChunk(500);
    try {
        // There is one place for a finished chunk in this mode, so a second submission is refused
        // until the first result has been fetched.
        caller.SubmitChunk(token, second.get());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tried to submit a chunk in single threading mode before retrieving last "
                     "chunk's results.");
    }
    EXPECT_EQ(caller.GetCompletedChunk(false), chunk.get());
    EXPECT_EQ(caller.GetCompletedChunk(false), nullptr);
    caller.SubmitChunk(token, second.get());
    // The refused attempt used up no number: the second chunk gets id 1, directly after 0.
    EXPECT_EQ(second->chunk_id, 1);
    EXPECT_EQ(caller.GetCompletedChunk(true), second.get());
}

TEST_F(ChunkCallerCpuTest, ThreadedChunksComeBackInSubmissionOrder) {
    // Repeated because a wrong order would depend on how the threads happen to run and might not
    // show in a single round.
    for (int round = 0; round < 3; ++round) {
        ChunkCallerCpu caller(3, 4000, loader_, false, false, 1.0f);
        ChunkCaller::RunnerToken token;
        // The first chunk takes far longer than the two after it.
        std::vector<std::unique_ptr<ChunkData1D>> chunks;
        chunks.push_back(MakeChunk(20000));
        chunks.push_back(MakeChunk(50));
        chunks.push_back(MakeChunk(50));
        for (auto& chunk : chunks) {
            ASSERT_TRUE(caller.HasIdleRunner(token));
            caller.SubmitChunk(token, chunk.get());
        }
        // The two short chunks may well be finished by now, but a runner is not free again before
        // its result is collected.
        EXPECT_FALSE(caller.HasIdleRunner(token));
        auto extra = MakeChunk(50);
        try {
            caller.SubmitChunk(token, extra.get());
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tried to submit a chunk when no runners were available.");
        }
        const auto out = Collect(caller, 3);
        ASSERT_EQ(out.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // The short chunks have to wait behind the long one, so results match submissions by
            // position and not by finishing time.
            EXPECT_EQ(out[i], chunks[i].get());
            EXPECT_EQ(out[i]->chunk_id, static_cast<int>(i));
        }
        EXPECT_TRUE(chunks[0]->posteriors.empty());  // posterior output off
        EXPECT_FALSE(caller.IsBusy());
    }
}

// Counts the notices a chunk caller gives and lets the test wait for them.
struct NoticeCounter {
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        // Notifying after the lock is released lets a woken thread take the mutex at once.
        cv.notify_all();
    }
    // False if `n` notices have not arrived within a minute.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before waiting, so a notice that came earlier is not missed. The
        // count is never reset, so `n` is a running total.
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

TEST_F(ChunkCallerCpuTest, FinishedChunksAreAnnouncedOnceCollectable) {
    for (std::size_t threads : {0u, 1u}) {
        ChunkCallerCpu caller(threads, 400, loader_, false, false, 1.0f);
        NoticeCounter notices;
        // Set before the first chunk is submitted, so that no notice can be missed.
        caller.SetCompletionNotifier([&notices] { notices.Notify(); });
        ChunkCaller::RunnerToken token;
        // A notice that came before the chunk could be collected would leave
        // the feeding thread waiting for a poll; repeat to give it a chance.
        for (int i = 0; i < 20; ++i) {
            auto chunk = MakeChunk(500);
            caller.SubmitChunk(token, chunk.get());
            ASSERT_TRUE(notices.WaitFor(i + 1)) << threads << " threads";
            // Does not wait for the chunk: after the notice it must already be there.
            EXPECT_EQ(caller.GetCompletedChunk(false), chunk.get()) << threads << " threads";
            EXPECT_EQ(notices.count, i + 1);
        }
        // A failed chunk is announced too, and the failure is there to be raised.
        auto bad = MakeChunk(1003);
        bool thrown = false;
        try {
            caller.SubmitChunk(token, bad.get());  // inline mode raises it here
            // The 21st notice follows the 20 of the loop. In inline mode SubmitChunk has already
            // thrown and these lines are skipped, so the count after the block shows that the
            // notice was given before the exception left.
            ASSERT_TRUE(notices.WaitFor(21)) << threads << " threads";
            caller.GetCompletedChunk(false);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown) << threads << " threads";
        EXPECT_EQ(notices.count, 21);
    }
}

TEST_F(ChunkCallerCpuTest, EventModelsAreRefusedWithoutThreads) {
    BasecallCore::NNLoader event_loader(std::string(QUARRO_TEST_DATA_DIR) + "/pipeline/event_model.json",
                                        1.0f, 1.0f);
    // Counted before four threads are asked for, so that a refusal which had already started some
    // of them would show up at the end.
    const std::size_t before = quarro_test::CountThreads();
    try {
        ChunkCallerCpu caller(4, 100, event_loader, false, false, 1.0f);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Event based models not supported.");
    }
    EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
}

TEST_F(ChunkCallerCpuTest, OutputLayerOfTheWrongWidthIsRefusedNamingTheModel) {
    // The last argument makes the output layer 41 wide instead of the 40 values per event seen
    // above.
    const PipelineTest::TempModelFile wide(PipelineTest::RandomFlipflopModel(8, 8, 1, 0.4f, 41));
    try {
        // Loading and building are both inside the try block, so the test holds whichever of them
        // refuses the model. The message must name the file as well as the wrong size.
        const BasecallCore::NNLoader wide_loader(wide.path(), 1.0f, 1.0f);
        ChunkCallerCpu caller(0, 100, wide_loader, false, false, 1.0f);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Member 'size' is 41"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(wide.path()), std::string::npos) << e.what();
    }
}

TEST_F(ChunkCallerCpuTest, NonFiniteNetworkOutputsMarkTheChunkUncalled) {
    // Weights near 1e38 are close to the largest float, about 3.4e38, so sums in the network
    // overflow to infinity or NaN.
    const PipelineTest::TempModelFile huge(PipelineTest::RandomFlipflopModel(8, 8, 1, 1e38f));
    const BasecallCore::NNLoader huge_loader(huge.path(), 1.0f, 1.0f);
    ChunkCallerCpu caller(0, 400, huge_loader, false, false, 1.0f);
    ChunkCaller::RunnerToken token;
    auto chunk = MakeChunk(1000);
    ASSERT_TRUE(caller.HasIdleRunner(token));
    caller.SubmitChunk(token, chunk.get());
    EXPECT_EQ(caller.GetCompletedChunk(true), chunk.get());
    // The chunk comes back through the normal path without an exception; the NaN score and the
    // empty sequence are what mark it as uncalled.
    EXPECT_TRUE(std::isnan(chunk->score)) << chunk->score;
    EXPECT_TRUE(chunk->sequence.empty());
    for (const auto move : chunk->moves) {
        EXPECT_EQ(move, 0);
    }
}

TEST_F(ChunkCallerCpuTest, RunnerFailuresAreRaisedOnceThenTheCallerIsSpent) {
    for (std::size_t threads : {0u, 2u}) {
        const std::size_t before = quarro_test::CountThreads();
        {
            ChunkCallerCpu caller(threads, 400, loader_, false, false, 1.0f);
            ChunkCaller::RunnerToken token;
            auto bad = MakeChunk(1003);  // not a whole number of strides
            // The null signal is reported and the wrong length is not, as the expected text below
            // shows. RunnerMismatchTextIsStored covers the length alone.
            bad->raw_data = nullptr;     // and no signal at all
            bool thrown = false;
            try {
                caller.SubmitChunk(token, bad.get());
                // With threads the error appears in a later poll, here for at least a minute
                // before giving up. Without threads SubmitChunk throws and the loop is never
                // reached.
                for (int i = 0; i < 60000 && !thrown; ++i) {
                    caller.GetCompletedChunk(false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } catch (const std::runtime_error& e) {
                thrown = true;
                EXPECT_EQ(std::string(e.what()),
                          "Exception thrown in ChunkCallerCpu worker thread: "
                          "Cannot view nullptr with size > 0");
            }
            EXPECT_TRUE(thrown) << threads << " threads";
            // The text is raised once; afterwards the caller reports nothing.
            EXPECT_FALSE(caller.HasIdleRunner(token));
            EXPECT_FALSE(caller.IsBusy());
            EXPECT_EQ(caller.GetCompletedChunk(false), nullptr);
            auto more = MakeChunk(500);
            // A spent caller ignores new chunks without an error; the id of -1 shows that the
            // chunk was never numbered.
            EXPECT_NO_THROW(caller.SubmitChunk(token, more.get()));
            EXPECT_EQ(more->chunk_id, -1);
            if (threads > 0) {
                // Checked while the caller still exists, so it is the raised error that ends the
                // threads and not the destructor.
                EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));  // runner threads joined
            }
        }
        EXPECT_TRUE(quarro_test::NoThreadLeftBehind(before));
    }
}

TEST_F(ChunkCallerCpuTest, RunnerMismatchTextIsStored) {
    ChunkCallerCpu caller(1, 400, loader_, false, false, 1.0f);
    ChunkCaller::RunnerToken token;
    auto bad = MakeChunk(1003);
    caller.SubmitChunk(token, bad.get());
    std::string text;
    for (int i = 0; i < 60000 && text.empty(); ++i) {
        try {
            caller.IsBusy();
            // Either of the two calls may be the one that raises the stored error, and the loop
            // ends with whichever text arrives.
            caller.GetCompletedChunk(false);
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(text.rfind("Exception thrown in ChunkCallerCpu worker thread: Mismatch", 0), 0u) << text;
}

// Runner results built by hand, read through the view the caller reads.
struct Result {
    Result(int k, int alphabet, std::vector<int> can_nmods) : deep(k, alphabet, std::move(can_nmods)) {}
    BasecallCore::PosteriorData<BasecallCore::Shallow> View() const {
        return BasecallCore::PosteriorData<BasecallCore::Shallow>(deep);
    }
    PosteriorData<BasecallCore::Deep> deep;
    std::vector<float> matrix;
};

// Reads the bases as digits to base 4 with the oldest first: ACGTA is 64 + 32 + 12 = 108. Dropping
// its first base and adding C gives 108 * 4 + 1 = 433, which is CGTAC.
int Kmer(const std::string& bases) {
    int s = 0;
    for (char b : bases) {
        s = s * 4 + static_cast<int>(std::string("ACGT").find(b));
    }
    return s;
}

TEST(ChunkCallerCpuCallChunk, KmerPathPositionsAndLength) {
    const int k = 5;
    Result r(k, 0, {});
    // The first event gives all five bases, a move of 0 adds none, and the moves of 1 and 2 add C
    // and GG, so the sequence has 5 + 1 + 2 = 8 bases.
    r.deep.moves = {1, 0, 1, 2};
    r.deep.states = {Kmer("ACGTA"), Kmer("ACGTA"), Kmer("CGTAC"), Kmer("TACGG")};
    // Every group is certain of the k-mer's base, except that event 2 doubts
    // its newest base (position 5): 3 to 1 in favour of the called C.
    r.deep.qdata.assign(4 * 4 * k, 0.0f);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < k; ++j) {
            // j counts from the oldest base, which sits in the highest bits, while the groups in
            // qdata start with the newest. For j = 4 the shift is 0 and the group is 0.
            const int base = (r.deep.states[i] >> (2 * (k - 1 - j))) & 3;
            r.deep.qdata[i * 4 * k + 4 * (k - 1 - j) + base] = 1.0f;
        }
    }
    r.deep.qdata[2 * 4 * k + 0] = 3.0f;  // C is 1; add A = 3 -> C gets 1/4 at event 2
    r.deep.score = 12.0f;
    ChunkData1D chunk;
    ChunkCallerCpu::CallChunk(chunk, r.View(), false, 0.0f, 1.0f);
    EXPECT_EQ(chunk.sequence, "ACGTACGG");
    EXPECT_EQ(chunk.state_length, 5);
    EXPECT_EQ(chunk.score, 12.0f);
    // Position 5 is seen by events 2 (1 of 4) and 3 (certain): 1 - 2/5.
    const float e5 = 1.0f - 2.0f / 5.0f;
    // The error of 0.6 gives about 2.2 + 33.5, cut to 35. The weights of both events are added
    // before dividing; averaging 1/4 and 1 would give an error of 0.375 instead.
    const char q5 = static_cast<char>(static_cast<int>(-10.0f * std::log10(e5) + 33.5f));
    // The other seven positions have no error and get the highest character, '{', which is 123.
    std::string expected(8, '{');
    expected[5] = q5;
    EXPECT_EQ(chunk.qstring, expected);
    // Averaged over all eight bases, including the seven with error 0: 0.6 / 8 = 0.075.
    EXPECT_FLOAT_EQ(chunk.mean_error, e5 / 8.0f);
}

TEST(ChunkCallerCpuCallChunk, QualityCharacters) {
    Result r(1, 0, {});
    r.deep.moves = {1, 1, 1, 1, 1};
    r.deep.states = {0, 1, 2, 3, 0};
    // One row per event in the order A, C, G, T. The error 0.01 gives 20 + 33.5, cut to 53. An
    // error of 1 gives 33, which is raised to the lowest allowed character, 34.
    r.deep.qdata = {1,     0,     0,     0,      // certain: 123
                    0.5f,  0,     0,     0.5f,   // called C has probability 0: 34
                    0,     0,     0.99f, 0.01f,  // error 0.01: 53
                    0,     0,     0,     0,      // no estimate at all: lowest
                    0.25f, 0.25f, 0.25f, 0.25f};
    ChunkData1D chunk;
    ChunkCallerCpu::CallChunk(chunk, r.View(), false, 0.0f, 1.0f);
    EXPECT_EQ(chunk.sequence, "ACGTA");
    EXPECT_EQ(chunk.qstring[0], 123);
    EXPECT_EQ(chunk.qstring[1], 34);
    EXPECT_EQ(chunk.qstring[2], 53);
    EXPECT_EQ(chunk.qstring[3], 34);
    // Here the limit is not needed: an error of 0.75 gives about 1.2 + 33.5, which is cut to 34.
    EXPECT_EQ(chunk.qstring[4], 34);

    // Calibration moves the value before the limits apply.
    ChunkCallerCpu::CallChunk(chunk, r.View(), false, 5.0f, 0.5f);
    // The 20 for the error of 0.01 becomes 20 * 0.5 + 5 = 15. The certain base stays at the upper
    // limit of 123.
    EXPECT_EQ(chunk.qstring[2], 33 + 15);
    EXPECT_EQ(chunk.qstring[0], 123);
}

TEST(ChunkCallerCpuCallChunk, FailedOrEmptyDecodesCallNoBases) {
    Result failed(1, 0, {});
    failed.deep.score = -std::numeric_limits<float>::infinity();
    ChunkData1D chunk;
    // Filled beforehand to show that results of an earlier use are cleared and not just left
    // alone.
    chunk.sequence = "stale";
    ChunkCallerCpu::CallChunk(chunk, failed.View(), false, 0.0f, 1.0f);
    EXPECT_TRUE(chunk.sequence.empty() && chunk.qstring.empty());
    EXPECT_TRUE(std::isinf(chunk.score));

    // No events at all with a k-mer length of 5: the first k-mer must not be assumed to exist.
    Result empty(5, 0, {});
    ChunkCallerCpu::CallChunk(chunk, empty.View(), false, 0.0f, 1.0f);
    EXPECT_TRUE(chunk.sequence.empty());
    EXPECT_TRUE(chunk.moves.empty());
}

TEST(ChunkCallerCpuCallChunk, FlipflopModifiedBaseBytes) {
    // One modification of A: 4 canonical bases + 1 = 5 bytes per base.
    Result r(1, 5, {1, 0, 0, 0});
    // Events 0 and 2 start a base and event 1 stays, so the three events give two bases, A and G.
    r.deep.moves = {1, 0, 1};
    r.deep.states = {0, 0, 2};
    r.deep.qdata = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    r.deep.flipflopProbs.assign(24, 7);
    // 42 columns per event: the 40 of the flipflop output, then one for unmodified A and one for
    // modified A.
    r.matrix.assign(3 * 42, 0.0f);
    r.matrix[0 * 42 + 40] = 2.0f;  // event 0: unmodified and modified equal
    r.matrix[0 * 42 + 41] = 2.0f;
    r.matrix[2 * 42 + 40] = 0.0f;  // event 2: modified far more likely
    r.matrix[2 * 42 + 41] = 10.0f;
    r.deep.posterior = skua::data_wrappers::MatView<float>(r.matrix.data(), 3, 42);
    ChunkData1D chunk;
    ChunkCallerCpu::CallChunk(chunk, r.View(), true, 0.0f, 1.0f);
    EXPECT_EQ(chunk.sequence, "AG");
    ASSERT_EQ(chunk.mod_probs.size(), 10u);
    // Equal values share the probability, half each, which becomes 128. The bytes of bases without
    // modifications are 255.
    EXPECT_EQ(chunk.mod_probs[0], 128);
    EXPECT_EQ(chunk.mod_probs[1], 128);
    EXPECT_EQ(chunk.mod_probs[2], 255);
    EXPECT_EQ(chunk.mod_probs[4], 255);
    // The second base is a G, yet its first two bytes still hold the A pair of event 2: values 0
    // and 10 leave practically nothing for the unmodified form.
    EXPECT_EQ(chunk.mod_probs[5], 0);
    EXPECT_EQ(chunk.mod_probs[6], 255);
    EXPECT_EQ(chunk.state_probs.size(), 24u);
    EXPECT_EQ(chunk.posteriors.size(), 3u * 42);
    EXPECT_EQ(chunk.posteriors[2 * 42 + 41], 10.0f);
}

}  // namespace
