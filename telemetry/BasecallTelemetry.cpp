#include "telemetry/BasecallTelemetry.h"

#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "common/Parameters.h"
#include "telemetry/OptionSnapshot.h"

namespace DataSource {

namespace {

class CurlEasyCategory : public std::error_category {
public:
    ~CurlEasyCategory() override = default;
    const char* name() const noexcept override { return "cURL (easy)"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

std::string ValueOr(const std::map<std::string, std::string>& values, const std::string& name,
                    const std::string& fallback) {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

std::uint64_t SegmentDurationFrom(const std::string& text) {
    std::size_t used = 0;
    unsigned long long minutes = 0;
    try {
        minutes = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || minutes == 0 || text.find('-') != std::string::npos) {
        // The segment number divides by it.
        throw std::runtime_error("Invalid ping_segment_duration '" + text +
                                 "': the duration of a ping segment must be at least 1 minute.");
    }
    return minutes;
}

}  // namespace

BasecallTelemetry::BasecallTelemetry(const std::string& version_, const Common::Parameters& params,
                                     const std::string& save_path, bool is_1d2_) {
    // The option texts serve both the settings below and the "opts" record;
    // an option without a printer ends construction here (std::out_of_range).
    const std::map<std::string, std::string> values = params.GetValueStrings();

    is_1d2 = is_1d2_;
    // A parameter set without the telemetry options gets their defaults:
    // reports on, but no URL, so nothing is sent.
    ping_url = ValueOr(values, "ping_url", "");
    ping_segment_duration = SegmentDurationFrom(ValueOr(values, "ping_segment_duration", "60"));
    disable_pings = ValueOr(values, "disable_pings", "0") == "1";
    version = version_;
    user_agent = "Quarro/" + version;
    http_headers.push_back("Content-Type: application/json");
    ca_bundle_path = (params.GetDataPath() / "certs-bundle.crt").string();

    setupCurl();

    software["name"] = "quarro-basecalling";
    software["analysis"] = is_1d2 ? "1dsq_basecalling" : "1d_basecalling";
    software["version"] = version;

    opts = MakeOptionSnapshot(values);

    analysis_id = uuid_generator();
    telemetry_file_path = (boost::filesystem::path(save_path) / "sequencing_telemetry.js").string();
}

BasecallTelemetry::~BasecallTelemetry() = default;

void BasecallTelemetry::setupCurl() {
    curl.reset(curl_easy_init());
    CURL* handle = curl.get();
    // Not examined: a handle that could not be made fails on the next option.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, ""));
    // Reports go over HTTPS only, redirects included, with the peer's
    // certificate and host name verified.
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str()));
    // Without the data folder's bundle libcurl's own CA store applies.
    boost::system::error_code ec;
    if (boost::filesystem::is_regular_file(ca_bundle_path, ec)) {
        CheckCurlResult(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle_path.c_str()));
    }
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_POST, 1L));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_PROXY, static_cast<char*>(nullptr)));
    // The end of a run must never hang on an unreachable or slow server.
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
}

void BasecallTelemetry::CheckCurlResult(CURLcode code) const {
    static const CurlEasyCategory category;
    if (code == CURLE_OK) {
        return;
    }
    throw std::system_error(std::error_code(static_cast<int>(code), category), error_buffer);
}

std::size_t BasecallTelemetry::WriteResponse(char* data, std::size_t size, std::size_t count, void* stream) {
    if (count != 0 && size > std::numeric_limits<std::size_t>::max() / count) {
        return 0;
    }
    const std::size_t bytes = size * count;
    auto* out = static_cast<std::ostream*>(stream);
    out->write(data, static_cast<std::streamsize>(bytes));
    return out->bad() ? 0 : bytes;
}

}  // namespace DataSource
