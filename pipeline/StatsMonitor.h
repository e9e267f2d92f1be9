#pragma once
// Basecall speed while the pipeline runs: events counted in one-second
// buckets over a short window, and a line on the info channel at most once
// per logging period. Shared by every parallel-caller worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/circular_buffer.hpp>

namespace AsyncCaller {

using SpeedClock = std::chrono::steady_clock;

// What the logger's callback reports.
struct LoggedStats {
    float events_per_second = 0.0f;
};

class BasecallSpeedAggregator {
public:
    // Reports events that were left out of the speed because they came after a
    // long gap; at most one warning per interval, the rest are added up.
    class WarningTracker {
    public:
        void RegisterWarning(SpeedClock::time_point now, std::chrono::duration<double> elapsed,
                             std::uint64_t events);

    private:
        std::optional<SpeedClock::time_point> last_warning_;
        std::uint64_t discarded_events_ = 0;
        std::uint64_t warning_interval_ = 3600;  // seconds
    };

    explicit BasecallSpeedAggregator(std::uint64_t window_seconds = 5);

    void AddEvents(SpeedClock::time_point now, std::uint64_t events);
    // Events per second over the closed buckets; 0 before the first bucket
    // closes and once the window has passed without new events.
    float GetSpeed();
    float GetSpeed(SpeedClock::time_point now);

private:
    void spread(std::chrono::nanoseconds elapsed, std::uint64_t events);

    std::mutex mutex_;
    std::uint64_t window_;
    std::uint64_t open_count_ = 0;
    boost::circular_buffer<float> buckets_;
    std::optional<SpeedClock::time_point> bucket_start_;
    WarningTracker warnings_;
};

class BasecallStatsLogger {
public:
    // A period of 0 or less switches speed logging off.
    explicit BasecallStatsLogger(std::int64_t period_seconds) : period_(period_seconds) {}

    std::int64_t Period() const { return period_; }
    // Writes the speed when more than one period has passed since the last
    // line; the first call only starts the clock. Called by many workers at
    // once, it writes at most one line per period.
    void Log(SpeedClock::time_point now, const std::function<LoggedStats()>& stats);

private:
    std::int64_t period_;
    std::mutex mutex_;
    std::optional<SpeedClock::time_point> last_log_;
};

class StatsMonitor {
public:
    explicit StatsMonitor(std::int64_t period_seconds, std::uint64_t window_seconds = 5)
        : logger(period_seconds), aggregator(window_seconds) {}

    bool IsCounting() const { return logger.Period() > 0; }
    void LogStats(SpeedClock::time_point now);

    BasecallStatsLogger logger;
    BasecallSpeedAggregator aggregator;
};

}  // namespace AsyncCaller
