/*
 * Checks how a BufferedCaller cuts reads into overlapping chunks, queues them by priority, has a
 * worker thread pass them to a chunk caller and hands the finished reads back. Most tests put a
 * fake chunk caller underneath, which lets them decide when runners are free, when chunks finish
 * and when a submission fails. A read goes in through AddRead, its chunks pass through the fake's
 * running and done queues, and it comes out through GetCompletedReads. Since the worker runs on
 * its own, tests poll a bounded number of times or call Finish before they look at results.
 */
#include "pipeline/BufferedCaller.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ChunkData1D.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ParallelCallerFakes.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using BasecallPipeline::BufferedCaller;
using namespace std::chrono_literals;

// Has to equal the stride of the model in TestConfig, because the tests turn events into samples
// with it: 300 events are 1800 samples. NumberOfChunksPerRead checks that the two agree.
constexpr std::uint64_t kStride = 6;  // event stride of the test model

std::shared_ptr<BasecallCore::BasecallConfig> TestConfig() {
    // Built on the first call and shared afterwards, so the callers of all tests hold the same
    // config object.
    static const auto config = std::make_shared<BasecallCore::BasecallConfig>(
        "test", std::string(QUARRO_TEST_DATA_DIR) + "/nn/models/tremby_raw_flipflop.json",
        BasecallCore::CallSettings{.hp_correct = false,
                                   .qscore_offset = 0.5f,
                                   .qscore_scale = 1.5f,
                                   .temp_weight = 1.0f,
                                   .temp_bias = 1.0f,
                                   .stay_penalty = 1.0f});
    return config;
}

// A chunk caller whose runners the test opens and closes. A "call" reads
// every sample of the chunk (so a view into a freed signal shows up under
// the sanitizers) and writes one base. With auto_complete a thread of its
// own finishes chunks after a short random delay; otherwise the test does.
class FakeChunkCaller : public AsyncCaller::ChunkCaller {
public:
    // `runners` is the number of chunks that may be in running_ at once. With 0 nothing can be
    // submitted until SetRunners raises it.
    explicit FakeChunkCaller(int runners, bool auto_complete = false)
        : AsyncCaller::ChunkCaller(0), runners_(runners) {
        if (auto_complete) {
            // Started in the constructor body, when the mutex and the queues that the thread uses
            // already exist.
            thread_ = std::thread([this] {
                // The fixed seed repeats the same sequence of delays in each run, although thread
                // scheduling still varies.
                std::mt19937 random(7);
                while (!stop_) {
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 500)(random)));
                    CompleteOne();
                }
            });
        }
    }
    ~FakeChunkCaller() override {
        // The flag has to be set before the join, since the loop ends only when it sees it. A pass
        // sleeps at most about 500 microseconds, so the join is short; without auto_complete there
        // is no thread to join.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // A runner is idle again as soon as its chunk leaves running_, so chunks that wait in done_
    // take up no capacity.
    bool HasIdleRunner(RunnerToken&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(running_.size()) < runners_;
    }
    void ReleaseRunner(RunnerToken&) override {}
    bool IsBusy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !running_.empty();
    }
    // Keeps the bare pointer, so the chunk must stay alive until GetCompletedChunk has returned
    // it. An armed failure is tested before the capacity and therefore wins even when no runner is
    // free.
    void SubmitChunk(RunnerToken&, AsyncCaller::ChunkData* chunk) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail_) {
            if (fail_text_.empty()) {
                // An int does not derive from std::exception, so it passes handlers for that type
                // and can only be caught by its own type or by a catch-all.
                throw 42;
            }
            throw std::runtime_error(fail_text_);
        }
        if (static_cast<int>(running_.size()) >= runners_) {
            throw std::runtime_error("Tried to submit a chunk when no runners were available.");
        }
        // Recorded at submission and never removed, so the list shows the order in which the
        // worker served the priorities even after chunks have finished.
        submitted_priorities_.push_back(chunk->priority);
        running_.push_back(chunk);
    }
    // Hands chunks out in the order they were finished and ignores the flag, so it never blocks;
    // nullptr means that nothing is finished yet.
    AsyncCaller::ChunkData* GetCompletedChunk(bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.empty()) {
            return nullptr;
        }
        auto* chunk = done_.front();
        done_.pop_front();
        return chunk;
    }

    // Finishes the oldest running chunk; false when none runs.
    bool CompleteOne() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.empty()) {
            return false;
        }
        // A chunk of another type would make this reference cast throw std::bad_cast instead of
        // being misread.
        auto& chunk = dynamic_cast<AsyncCaller::ChunkData1D&>(*running_.front());
        long sum = 0;
        for (std::uint64_t i = 0; i < chunk.num_samples; ++i) {
            sum += chunk.raw_data[i];
        }
        // The base depends on the sum, so the samples really have to be read. MakeRead draws them
        // from 400 to 600, so the sum is positive and the base is A.
        chunk.sequence = sum >= 0 ? "A" : "C";
        chunk.qstring = "+";
        // One event with a move of 1 and a state length of 1 accounts for exactly the one base and
        // one quality written above.
        chunk.moves.assign(1, 1);
        chunk.state_length = 1;
        done_.push_back(running_.front());
        running_.pop_front();
        return true;
    }
    void CompleteAll() {
        // Stops when running_ is empty at that moment; a worker may submit more right after, so
        // callers that wait for whole reads have to repeat it.
        while (CompleteOne()) {
        }
    }
    void SetRunners(int runners) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lowering the number does not disturb chunks that already run; it only holds back new
        // ones until enough have finished.
        runners_ = runners;
    }
    void FailSubmissions(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_ = true;
        fail_text_ = std::move(text);  // empty: a non-standard exception
    }
    // Counts accepted submissions since the start, finished ones included; failed ones are not in
    // it.
    std::size_t Submitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_priorities_.size();
    }
    std::vector<std::int32_t> SubmittedPriorities() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_priorities_;
    }

