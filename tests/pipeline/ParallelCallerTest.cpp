#include "pipeline/ParallelCaller.h"

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/ParallelCallerFakes.h"

namespace {

using BasecallPipeline::ParallelCaller;
using BasecallPipeline::Pipeline;
using quarro_test::FakeCaller;
using quarro_test::FakeCallerOptions;
using quarro_test::FakeDataHandler;
using quarro_test::FakeRead;
using quarro_test::PassThroughStage;

// Polls like the basecaller's main thread; fails the test instead of hanging.
void RunToEnd(ParallelCaller& caller, std::chrono::seconds limit = std::chrono::seconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (caller.IsRunning()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "parallel caller did not stop";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<FakeRead> MakeReads(std::uint64_t count, std::uint64_t high_every = 0,
                                std::uint64_t short_every = 0) {
    std::vector<FakeRead> reads;
    for (std::uint64_t tag = 0; tag < count; ++tag) {
        FakeRead read;
        read.tag = tag;
        read.priority = (high_every > 0 && tag % high_every == 0) ? 1 : 0;
        read.samples = (short_every > 0 && tag % short_every == 0) ? 10 : 100 + tag % 50;
        reads.push_back(read);
    }
    return reads;
}

std::vector<std::shared_ptr<FakeCaller>> MakeCallers(std::vector<FakeCallerOptions> options) {
    std::vector<std::shared_ptr<FakeCaller>> callers;
    for (auto& option : options) {
        callers.push_back(std::make_shared<FakeCaller>(option));
    }
    return callers;
}

ParallelCaller::CallerList AsCallerList(const std::vector<std::shared_ptr<FakeCaller>>& fakes) {
    return ParallelCaller::CallerList(fakes.begin(), fakes.end());
}

void ExpectEveryReadBackOnce(FakeDataHandler& handler, std::uint64_t count) {
    const auto returned = handler.Returned();
    ASSERT_EQ(returned.size(), count);
    for (const auto& [tag, times] : returned) {
        EXPECT_EQ(times, 1) << "read " << tag;
    }
}

TEST(ParallelCallerTest, StressEveryReadComesBackOnceThroughReorderingStage) {
    const std::size_t threads_before = quarro_test::CountThreads();
    constexpr std::uint64_t kReads = 3000;
    {
        FakeDataHandler handler(MakeReads(kReads, 7, 11));
        std::vector<FakeCallerOptions> options(4);
        for (unsigned i = 0; i < options.size(); ++i) {
            options[i].seed = i + 1;
            options[i].capacity = 6 + i;
            options[i].refuse_every = static_cast<int>(i) + 2;
        }
        auto fakes = MakeCallers(options);
        auto stage = std::make_shared<PassThroughStage>();
        auto pipeline = std::make_shared<Pipeline>();
        pipeline->AddNode(stage);
        {
            ParallelCaller caller(&handler, 1, AsCallerList(fakes), pipeline);
            RunToEnd(caller);
            EXPECT_FALSE(caller.IsRunning());
        }
        ExpectEveryReadBackOnce(handler, kReads);
        std::set<std::uint64_t> called;
        for (auto tag : handler.Called()) {
            called.insert(tag);
        }
        for (std::uint64_t tag = 0; tag < kReads; ++tag) {
            EXPECT_EQ(called.count(tag), tag % 11 == 0 ? 0u : 1u) << "read " << tag;
        }
        EXPECT_EQ(stage->Passed(), kReads);
        for (auto& fake : fakes) {
            EXPECT_EQ(fake->Violations(), 0);
            EXPECT_GT(fake->Refusals(), 0);
            EXPECT_EQ(fake->FinishCalls(), 1);
        }
    }
    // Thread exit may trail the join by a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!quarro_test::NoThreadLeftBehind(threads_before) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(quarro_test::NoThreadLeftBehind(threads_before));
}

TEST(ParallelCallerTest, WithoutPipelineReadsGoStraightBackWithWorkerIndex) {
    FakeDataHandler handler(MakeReads(300));
    auto fakes = MakeCallers({FakeCallerOptions{}, FakeCallerOptions{}});
    {
        ParallelCaller caller(&handler, 0, AsCallerList(fakes), nullptr);
        RunToEnd(caller);
    }
    ExpectEveryReadBackOnce(handler, 300);
    for (int worker : handler.Workers()) {
        EXPECT_TRUE(worker == 0 || worker == 1) << worker;
    }
}

TEST(ParallelCallerTest, HighPriorityReadsAreOfferedFirst) {
    std::vector<FakeRead> reads;
    for (std::uint64_t tag = 0; tag < 20; ++tag) {
        reads.push_back({tag, tag < 10 ? 0 : 1, 100});  // normal reads come first in the handler
    }
    FakeDataHandler handler(reads);
    FakeCallerOptions options;
    options.capacity = 100;
    auto fakes = MakeCallers({options});
    {
        ParallelCaller caller(&handler, 0, AsCallerList(fakes), nullptr);
        RunToEnd(caller);
    }
    const auto offered = fakes[0]->PrioritiesOffered();
    ASSERT_EQ(offered.size(), 20u);
    EXPECT_EQ(offered.front(), 1);
    int high = 0;
    int normal = 0;
    for (auto priority : offered) {
        (priority == 1 ? high : normal) += 1;
        EXPECT_GE(high, normal);
    }
    ExpectEveryReadBackOnce(handler, 20);
}

TEST(ParallelCallerTest, RefusedReadIsKeptUntilAcceptedAfterHandlerRunsDry) {
    FakeDataHandler handler(MakeReads(1));
    FakeCallerOptions options;
    options.refuse_first = 20;
    auto fakes = MakeCallers({options});
    {
        ParallelCaller caller(&handler, 0, AsCallerList(fakes), nullptr);
        RunToEnd(caller);
    }
    EXPECT_EQ(fakes[0]->Refusals(), 20);
    EXPECT_EQ(fakes[0]->Violations(), 0);
    ExpectEveryReadBackOnce(handler, 1);
    EXPECT_EQ(handler.Called().size(), 1u);
}

TEST(ParallelCallerTest, InactiveHandlerFinishesEveryCallerAndShutsDown) {
    FakeDataHandler handler({});
    auto fakes = MakeCallers({FakeCallerOptions{}, FakeCallerOptions{}, FakeCallerOptions{}});
    ParallelCaller caller(&handler, 0, AsCallerList(fakes), std::make_shared<Pipeline>());
    RunToEnd(caller);
    for (auto& fake : fakes) {
        EXPECT_EQ(fake->FinishCalls(), 1);
    }
    EXPECT_TRUE(handler.Returned().empty());
}

TEST(ParallelCallerTest, StopReturnsEveryReadTakenAndLeavesTheRest) {
    FakeDataHandler handler(MakeReads(5000));
    handler.SetKeepActive(true);
    auto fakes = MakeCallers({FakeCallerOptions{}, FakeCallerOptions{}});
    ParallelCaller caller(&handler, 0, AsCallerList(fakes), nullptr);
    while (handler.HandedOut().size() < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.Stop();
    EXPECT_FALSE(caller.IsRunning());
    const auto handed_out = handler.HandedOut();
    const auto returned = handler.Returned();
    EXPECT_LT(handed_out.size(), 5000u);
    ASSERT_EQ(returned.size(), handed_out.size());
    for (auto tag : handed_out) {
        EXPECT_EQ(returned.count(tag), 1u) << "read " << tag;
    }
}

TEST(ParallelCallerTest, SlowStageStopsFeeding) {
    FakeDataHandler handler(MakeReads(3000));
    FakeCallerOptions options;
    options.max_delay_us = 0;
    auto fakes = MakeCallers({options, options});
    auto stage = std::make_shared<PassThroughStage>();
    stage->SetOpen(false);
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->AddNode(stage);
    ParallelCaller caller(&handler, 0, AsCallerList(fakes), pipeline);
    while (stage->Waiting() <= ParallelCaller::kMaxWaitingStageReads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Beyond the bound only reads already with the callers or pending with a
    // worker can reach the stage.
    const std::size_t slack = 2 * (options.capacity + 2) + 2;
    EXPECT_LE(handler.HandedOut().size(), ParallelCaller::kMaxWaitingStageReads + slack);
    stage->SetOpen(true);
    RunToEnd(caller);
    ExpectEveryReadBackOnce(handler, 3000);
}

TEST(ParallelCallerTest, StageFailureEndsTheRunWhileBackPressureHoldsTheWorkers) {
    FakeDataHandler handler(MakeReads(3000));
    FakeCallerOptions options;
    options.max_delay_us = 0;
    auto fakes = MakeCallers({options, options});
    auto stage = std::make_shared<PassThroughStage>();
    stage->SetOpen(false);  // a stage that holds its reads for ever
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->AddNode(stage);
    ParallelCaller caller(&handler, 0, AsCallerList(fakes), pipeline);
    while (stage->Waiting() <= ParallelCaller::kMaxWaitingStageReads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stage->Fail("Exception thrown in BarcodingNode worker thread: scorer broke");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string error;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        try {
            if (!caller.IsRunning()) {
                break;
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(error,
              "Exception thrown in ParallelCaller worker thread: Exception thrown in BarcodingNode "
              "worker thread: scorer broke");
}

TEST(ParallelCallerTest, CallerErrorSurfacesOnceAndStopsAllWorkers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caller broke", "Exception thrown in ParallelCaller worker thread: caller broke"},
        {"", "Unknown exception thrown in ParallelCaller worker thread."},
    };
    for (const auto& [thrown, expected] : cases) {
        FakeDataHandler handler(MakeReads(500));
        FakeCallerOptions failing;
        failing.fail_after = 3;
        failing.fail_text = thrown;
        auto fakes = MakeCallers({FakeCallerOptions{}, failing});
        ParallelCaller caller(&handler, 0, AsCallerList(fakes), nullptr);
        int errors = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            try {
                if (!caller.IsRunning()) {
                    break;
                }
            } catch (const std::runtime_error& e) {
                ++errors;
                EXPECT_EQ(e.what(), expected);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(errors, 1);
        EXPECT_FALSE(caller.IsRunning());
        EXPECT_NO_THROW(caller.Stop());
    }
}

TEST(ParallelCallerTest, RefusesCallersThatCannotServeTheHandler) {
    FakeDataHandler handler({});
    FakeCallerOptions pair;
    pair.dimension = AsyncCaller::READ_PAIR;
    auto mixed = MakeCallers({FakeCallerOptions{}, pair, FakeCallerOptions{}});
    try {
        ParallelCaller caller(&handler, 0, AsCallerList(mixed), nullptr);
        FAIL() << "mixed dimensions accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Caller dimensionality does not match data handler dimensionality.");
    }
    EXPECT_THROW(ParallelCaller(&handler, 0, ParallelCaller::CallerList{}, nullptr), std::runtime_error);

    auto two = MakeCallers({FakeCallerOptions{}, FakeCallerOptions{}});
    handler.SetKeepActive(true);
    ParallelCaller caller(&handler, 0, AsCallerList(two), nullptr);
    try {
        caller.SetCallers(AsCallerList(MakeCallers({FakeCallerOptions{}})));
        FAIL() << "caller count mismatch accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Caller array of size 1 passed to ParallelCaller with 2 worker threads");
    }
    // A list refused at its second caller adds none: worker 0 must not keep
    // the first, or configuration indices would differ between workers.
    auto refused = MakeCallers({FakeCallerOptions{}, pair});
    EXPECT_THROW(caller.SetCallers(AsCallerList(refused)), std::runtime_error);
    EXPECT_EQ(refused[0].use_count(), 1);
    EXPECT_EQ(caller.NumWorkers(), 2u);
    caller.Stop();
}

}  // namespace
