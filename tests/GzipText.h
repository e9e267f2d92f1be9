#pragma once
// Gzip-compressed text in memory, for tests that read compressed input.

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

} // namespace quarro_test