private:
    std::mutex mutex_;
    int runners_;
    std::deque<AsyncCaller::ChunkData*> running_;
    std::deque<AsyncCaller::ChunkData*> done_;
    std::vector<std::int32_t> submitted_priorities_;
    bool fail_ = false;
    std::string fail_text_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts how often reads are prepared; refuses reads whose tag it is told to.
class CountingProcessor : public AsyncCaller::ReadProcessor {
public:
    bool Preprocess(AsyncCaller::ReadHolder& read) override {
        // Counted before the verdict, so refused reads are included. A test can compare the count
        // before and after an offer to see whether the read was prepared at all.
        ++calls;
        AsyncCaller::ReadProcessor::Preprocess(read);
        return read.GetReadTag() != refuse_tag;
    }
    std::atomic<int> calls{0};
    // The largest 64-bit value, which none of the tests uses as a tag, so by default no read is
    // refused.
    std::uint64_t refuse_tag = ~0ull;
};

// Seeds the signal with the tag, so two reads with the same tag and length carry the same samples.
// The length is an exact multiple of the stride, with no samples left over.
std::unique_ptr<AsyncCaller::ReadHolder1D> MakeRead(std::uint64_t tag, std::uint64_t events,
                                                    std::int32_t priority = 0) {
    auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
    read->info.read_tag = tag;
    read->info.priority = priority;
    read->info.duration = events * kStride;
    read->info.template_length = events * kStride;
    read->model_stride = kStride;
    std::vector<std::int16_t> signal(events * kStride);
    std::mt19937 random(static_cast<unsigned>(tag));
    for (auto& sample : signal) {
        sample = static_cast<std::int16_t>(std::uniform_int_distribution<int>(400, 600)(random));
    }
    read->SetRawData(signal, 0, true, 1.0f);
    return read;
}

