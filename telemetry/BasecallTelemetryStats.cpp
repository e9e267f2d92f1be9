// Gathering of the run and read statistics while reads flow.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>

#include "common/logger/Log.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "data_api/types/MetadataField.h"
#include "telemetry/BasecallTelemetry.h"

namespace DataSource {

namespace {

using Common::logging::EscapeForLog;

// The segment of a run time: whole minutes / segment minutes + 1. Times that
// are not finite, negative, or beyond the 32-bit minute range have no
// segment (they must never reach an integer conversion).
std::optional<std::int32_t> SegmentNumber(float seconds, std::uint64_t segment_minutes) {
    // The tests run on the float because converting a not-a-number, infinite or out-of-range float
    // to an integer is undefined behaviour.
    if (!std::isfinite(seconds) || seconds < 0.0f) {
        return std::nullopt;
    }
    const float minutes = seconds / 60.0f;
    // The limit is 2 to the power 31, which a float holds exactly; the largest 32-bit integer
    // itself would be rounded up to it. Written as a negated less-than, so equality is refused
    // too.
    if (!(minutes < 2147483648.0f)) {
        return std::nullopt;
    }
    // The fraction of a minute is dropped before the division. With 60-minute segments, 3599 s is
    // 59 whole minutes and gives segment 1, while 3600 s is 60 and gives segment 2. The segment
    // length must not be zero.
    const auto whole = static_cast<std::uint64_t>(static_cast<std::int32_t>(minutes));
    const std::uint64_t segment = whole / segment_minutes + 1;
    if (segment > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(segment);
}

// Seconds from the start of the run to the end of a read, in single
// precision.
float EndSeconds(std::uint64_t end_sample, float sampling_rate) {
    // A float holds whole numbers exactly only up to 16777216, so later samples are rounded.
    // Registration and the later lookup both come through here, so the same end sample and rate
    // give the same segment.
    return static_cast<float>(end_sample) / sampling_rate;
}

// Appends nothing: it replaces the text when the value holds exactly the type T, and otherwise
// leaves it alone and returns false. The pointer form of any_cast converts nothing, which is why
// the caller has to try each number type in turn.
template <typename T>
bool AppendNumber(const boost::any& value, std::string& text) {
    if (const T* number = boost::any_cast<T>(&value)) {
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[64];
            // Fifteen significant digits without trailing zeros: 4000.0 becomes "4000". A float is
            // widened first, so 0.1f shows as 0.100000001490116.
            std::snprintf(buffer, sizeof(buffer), "%.15g", static_cast<double>(*number));
            text = buffer;
        } else {
            text = std::to_string(*number);
        }
        return true;
    }
    return false;
}

// An attribute as text: strings unchanged, numbers in decimal (files keep
// some identifiers as numbers). Any other kind throws boost::bad_any_cast.
std::string AttributeText(const boost::any& value) {
    if (const auto* text = boost::any_cast<std::string>(&value)) {
        return *text;
    }
    std::string text;
    // The chain stops at the first type that matches. The signed and unsigned char types come out
    // as numbers, 65 as "65" and not as a letter. Plain char and bool are distinct types that are
    // not tried, so they end in the throw.
    if (AppendNumber<signed char>(value, text) || AppendNumber<unsigned char>(value, text) ||
        AppendNumber<short>(value, text) || AppendNumber<unsigned short>(value, text) ||
        AppendNumber<int>(value, text) || AppendNumber<unsigned int>(value, text) ||
        AppendNumber<long>(value, text) || AppendNumber<unsigned long>(value, text) ||
        AppendNumber<long long>(value, text) || AppendNumber<unsigned long long>(value, text) ||
        AppendNumber<float>(value, text) || AppendNumber<double>(value, text)) {
        return text;
    }
    throw boost::bad_any_cast();
}

// Every member of the result is a string, whatever type the attribute had. A null map gives an
// empty object rather than a JSON null.
nlohmann::json AttributesToJson(const DataAPI::AttributeMap* attributes, bool is_tracking) {
    nlohmann::json object = nlohmann::json::object();
    if (attributes == nullptr) {
        return object;
    }
    for (const auto& [name, value] : *attributes) {
        std::string text = AttributeText(value);
        if (is_tracking && name == "exp_script_name") {
            // The script's folder locates the user's files.
            text = boost::filesystem::path(text).filename().string();
        }
        object[name] = text;
    }
    return object;
}

}  // namespace

// The channel is read as text first; only when that yields no number is the stored value taken as
// an integer.
std::int32_t GetChannelNumber(const DataAPI::AttributeGroups& metadata) {
    const boost::any& value = DataAPI::MetadataField(metadata, "channel_id", "channel_number");
    if (const auto number = DataAPI::ChannelNumberText(value)) {
        return *number;
    }
    const auto stored = DataAPI::MetadataValueAs<std::int64_t>(value, "channel_id", "channel_number", true);
    // Only the low 32 bits are kept, so a stored 4294967297 would become channel 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(stored));
}

// Creates the run and segment records that AddCalledRead later looks up, so a read must be
// registered before its called result arrives. Run id, channel and segment are worked out before
// the run table is touched; a read that fails on one of them adds no run.
bool BasecallTelemetry::RegisterRead(const DataAPI::AttributeGroups& metadata, std::int32_t duration,
                                     std::uint64_t start_time, float sampling_rate) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string run_id = DataAPI::MetadataFieldAs<std::string>(metadata, "tracking_id", "run_id");
    const DataAPI::AttributeMap& tracking = metadata.at("tracking_id");  // there: run_id was found in it
    const auto context_group = metadata.find("context_tags");
    // A read file without context tags has empty tags.
    const DataAPI::AttributeMap* context = context_group == metadata.end() ? nullptr : &context_group->second;
    const std::int32_t channel = GetChannelNumber(metadata);

