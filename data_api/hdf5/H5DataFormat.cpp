/*
 * Translates in both directions between HDF5's description of a data set and a DataFormat.
 * GetDataFormat starts from a default format and returns it unchanged as soon as the rank, extent
 * or type does not fit; compound types go to DescribeTable, which lays the row out anew.
 * MakeTypeAndSpace builds an HDF5 type from a view's format, using the field offsets recorded
 * there, so HDF5 itself can convert between the file's rows and the packed ones.
 */
#include "data_api/hdf5/H5DataFormat.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "data_api/hdf5/DataTableLayout.h"

namespace DataAPI::H5Wrapper {

namespace {

using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;

// A width without a code, such as 3 bytes, gives nullopt. GetDataFormat then leaves the data set
// undescribed, while DescribeTable passes None on to AddDataTableField.
std::optional<DataType> IntegerType(std::size_t size, bool is_signed) {
    switch (size) {
    case 1:
        return is_signed ? DataType::Int8 : DataType::UInt8;
    case 2:
        return is_signed ? DataType::Int16 : DataType::UInt16;
    case 4:
        return is_signed ? DataType::Int32 : DataType::UInt32;
    case 8:
        return is_signed ? DataType::Int64 : DataType::UInt64;
    default:
        return std::nullopt;
    }
}

std::optional<DataType> FloatType(std::size_t size) {
    switch (size) {
    case 4:
        return DataType::Float;
    case 8:
        return DataType::Double;
    default:
        return std::nullopt;
    }
}

// The numeric kind of an integer or floating-point type, if it has one.
std::optional<DataType> NumericType(hid_t type, H5T_class_t type_class) {
    // Callers must pass the integer or the floating-point class: any other class would be judged
    // as a float here, by its size alone.
    const std::size_t size = H5Tget_size(type);
    if (type_class == H5T_INTEGER) {
        return IntegerType(size, H5Tget_sign(type) == H5T_SGN_2);
    }
    return FloatType(size);
}

// The native memory type of a numeric code (None and the rest: bytes).
hid_t NativeType(DataType type) {
    switch (type) {
    case DataType::Int8:
        return H5T_NATIVE_INT8;
    case DataType::Int16:
        return H5T_NATIVE_INT16;
    case DataType::Int32:
        return H5T_NATIVE_INT32;
    case DataType::Int64:
        return H5T_NATIVE_INT64;
    case DataType::UInt8:
        return H5T_NATIVE_UINT8;
    case DataType::UInt16:
        return H5T_NATIVE_UINT16;
    case DataType::UInt32:
        return H5T_NATIVE_UINT32;
    case DataType::UInt64:
        return H5T_NATIVE_UINT64;
    case DataType::Float:
        return H5T_NATIVE_FLOAT;
    case DataType::Double:
        return H5T_NATIVE_DOUBLE;
    default:
        return H5T_NATIVE_UINT8;
    }
}

// A space-padded text type of `size` bytes.
H5Handle FixedTextType(uint64_t size) {
    H5Handle type(H5Tcopy(H5T_FORTRAN_S1), H5Tclose);
    // HDF5 has no text type of zero bytes, so size 0 gives an invalid handle, which callers must
    // check for.
    if (type.valid() && (size == 0 || H5Tset_size(type.get(), size) < 0)) {
        type.reset();
    }
    return type;
}

// Fills `format` from a compound type, taking the members in file order but not their file
// offsets. A member that is neither text, integer nor float, such as a nested compound, resets
// `format` to its default, so the table as a whole counts as undescribed instead of losing one
// column.
void DescribeTable(hid_t type, std::size_t size, hsize_t count, DataFormat& format) {
    format.type = DataType::Table;
    format.count = count;
    format.element_size = size;
    const int members = H5Tget_nmembers(type);
    if (members < 1) {
        return;
    }
    DataTableLayout layout;
    for (int m = 0; m < members; ++m) {
        const auto index = static_cast<unsigned>(m);
        const H5T_class_t member_class = H5Tget_member_class(type, index);
        H5Handle member_type(H5Tget_member_type(type, index), H5Tclose);
        char* raw_name = H5Tget_member_name(type, index);
        // Copied so that the library's buffer can be released at once, ahead of the early returns
        // below.
        const std::string name = raw_name != nullptr ? std::string(raw_name) : std::string();
        if (raw_name != nullptr) {
            H5free_memory(raw_name);
        }
        if (!member_type.valid()) {
            format = DataFormat{};
            return;
        }
        DataType field_type = DataType::None;
        if (member_class == H5T_STRING) {
            field_type = DataType::FixedString;
        } else if (member_class == H5T_INTEGER || member_class == H5T_FLOAT) {
            field_type = NumericType(member_type.get(), member_class).value_or(DataType::None);
        } else {
            format = DataFormat{};
            return;
        }
        // Throws for a field the packing rule refuses (an odd numeric size).
        AddDataTableField(layout, name, field_type, H5Tget_size(member_type.get()));
    }
    format.fields = layout.fields;
    const auto& last = layout.fields.back();
    // Rounds the row up to a multiple of 8, which keeps 8-byte fields aligned in each row of an
    // array: a last field of 4 bytes at offset 8 ends at 12 and gives rows of 16.
    format.element_size = (last.offset + last.size + 7) / 8 * 8;
}

// Bytes of the one variable-length text of a data set, terminator included.
// Read rather than asked with H5Dvlen_get_buf_size, which crashes on scalar
// data spaces in HDF5 1.10.
bool VariableTextSize(hid_t dataset, hid_t type, hsize_t& size) {
    // There is room for one pointer, so the data set must hold a single element; GetDataFormat
    // calls this just when the total is 1.
    char* text = nullptr;
    if (H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) < 0) {
        return false;
    }
    // The text "ACGT" gives 5. A null pointer gives 0, which MakeTypeAndSpace later takes as
    // having no type to build.
    size = text != nullptr ? std::strlen(text) + 1 : 0;
    if (text != nullptr) {
        H5free_memory(text);
    }
    return true;
}

}  // namespace

