#pragma once
// One read pair found by pair discovery: the file and read id of each
// strand, the earlier (first) strand first.

#include <string>

namespace DataSource {

struct FilePair {
    std::string first_file;
    std::string second_file;
    std::string first_read_id;
    std::string second_read_id;

    bool operator==(const FilePair&) const = default;
};

}  // namespace DataSource
