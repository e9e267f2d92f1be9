#include "common/InputFolderWalk.h"

#include <cerrno>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/logger/Log.h"

namespace Common {

namespace {

namespace fs = boost::filesystem;
using logging::EscapeForLog;

struct WalkState {
    const std::function<bool(const fs::path&)>& wanted;
    const std::function<void(const fs::path&)>& found;
    const std::set<std::string>& excluded;
    // Canonical paths of the folders walked (recursive walks only).
    std::set<std::string> visited;
    InputFolderSkips skips;
};

void skipFolder(WalkState& state, const fs::path& path, const std::string& reason) {
    ++state.skips.folders;
    QLOG_WARNING << "Skipping input folder " << EscapeForLog(path.string()) << ": " << EscapeForLog(reason);
}

// Whether a recursive walk may enter the folder `path`: not one walked
// already (a link back up), nor an excluded one, and one that can be
// listed; a folder that cannot be is skipped here, with its warning, so that
// the walk itself never fails on it.
bool mayEnter(WalkState& state, const fs::path& path) {
    boost::system::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) {
        skipFolder(state, path, error.message());
        return false;
    }
    if (state.excluded.count(real.string()) != 0 || !state.visited.insert(real.string()).second) {
        return false;
    }
    const fs::directory_iterator probe(path, error);
    if (error) {
        skipFolder(state, path, error.message());
        return false;
    }
    return true;
}

// Iterator is a directory iterator, plain or recursive.
template <typename Iterator>
void walk(Iterator it, WalkState& state) {
    constexpr bool kRecursive = requires { it.disable_recursion_pending(); };
    const Iterator end;
    while (it != end) {
        const fs::path path = it->path();
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error && status.type() == fs::status_error) {
            if constexpr (kRecursive) {
                it.disable_recursion_pending();  // nor may the walk try to enter it
            }
            if (state.wanted(path)) {
                ++state.skips.files;
                QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                             << EscapeForLog(error.message());
            } else if (kRecursive && error.value() == ENAMETOOLONG) {
                // May be a folder: what it holds cannot be reached.
                skipFolder(state, path, error.message());
            }
        } else if (fs::is_directory(status)) {
            if constexpr (kRecursive) {
                if (!mayEnter(state, path)) {
                    it.disable_recursion_pending();
                }
            }
        } else if (fs::is_regular_file(status) && state.wanted(path)) {
            state.found(path);
        }
        it.increment(error);
        if (error) {
            // The listing itself failed (the folder went away meanwhile): what
            // is left of it cannot be reached.
            skipFolder(state, path.parent_path(), error.message());
            return;
        }
    }
}

}  // namespace

InputFolderSkips WalkInputFolder(const fs::path& folder, bool recursive,
                                 const std::function<bool(const fs::path&)>& wanted,
                                 const std::function<void(const fs::path&)>& found,
                                 const std::set<std::string>& excluded) {
    WalkState state{wanted, found, excluded, {}, {}};
    if (!recursive) {
        walk(fs::directory_iterator(folder), state);
        return state.skips;
    }
    fs::recursive_directory_iterator begin(folder, fs::directory_options::follow_directory_symlink |
                                                       fs::directory_options::skip_dangling_symlinks);
    state.visited.insert(fs::canonical(folder).string());
    walk(begin, state);
    return state.skips;
}

}  // namespace Common
