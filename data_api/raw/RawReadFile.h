#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "data_api/types/AttributeMap.h"

namespace DataAPI::SimpleRaw {

// One raw read file (".brf"): a 24-byte header of six little-endian 32-bit
// words (file size, version, two reserved words, data size, metadata size),
// the samples as little-endian int16, then the metadata as one JSON object
// of groups up to the end of the file.
//
// Reading (mode 4) loads and checks the whole file in the constructor and
// then serves copies from memory. Writing (mode 1 truncates, mode 2 refuses
// an existing path) takes WriteMetaData once, which writes a complete file
// with zero samples, then WriteRawData any number of times; the file is
// complete on disk when the object is destroyed.
class RawReadFile {
public:
    static constexpr int kCreate = 1;
    static constexpr int kCreateNew = 2;
    static constexpr int kRead = 4;

    RawReadFile(const std::string& file_name, int open_mode);

    RawReadFile(const RawReadFile&) = delete;
    RawReadFile& operator=(const RawReadFile&) = delete;

    // The groups "raw_data", "channel_id", "tracking_id" and, when present,
    // "context_tags". JSON integers come back as long, reals as double.
    AttributeGroups ReadMetaData() const;
    // `count` samples from `start`; the range must be non-empty and inside.
    std::vector<int16_t> ReadRawData(uint32_t start, uint32_t count) const;
    // Samples the file holds (read mode).
    std::size_t SampleCount() const { return samples_.size(); }

    void WriteMetaData(const AttributeGroups& groups);
    void WriteRawData(const std::vector<int16_t>& samples);

private:
    void Open(const std::string& file_name, int open_mode);
    void ReadHeader();
    void CheckWrite(const char* what);

    std::string name_;
    int mode_ = 0;
    uint32_t file_size_ = 0;
    uint32_t version_ = 0;
    uint32_t reserved1_ = 0;
    uint32_t reserved2_ = 0;
    uint32_t data_size_ = 0;
    uint32_t meta_size_ = 0;
    std::vector<int16_t> samples_;
    // Non-empty once metadata has been read or written.
    std::string metadata_;
    std::ifstream input_;
    std::ofstream output_;
};

}  // namespace DataAPI::SimpleRaw
