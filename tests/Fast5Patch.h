#pragma once
// Damages fast5 files as a few changed bytes would, for tests of what the
// readers make of them: a read's signal declared in hostile chunks (made
// extendible, its maximum size unlimited, which lets a chunk be larger than
// the data), a read's "duration" changed. The object header's checksum is
// written anew, so that the library takes the changes for the file's own.
// Works on files of the current HDF5 format (version 2 object headers and
// data spaces, version 3 layout and attribute messages), as the simulator
// writes them.

#include <cstdint>
#include <string>

#include "data_api/TestFiles.h"

namespace quarro_test {

namespace fast5_patch {

inline std::string Le(std::uint64_t value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

inline std::uint64_t ReadLe(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Bob Jenkins' lookup3 hash, byte by byte, with an initial value of 0: the
// checksum HDF5 gives its metadata.
inline std::uint32_t Lookup3(const unsigned char* k, std::size_t length) {
    const auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a = 0xdeadbeef + static_cast<std::uint32_t>(length);
    std::uint32_t b = a;
    std::uint32_t c = a;
    const auto word = [&](std::size_t at, std::size_t n) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < n; ++i) {
            w += static_cast<std::uint32_t>(k[at + i]) << (8 * i);
        }
        return w;
    };
    while (length > 12) {
        a += word(0, 4);
        b += word(4, 4);
        c += word(8, 4);
        a -= c;
        a ^= rot(c, 4);
        c += b;
        b -= a;
        b ^= rot(a, 6);
        a += c;
        c -= b;
        c ^= rot(b, 8);
        b += a;
        a -= c;
        a ^= rot(c, 16);
        c += b;
        b -= a;
        b ^= rot(a, 19);
        a += c;
        c -= b;
        c ^= rot(b, 4);
        b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        return c;
    }
    a += word(0, length < 4 ? length : 4);
    if (length > 4) {
        b += word(4, length < 8 ? length - 4 : 4);
    }
    if (length > 8) {
        c += word(8, length - 8);
    }
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
    return c;
}

}  // namespace fast5_patch

// Replaces the bytes at `at` inside an object header and writes the
// header's checksum anew. False, and nothing changed, when `at` lies in no
// header chunk whose checksum checks out before the change.
inline bool PatchObjectHeader(std::string& bytes, std::size_t at, const std::string& replacement) {
    using namespace fast5_patch;
    const std::size_t header = bytes.rfind("OHDR", at);
    if (header == std::string::npos || header + 6 > bytes.size()) {
        return false;
    }
    const auto flags = static_cast<unsigned char>(bytes[header + 5]);
    const int sizeBytes = 1 << (flags & 0x03);
    const std::size_t prefix = 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
    if (header + prefix + static_cast<std::size_t>(sizeBytes) > bytes.size()) {
        return false;
    }
    const std::size_t end =
        header + prefix + static_cast<std::size_t>(sizeBytes) + ReadLe(bytes, header + prefix, sizeBytes);
    const auto checksum = [&] {
        return Lookup3(reinterpret_cast<const unsigned char*>(bytes.data()) + header, end - header);
    };
    if (end + 4 > bytes.size() || at + replacement.size() > end || checksum() != ReadLe(bytes, end, 4)) {
        return false;
    }
    bytes.replace(at, replacement.size(), replacement);
    bytes.replace(end, 4, Le(checksum(), 4));
    return true;
}

// Makes the signal of `samples` elements (the first data set of that
// length) extendible and declares its chunks `chunk` elements long. False,
// and the file left alone, when no such data set is found in the expected
// form.
inline bool PatchSignalChunk(const std::string& path, std::uint64_t samples, std::uint32_t chunk) {
    using namespace fast5_patch;
    std::string bytes = DataApiTest::ReadFileBytes(path);
    // Data space message, version 2: version, rank 1, flags (maximum given),
    // simple; the size and the maximum size.
    const std::size_t space =
        bytes.find(std::string("\x02\x01\x01\x01", 4) + Le(samples, 8) + Le(samples, 8));
    if (space == std::string::npos) {
        return false;
    }
    // Layout message, version 3, chunked, two dimensions, an address, the
    // chunk's elements and the element size (2).
    const std::string layoutTail = Le(1024, 4) + Le(2, 4);
    std::size_t layout = bytes.find(layoutTail, space);
    while (layout != std::string::npos &&
           bytes.compare(layout - 11, 3, std::string("\x03\x02\x02", 3)) != 0) {
        layout = bytes.find(layoutTail, layout + 1);
    }
    if (layout == std::string::npos || bytes.rfind("OHDR", layout) != bytes.rfind("OHDR", space) ||
        !PatchObjectHeader(bytes, space + 12, std::string(8, '\xFF')) ||
        !PatchObjectHeader(bytes, layout, Le(chunk, 4))) {
        return false;
    }
    return DataApiTest::WriteFileBytes(path, bytes);
}

// Sets the "duration" attribute (32-bit) that holds `from` to `to`. False,
// and the file left alone, when no such attribute is found.
inline bool PatchReadDuration(const std::string& path, std::uint32_t from, std::uint32_t to) {
    using namespace fast5_patch;
    std::string bytes = DataApiTest::ReadFileBytes(path);
    const std::string name("duration\0", 9);
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        // Attribute message, version 3: version, flags, name size 9, type
        // size, space size, encoding; the name, type and space; the value.
        if (at < 9 || bytes[at - 9] != 3 || ReadLe(bytes, at - 7, 2) != 9) {
            continue;
        }
        const std::size_t value = at + 9 + ReadLe(bytes, at - 5, 2) + ReadLe(bytes, at - 3, 2);
        if (value + 4 <= bytes.size() && ReadLe(bytes, value, 4) == from) {
            return PatchObjectHeader(bytes, value, Le(to, 4)) && DataApiTest::WriteFileBytes(path, bytes);
        }
    }
    return false;
}

}  // namespace quarro_test
