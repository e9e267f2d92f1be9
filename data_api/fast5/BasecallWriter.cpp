#include "data_api/fast5/BasecallWriter.h"

#include "data_api/fast5/ReadSource.h"
#include "data_api/hdf5/H5Object.h"

namespace DataAPI::Fast5 {

BasecallWriter::~BasecallWriter() {
    // The worker calls openOutputFile; it must stop while this part of the
    // object still exists.
    shutdown();
}

std::unique_ptr<DataAPI::ReadSource> BasecallWriter::openOutputFile(const std::string& fileName) {
    auto source = std::make_unique<ReadSource>(fileName, H5Wrapper::ReadWrite, false);
    if (!source->is_open) {
        return nullptr;
    }
    return source;
}

}  // namespace DataAPI::Fast5
