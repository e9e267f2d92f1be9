#pragma once
// The run telemetry of one basecalling execution: statistics of the reads
// per run and per time segment, the telemetry document written into the
// save path at the end, and the usage reports posted over HTTPS when the
// user has given a report URL.
//
// Never copied or moved: libcurl keeps the address of error_buffer for the
// life of the handle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "data_api/types/AttributeMap.h"
#include "telemetry/CurlHandles.h"
#include "telemetry/TelemetryStats.h"

namespace Common {
class Parameters;
}

namespace AsyncCaller {
class ReadHolder1D;
class ReadHolderMD;
}  // namespace AsyncCaller

namespace DataSource {

// The channel of a read: "channel_id"/"channel_number" as a decimal text or
// a signed 64-bit integer (taken modulo 2^32). Throws std::out_of_range for a
// missing group or attribute, boost::bad_any_cast for another type and the
// std::stoi errors for a text that is no 32-bit number.
std::int32_t GetChannelNumber(const DataAPI::AttributeGroups& metadata);

class BasecallTelemetry {
public:
    // Reads the options "disable_pings", "ping_url" and "ping_segment_duration"
    // and every option's value text from `params`. Throws std::system_error
    // for a failing libcurl setting and std::runtime_error for a segment
    // duration of 0.
    BasecallTelemetry(const std::string& version_, const Common::Parameters& params,
                      const std::string& save_path, bool is_1d2_);
    ~BasecallTelemetry();
    BasecallTelemetry(const BasecallTelemetry&) = delete;
    BasecallTelemetry& operator=(const BasecallTelemetry&) = delete;

    // Returns for CURLE_OK; otherwise throws std::system_error with the code in
    // the "cURL (easy)" category and the text "<error_buffer>: <curl text>".
    void CheckCurlResult(CURLcode code) const;

    // libcurl write callback; `stream` is a std::ostream. Returns the bytes
    // taken, or 0 once the stream has gone bad (libcurl then aborts).
    static std::size_t WriteResponse(char* data, std::size_t size, std::size_t count, void* stream);

    // Statistics entry points; each holds `mutex` for its whole run.
    //
    // A loaded read: creates its run on first sight with the run's tracking
    // and context attributes, counts it per channel and keeps its segment's
    // latest end time and the open-pore level. Throws for metadata it cannot
    // read; the read's statistics are then lost, nothing else.
    bool RegisterRead(const DataAPI::AttributeGroups& metadata, std::int32_t duration,
                      std::uint64_t start_time, float sampling_rate);
    // A finished read or pair: its exit status, lengths, qualities, speed and
    // signal levels. A read whose run or segment was never registered is left
    // out (logged once per run) and false is returned.
    bool AddCalledRead(const AsyncCaller::ReadHolder1D& read);
    bool AddCalledRead(const AsyncCaller::ReadHolderMD& read);
    // Two consecutive reads of one channel considered as a pair: the length
    // ratio and the gap in seconds. False when `time` is no usable run time.
    bool AddPairingStats(const std::string& run_id, float time, float ratio, float gap);

    // The messages of all runs: per run its segment messages in segment order,
    // then its cumulative message. The caller holds `mutex`.
    std::vector<nlohmann::json> BuildMessages();

    // Writes the telemetry document and, when a report URL is set and reports
    // are not disabled, posts each message. Report failures go to standard
    // error and end the sending, never the program; a document that cannot
    // be written (whole) throws std::runtime_error naming it.
    void SendPings();

    // Message building blocks.
    void AddChannelStats(nlohmann::json& message, const std::map<std::int32_t, std::int32_t>& channels) const;
    void AddBasecall1DStats(nlohmann::json& message, const TelemetryReadStats& stats) const;
    void AddBasecall1D2Stats(nlohmann::json& message, const TelemetryReadStats& stats) const;
    static nlohmann::json HistogramToJson(const TelemetryHistogram& histogram);
    static nlohmann::json SumToJson(const TelemetrySum& sum, const std::string& mean_key,
                                    const std::string& sum_key);

    // Time limits of one usage report.
    static constexpr long kConnectTimeoutMs = 5000;
    static constexpr long kReportTimeoutMs = 15000;

    bool disable_pings = false;
    bool is_1d2 = false;
    std::string ping_url;        // empty: no reports
    std::string ca_bundle_path;  // data path + "certs-bundle.crt"
    std::string version;
    std::string user_agent;
    std::vector<std::string> http_headers;
    std::uint64_t ping_segment_duration = 60;  // minutes
    CurlGlobalUser curl_global;                // outlives `curl`
    CurlEasyHandle curl;
    char error_buffer[CURL_ERROR_SIZE] = {};
    nlohmann::json software = nlohmann::json::object();
    nlohmann::json opts = nlohmann::json::object();
    std::map<std::string, TelemetryRunInfo> runs;
    boost::uuids::random_generator_mt19937 uuid_generator;
    boost::uuids::uuid analysis_id{};
    std::string telemetry_file_path;
    std::mutex mutex;

private:
    void setupCurl();
    void addReadToStats(TelemetryReadStats& stats, const AsyncCaller::ReadHolder1D& read,
                        float sampling_rate) const;
    void addReadToStats(TelemetryReadStats& stats, const AsyncCaller::ReadHolderMD& read) const;
    // The run record and segment of a called read, or null (logged once per
    // run) when there is none.
    TelemetryRunInfo* findRun(const std::string& run_id);
    TelemetrySegmentStats* findSegment(TelemetryRunInfo& run, const std::string& run_id,
                                       std::uint64_t end_sample, float sampling_rate);
    // Adds a fresh "msg_id" and the current "time_stamp".
    void stampMessageIds(nlohmann::json& tracking_id);
    void writeDocument(const std::vector<nlohmann::json>& messages) const;
    void postReports(const std::vector<nlohmann::json>& messages);

    std::set<std::string> unplaced_runs;  // runs whose unplaced reads were logged
};

}  // namespace DataSource
