/*
 * Remembers the file each read id hash was first noted from; one emplace under the lock lets only
 * one of several simultaneous callers be first.
 */
#include "apps/read_processor/ReadIdRepeats.h"

#include <functional>

namespace Quarro {

std::optional<std::uint32_t> ReadIdRepeats::Note(const std::string& readId, std::uint32_t file) {
    const std::uint64_t key = std::hash<std::string>{}(readId);
    std::lock_guard<std::mutex> lock(mutex);
    const auto [entry, added] = firstFile.emplace(key, file);
    if (added) {
        return std::nullopt;
    }
    return entry->second;
}

}  // namespace Quarro
