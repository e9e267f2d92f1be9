#pragma once
// Reading one value of a read's metadata with an error that names it: a
// damaged or odd file then says which group and field is wrong and why,
// instead of the bare texts of a failed map lookup or cast.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/any.hpp>

#include "data_api/types/AnyToNumber.h"
#include "data_api/types/AttributeMap.h"

namespace DataAPI {

// What a value is, for messages: "the text \"abc\"", "the 32-bit float 1.5",
// "the unsigned 16-bit integer 7", "no value".
std::string DescribeValueKind(const boost::any& value);

// The value of `name` in `group`; throws "Meta data is missing '<group>'
// field." or "Meta data field '<group>' is missing '<name>'.".
const boost::any& MetadataField(const AttributeGroups& groups, const std::string& group,
                                const std::string& name);

// The value as T. Numbers of any kind convert (AnyToNumber) unless `exact`
// asks for the stored kind to be T itself; std::string takes text only.
// Throws "Meta data field '<group>/<name>' is not ..." with what it holds.
template <typename T>
T MetadataValueAs(const boost::any& value, const std::string& group, const std::string& name,
                  bool exact = false);

// "channel_id/channel_number" given as text, read as a decimal number (as
// std::stoi reads it); nothing when the value is no text. Throws naming the
// field for a text that is no channel number.
std::optional<int32_t> ChannelNumberText(const boost::any& value);

template <typename T>
T MetadataFieldAs(const AttributeGroups& groups, const std::string& group, const std::string& name,
                  bool exact = false) {
    return MetadataValueAs<T>(MetadataField(groups, group, name), group, name, exact);
}

namespace detail {

[[noreturn]] void ThrowNotKind(const boost::any& value, const std::string& group, const std::string& name,
                               const char* wanted);
bool HoldsNumber(const boost::any& value);

template <typename T>
constexpr const char* KindName() {
    if constexpr (std::is_same_v<T, double>) {
        return "a 64-bit float";
    } else if constexpr (std::is_same_v<T, float>) {
        return "a 32-bit float";
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        return "an unsigned 32-bit integer";
    } else if constexpr (std::is_same_v<T, int>) {
        return "a 32-bit integer";
    } else {
        return "a number of the required kind";
    }
}

}  // namespace detail

template <typename T>
T MetadataValueAs(const boost::any& value, const std::string& group, const std::string& name, bool exact) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* text = boost::any_cast<std::string>(&value)) {
            return *text;
        }
        detail::ThrowNotKind(value, group, name, "a text");
    } else {
        if (exact) {
            if (const auto* held = boost::any_cast<T>(&value)) {
                return *held;
            }
            detail::ThrowNotKind(value, group, name, detail::KindName<T>());
        }
        try {
            return AnyToNumber<T>(value);
        } catch (const std::exception&) {
            detail::ThrowNotKind(value, group, name,
                                 detail::HoldsNumber(value) ? "a number in range" : "a number");
        }
    }
}

}  // namespace DataAPI
