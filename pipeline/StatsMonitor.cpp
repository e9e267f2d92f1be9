/*
 * Counts events into buckets of about a second and turns them into a speed that is logged from
 * time to time. AddEvents closes the open bucket, shares a late batch over several buckets through
 * spread, or drops a batch that comes after too long a gap and has the tracker report it. GetSpeed
 * averages the closed buckets under the same mutex. StatsMonitor::LogStats joins the two halves by
 * handing GetSpeed to the logger as a callback, which runs only when a line is due.
 */
#include "pipeline/StatsMonitor.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/logger/Log.h"

namespace AsyncCaller {

namespace {

constexpr std::chrono::nanoseconds kOneSecond = std::chrono::seconds(1);

}  // namespace

void BasecallSpeedAggregator::WarningTracker::RegisterWarning(SpeedClock::time_point now,
                                                              std::chrono::duration<double> elapsed,
                                                              std::uint64_t events) {
    discarded_events_ += events;
    if (last_warning_ &&
        now - *last_warning_ <= std::chrono::seconds(static_cast<std::int64_t>(warning_interval_))) {
        return;  // kept for the next warning
    }
    QLOG_WARNING << "Basecall speed received events at an unexpected time. Time since last update is "
                 << elapsed.count() << ". Discarded  " << discarded_events_
                 << " events from basecall speed counting";
    discarded_events_ = 0;
    last_warning_ = now;
}

// The ring buffer's capacity equals the window, so once it is full a new bucket pushes out the
// oldest.
BasecallSpeedAggregator::BasecallSpeedAggregator(std::uint64_t window_seconds)
    : window_(window_seconds), buckets_(window_seconds) {}

void BasecallSpeedAggregator::AddEvents(SpeedClock::time_point now, std::uint64_t events) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bucket_start_) {
        // The first batch only starts the clock: its duration is unknown.
        bucket_start_ = now;
        return;
    }
    const std::chrono::nanoseconds elapsed = now - *bucket_start_;
    const std::chrono::nanoseconds window = kOneSecond * static_cast<std::int64_t>(window_);
    bool discard = false;
    // With a window of 5 s, a batch 1.4 s after the bucket's start closes it, one after 3.2 s is
    // spread and one after 6 s is dropped.
    if (elapsed >= 2 * kOneSecond) {
        if (elapsed <= window) {
            spread(elapsed, events);
            return;
        }
        discard = true;
    } else if (elapsed >= window) {
        discard = true;
    }
    if (discard) {
        bucket_start_ = now;
        warnings_.RegisterWarning(now, std::chrono::duration<double>(elapsed), events);
        return;
    }
    open_count_ += events;
    if (elapsed >= kOneSecond) {
        buckets_.push_back(static_cast<float>(open_count_));
        bucket_start_ = now;
        open_count_ = 0;
    }
}

void BasecallSpeedAggregator::spread(std::chrono::nanoseconds elapsed, std::uint64_t events) {
    // A batch that covers several seconds is shared out over the buckets of
    // those seconds, the open one included.
    buckets_.push_back(static_cast<float>(open_count_));
    const auto n = static_cast<std::uint64_t>(std::ceil(std::chrono::duration<double>(elapsed).count()));
    if (n > 0) {
        // 4000 events over 3.2 s give n = 4 and a share of 1000, added from the newest bucket
        // backwards.
        const float share = static_cast<float>(events / n);
        const std::size_t count = std::min<std::size_t>(n, buckets_.size());
        for (std::size_t i = 0; i < count; ++i) {
            buckets_[buckets_.size() - 1 - i] += share;
        }
    }
    bucket_start_ = *bucket_start_ + elapsed;  // that is, now
    open_count_ = 0;
}

float BasecallSpeedAggregator::GetSpeed() { return GetSpeed(SpeedClock::now()); }

float BasecallSpeedAggregator::GetSpeed(SpeedClock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buckets_.empty() || !bucket_start_) {
        return 0.0f;
    }
    // bucket_start_ moves only in AddEvents, so without this test an idle pipeline would go on
    // reporting its last speed.
    if (now - *bucket_start_ > kOneSecond * static_cast<std::int64_t>(window_)) {
        return 0.0f;
    }
    const float sum = std::accumulate(buckets_.begin(), buckets_.end(), 0.0f);
    return sum / static_cast<float>(buckets_.size());
}

void BasecallStatsLogger::Log(SpeedClock::time_point now, const std::function<LoggedStats()>& stats) {
    if (period_ <= 0) {
        return;
    }
    {
        // Workers race here after every collection pass; only the one that finds
        // the period over writes the line.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_log_) {
            last_log_ = now;
            return;
        }
        if (now - *last_log_ <= std::chrono::seconds(period_)) {
            return;
        }
        // Set before the lock is released, so the next worker finds the new period already
        // running. The callback runs after the release, so the aggregator's mutex is not taken
        // while this one is held.
        last_log_ = now;
    }
    const float speed = stats().events_per_second;
    QLOG_INFO << "Current basecall speed: " << speed / 1000.0f << "Kevents/s";
}

void StatsMonitor::LogStats(SpeedClock::time_point now) {
    logger.Log(now, [this] { return LoggedStats{aggregator.GetSpeed()}; });
}

}  // namespace AsyncCaller
