#pragma once
// The statistics records of the run telemetry: histograms and sums of called
// reads, per time segment of a run and per run. Plain values; the telemetry
// fills them under its mutex.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace DataSource {

// Counts of values in fixed-width bins; only bins that received a value
// exist. Values below `min` count at `min`, values at or above `max` in one
// last bin whose edge is `max` itself.
struct TelemetryHistogram {
    TelemetryHistogram(float min_, float max_, float bin_width_, std::string name_);

    // Counts v in its bin, in single precision. A value that is not a number
    // has no bin and is not counted.
    void Add(float v);

    float min;
    float max;
    float bin_width;
    std::string name;                    // the key of each bin's edge in the messages
    std::map<float, std::int32_t> bins;  // lower edge -> count
};

struct TelemetrySum {
    void Add(float x) {
        sum += x;
        count += 1;
    }

    float sum = 0.0f;
    std::int32_t count = 0;
};

// Statistics of called reads (or read pairs) of one segment or one run.
struct TelemetryReadStats {
    TelemetryReadStats();

    std::map<std::string, std::int32_t> exit_status_dist;
    std::uint64_t read_len_events_sum = 0;
    std::uint64_t seq_len_bases_sum = 0;
    std::uint64_t potential_candidate_pairs_count = 0;
    std::uint64_t candidate_pairs_count = 0;
    TelemetryHistogram qscore_dist;
    TelemetrySum qscore_sum;
    TelemetryHistogram speed_dist;
    TelemetryHistogram seq_len_events_dist;
    TelemetryHistogram seq_len_bases_dist;
    TelemetryHistogram seq_len_ratio_dist;
    TelemetryHistogram open_pore_length_dist;
    TelemetrySum strand_median_pa;
    TelemetrySum strand_sd_pa;
};

// One time segment of one run.
struct TelemetrySegmentStats {
    std::map<std::int32_t, std::int32_t> reads_per_channel;  // registered reads
    TelemetryReadStats stats;                                // called reads
    float latest_run_time = 0.0f;                            // seconds from the start of the run
    TelemetrySum open_pore_level;
};

// One sequencing run.
struct TelemetryRunInfo {
    nlohmann::json tracking_id = nlohmann::json::object();
    nlohmann::json context_tags = nlohmann::json::object();
    std::map<std::int32_t, TelemetrySegmentStats> segments;  // from 1
    std::map<std::int32_t, std::int32_t> reads_per_channel;
    TelemetryReadStats cumulative;
    float sampling_rate = 0.0f;  // of the last registered read
    TelemetrySum open_pore_level;
};

}  // namespace DataSource
