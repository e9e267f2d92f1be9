/*
 * Keeps a list of temporary and final path pairs and moves finished files into place by renaming.
 * Stage records a pair, the caller writes and closes the temporary file, and Commit renames the
 * pairs in order; the destructor deletes what is still listed. RemoveLeftovers works on file names
 * alone, without the list.
 */
#include "common/StagedOutputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace Common {

StagedOutputs::~StagedOutputs() {
    for (const auto& [temporary, target] : files) {
        std::remove(temporary.c_str());
    }
}

// "/out/a.txt" becomes "/out/.a.txt.partial". Staying in the same folder keeps both names on one
// file system, which rename needs.
std::string StagedOutputs::TemporaryPath(const std::string& finalPath) {
    const boost::filesystem::path path(finalPath);
    std::string name = ".";
    name += path.filename().string();
    name += ".partial";
    return (path.parent_path() / name).string();
}

// Call it before staging into the folder, as a file still being written looks the same as a
// leftover.
std::uint64_t StagedOutputs::RemoveLeftovers(const std::string& folder) {
    namespace fs = boost::filesystem;
    static const std::string suffix = ".partial";
    boost::system::error_code error;
    if (!fs::is_directory(folder, error)) {
        return 0;
    }
    std::uint64_t removed = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The length test demands a name between dot and suffix, and keeps the subtraction from
        // wrapping: ".a.partial" passes, ".partial" does not.
        if (name.size() <= 1 + suffix.size() || name.front() != '.' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // symlink_status: a link is removed itself, never followed.
        boost::system::error_code kind;
        if (fs::is_directory(fs::symlink_status(it->path(), kind))) {
            continue;
        }
        if (std::remove(it->path().c_str()) != 0) {
            throw std::runtime_error("Could not remove the leftover output '" + it->path().string() +
                                     "': " + std::strerror(errno) + ".");
        }
        ++removed;
    }
    if (error) {
        throw std::runtime_error("Could not list the folder '" + folder + "': " + error.message() + ".");
    }
    return removed;
}

// Stage each final path once: a repeat shares the temporary name, and its rename would find
// nothing left to move.
std::string StagedOutputs::Stage(const std::string& finalPath) {
    std::string temporary = TemporaryPath(finalPath);
    std::lock_guard<std::mutex> lock(mutex);
    files.emplace_back(temporary, finalPath);
    return temporary;
}

void StagedOutputs::Commit() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t done = 0;
    for (; done < files.size(); ++done) {
        const auto& [temporary, target] = files[done];
        // rename() replaces the earlier file in one step: a reader sees the
        // old file or the new one, never a part of either.
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            const std::string reason = std::strerror(errno);
            // The text is built before the erase, which shifts the elements that temporary and
            // target refer to.
            const std::string text = "Could not move the completed output '" + temporary + "' to '" + target +
                                     "': " + reason + ".";
            // If the second of three renames fails, done is 1: the first file stays in place, the
            // other two remain listed.
            files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(done));
            throw std::runtime_error(text);
        }
    }
    files.clear();
}

}  // namespace Common
