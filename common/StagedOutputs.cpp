#include "common/StagedOutputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

namespace Common {

StagedOutputs::~StagedOutputs() {
    for (const auto& [temporary, target] : files) {
        std::remove(temporary.c_str());
    }
}

std::string StagedOutputs::TemporaryPath(const std::string& finalPath) {
    const boost::filesystem::path path(finalPath);
    std::string name = ".";
    name += path.filename().string();
    name += ".partial";
    return (path.parent_path() / name).string();
}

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
            const std::string text = "Could not move the completed output '" + temporary + "' to '" + target +
                                     "': " + reason + ".";
            files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(done));
            throw std::runtime_error(text);
        }
    }
    files.clear();
}

}  // namespace Common
