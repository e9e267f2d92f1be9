#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data_api/views/DataType.h"
#include "data_api/views/TableField.h"

namespace DataAPI::H5Wrapper {

// The in-memory layout of a table row, built field by field with
// AddDataTableField. Rows are laid out by a fixed packing rule, so a table
// read from any file has the same offsets for the same fields.
struct DataTableLayout {
    std::vector<skua::data_wrappers::TableField> fields;
    // Field name to its position in `fields` (a repeated name: the last one).
    std::map<std::string, std::size_t> index;
    // Bytes used so far.
    uint64_t row_size = 0;
};

// Appends a field. Numeric fields are aligned to their own size; a
// FixedString field of `size` bytes is aligned to 4 and takes one more byte
// for a terminator. A size of 0 means the natural size of a numeric type.
// Throws for String, Table and None fields, for a FixedString without a size
// and for a numeric size other than the natural one.
void AddDataTableField(DataTableLayout& layout, const std::string& name, skua::data_wrappers::DataType type,
                       uint64_t size);

}  // namespace DataAPI::H5Wrapper
