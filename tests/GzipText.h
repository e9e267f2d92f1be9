#pragma once
// Gzip-compressed text in memory, for tests that read compressed input or
// check compressed output.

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
