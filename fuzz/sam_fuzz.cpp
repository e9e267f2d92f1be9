// fuzz-links: alignment_types common
// SAM text from arbitrary bytes, as an external aligner could reply: the
// first two bytes give the read length, the rest is the text. Every problem
// must be an exception; a mapped result must describe its own record, and
// the parser's form for a known header must agree with the general one.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/log/core/core.hpp>

#include "alignment/types/SamHandler.h"

using ThirdPartyAlignment::AlignmentResult;
using ThirdPartyAlignment::SamHandler;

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
        const AlignmentResult result = SamHandler::Parse(std::move(text), readLength);
        if (result.genome != "*" && result.sam != original) {
            __builtin_trap();  // a mapped result keeps the text it came from
        }
        if (result.genome != "*" &&
            (result.num_aligned < 0 || result.num_insertions < 0 || result.num_deletions < 0)) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }

    // Behind a header the caller made, both forms of the parser agree.
    static const std::string header = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:5\n";
    static const SamHandler::ReferenceLengths lengths = SamHandler::HeaderReferenceLengths(header);
    const auto outcome = [&](bool known) -> std::string {
        try {
            const AlignmentResult r =
                known ? SamHandler::Parse(header + original, readLength,
                                          SamHandler::KnownHeader{header.size(), &lengths})
                      : SamHandler::Parse(header + original, readLength);
            return r.genome + " " + std::to_string(r.genome_start) + " " + std::to_string(r.genome_end) +
                   " " + std::to_string(r.strand_end) + " " + std::to_string(r.num_correct) + " " +
                   std::to_string(r.score) + " " + std::to_string(r.coverage) + "\n" + r.sam;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    const std::string general = outcome(false);
    const std::string known = outcome(true);
    // The two may word an out-of-range error differently.
    if (general != known && !(general.rfind("error:", 0) == 0 && known.rfind("error:", 0) == 0)) {
        __builtin_trap();
    }
    return 0;
}