DataFormat GetDataFormat(hid_t dataset, hid_t type, hid_t space) {
    DataFormat format;
    // A null data space has rank 0 just like a scalar, and without this test it would pass for one
    // element.
    if (H5Sget_simple_extent_type(space) == H5S_NULL) {
        return format;
    }
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0 || rank > 2) {
        return format;
    }
    // The rank check above keeps HDF5 from writing past these two entries.
    std::array<hsize_t, 2> dims{0, 0};
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) {
        return format;
    }
    const std::size_t size = H5Tget_size(type);
    // A scalar has no dimensions and keeps this total of 1.
    hsize_t total = 1;
    if (rank == 2) {
        // A corrupt extent must not wrap into a small element count.
        if (__builtin_mul_overflow(dims[0], dims[1], &total)) {
            return format;
        }
    } else if (rank == 1) {
        total = dims[0];
    }
    hsize_t bytes = 0;
    // The product itself is not used. The test makes sure that count times element size fits in 64
    // bits for text and numbers, which later code multiplies without checking.
    if (size == 0 || __builtin_mul_overflow(total, static_cast<hsize_t>(size), &bytes)) {
        return format;
    }

    const H5T_class_t type_class = H5Tget_class(type);
    switch (type_class) {
    case H5T_STRING:
        if (H5Tis_variable_str(type) > 0) {
            // A list of variable-length texts stays undescribed; one text or none is a String.
            if (total > 1) {
                return format;
            }
            hsize_t text_size = 0;
            if (total == 1 && !VariableTextSize(dataset, type, text_size)) {
                return format;
            }
            format.type = DataType::String;
            format.element_size = text_size;
            format.count = 1;
        } else if (total == 1) {
            // A single fixed-size text is a String whatever its rank, so an extent of {1} and a
            // scalar look alike. Other one-dimensional extents, an empty one included, become
            // FixedString.
            format.type = DataType::String;
            format.element_size = size;
            format.count = 1;
        } else if (rank == 1) {
            format.type = DataType::FixedString;
            format.element_size = size;
            format.count = total;
        }
        return format;
    case H5T_INTEGER:
    case H5T_FLOAT: {
        const std::optional<DataType> numeric = NumericType(type, type_class);
        if (!numeric) {
            return format;
        }
        format.type = *numeric;
        format.element_size = size;
        format.count = total;
        // Rows and columns are set for two dimensions only; MakeTypeAndSpace tells a matrix from a
        // list by them.
        if (rank == 2) {
            format.rows = dims[0];
            format.columns = dims[1];
        }
        return format;
    }
    case H5T_COMPOUND:
        if (rank == 1) {
            DescribeTable(type, size, total, format);
        }
        return format;
    default:
        return format;
    }
}

TypeAndSpace MakeTypeAndSpace(const DataView& view) {
    const DataFormat& format = view.format;
    TypeAndSpace result;
    switch (format.type) {
    case DataType::FixedString:
        result.type = FixedTextType(format.element_size);
        break;
    case DataType::String:
        if (format.element_size > 0) {
            result.type = H5Handle(H5Tcreate(H5T_STRING, format.element_size), H5Tclose);
        }
        break;
    case DataType::Table: {
        if (format.element_size == 0) {
            break;
        }
        H5Handle table(H5Tcreate(H5T_COMPOUND, format.element_size), H5Tclose);
        for (const auto& field : format.fields) {
            if (!table.valid()) {
                break;
            }
            H5Handle field_type = field.type == DataType::FixedString
                                      ? FixedTextType(field.size)
                                      : H5Handle(H5Tcopy(NativeType(field.type)), H5Tclose);
            // HDF5 copies the field type on insertion, so its handle may close at the end of each
            // turn. One refused field gives up the whole type, because a table short of a field
            // would leave that column unread without notice.
            if (!field_type.valid() ||
                H5Tinsert(table.get(), field.name.c_str(), field.offset, field_type.get()) < 0) {
                table.reset();
            }
        }
        result.type = std::move(table);
        break;
    }
    default:
        result.type = H5Handle(H5Tcopy(NativeType(format.type)), H5Tclose);
        break;
    }

    if (format.type == DataType::String) {
        result.space = H5Handle(H5Screate(H5S_SCALAR), H5Sclose);
    } else if (format.rows != 0 && format.columns != 0) {
        const std::array<hsize_t, 2> dims{format.rows, format.columns};
        result.space = H5Handle(H5Screate_simple(2, dims.data(), dims.data()), H5Sclose);
    } else {
        // A matrix with an empty side arrives here too: 0 by 5 becomes one dimension of 0
        // elements.
        const hsize_t dims = format.count;
        result.space = H5Handle(H5Screate_simple(1, &dims, &dims), H5Sclose);
    }
    return result;
}

}  // namespace DataAPI::H5Wrapper
