#pragma once
// Element type codes of a data view. The numeric values are stored with the
// views' formats and must not change.

#include <cstdint>
#include <type_traits>

namespace skua::data_wrappers {

enum class DataType : std::int32_t {
    Int8 = 0,
    Int16 = 1,
    Int32 = 2,
    Int64 = 3,
    UInt8 = 4,
    UInt16 = 5,
    UInt32 = 6,
    UInt64 = 7,
    Float = 8,
    Double = 9,
    FixedString = 10,  // texts of element_size bytes each
    String = 11,       // one text, element_size = length + 1
    Table = 12,        // rows of a record described by table fields
    None = 13,         // nothing viewed, or nothing that can be described
};

// The code of a numeric element type; only the types below have one.
template <typename T>
struct DataTypeOf;

template <>
struct DataTypeOf<signed char> : std::integral_constant<DataType, DataType::Int8> {};
template <>
struct DataTypeOf<short> : std::integral_constant<DataType, DataType::Int16> {};
template <>
struct DataTypeOf<int> : std::integral_constant<DataType, DataType::Int32> {};
template <>
struct DataTypeOf<long> : std::integral_constant<DataType, DataType::Int64> {};
template <>
struct DataTypeOf<long long> : std::integral_constant<DataType, DataType::Int64> {};
template <>
struct DataTypeOf<unsigned char> : std::integral_constant<DataType, DataType::UInt8> {};
template <>
struct DataTypeOf<unsigned short> : std::integral_constant<DataType, DataType::UInt16> {};
template <>
struct DataTypeOf<unsigned int> : std::integral_constant<DataType, DataType::UInt32> {};
template <>
struct DataTypeOf<unsigned long> : std::integral_constant<DataType, DataType::UInt64> {};
template <>
struct DataTypeOf<unsigned long long> : std::integral_constant<DataType, DataType::UInt64> {};
template <>
struct DataTypeOf<float> : std::integral_constant<DataType, DataType::Float> {};
template <>
struct DataTypeOf<double> : std::integral_constant<DataType, DataType::Double> {};

template <typename T>
concept ViewableNumber = requires {
    DataTypeOf<std::remove_cv_t<T>>::value;
};

}  // namespace skua::data_wrappers
