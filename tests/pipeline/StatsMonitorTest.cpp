/*
 * Checks the speed counter, the periodic logger and the monitor that worker threads share. Time
 * points are passed in, so no test has to sleep. Batches of events are gathered into buckets of
 * about a second, and a batch after too long a gap is dropped and reported in a warning. The
 * logger writes a line only when more than its period has passed since the last line or the first
 * call. A log capture is created ahead of the calls it watches, and the tests then count messages
 * in its text.
 */
#include "pipeline/StatsMonitor.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturedLog.h"

namespace {

using AsyncCaller::BasecallSpeedAggregator;
using AsyncCaller::BasecallStatsLogger;
using AsyncCaller::LoggedStats;
using AsyncCaller::SpeedClock;
using AsyncCaller::StatsMonitor;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const SpeedClock::time_point t0 = SpeedClock::time_point(seconds(100000));

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

// The first batch only sets the starting time: the 2000 reported are the batches at 0.5 s and 1 s,
// without the 1000 events at t0.
TEST(SpeedAggregatorTest, FirstBatchStartsTheClockAndSecondBucketCloses) {
    BasecallSpeedAggregator aggregator;
    aggregator.AddEvents(t0, 1000);
    EXPECT_EQ(aggregator.GetSpeed(t0), 0.0f);
    aggregator.AddEvents(t0 + milliseconds(500), 1000);
    EXPECT_EQ(aggregator.GetSpeed(t0 + milliseconds(500)), 0.0f);
    aggregator.AddEvents(t0 + seconds(1), 1000);
    EXPECT_EQ(aggregator.GetSpeed(t0 + seconds(1)), 2000.0f);
    // Nothing for more than the window after the last bucket started.
    EXPECT_EQ(aggregator.GetSpeed(t0 + seconds(1) + seconds(5) + milliseconds(1)), 0.0f);
}

TEST(SpeedAggregatorTest, LateBatchIsSpreadOverTheSecondsItCovers) {
    BasecallSpeedAggregator aggregator;
    aggregator.AddEvents(t0, 0);
    aggregator.AddEvents(t0 + seconds(1), 500);   // bucket 500
    aggregator.AddEvents(t0 + seconds(2), 700);   // bucket 700
    aggregator.AddEvents(t0 + seconds(5), 3000);  // open bucket (0) closed, 3 s: 1000 each
    // The three terms add up to 500 + 700 + 3000 = 4200 events, so the speed is 4200 / 3 = 1400.
    EXPECT_FLOAT_EQ(aggregator.GetSpeed(t0 + seconds(5)), (1500.0f + 1700.0f + 1000.0f) / 3.0f);
}

TEST(SpeedAggregatorTest, BatchAfterLongGapIsDiscardedWithHourlyWarning) {
    quarro_test::CapturedLog log;
    BasecallSpeedAggregator aggregator;
    const std::string warning = "Basecall speed received events at an unexpected time.";
    aggregator.AddEvents(t0, 0);
    aggregator.AddEvents(t0 + seconds(6), 400);
    std::string text = log.Text();
    EXPECT_EQ(CountOf(text, warning), 1u);
    EXPECT_NE(text.find("Time since last update is 6. Discarded  400 events from basecall speed "
                        "counting"),
              std::string::npos)
        << text;
    EXPECT_EQ(aggregator.GetSpeed(t0 + seconds(6)), 0.0f);

    const auto second = t0 + seconds(6) + minutes(10);
    aggregator.AddEvents(second, 50);  // more than 5 s after the previous batch
    EXPECT_EQ(CountOf(log.Text(), warning), 1u);

    const auto third = t0 + seconds(6) + minutes(61);
    aggregator.AddEvents(third, 25);
    text = log.Text();
    // The batch of 50 was dropped without a warning, as the last one was under an hour old. Its
    // count was kept, so this warning reports 50 + 25 = 75; the 400 had been reported already.
    EXPECT_EQ(CountOf(text, warning), 2u);
    EXPECT_NE(text.find("Discarded  75 events"), std::string::npos) << text;
}

TEST(StatsLoggerTest, WritesAtMostOnceAPeriod) {
    struct Case {
        std::int64_t period;
        std::vector<SpeedClock::duration> calls;
        std::size_t lines;
    };
    // A period of 0 or less turns logging off. In the last case the call at 60.001 s writes, the
    // one at 100 s comes 39.999 s later and does not, and the one at 121 s comes 60.999 s later
    // and does.
    const std::vector<Case> cases = {
        {0, {seconds(0), seconds(100), seconds(1000)}, 0},
        {-5, {seconds(0), seconds(100)}, 0},
        {60, {seconds(0), seconds(60)}, 0},  // exactly one period is not enough
        {60, {seconds(0), seconds(60) + milliseconds(1), seconds(100), seconds(121)}, 2},
    };
    for (const auto& c : cases) {
        quarro_test::CapturedLog log;
        BasecallStatsLogger logger(c.period);
        for (auto offset : c.calls) {
            logger.Log(t0 + offset, [] { return LoggedStats{2000.0f}; });
        }
        const std::string text = log.Text();
        EXPECT_EQ(CountOf(text, "Current basecall speed: 2Kevents/s"), c.lines) << text;
    }
}

TEST(StatsLoggerTest, ManyWorkersWriteOneLinePerPeriod) {
    quarro_test::CapturedLog log;
    StatsMonitor monitor(1);
    monitor.LogStats(t0);
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        workers.emplace_back([&monitor, i] {
            for (int pass = 0; pass < 100; ++pass) {
                // The calls are at most 7 ms apart and arrive in any order, so after the first
                // line none of the other 799 is a full period later.
                monitor.LogStats(t0 + seconds(2) + milliseconds(i));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(CountOf(log.Text(), "Current basecall speed: "), 1u);
}

}  // namespace
