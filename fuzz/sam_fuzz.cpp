// fuzz-links: alignment_types common
// SAM text from arbitrary bytes, as an external aligner could reply: the
// first two bytes give the read length, the rest is the text. Every problem
// must be an exception; a mapped result must describe its own record.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/log/core/core.hpp>

#include "alignment/types/SamHandler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const int readLength = data[0] | (data[1] << 8);
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string original = text;
  try {
    const ThirdPartyAlignment::AlignmentResult result =
        ThirdPartyAlignment::SamHandler::Parse(std::move(text), readLength);
    if (result.genome != "*" && result.sam != original) {
      __builtin_trap();  // a mapped result keeps the text it came from
    }
    if (result.genome != "*" &&
        (result.num_aligned < 0 || result.num_insertions < 0 || result.num_deletions < 0)) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
