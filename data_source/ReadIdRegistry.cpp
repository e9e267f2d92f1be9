/*
 * Maps each id's two hashes to an index into the file names, so a repeat finds its first file.
 */
#include "data_source/ReadIdRegistry.h"

#include <functional>
#include <string_view>

#include "common/Fnv1a.h"

namespace DataSource {

const std::string* ReadIdRegistry::Register(const std::string& read_id, const std::string& file_name) {
    // Comparing only the last name suffices when a file's ids arrive together.
    if (files_.empty() || files_.back() != file_name) {
        files_.push_back(file_name);
    }
    const Key key{std::hash<std::string_view>{}(read_id), Common::Fnv1a(read_id)};
    const auto [entry, added] = ids_.emplace(key, static_cast<std::uint32_t>(files_.size() - 1));
    return added ? nullptr : &files_[entry->second];
}

}  // namespace DataSource