// `chunks` and `processor` are plain pointers to objects handed over to `caller`, so they may be
// used only while `caller` lives.
struct Fixture {
    // Chunks of 100 events overlapping by 10: reads of 300 events make 4.
    explicit Fixture(int runners, std::size_t chunks_per_caller = 10, bool auto_complete = false) {
        auto owned = std::make_unique<FakeChunkCaller>(runners, auto_complete);
        // Has to be taken before the move below, which leaves `owned` empty.
        chunks = owned.get();
        caller = std::make_unique<BufferedCaller>(std::move(owned), TestConfig(), 100, 10, chunks_per_caller);
        // Held as a pointer to the base class because SetReadProcessor is given this variable
        // itself; the typed pointer is saved first so that tests can still reach the counter.
        std::unique_ptr<AsyncCaller::ReadProcessor> counting = std::make_unique<CountingProcessor>();
        processor = static_cast<CountingProcessor*>(counting.get());
        caller->SetReadProcessor(counting);
    }

    // Waits (bounded) until `n` reads of that priority are complete.
    bool WaitForCompleted(std::size_t n, std::int32_t priority = 0) {
        // 5000 sleeps of at least 1 ms give a limit of roughly five seconds, so a lost read fails
        // the test instead of hanging it.
        for (int i = 0; i < 5000; ++i) {
            if (caller->NumCompletedReads(priority) >= n) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    FakeChunkCaller* chunks;
    CountingProcessor* processor;
    std::unique_ptr<BufferedCaller> caller;
};

TEST(BufferedCallerTest, NumberOfChunksPerRead) {
    auto owned = std::make_unique<FakeChunkCaller>(1);
    BufferedCaller caller(std::move(owned), TestConfig(), 1000, 50, 10);
    EXPECT_EQ(caller.NumChunksFor(1), 1u);
    EXPECT_EQ(caller.NumChunksFor(1000), 1u);
    // Chunks of 1000 events that overlap by 50 start 950 events apart. One event beyond the first
    // chunk already needs a second, and 2000 events need a third because two chunks end at 1950.
    EXPECT_EQ(caller.NumChunksFor(1001), 2u);
    EXPECT_EQ(caller.NumChunksFor(2000), 3u);
    EXPECT_EQ(caller.model_stride, kStride);
    EXPECT_EQ(caller.min_events, 20u);
}

TEST(BufferedCallerTest, ShortAndRefusedReadsComeBackUncalled) {
    Fixture f(4);
    // Set before the read is offered, because AddRead prepares it during the call.
    f.processor->refuse_tag = 2;
    // 19 events is one below the min_events of 20 checked in the test above. The two reads have
    // different priorities so that each completed list can be counted separately.
    auto short_read = MakeRead(1, 19, 1);
    auto refused = MakeRead(2, 300);
    // True means that the caller took the read over, not that it will be called. Both reads go
    // straight to the completed list without touching a runner.
    EXPECT_TRUE(f.caller->AddRead(*short_read));
    EXPECT_TRUE(f.caller->AddRead(*refused));
    EXPECT_EQ(f.caller->NumCompletedReads(1), 1u);
    EXPECT_EQ(f.caller->NumCompletedReads(0), 1u);
    EXPECT_FALSE(f.caller->IsBusy());
    AsyncCaller::ReadList out;
    f.caller->GetCompletedReads(out, 1);
    // The second call adds to the list instead of replacing it, which is why two reads are
    // expected below.
    f.caller->GetCompletedReads(out, 0);
    ASSERT_EQ(out.size(), 2u);
    for (auto& read : out) {
        EXPECT_TRUE(read->chunks.empty());
    }
    EXPECT_EQ(f.chunks->Submitted(), 0u);
    // Reads shorter than one model step (down to one sample) are not even
    // prepared: they come back uncalled instead of ending the run.
    for (std::uint64_t samples : {std::uint64_t{1}, kStride - 1}) {
        auto tiny = std::make_unique<AsyncCaller::ReadHolder1D>();
        tiny->info.read_tag = 10 + samples;
        tiny->info.duration = tiny->info.template_length = samples;
        tiny->model_stride = kStride;
        std::vector<std::int16_t> signal(samples, 500);
        tiny->SetRawData(signal, 0, true, 1.0f);
        // The count already includes the earlier reads, so it is compared with its value just
        // before the offer.
        const int prepared = f.processor->calls;
        EXPECT_TRUE(f.caller->AddRead(*tiny));
        EXPECT_EQ(f.processor->calls, prepared);
    }
    EXPECT_EQ(f.caller->NumCompletedReads(0), 2u);
    f.caller->GetCompletedReads(out, 0);
    // Nothing was counted against the queue: ten more chunks' worth fit.
    auto normal = MakeRead(3, 300);
    EXPECT_TRUE(f.caller->AddRead(*normal));
}

TEST(BufferedCallerTest, QueueLimitsPerPriorityAndRefusedReadsKeepTheirSignal) {
    Fixture f(0);  // no runner: nothing leaves the queues
    std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>> reads;
    for (std::uint64_t tag = 0; tag < 4; ++tag) {
        reads.push_back(MakeRead(tag, 300));
    }
    EXPECT_TRUE(f.caller->AddRead(*reads[0]));  // 4 chunks queued
    EXPECT_TRUE(f.caller->AddRead(*reads[1]));  // 8
    // The limit is checked before the read's chunks are added: 8 is below 10, so the read is
    // accepted whole and the queue grows to 12. The next offer finds 12 and is refused.
    EXPECT_TRUE(f.caller->AddRead(*reads[2]));  // 12: the limit of 10 is soft
    // Accepting a read moves its contents out of the object that was passed in.
    EXPECT_TRUE(reads[0]->raw.empty());
    EXPECT_EQ(f.processor->calls, 3);
    for (int offer = 0; offer < 3; ++offer) {
        EXPECT_FALSE(f.caller->AddRead(*reads[3]));
    }
    // A refused read still owns its full signal, so the same object can be offered again later, as
    // the end of this test does.
    EXPECT_EQ(reads[3]->raw.size(), 300 * kStride);
    EXPECT_EQ(f.processor->calls, 3);  // not prepared again on every offer

    // High priority has its own limit of 100 chunks.
    int high_accepted = 0;
    for (std::uint64_t tag = 100; tag < 130; ++tag) {
        auto high = MakeRead(tag, 300, 1);
        if (f.caller->AddRead(*high)) {
            ++high_accepted;
        }
    }
    // Reads of 4 chunks are accepted while fewer than 100 are queued: the 25th finds 96 and fills
    // the queue to 100, and the 26th is refused. The full normal queue does not count against
    // them.
    EXPECT_EQ(high_accepted, 25);

    f.chunks->SetRunners(20);
    // CompleteAll is repeated because the worker submits further chunks as runners become free;
    // one pass would finish only those running at that moment.
    for (int i = 0; i < 2000 && f.caller->NumCompletedReads(0) < 3; ++i) {
        f.chunks->CompleteAll();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(f.caller->NumCompletedReads(0), 3u);
    // The three completed reads took their 12 chunks out of the normal queue, so the read refused
    // above now fits.
    EXPECT_TRUE(f.caller->AddRead(*reads[3]));
}

TEST(BufferedCallerTest, SubmissionAlternatesPriorities) {
    Fixture f(0);
    auto normal = MakeRead(1, 300, 0);
    auto high = MakeRead(2, 150, 1);  // 2 chunks against 4
    ASSERT_TRUE(f.caller->AddRead(*normal));
    ASSERT_TRUE(f.caller->AddRead(*high));
    std::this_thread::sleep_for(30ms);  // let the worker leave its idle wait
    // No chunk is completed in this test, so the worker can submit exactly as many as there are
    // runners: four now, and the remaining two after the limit is raised to 8.
    f.chunks->SetRunners(4);
    for (int i = 0; i < 2000 && f.chunks->Submitted() < 4; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    // The high priority goes first and then the two take turns, so a full high queue cannot starve
    // the normal one. The two high chunks are used up after these four.
    EXPECT_EQ(f.chunks->SubmittedPriorities(), (std::vector<std::int32_t>{1, 0, 1, 0}));
    // Once the high queue runs dry the normal one is served alone.
    f.chunks->SetRunners(8);
    for (int i = 0; i < 2000 && f.chunks->Submitted() < 6; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(f.chunks->SubmittedPriorities(), (std::vector<std::int32_t>{1, 0, 1, 0, 0, 0}));
}

TEST(BufferedCallerTest, ReadCompletesWithItsChunksInOrderAndFlagsSet) {
    Fixture f(2, 10, true);
    // Set before the read is added, since the values are expected back on the read itself.
    f.caller->u_substitution = true;
    f.caller->reverse_sequence = true;
    auto read = MakeRead(9, 300);
    ASSERT_TRUE(f.caller->AddRead(*read));
    ASSERT_TRUE(f.WaitForCompleted(1));
    AsyncCaller::ReadList out;
    f.caller->GetCompletedReads(out, 0);
    ASSERT_EQ(out.size(), 1u);
    auto& called = dynamic_cast<AsyncCaller::ReadHolder1D&>(*out.front());
    ASSERT_EQ(called.chunks.size(), 4u);
    std::uint64_t index = 0;
    for (auto& chunk : called.chunks) {
        // With two runners and random delays chunks can be submitted while others still run, so
        // the index shows that they are back in read order.
        EXPECT_EQ(chunk->chunk_index, index++);
    }
    EXPECT_TRUE(called.raw.empty());
    EXPECT_EQ(called.state_length, 1);
    // 0.5 and 1.5 are the values in TestConfig, so this shows that the calibration travels from
    // the config to the read.
    EXPECT_FLOAT_EQ(called.qscore_offset, 0.5f);
    EXPECT_FLOAT_EQ(called.qscore_scale, 1.5f);
    EXPECT_TRUE(called.u_substitution);
    EXPECT_TRUE(called.reverse_sequence);
    EXPECT_EQ(called.output_alphabet, "ACGTm");
    EXPECT_EQ(called.overlap, 10u);
    // The tag may be used again once the read has been handed out.
    auto again = MakeRead(9, 300);
    EXPECT_TRUE(f.caller->AddRead(*again));
    auto duplicate = MakeRead(9, 300);
    // Tag 9 is in use again from the call before, whether or not that read has finished by now,
    // because nobody has collected it.
    EXPECT_THROW(f.caller->AddRead(*duplicate), std::runtime_error);
    f.caller->Finish();
}

TEST(BufferedCallerTest, FinishWaitsForWorkAndThenRefusesReads) {
    Fixture f(3, 10, true);
    for (std::uint64_t tag = 0; tag < 2; ++tag) {
        auto read = MakeRead(tag, 300);
        ASSERT_TRUE(f.caller->AddRead(*read));
    }
    // No polling follows: once Finish has returned, both reads must already be complete and the
    // worker stopped.
    f.caller->Finish();
    EXPECT_FALSE(f.caller->IsBusy());
    EXPECT_FALSE(f.caller->IsRunning(0, 0));
    EXPECT_EQ(f.caller->NumCompletedReads(0), 2u);
    auto late = MakeRead(5, 300);
    EXPECT_FALSE(f.caller->AddRead(*late));
    // After Finish a read is turned away as by a full queue: its signal stays in place and, as the
    // count of 2 shows, it is not prepared.
    EXPECT_EQ(late->raw.size(), 300 * kStride);
    EXPECT_EQ(f.processor->calls, 2);
}

TEST(BufferedCallerTest, WorkerErrorIsRaisedOnceThenNeutralAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"runner broke", "Exception thrown in Caller worker thread: runner broke"},
        {"", "Unknown exception thrown in Caller worker thread."},
    };
    for (const auto& [thrown, expected] : cases) {
        Fixture f(2);
        f.chunks->FailSubmissions(thrown);
        auto read = MakeRead(1, 300);
        // Still accepted, because the failure happens later, when the worker submits the first
        // chunk.
        ASSERT_TRUE(f.caller->AddRead(*read));
        int errors = 0;
        for (int i = 0; i < 2000 && errors == 0; ++i) {
            try {
                // Called for its exception and not for its answer: an error on the worker thread
                // can reach the test only through a later call. The loop ends at the first one.
                f.caller->IsBusy();
            } catch (const std::runtime_error& e) {
                ++errors;
                EXPECT_EQ(e.what(), expected);
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(errors, 1);
        EXPECT_FALSE(f.caller->IsRunning(0, 0));
        // From here on the error must not be raised again: reads are refused, lists stay empty and
        // Finish returns normally.
        auto next = MakeRead(2, 300);
        EXPECT_FALSE(f.caller->AddRead(*next));
        EXPECT_EQ(f.caller->NumCompletedReads(0), 0u);
        AsyncCaller::ReadList out;
        f.caller->GetCompletedReads(out, 0);
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(f.caller->IsBusy());
        EXPECT_NO_THROW(f.caller->Finish());
    }
}

TEST(BufferedCallerTest, UnusableSettingsAreRefusedAtStart) {
    struct Case {
        std::size_t chunk_size, overlap, chunks_per_caller, band;
        std::string message;
    };
    // Each case spoils one condition and keeps the rest usable, so the message shows which check
    // fired. With chunk size equal to overlap the next chunk would start where the last one did,
    // so a read would never be used up.
    const std::vector<Case> cases = {
        {1000, 50, 0, 0, "chunks_per_caller must be at least 1."},
        {50, 50, 10, 0, "chunk_size (50) must be larger than overlap (50)."},
        {0, 0, 10, 0, "chunk_size (0) must be larger than overlap (0)."},
        {1000, 50, 10, 3, "Cannot use Flipflop model for Md basecall."},
    };
    for (const auto& c : cases) {
        try {
            // This constructor is given settings instead of a ready chunk caller, so it is the one
            // that has to refuse them.
            BufferedCaller caller(1, c.chunk_size, TestConfig(), c.overlap, c.chunks_per_caller, false,
                                  c.band);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    auto owned = std::make_unique<FakeChunkCaller>(1);
    BufferedCaller caller(std::move(owned), TestConfig(), 100, 10, 10);
    try {
        caller.SetEventDetection(1, 2, 0.5f, 0.5f, 1.0f);
        ADD_FAILURE() << "event detection accepted for single reads";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetEventDetection() method not supported for 1d basecalling.");
    }
}

TEST(BufferedCallerTest, CallsReadsWithTheCpuChunkCaller) {
    // Runs the real network on one thread. 400 events in chunks of 120 that overlap by 20 start
    // 100 apart and give 4 chunks.
    BufferedCaller caller(1, 120, TestConfig(), 20, 10, false, 0);
    auto read = MakeRead(3, 400);
    ASSERT_TRUE(caller.AddRead(*read));
    caller.Finish();
    AsyncCaller::ReadList out;
    caller.GetCompletedReads(out, 0);
    ASSERT_EQ(out.size(), 1u);
    auto& called = *out.front();
    EXPECT_EQ(called.chunks.size(), caller.NumChunksFor(400));
    called.Aggregate();
    // The signal is random, so the bases themselves are not checked, only that the merged
    // sequence, qualities and length agree.
    EXPECT_EQ(called.sequence.size(), called.qstring.size());
    EXPECT_EQ(called.sequence.size(), called.GetSequenceLength());
}

// MakeCpuCallers reads its settings by member name from whatever type it is given, so these names
// have to match the ones it uses. u_substitution and reverse_sequence differ here, so swapping
// them would be noticed.
struct FakeParams {
    std::uint64_t num_callers = 2;
    bool cpu_mode = true;
    std::uint64_t cpu_threads_per_caller = 1;
    std::uint64_t chunk_size = 200;
    std::uint64_t overlap = 20;
    std::uint64_t chunks_per_caller = 10;
    bool post_out = false;
    bool u_substitution = true;
    bool reverse_sequence = false;
    std::uint64_t max_search_len = 1000;
    std::uint64_t trim_min_events = 3;
    float trim_threshold = 2.5f;
    std::string trim_strategy = "dna";
    std::uint64_t dmean_win_size = 2;
    float dmean_threshold = 1.0f;
    float jump_threshold = 1.0f;
    bool pt_scaling = false;
    float pt_median_offset = 0.0f;
    float adapter_pt_range_scale = 1.0f;
    float pt_required_adapter_drop = 30.0f;
    std::uint64_t pt_minimum_read_start_index = 30;
    bool override_scaling = false;
    float scaling_med = 0.0f;
    float scaling_mad = 0.0f;
};

TEST(BufferedCallerTest, CpuCallerFactory) {
    FakeParams params;
    params.cpu_mode = false;
    try {
        BasecallPipeline::MakeCpuCallers(params, TestConfig());
        ADD_FAILURE() << "GPU mode accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GPU mode not available in this build.");
    }
    params.cpu_mode = true;
    // No callers is the set-up's failure to report, not this function's.
    params.num_callers = 0;
    EXPECT_TRUE(BasecallPipeline::MakeCpuCallers(params, TestConfig()).empty());

    params.num_callers = 2;
    auto callers = BasecallPipeline::MakeCpuCallers(params, TestConfig());
    ASSERT_EQ(callers.size(), 2u);
    EXPECT_NE(callers[0], callers[1]);
    for (auto& caller : callers) {
        EXPECT_TRUE(caller->u_substitution);
        EXPECT_FALSE(caller->reverse_sequence);
        EXPECT_EQ(caller->chunk_size, 200u);
        EXPECT_EQ(caller->dimension, 0);
    }
}

// Buffered callers between a parallel caller and chunk callers that finish
// chunks on their own threads: every read comes back once, called unless
// too short.
TEST(BufferedCallerTest, UnderParallelCallerEveryReadComesBackOnce) {
    std::vector<quarro_test::FakeRead> reads;
    for (std::uint64_t tag = 0; tag < 400; ++tag) {
        // Every ninth read has 10 events, too few to be called; the others have 50 to 449. Tag 5
        // gets 50 + 185 = 235 events, and tag 11 gets 50 + 7 = 57 because 407 wraps at 400.
        const std::uint64_t events = tag % 9 == 0 ? 10 : 50 + (tag * 37) % 400;
        reads.push_back({tag, tag % 5 == 0 ? 1 : 0, events * kStride});
    }
    quarro_test::FakeDataHandler handler(reads);
    std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::make_shared<BufferedCaller>(std::make_unique<FakeChunkCaller>(3, true),
                                                           TestConfig(), 100, 10, 8));
    }
    {
        // The inner scope destroys the parallel caller before the results are read, while the
        // handler it points to lives on.
        BasecallPipeline::ParallelCaller parallel(&handler, 0, callers, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + 50s;
        while (parallel.IsRunning()) {
            // Guards against a hang: a read that never came back would keep the loop running.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(10ms);
        }
    }
    const auto returned = handler.Returned();
    // Equal sizes rule out lost reads, and the count of 1 for each tag rules out reads returned
    // twice.
    ASSERT_EQ(returned.size(), reads.size());
    for (const auto& [tag, times] : returned) {
        EXPECT_EQ(times, 1) << "read " << tag;
    }
}

}  // namespace
