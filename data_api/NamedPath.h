#pragma once

#include <string>

namespace DataAPI {

// Names an analysis or a data set inside a read. Lookups compare `path`
// only, byte for byte; `name` is for display and for matching by prefix.
struct NamedPath {
    std::string name;
    std::string path;

    bool operator==(const NamedPath&) const = default;
};

}  // namespace DataAPI
