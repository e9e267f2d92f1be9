#include "data_source/ReadIdRegistry.h"

#include <functional>
#include <string_view>

namespace DataSource {

namespace {

// 64-bit FNV-1a: independent of the standard library's string hash, which
// gives the other half of the key.
std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

const std::string* ReadIdRegistry::Register(const std::string& read_id, const std::string& file_name) {
    if (files_.empty() || files_.back() != file_name) {
        files_.push_back(file_name);
    }
    const Key key{std::hash<std::string_view>{}(read_id), Fnv1a(read_id)};
    const auto [entry, added] = ids_.emplace(key, static_cast<std::uint32_t>(files_.size() - 1));
    return added ? nullptr : &files_[entry->second];
}

}  // namespace DataSource
