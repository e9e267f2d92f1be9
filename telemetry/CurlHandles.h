#pragma once
// Small owners of libcurl resources, so that every exit path releases them.

#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace DataSource {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// libcurl's global state, set up while at least one user is alive: the first
// user initialises it, the last one tears it down.
class CurlGlobalUser {
public:
    CurlGlobalUser();
    ~CurlGlobalUser();
    CurlGlobalUser(const CurlGlobalUser&) = delete;
    CurlGlobalUser& operator=(const CurlGlobalUser&) = delete;

    // Live users, for tests.
    static int LiveCount();
};

// A header list built from lines, freed on destruction.
class CurlHeaderList {
public:
    explicit CurlHeaderList(const std::vector<std::string>& lines);
    ~CurlHeaderList();
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;

    curl_slist* get() const { return list; }

private:
    curl_slist* list = nullptr;
};

}  // namespace DataSource
