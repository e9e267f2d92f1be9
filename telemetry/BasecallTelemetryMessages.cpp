// The usage messages built from the statistics at the end of a run.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <boost/uuid/uuid_io.hpp>

#include "common/TimeUtils.h"
#include "telemetry/BasecallTelemetry.h"

namespace DataSource {

namespace {

using nlohmann::json;

// A float statistic as stored in a message: its value at 15 significant
// digits, so that the text does not show the binary noise of the widening
// to double (0.1f reads 0.100000001490116). Values that are not finite stay
// as they are and are written as null.
json FloatJson(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char buffer[64];
    // Printing and parsing both follow the current locale, so the decimal separator agrees. The
    // buffer easily holds 15 digits with sign, point and exponent.
    std::snprintf(buffer, sizeof(buffer), "%.15g", static_cast<double>(value));
    return std::strtod(buffer, nullptr);
}

}  // namespace

json BasecallTelemetry::HistogramToJson(const TelemetryHistogram& histogram) {
    // Created as an array explicitly, so a histogram without bins is written as [] and not as
    // null. The histogram's name becomes the key of the edge in each bin.
    json bins = json::array();
    for (const auto& [edge, count] : histogram.bins) {
        json bin = json::object();
        bin[histogram.name] = FloatJson(edge);
        bin["count"] = count;
        bins.push_back(std::move(bin));
    }
    return bins;
}

// The mean is derived here and not stored: a sum of 30 over 4 entries gives 7.5. The two keys must
// differ from each other and from "count", or one value would overwrite another.
json BasecallTelemetry::SumToJson(const TelemetrySum& sum, const std::string& mean_key,
                                  const std::string& sum_key) {
    json object = json::object();
    object[sum_key] = FloatJson(sum.sum);
    object["count"] = sum.count;
    // 0/0 for an empty sum: not a number, written as null.
    object[mean_key] = FloatJson(sum.sum / static_cast<float>(sum.count));
    return object;
}

// Channels {1: 3, 7: 2} give a channel count of 2 and a read count of 5. For 1D2 runs only the
// read count is written, and the distribution built here is discarded.
void BasecallTelemetry::AddChannelStats(json& message,
                                        const std::map<std::int32_t, std::int32_t>& channels) const {
    json distribution = json::array();
    // Wider than the 32-bit counts it adds up, so the total over many channels does not overflow.
    std::int64_t total = 0;
    for (const auto& [channel, count] : channels) {
        json entry = json::object();
        entry["channel"] = channel;
        entry["count"] = count;
        distribution.push_back(std::move(entry));
        total += count;
    }
    if (!is_1d2) {
        message["reads_per_channel_dist"] = std::move(distribution);
        message["channel_count"] = static_cast<std::uint64_t>(channels.size());
    }
    message["read_count"] = total;
}

namespace {

json ExitStatusJson(const std::map<std::string, std::int32_t>& categories) {
    json object = json::object();
    for (const auto& [category, count] : categories) {
        object[category] = count;
    }
    return object;
}

}  // namespace

// Everything goes under the one key "basecall_1d"; the open-pore level is not part of it and is
// added beside it by BuildMessages.
void BasecallTelemetry::AddBasecall1DStats(json& message, const TelemetryReadStats& stats) const {
    json object = json::object();
    object["exit_status_dist"] = ExitStatusJson(stats.exit_status_dist);
    object["seq_len_bases_sum_temp"] = stats.seq_len_bases_sum;
    object["read_len_events_sum_temp"] = stats.read_len_events_sum;
    object["qscore_dist_temp"] = HistogramToJson(stats.qscore_dist);
    object["qscore_sum_temp"] = SumToJson(stats.qscore_sum, "mean", "sum");
    object["speed_bases_per_second_dist_temp"] = HistogramToJson(stats.speed_dist);
    object["seq_len_events_dist_temp"] = HistogramToJson(stats.seq_len_events_dist);
    object["seq_len_bases_dist_temp"] = HistogramToJson(stats.seq_len_bases_dist);
    object["strand_median_pa"] = SumToJson(stats.strand_median_pa, "mean", "sum");
    object["strand_sd_pa"] = SumToJson(stats.strand_sd_pa, "mean", "sum");
    message["basecall_1d"] = std::move(object);
}

// The 1D2 counterpart writes its keys without the "_temp" ending and adds the pair statistics, so
// the two blocks are not interchangeable for a reader of the document.
void BasecallTelemetry::AddBasecall1D2Stats(json& message, const TelemetryReadStats& stats) const {
    json object = json::object();
    object["component_index"] = 2;
    object["exit_status_dist"] = ExitStatusJson(stats.exit_status_dist);
    object["seq_len_bases_sum"] = stats.seq_len_bases_sum;
    object["qscore_dist"] = HistogramToJson(stats.qscore_dist);
    object["qscore_sum"] = SumToJson(stats.qscore_sum, "mean", "sum");
    object["candidate_pairs_count"] = stats.candidate_pairs_count;
    object["potential_candidate_pairs_count"] = stats.potential_candidate_pairs_count;
    object["seq_len_ratio_bases_dist"] = HistogramToJson(stats.seq_len_ratio_dist);
    object["open_pore_length_seconds_dist"] = HistogramToJson(stats.open_pore_length_dist);
    message["basecall_1d2"] = std::move(object);
}

// Works on the message's own copy of the tracking attributes, so the run's record stays unstamped
// and each message gets its own id. Drawing an id changes the generator's state, which is one
// reason the caller must hold the mutex.
void BasecallTelemetry::stampMessageIds(json& tracking_id) {
    tracking_id["msg_id"] = boost::uuids::to_string(uuid_generator());
    tracking_id["time_stamp"] = Common::GetUtcTimeStamp();
}

// A run with three segments yields four messages. A run without segments still yields its
// cumulative message, with a segment duration of 0. All messages share one analysis id.
std::vector<json> BasecallTelemetry::BuildMessages() {
    std::vector<json> messages;
    for (const auto& [run_id, run] : runs) {
        // Holds what all messages of this run have in common; each message starts as a copy of it,
        // so later additions do not leak from one to the next.
        json base = json::object();
        base["segment_type"] = "quarro-acquisition";
        base["analysis_id"] = boost::uuids::to_string(analysis_id);
        base["software"] = software;
        base["opts"] = opts;
        base["tracking_id"] = run.tracking_id;
        base["context_tags"] = run.context_tags;
        base["run_id"] = run_id;

        auto add_statistics = [this](json& message, const TelemetryReadStats& stats,
                                     const TelemetrySum& open_pore_level) {
            if (is_1d2) {
                AddBasecall1D2Stats(message, stats);
            } else {
                AddBasecall1DStats(message, stats);
                message["levels_sums"] = SumToJson(open_pore_level, "mean", "open_pore_level_sum");
            }
        };

        // The highest number counts, not how many segments exist: segments 1 and 3 at 60 minutes
        // give a cumulative duration of 180.
        std::int32_t highest_segment = 0;
        float latest_run_time = 0.0f;
        for (const auto& [number, segment] : run.segments) {
            json message = base;
            message["segment_number"] = number;
            highest_segment = std::max(highest_segment, number);
            message["segment_duration"] = ping_segment_duration;
            message["aggregation"] = "segment";
            message["latest_run_time"] = FloatJson(segment.latest_run_time);
            // A comparison with NaN is false, so a segment whose time is not a number cannot
            // replace the latest time found so far.
            if (segment.latest_run_time > latest_run_time) {
                latest_run_time = segment.latest_run_time;
            }
            AddChannelStats(message, segment.reads_per_channel);
            add_statistics(message, segment.stats, segment.open_pore_level);
            stampMessageIds(message["tracking_id"]);
            messages.push_back(std::move(message));
        }

        json cumulative = base;
        cumulative["segment_number"] = 1;
        // Widened before multiplying, so the product is formed in 64 bits.
        cumulative["segment_duration"] = static_cast<std::uint64_t>(highest_segment) * ping_segment_duration;
        cumulative["aggregation"] = "cumulative";
        cumulative["latest_run_time"] = FloatJson(latest_run_time);
        // The cumulative figures come from the run's own totals; they are not added up from the
        // segments above, so both sets have to be maintained when reads are recorded.
        AddChannelStats(cumulative, run.reads_per_channel);
        add_statistics(cumulative, run.cumulative, run.open_pore_level);
        stampMessageIds(cumulative["tracking_id"]);
        messages.push_back(std::move(cumulative));
    }
    return messages;
}

}  // namespace DataSource
