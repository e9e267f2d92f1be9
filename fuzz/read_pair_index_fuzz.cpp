// fuzz-links: basecaller_1d2_app
// Arbitrary bytes as the index file of read-pair discovery (the summary of
// an earlier run). Every input must end in a pair list or a clean
// exception.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include <boost/log/core/core.hpp>

#include "apps/basecaller_1d2/ReadPairDiscovery.h"

namespace {

namespace fs = std::filesystem;

// One file per fuzzing process, removed when it ends.
class IndexFile {
public:
    IndexFile()
        : path((fs::temp_directory_path() / ("quarro-fuzz-index-" + std::to_string(getpid()))).string()) {}
    ~IndexFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    const std::string path;
};

}  // namespace

// Discovery warns about the rows it leaves out: the log would only slow the
// runs down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static IndexFile file;
    static const Quarro::Fast5Listing listing{{"a.fast5", "in"}, {"b.fast5", "in/sub"}};
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::list<DataSource::FilePair> pairs;
    try {
        Quarro::FindReadPairs(file.path, listing, nullptr, pairs);
    } catch (const std::exception&) {
    }
    return 0;
}
