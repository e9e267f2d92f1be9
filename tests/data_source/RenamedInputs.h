#pragma once
// Copies of input files whose reads carry other ids: one set of simulated
// reads then stands for several in one run, where second copies of a read
// id are skipped.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data_api/fast5/ReadSource.h"
#include "data_api/raw/ReadSource.h"

namespace data_source_test {

// Writes `to` in the format and layout of `from` with every read of it,
// each read's id followed by `suffix`; returns the path of the copy.
inline std::string RenamedCopy(const std::string& from, const std::filesystem::path& to,
                               const std::string& suffix) {
    const bool fast5 = std::filesystem::path(from).extension() == ".fast5";
    std::unique_ptr<DataAPI::ReadSource> in;
    std::unique_ptr<DataAPI::ReadSource> out;
    bool single = false;
    if (fast5) {
        auto source = std::make_unique<DataAPI::Fast5::ReadSource>(from, 1, false);
        single = !source->IsMultiRead();
        in = std::move(source);
        out = std::make_unique<DataAPI::Fast5::ReadSource>(to.string(), 4, single);
    } else {
        in = std::make_unique<DataAPI::SimpleRaw::ReadSource>(from, 4);
        out = std::make_unique<DataAPI::SimpleRaw::ReadSource>(to.string(), 1);
    }
    const std::vector<std::string> ids = in->GetReadIds();
    for (const std::string& id : ids) {
        const auto read = in->GetRead(id);
        DataAPI::AttributeGroups metadata = read->metadata;
        metadata["raw_data"]["read_id"] = id + suffix;
        const std::vector<int16_t> samples = read->GetRawData(0, 0);
        const auto copy = out->CreateRead(id + suffix);
        copy->SetMetaData(metadata);
        copy->SetRawData(samples);
    }
    return to.string();
}

}  // namespace data_source_test
