#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace DataSource {

// The read ids a run has read, each with the file it was first read from,
// so that a second read of one id (a file given twice, copies of one read
// in two files) is found. Ids are kept as 128-bit hashes, about 60 bytes a
// read: a run of ten million reads holds 600 MB of ids as text, a tenth of
// that here, and two ids share both hashes by chance far less often than
// a disk flips a bit.
class ReadIdRegistry {
public:
    // Registers `read_id` as read from `file_name`. When the id was
    // registered before, nothing changes and the file it came from first is
    // returned (valid while the registry lives); null otherwise.
    const std::string* Register(const std::string& read_id, const std::string& file_name);

private:
    struct Key {
        std::uint64_t first;
        std::uint64_t second;
        bool operator==(const Key& other) const { return first == other.first && second == other.second; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return static_cast<std::size_t>(key.first); }
    };

    std::unordered_map<Key, std::uint32_t, KeyHash> ids_;
    std::vector<std::string> files_;
};

}  // namespace DataSource
