#pragma once
// One field of a table row (a compound record), in row order.

#include <cstdint>
#include <string>

#include "data_api/views/DataType.h"

namespace skua::data_wrappers {

struct TableField {
    std::string name;
    DataType type = DataType::None;  // a numeric code or FixedString
    std::uint64_t size = 0;          // bytes
    std::uint64_t offset = 0;        // bytes from the start of a row

    bool operator==(const TableField&) const = default;
};

}  // namespace skua::data_wrappers
