#pragma once
// The read-id list of option "read_id_list": one read id per line, every
// whitespace character removed. Duplicates collapse; an empty line gives the
// empty id, which matches no read.

#include <string>
#include <unordered_set>

namespace Common {

// Reads regular files only. Throws "Could not load readIdWhitelist file:
// '<path>'" with the reason when the file does not exist, is no regular file
// (a folder, a device, a pipe) or cannot be opened or read. An empty file
// gives an empty set.
std::unordered_set<std::string> getReadIdWhitelist(const std::string& path);

}  // namespace Common
