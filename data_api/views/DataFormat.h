#pragma once
// The shape of the data a view describes, in the terms a self-describing
// file needs.

#include <cstdint>
#include <vector>

#include "data_api/views/DataType.h"
#include "data_api/views/TableField.h"

namespace skua::data_wrappers {

struct DataFormat {
    DataType type = DataType::None;
    // Bytes per element; the row size for Table, text length + 1 for String.
    std::uint64_t element_size = 0;
    // Number of elements; rows for Table, 1 for String, rows x columns for
    // a matrix.
    std::uint64_t count = 0;
    // Both 0 unless the data is a two-dimensional block.
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    // Empty except for Table.
    std::vector<TableField> fields;

    bool operator==(const DataFormat&) const = default;
};

}  // namespace skua::data_wrappers
