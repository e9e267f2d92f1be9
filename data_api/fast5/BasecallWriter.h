#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data_api/BasecallWriter.h"

namespace DataAPI::Fast5 {

// The basecall writer for fast5 output: each record opens its output file
// read-write as a multi-read or single-read fast5 read source, and closes it
// again once the read is written.
class BasecallWriter : public DataAPI::BasecallWriter {
public:
    BasecallWriter(CompletionHook onReadWritten, uint64_t maxQueued)
        : DataAPI::BasecallWriter(std::move(onReadWritten), maxQueued) {}
    ~BasecallWriter() override;

protected:
    std::unique_ptr<DataAPI::ReadSource> openOutputFile(const std::string& fileName) override;
};

}  // namespace DataAPI::Fast5
