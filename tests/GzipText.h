#pragma once
// Gzip-compressed text in memory, for tests that read compressed input or
// check compressed output.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace quarro_test {

inline std::string Gzip(const std::string& text) {
    std::ostringstream out;
    boost::iostreams::filtering_ostream gz;
    gz.push(boost::iostreams::gzip_compressor());
    gz.push(out);
    gz << text;
    gz.reset();
    return out.str();
}

// A gzip file of `before`, then `count` times `piece`, then `after`, written
// as it is compressed: a text far larger than memory makes a small file.
inline void WriteGzipFile(const std::string& path, const std::string& before, const std::string& piece,
                          std::uint64_t count, const std::string& after) {
    std::ofstream file(path, std::ios::binary);
    boost::iostreams::filtering_ostream gz;
    gz.push(boost::iostreams::gzip_compressor());
    gz.push(file);
    gz << before;
    for (std::uint64_t i = 0; i < count; ++i) {
        gz.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    gz << after;
    gz.reset();
}

// The text of gzip-compressed bytes; throws on corrupt input.
inline std::string Gunzip(const std::string& bytes) {
    std::istringstream in(bytes);
    boost::iostreams::filtering_istream gz;
    gz.push(boost::iostreams::gzip_decompressor());
    gz.push(in);
    std::ostringstream out;
    out << gz.rdbuf();
    return out.str();
}

}  // namespace quarro_test
