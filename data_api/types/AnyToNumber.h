#pragma once
// Reads a number out of an attribute value whatever numeric kind it was
// stored as: files keep each attribute in its own width and sign, and raw
// read files give long and double for every JSON number.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <boost/any.hpp>

namespace DataAPI {

namespace detail {

// The ordinary numeric conversion (floating values truncate toward zero,
// integers keep their low bits), except that a floating value an integer
// kind cannot hold is refused: converting it would be undefined behaviour.
template <typename T, typename U>
T ConvertNumber(U value) {
    if constexpr (std::is_integral_v<T> && std::is_floating_point_v<U>) {
        const long double v = value;
        const long double lowest = static_cast<long double>(std::numeric_limits<T>::min()) - 1;
        const long double highest = static_cast<long double>(std::numeric_limits<T>::max()) + 1;
        if (std::isnan(v) || !(v > lowest && v < highest)) {
            throw std::runtime_error("Numeric value out of range for the requested type.");
        }
    }
    return static_cast<T>(value);
}

template <typename T, typename U, typename... Rest>
bool TryConvert(const boost::any& value, T& result) {
    if (const U* held = boost::any_cast<U>(&value)) {
        result = ConvertNumber<T>(*held);
        return true;
    }
    if constexpr (sizeof...(Rest) > 0) {
        return TryConvert<T, Rest...>(value, result);
    } else {
        return false;
    }
}

}  // namespace detail

template <typename T>
T AnyToNumber(const boost::any& value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>,
                  "AnyToNumber converts to numeric kinds only");
    T result{};
    if (detail::TryConvert<T, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                           unsigned long, float, double>(value, result)) {
        return result;
    }
    throw std::runtime_error("Unsupported numeric type for generic conversion.");
}

}  // namespace DataAPI
