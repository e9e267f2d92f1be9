/*
 * Looks up metadata values by group and name, and turns each failed lookup or conversion into a
 * std::runtime_error that names the field. DescribeValueKind supplies the closing words of the
 * messages about a wrong kind, so they also say what was found. HoldsNumber and ThrowNotKind serve
 * the MetadataValueAs template in the header, which picks the wording and leaves the throw to
 * them. Nothing here keeps state.
 */
#include "data_api/types/MetadataField.h"

#include <cstdio>
#include <stdexcept>
#include <typeinfo>

namespace DataAPI {

namespace {

// Texts read from a damaged file can be long or hold anything; a message
// quotes only their start.
std::string Excerpt(const std::string& text) {
    // Counted in bytes: a text of 61 is shown as its first 60 plus "...", while one of exactly 60
    // is shown whole.
    constexpr std::size_t kMax = 60;
    std::string shown = text.size() > kMax ? text.substr(0, kMax) + "..." : text;
    for (char& c : shown) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
        // UTF-8 letters beyond ASCII would turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20) {
            c = '?';
        }
    }
    return shown;
}

}  // namespace

std::string DescribeValueKind(const boost::any& value) {
    if (value.empty()) {
        return "no value";
    }
    if (const auto* text = boost::any_cast<std::string>(&value)) {
        return "the text \"" + Excerpt(*text) + "\"";
    }
    const std::type_info& kind = value.type();
    // Only the type of `held` matters, its value is ignored. The by-value any_cast throws on a
    // different type, so each branch below must pass exactly the type it has just tested.
    // std::to_string promotes the 8-bit kinds to int, so they print as digits and not as
    // characters.
    const auto integer = [&value](auto held, const char* what) {
        return std::string(what) + " " + std::to_string(boost::any_cast<decltype(held)>(value));
    };
    if (kind == typeid(signed char)) {
        return integer(static_cast<signed char>(0), "the 8-bit integer");
    }
    if (kind == typeid(unsigned char)) {
        return integer(static_cast<unsigned char>(0), "the unsigned 8-bit integer");
    }
    if (kind == typeid(short)) {
        return integer(static_cast<short>(0), "the 16-bit integer");
    }
    if (kind == typeid(unsigned short)) {
        return integer(static_cast<unsigned short>(0), "the unsigned 16-bit integer");
    }
    if (kind == typeid(int)) {
        return integer(0, "the 32-bit integer");
    }
    if (kind == typeid(unsigned int)) {
        return integer(0u, "the unsigned 32-bit integer");
    }
    if (kind == typeid(long)) {
        return integer(0L, "the 64-bit integer");
    }
    if (kind == typeid(unsigned long)) {
        return integer(0UL, "the unsigned 64-bit integer");
    }
    char number[64];
    if (kind == typeid(float)) {
        // Nine significant digits identify a float exactly, as 17 do a double below; 0.1f prints
        // as 0.100000001.
        std::snprintf(number, sizeof(number), "%.9g", static_cast<double>(boost::any_cast<float>(value)));
        return std::string("the 32-bit float ") + number;
    }
    if (kind == typeid(double)) {
        std::snprintf(number, sizeof(number), "%.17g", boost::any_cast<double>(value));
        return std::string("the 64-bit float ") + number;
    }
    return "a value of an unknown kind";
}

// The reference points into `groups`, so it lasts only as long as that entry does.
const boost::any& MetadataField(const AttributeGroups& groups, const std::string& group,
                                const std::string& name) {
    const auto found_group = groups.find(group);
    if (found_group == groups.end()) {
        throw std::runtime_error("Meta data is missing '" + group + "' field.");
    }
    const auto found = found_group->second.find(name);
    if (found == found_group->second.end()) {
        throw std::runtime_error("Meta data field '" + group + "' is missing '" + name + "'.");
    }
    return found->second;
}

std::optional<int32_t> ChannelNumberText(const boost::any& value) {
    const auto* text = boost::any_cast<std::string>(&value);
    if (text == nullptr) {
        return std::nullopt;
    }
    // std::stoi skips leading blanks and stops at the first non-digit, so "12 " gives 12. A text
    // without digits or beyond the int range makes it throw, and both cases end in the message
    // below.
    try {
        return std::stoi(*text);
    } catch (const std::exception&) {
        throw std::runtime_error(
            "Meta data field 'channel_id/channel_number' is not a channel number: it holds " +
            DescribeValueKind(value) + ".");
    }
}

namespace detail {

// Lets the caller tell a number that did not fit from a value that is no number. The list has to
// match the numeric branches of DescribeValueKind.
bool HoldsNumber(const boost::any& value) {
    const std::type_info& kind = value.type();
    return kind == typeid(signed char) || kind == typeid(unsigned char) || kind == typeid(short) ||
           kind == typeid(unsigned short) || kind == typeid(int) || kind == typeid(unsigned int) ||
           kind == typeid(long) || kind == typeid(unsigned long) || kind == typeid(float) ||
           kind == typeid(double);
}

void ThrowNotKind(const boost::any& value, const std::string& group, const std::string& name,
                  const char* wanted) {
    throw std::runtime_error("Meta data field '" + group + "/" + name + "' is not " + wanted + ": it holds " +
                             DescribeValueKind(value) + ".");
}

}  // namespace detail

}  // namespace DataAPI
