#pragma once
// The option values that the telemetry records and reports: every option as
// text, with nothing in it that locates the user's files or carries
// credentials.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace DataSource {

// A URL without user information, query string and fragment:
// "https://user:pw@host:1/p?q#f" gives "https://host:1/p". Text without
// "://" is returned unchanged.
std::string RedactUrl(const std::string& url);

// The "opts" record: one string member per option, in name order. The
// input and save folders and the workflow lists are left out; path-valued
// options keep only their file names and URLs are redacted.
nlohmann::json MakeOptionSnapshot(const std::map<std::string, std::string>& values);

}  // namespace DataSource
