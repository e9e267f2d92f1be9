#include "telemetry/CurlHandles.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace DataSource {

namespace {

// Live telemetry objects of the process; only atomic add and subtract touch it.
std::atomic<std::int32_t> liveCurlUsers{0};

}  // namespace

CurlGlobalUser::CurlGlobalUser() {
    if (liveCurlUsers.fetch_add(1) == 0) {
        // The result is not examined: a failed set-up shows as a failing
        // option or transfer on the handle.
        curl_global_init(CURL_GLOBAL_ALL);
    }
}

CurlGlobalUser::~CurlGlobalUser() {
    if (liveCurlUsers.fetch_sub(1) == 1) {
        curl_global_cleanup();
    }
}

int CurlGlobalUser::LiveCount() { return liveCurlUsers.load(); }

CurlHeaderList::CurlHeaderList(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (extended == nullptr) {
            curl_slist_free_all(list);
            list = nullptr;
            throw std::runtime_error("Could not build the HTTP header list.");
        }
        list = extended;
    }
}

CurlHeaderList::~CurlHeaderList() { curl_slist_free_all(list); }

}  // namespace DataSource
