// fuzz-links: common
// Fastq records from arbitrary bytes, read plainly or through the gzip
// decompressor (first byte odd), as the fastq-driven programs read them. The
// iteration must end, and every record it hands out must be valid.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/log/core/core.hpp>

#include "common/FastQIterable.h"

namespace {

void Iterate(std::istream& stream, std::size_t maxRecords) {
    Common::FastQIterable it(&stream);
    std::size_t records = 0;
    for (it.Begin(); !it.AtEnd(); it.Increment()) {
        const Common::FastQRecord& record = it.current;
        record.Validate();  // a handed-out record is valid: a throw here is a bug
        if (!record.header.empty()) {
            (void)record.GetReadId();
            (void)record.GetRunId();
        }
        (void)record.ToFastqText();
        if (++records > maxRecords) {
            __builtin_trap();  // every record consumes input: the iteration spins
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::istringstream raw(bytes);
    if ((data[0] & 1) == 0) {
        // At least one byte of input per record.
        Iterate(raw, bytes.size() + 1);
    } else {
        boost::iostreams::filtering_istream stream;
        stream.push(boost::iostreams::gzip_decompressor());
        stream.push(raw);
        Iterate(stream, std::size_t{1} << 24);
    }
    return 0;
}
