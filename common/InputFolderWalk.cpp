#include "common/InputFolderWalk.h"

#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/logger/Log.h"

namespace Common {

namespace {

namespace fs = boost::filesystem;
using logging::EscapeForLog;

// Iterator is a directory iterator; a recursive one also skips the folders
// it has walked, which `visited` names in canonical form.
template <typename Iterator>
void walk(Iterator it, std::set<std::string>& visited, const std::function<bool(const fs::path&)>& wanted,
          const std::function<void(const fs::path&)>& found) {
    constexpr bool kRecursive = requires { it.disable_recursion_pending(); };
    for (const Iterator end; it != end; ++it) {
        const fs::path path = it->path();
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error && status.type() == fs::status_error) {
            if constexpr (kRecursive) {
                it.disable_recursion_pending();  // nor may the walk try to enter it
            }
            if (wanted(path)) {
                QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                             << EscapeForLog(error.message());
            }
            continue;
        }
        if constexpr (kRecursive) {
            if (fs::is_directory(status)) {
                const fs::path real = fs::canonical(path, error);
                if (error || !visited.insert(real.string()).second) {
                    it.disable_recursion_pending();
                }
                continue;
            }
        }
        if (fs::is_regular_file(status) && wanted(path)) {
            found(path);
        }
    }
}

}  // namespace

void WalkInputFolder(const fs::path& folder, bool recursive,
                     const std::function<bool(const fs::path&)>& wanted,
                     const std::function<void(const fs::path&)>& found) {
    std::set<std::string> visited;
    if (!recursive) {
        walk(fs::directory_iterator(folder), visited, wanted, found);
        return;
    }
    fs::recursive_directory_iterator begin(folder, fs::directory_options::follow_directory_symlink |
                                                       fs::directory_options::skip_dangling_symlinks);
    visited.insert(fs::canonical(folder).string());
    walk(begin, visited, wanted, found);
}

}  // namespace Common