    // The duration is widened with its sign, so a negative one subtracts through unsigned
    // wrap-around: start 1000 and duration -10 give 990.
    const std::uint64_t end_sample =
        start_time + static_cast<std::uint64_t>(static_cast<std::int64_t>(duration));
    const float seconds = EndSeconds(end_sample, sampling_rate);
    // The end of the read decides. With 60-minute segments, a read from 3590 s to 3610 s belongs
    // to segment 2.
    const std::optional<std::int32_t> segment_number = SegmentNumber(seconds, ping_segment_duration);
    if (!segment_number) {
        throw std::runtime_error("Read end time " + std::to_string(seconds) +
                                 " s lies in no telemetry segment.");
    }

    // The lookup creates the run if it is new. It may already exist without tracking data, because
    // AddPairingStats creates runs as well; the test below then still fills it in.
    TelemetryRunInfo& run = runs[run_id];
    if (run.tracking_id.empty()) {
        // Both records are built before either is stored, so a read with an
        // unreadable attribute leaves them for a later read of the run.
        nlohmann::json tracking_json = AttributesToJson(&tracking, true);
        nlohmann::json context_json = AttributesToJson(context, false);
        run.tracking_id = std::move(tracking_json);
        run.context_tags = std::move(context_json);
    }

    TelemetrySegmentStats& segment = run.segments[*segment_number];
    // Reads need not arrive in time order, so the latest end is kept rather than the last one
    // seen.
    segment.latest_run_time = std::max(segment.latest_run_time, seconds);
    segment.reads_per_channel[channel] += 1;
    run.reads_per_channel[channel] += 1;
    if (!is_1d2) {
        const auto median_before =
            static_cast<float>(DataAPI::MetadataFieldAs<double>(metadata, "raw_data", "median_before", true));
        segment.open_pore_level.Add(median_before);
        run.open_pore_level.Add(median_before);
    }
    // The most recent rate wins; addReadToStats uses it to turn the template length of 1D reads
    // into seconds.
    run.sampling_rate = sampling_rate;
    return true;
}

// Looks up without creating and returns null for an unknown run. The caller must hold the mutex,
// and uses the pointer under the same lock.
TelemetryRunInfo* BasecallTelemetry::findRun(const std::string& run_id) {
    const auto it = runs.find(run_id);
    if (it != runs.end()) {
        return &it->second;
    }
    // The insertion succeeds only the first time, which limits the warning to one per run id. The
    // prefix keeps this entry apart from the segment and pairing warnings of the same run.
    if (unplaced_runs.insert("run:" + run_id).second) {
        QLOG_WARNING << "Basecall telemetry received for non-existent run ID " << EscapeForLog(run_id)
                     << ". Such reads are left out of the telemetry.";
    }
    return nullptr;
}

// Returns only a segment that already exists. A time without a segment number and a segment nobody
// created end the same way: one warning per run, then null.
TelemetrySegmentStats* BasecallTelemetry::findSegment(TelemetryRunInfo& run, const std::string& run_id,
                                                      std::uint64_t end_sample, float sampling_rate) {
    const std::optional<std::int32_t> number =
        SegmentNumber(EndSeconds(end_sample, sampling_rate), ping_segment_duration);
    if (number) {
        const auto it = run.segments.find(*number);
        if (it != run.segments.end()) {
            return &it->second;
        }
    }
    if (unplaced_runs.insert("segment:" + run_id).second) {
        QLOG_WARNING << "Basecall telemetry received for non-existent run segment of run ID "
                     << EscapeForLog(run_id) << ". Such reads are left out of the telemetry.";
    }
    return nullptr;
}

