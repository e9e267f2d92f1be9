#pragma once
// The read ids met in a run, by input file, so that a record whose read id
// came before (in an earlier input file or earlier in the same one) is
// reported instead of being written again without a word. Ids are kept as
// 64-bit hashes (about 40 bytes a read): a collision can only cause a
// needless warning, never a lost record, as the repeat is written all the
// same. Safe to use from several threads at once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Quarro {

class ReadIdRepeats {
public:
    // Notes `readId` as read from the input file numbered `file`; the number
    // of the file it was first read from when it came before.
    std::optional<std::uint32_t> Note(const std::string& readId, std::uint32_t file);

private:
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::uint32_t> firstFile;
};

}  // namespace Quarro
