/*
 * Builds a row layout one field at a time: each call checks the type and size, rounds the end of
 * the row up to the field's alignment and appends the field there. The order of the calls
 * therefore fixes the offsets.
 */
#include "data_api/hdf5/DataTableLayout.h"

#include <stdexcept>

namespace DataAPI::H5Wrapper {

namespace {

using skua::data_wrappers::DataType;

uint64_t NaturalSize(DataType type) {
    switch (type) {
    case DataType::Int8:
    case DataType::UInt8:
        return 1;
    case DataType::Int16:
    case DataType::UInt16:
        return 2;
    case DataType::Int32:
    case DataType::UInt32:
    case DataType::Float:
        return 4;
    case DataType::Int64:
    case DataType::UInt64:
    case DataType::Double:
        return 8;
    default:
        return 0;
    }
}

}  // namespace

void AddDataTableField(DataTableLayout& layout, const std::string& name, DataType type, uint64_t size) {
    if (static_cast<int32_t>(type) < 0 ||
        static_cast<int32_t>(type) >= static_cast<int32_t>(DataType::String)) {
        throw std::runtime_error("Invalid data type for data table field.");
    }
    const bool is_text = type == DataType::FixedString;
    if (size == 0) {
        if (is_text) {
            throw std::runtime_error("Must specify a size for string fields.");
        }
        size = NaturalSize(type);
    } else if (!is_text && size != NaturalSize(type)) {
        throw std::runtime_error("Specified type size does not match actual type size.");
    }
    const uint64_t alignment = is_text ? 4 : size;
    // Rounds row_size up to a multiple of the alignment: a Double after an Int8 goes to (1 + 7) /
    // 8 * 8 = 8, and the row then ends at 16.
    const uint64_t offset = (layout.row_size + alignment - 1) / alignment * alignment;
    layout.fields.push_back({name, type, size, offset});
    // A FixedString of 5 bytes at offset 0 ends the row at 6, so an Int32 after it starts at 8.
    layout.row_size = offset + size + (is_text ? 1 : 0);
    layout.index[name] = layout.fields.size() - 1;
}

}  // namespace DataAPI::H5Wrapper
