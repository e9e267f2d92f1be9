/*
 * Turns option names and values into a JSON object of strings, dropping some options and
 * shortening values that name a location. MakeOptionSnapshot filters by name, then SnapshotValue
 * gives each remaining value one treatment: URL redaction, a list of file names, a single file
 * name, or no change. The tests run in that order because a URL also contains slashes. RedactUrl
 * also serves callers outside the snapshot, and nothing here keeps state between calls.
 */
#include "telemetry/OptionSnapshot.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace DataSource {

namespace {

// Matched by whole name: input_path disappears, while another option ending in _path stays with
// its file name.
constexpr std::array<std::string_view, 5> kLeftOut = {
    "compatible_flowcells", "compatible_kits", "compatible_kits_with_barcoding", "input_path", "save_path"};

// Options whose value names files or folders, by name.
constexpr std::array<std::string_view, 4> kPathOptions = {"model_file", "config_file", "index_file",
                                                          "score_matrix"};
// The plural "_files" is absent because SnapshotValue handles such lists before it asks about
// single paths.
constexpr std::array<std::string_view, 6> kPathSuffixes = {"_file",      "_path", "_filename",
                                                           "_reference", "_list", "_dir"};

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first: the subtraction is unsigned and would wrap for a text
    // shorter than the suffix, making substr throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    for (const auto& entry : names) {
        if (name == entry) {
            return true;
        }
    }
    return false;
}

bool IsPathOption(std::string_view name) {
    if (IsOneOf(name, kPathOptions)) {
        return true;
    }
    for (const auto& suffix : kPathSuffixes) {
        if (EndsWith(name, suffix)) {
            return true;
        }
    }
    return false;
}

// The path library's file name: "/a/b/m.cfg" gives "m.cfg", "a/b/" gives ".".
std::string FileName(const std::string& value) { return boost::filesystem::path(value).filename().string(); }

// Each blank-separated name of a list reduced to its file name.
std::string FileNames(const std::string& value) {
    std::string result;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find_first_not_of(" \t", pos);
        // Skips a run of blanks; when only blanks remain, the loop ends without adding an empty
        // name.
        if (start == std::string::npos) {
            break;
        }
        // The last name has no blank after it, so the search returns npos and the minimum turns
        // that into the end of the text. "/a/x.cfg  /b/y.cfg" gives "x.cfg y.cfg".
        const std::size_t end = std::min(value.find_first_of(" \t", start), value.size());
        if (!result.empty()) {
            result += ' ';
        }
        result += FileName(value.substr(start, end - start));
        pos = end;
    }
    return result;
}

std::string SnapshotValue(const std::string& name, const std::string& value) {
    if (value.find("://") != std::string::npos) {
        return RedactUrl(value);
    }
    if (EndsWith(name, "_files")) {
        return FileNames(value);
    }
    // A value with a folder part locates the user's files whatever the
    // option's name.
    if (IsPathOption(name) || value.find('/') != std::string::npos) {
        return FileName(value);
    }
    return value;
}

}  // namespace

std::string RedactUrl(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return url;
    }
    const std::size_t authority_start = scheme_end + 3;
    // The host part ends at the first slash, question mark or hash, or at the end of the text, so
    // an "@" later in the path is not taken for user information.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    std::string authority = url.substr(authority_start, authority_end - authority_start);
    // The last "@" counts, so a password containing one is removed whole: "u:p@q@host" leaves
    // "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string rest = url.substr(authority_end);
    const std::size_t query = rest.find_first_of("?#");
    if (query != std::string::npos) {
        rest.erase(query);
    }
    return url.substr(0, authority_start) + authority + rest;
}

nlohmann::json MakeOptionSnapshot(const std::map<std::string, std::string>& values) {
    nlohmann::json opts = nlohmann::json::object();
    for (const auto& [name, value] : values) {
        if (IsOneOf(name, kLeftOut)) {
            continue;
        }
        opts[name] = SnapshotValue(name, value);
    }
    return opts;
}

}  // namespace DataSource
