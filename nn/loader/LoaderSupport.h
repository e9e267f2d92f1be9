#pragma once
// Checked reading of model documents, shared by the model reader's sources.
// A model file is outside input: every member is looked up without
// assertions and type-checked before use, and every fault becomes a
// std::runtime_error with a text that says what is wrong.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logger/Log.h"
#include "common/RapidJson.h"

namespace BasecallCore::loader_detail {

using Value = rapidjson::Value;

// The first member of that name (same length, same bytes), or null when v
// is no object or lacks it.
inline Value* FindMember(Value& v, const char* key) {
    if (!v.IsObject()) {
        return nullptr;
    }
    const std::size_t length = std::strlen(key);
    const auto members = v.MemberBegin();
    for (rapidjson::SizeType i = 0; i < v.MemberCount(); ++i) {
        auto& member = members[i];
        if (member.name.IsString() && member.name.GetStringLength() == length &&
            std::memcmp(member.name.GetString(), key, length) == 0) {
            return &member.value;
        }
    }
    return nullptr;
}

inline const Value* FindMember(const Value& v, const char* key) {
    return FindMember(const_cast<Value&>(v), key);
}

inline bool HasMember(const Value& v, const char* key) { return FindMember(v, key) != nullptr; }

[[noreturn]] inline void ThrowMemberType(const char* key, const char* what) {
    throw std::runtime_error(std::string("Member '") + key + "' must be " + what + ".");
}

// A required 32-bit integer member.
inline int GetInt(const Value& v, const char* key) {
    const Value* m = FindMember(v, key);
    if (m == nullptr || !m->IsInt()) {
        ThrowMemberType(key, "a 32-bit integer");
    }
    return m->GetInt();
}

// An optional 32-bit integer member; absent gives the fallback.
inline int GetIntOr(const Value& v, const char* key, int fallback) {
    const Value* m = FindMember(v, key);
    if (m == nullptr) {
        return fallback;
    }
    if (!m->IsInt()) {
        ThrowMemberType(key, "a 32-bit integer");
    }
    return m->GetInt();
}

// A required integer member of at least 1 (sizes, widths, strides).
inline int GetPositiveInt(const Value& v, const char* key) {
    const int value = GetInt(v, key);
    if (value < 1) {
        throw std::runtime_error(std::string("Member '") + key + "' must be at least 1, but is " +
                                 std::to_string(value) + ".");
    }
    return value;
}

// A required string member.
inline std::string GetString(const Value& v, const char* key) {
    const Value* m = FindMember(v, key);
    if (m == nullptr || !m->IsString()) {
        ThrowMemberType(key, "a string");
    }
    return std::string(m->GetString(), m->GetStringLength());
}

// An optional string member; absent gives the empty string.
inline std::string GetStringOr(const Value& v, const char* key) {
    const Value* m = FindMember(v, key);
    if (m == nullptr) {
        return {};
    }
    if (!m->IsString()) {
        ThrowMemberType(key, "a string");
    }
    return std::string(m->GetString(), m->GetStringLength());
}

// A required object member.
inline const Value& GetObject(const Value& v, const char* key) {
    const Value* m = FindMember(v, key);
    if (m == nullptr || !m->IsObject()) {
        ThrowMemberType(key, "an object");
    }
    return *m;
}

// Only the JSON value true counts.
inline bool IsTrue(const Value& v, const char* key) {
    const Value* m = FindMember(v, key);
    return m != nullptr && m->IsTrue();
}

// A fault inside one layer record: the text of the fault and which layer.
class LayerError : public std::runtime_error {
public:
    LayerError(const std::string& what, std::string layer)
        : std::runtime_error(what), m_layer(std::move(layer)) {}
    const std::string& layer() const { return m_layer; }

private:
    std::string m_layer;
};

// "layer 3 'GRU'"
inline std::string DescribeLayer(std::size_t index, const std::string& name) {
    return "layer " + std::to_string(index + 1) + " '" + name + "'";
}

// Runs fn; a runtime error from inside is thrown again as a LayerError
// naming the layer (an error that names a layer already passes unchanged).
template <typename Fn>
void InLayer(const std::string& layer, Fn&& fn) {
    try {
        fn();
    } catch (const LayerError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw LayerError(e.what(), layer);
    }
}

// Runs fn; a runtime error from inside is thrown again with the model file
// and, where known, the layer appended to its text, so that the original
// text stays at its front.
template <typename Fn>
void InModelFile(const std::string& path, Fn&& fn) {
    try {
        fn();
    } catch (const LayerError& e) {
        throw std::runtime_error(std::string(e.what()) + " (model file \"" + path + "\", " + e.layer() + ")");
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (model file \"" + path + "\")");
    }
}

// A weight array must hold exactly what the layer's shape needs; counts are
// compared in 64 bits, where the product of two 32-bit sizes fits.
template <typename Values>
void CheckCount(const Values& values, std::int64_t expected, const char* key) {
    if (static_cast<std::int64_t>(values.size()) != expected) {
        throw std::runtime_error(std::string("Array '") + key + "' holds " + std::to_string(values.size()) +
                                 " values, but the layer needs " + std::to_string(expected) + ".");
    }
}

// An optional array the record leaves out is all zeros; given or not, it
// must then hold exactly what the layer needs.
template <typename Values>
void ZerosUnlessGiven(Values& values, std::int64_t expected, const char* key) {
    if (values.empty()) {
        values.assign(static_cast<std::size_t>(expected), 0.0f);
    }
    CheckCount(values, expected, key);
}

// The "padding" pair of a convolution record: two integers, each 0 to
// winlen - 1 (a window that could see padding only has no meaning, and the
// bound keeps the window arithmetic of the layer far from overflow).
// Padding other than winlen - 1 in all changes how many rows the network
// gives per stride; the chunk call refuses the mismatch later, so say so now.
inline std::pair<int, int> GetConvolutionPadding(const Value& layer, int winlen) {
    const Value* padding = FindMember(layer, "padding");
    if (padding == nullptr || !padding->IsArray() || padding->Size() != 2 || !(*padding)[0].IsInt() ||
        !(*padding)[1].IsInt()) {
        ThrowMemberType("padding", "an array of two 32-bit integers");
    }
    const int left = (*padding)[0].GetInt();
    const int right = (*padding)[1].GetInt();
    if (left < 0 || right < 0 || left >= winlen || right >= winlen) {
        throw std::runtime_error("Member 'padding' must hold values from 0 to winlen - 1, but is [" +
                                 std::to_string(left) + ", " + std::to_string(right) + "].");
    }
    if (left + right != winlen - 1) {
        QLOG_WARNING << "Convolution padding [" << left << ", " << right
                     << "] is not winlen - 1 = " << (winlen - 1)
                     << " in all: the network will not give one row per stride of input.";
    }
    return {left, right};
}

}  // namespace BasecallCore::loader_detail
