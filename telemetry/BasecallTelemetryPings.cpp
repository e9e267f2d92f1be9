// The end of a run's telemetry: the telemetry document and the usage
// reports.

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/StagedOutputs.h"
#include "telemetry/BasecallTelemetry.h"
#include "telemetry/OptionSnapshot.h"

namespace DataSource {

namespace {

using nlohmann::json;

// Detaches one report's body, response stream and header list from the
// handle on every exit, so that it never refers to freed memory.
class ReportBinding {
public:
    explicit ReportBinding(CURL* handle_) : handle(handle_) {}
    ~ReportBinding() {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    }
    ReportBinding(const ReportBinding&) = delete;
    ReportBinding& operator=(const ReportBinding&) = delete;

private:
    CURL* handle;
};

}  // namespace

void BasecallTelemetry::SendPings() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<json> messages = BuildMessages();
    writeDocument(messages);
    // Nothing leaves the machine unless the user asked for it with a URL.
    if (disable_pings || ping_url.empty()) {
        return;
    }
    try {
        postReports(messages);
    } catch (const std::exception& e) {
        std::cerr << "Failed to send ping to " << RedactUrl(ping_url) << ": " << e.what() << std::endl;
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
}

void BasecallTelemetry::writeDocument(const std::vector<json>& messages) const {
    // The document is one of the run's outputs: one cut short (a full disk)
    // or never written fails the run, which must not report success. An
    // earlier run's document is replaced only by a complete one.
    const auto failed = [this](const char* what) {
        return std::runtime_error(std::string("Could not ") + what + " the telemetry document '" +
                                  telemetry_file_path + "': " + std::strerror(errno) + ".");
    };
    Common::StagedOutputs staging;
    errno = 0;
    std::ofstream out(staging.Stage(telemetry_file_path), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        throw failed("open");
    }
    const json document(messages);
    // Text from read files may hold invalid UTF-8: it is replaced, not fatal.
    out << document.dump(4, ' ', false, json::error_handler_t::replace);
    out.flush();
    if (!out) {
        throw failed("write");
    }
    out.close();
    if (!out) {
        throw failed("write");
    }
    staging.Commit();
}

void BasecallTelemetry::postReports(const std::vector<json>& messages) {
    CURL* handle = curl.get();
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kReportTimeoutMs));
    CheckCurlResult(curl_easy_setopt(handle, CURLOPT_URL, ping_url.c_str()));
    CheckCurlResult(
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&WriteResponse)));
    for (const json& message : messages) {
        std::memset(error_buffer, 0, sizeof(error_buffer));
        std::ostringstream response;
        const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
        const CurlHeaderList headers(http_headers);
        const ReportBinding binding(handle);
        CheckCurlResult(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str()));
        CheckCurlResult(
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
        CheckCurlResult(curl_easy_setopt(handle, CURLOPT_WRITEDATA,
                                         static_cast<void*>(static_cast<std::ostream*>(&response))));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        CheckCurlResult(curl_easy_perform(handle));
        // Any HTTP status counts as sent.
        long status = 0;
        CheckCurlResult(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    }
}

}  // namespace DataSource
