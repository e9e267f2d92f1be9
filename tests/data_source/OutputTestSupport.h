#pragma once
// Helpers of the read input and output tests: a fresh temporary folder,
// file listing and reading, and gzip decompression.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "TempFolder.h"

namespace data_source_test {

using TempFolder = quarro_test::TempFolder;

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Gunzip(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    boost::iostreams::filtering_istream stream;
    stream.push(boost::iostreams::gzip_decompressor());
    stream.push(in);
    std::ostringstream out;
    boost::iostreams::copy(stream, out);
    return out.str();
}

// Regular files below the folder, as paths relative to it, sorted.
inline std::vector<std::string> ListFiles(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() || entry.is_symlink()) {
            // Lexically: a link is listed under its own name, not its target.
            files.push_back(entry.path().lexically_relative(folder).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::size_t CountRecords(const std::string& fastqText) { return Lines(fastqText).size() / 4; }

}  // namespace data_source_test
