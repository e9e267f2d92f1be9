#pragma once
// 64-bit FNV-1a of a text: the same on every machine and in every build,
// unlike the standard library's string hash, so it may name things on disk.

#include <cstdint>
#include <string_view>

namespace Common {

inline std::uint64_t Fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace Common