// Returns false, with no statistics changed, when the run or segment is unknown. Both lookups come
// before the first addition, so a read enters the segment and the run totals together or not at
// all.
bool BasecallTelemetry::AddCalledRead(const AsyncCaller::ReadHolder1D& read) {
    std::lock_guard<std::mutex> lock(mutex);
    TelemetryRunInfo* run = findRun(read.info.run_id);
    if (run == nullptr) {
        return false;
    }
    // Start, duration and rate must match those given to RegisterRead, or the end time may fall
    // into another segment.
    TelemetrySegmentStats* segment = findSegment(
        *run, read.info.run_id, read.info.start_time + read.info.duration, read.info.sampling_rate);
    if (segment == nullptr) {
        return false;
    }
    addReadToStats(segment->stats, read, run->sampling_rate);
    addReadToStats(run->cumulative, read, run->sampling_rate);
    return true;
}

bool BasecallTelemetry::AddCalledRead(const AsyncCaller::ReadHolderMD& read) {
    std::lock_guard<std::mutex> lock(mutex);
    // A pair is placed by its first read alone: its run id and its end time choose the run and
    // segment.
    const AsyncCaller::ReadInfo& first = read.info1;
    TelemetryRunInfo* run = findRun(first.run_id);
    if (run == nullptr) {
        return false;
    }
    TelemetrySegmentStats* segment =
        findSegment(*run, first.run_id, first.start_time + first.duration, first.sampling_rate);
    if (segment == nullptr) {
        return false;
    }
    addReadToStats(segment->stats, read);
    addReadToStats(run->cumulative, read);
    return true;
}

// Unlike AddCalledRead, this creates a missing run or segment, so pairing figures may arrive
// before any read is registered. The time is in seconds from the start of the run.
bool BasecallTelemetry::AddPairingStats(const std::string& run_id, float time, float ratio, float gap) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::optional<std::int32_t> number = SegmentNumber(time, ping_segment_duration);
    if (!number) {
        if (unplaced_runs.insert("pairing:" + run_id).second) {
            QLOG_WARNING << "Pairing statistics of run ID " << EscapeForLog(run_id)
                         << " with no usable run time are left out of the telemetry.";
        }
        return false;
    }
    TelemetryRunInfo& run = runs[run_id];
    TelemetrySegmentStats& segment = run.segments[*number];
    // The list holds pointers, so the loop changes the stored records and not copies.
    for (TelemetryReadStats* stats : {&run.cumulative, &segment.stats}) {
        stats->seq_len_ratio_dist.Add(ratio);
        stats->open_pore_length_dist.Add(gap);
        stats->potential_candidate_pairs_count += 1;
    }
    return true;
}

namespace {

// The score is tested first: a read whose score is not finite counts as a failed call even if its
// filter flag is set.
const char* ExitStatus(float mean_qscore, bool passes_filtering) {
    if (!std::isfinite(mean_qscore)) {
        return "fail:basecall_failed";
    }
    return passes_filtering ? "pass" : "fail:qscore_filter";
}

}  // namespace

void BasecallTelemetry::addReadToStats(TelemetryReadStats& stats, const AsyncCaller::ReadHolder1D& read,
                                       float sampling_rate) const {
    stats.exit_status_dist[ExitStatus(read.mean_qscore, read.passes_filtering)] += 1;
    const std::uint64_t bases = read.GetSequenceLength();
    stats.seq_len_bases_sum += bases;
    // A read without a model stride has no events (no division by zero).
    const std::uint64_t events = read.model_stride == 0 ? 0 : read.GetNumSamples() / read.model_stride;
    // Only whole strides count: 4003 samples at stride 5 add 800 events.
    stats.read_len_events_sum += events;
    stats.qscore_dist.Add(read.mean_qscore);
    stats.qscore_sum.Add(read.mean_qscore);
    const float seconds = static_cast<float>(read.info.template_length) / sampling_rate;
    // Bases per second: 450 bases over 4000 samples at 4000 samples per second give 450. A zero
    // template length gives infinity, which the histogram counts at its top edge, or not-a-number
    // for an empty sequence, which it skips.
    stats.speed_dist.Add(static_cast<float>(read.sequence.size()) / seconds);
    stats.seq_len_events_dist.Add(static_cast<float>(events));
    stats.seq_len_bases_dist.Add(static_cast<float>(bases));
    stats.strand_median_pa.Add(read.info.median);
    stats.strand_sd_pa.Add(read.info.mad);
}

// Pairs feed only the status, base and score figures; event, speed, length and signal statistics
// stay with the 1D overload.
void BasecallTelemetry::addReadToStats(TelemetryReadStats& stats,
                                       const AsyncCaller::ReadHolderMD& read) const {
    stats.exit_status_dist[ExitStatus(read.mean_qscore, read.passes_filtering)] += 1;
    stats.seq_len_bases_sum += read.sequence.size();
    stats.qscore_dist.Add(read.mean_qscore);
    stats.qscore_sum.Add(read.mean_qscore);
    // Counts called pairs, whereas AddPairingStats counts the potential ones.
    stats.candidate_pairs_count += 1;
}

}  // namespace DataSource
