/*
 * Helpers shared by the data API tests to locate fixtures and to read or write whole files as
 * unchanged bytes.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempFolder.h"

namespace DataApiTest {

using TempDir = quarro_test::TempFolder;

inline std::string FixturePath(const std::string& name) {
    return std::string(QUARRO_TEST_DATA_DIR) + "/data_api/" + name;
}

inline std::string ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// False when the file could not be written whole.
inline bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows in the stream state tested next.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace DataApiTest
