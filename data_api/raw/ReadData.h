#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_api/ReadData.h"
#include "data_api/raw/RawReadFile.h"

namespace DataAPI::SimpleRaw {

// The one read of a raw read file. It owns the file object, so it may
// outlive the source that handed it out. Raw read files hold no analyses.
class ReadData : public DataAPI::ReadData {
public:
    // Opens the file object with `open_mode`. For reading (4) the metadata is
    // loaded and applied, and the read id taken from "raw_data"/"read_id";
    // a "duration" above the samples stored (or not above 0) is refused, one
    // below them makes the read that many samples long, with a warning. For
    // writing (1, 2) every field stays empty.
    ReadData(const std::string& file_name, int open_mode);

    std::vector<NamedPath> GetAnalysisList() override;
    std::shared_ptr<AnalysisData> GetAnalysisData(const NamedPath& path) override;
    std::vector<int16_t> GetRawData(uint32_t start, uint32_t count) override;
    // (sample + offset) * (range / digitisation) in double, stored as float.
    std::vector<float> GetScaledRawData(uint32_t start, uint32_t count) override;
    void SetMetaData(const AttributeGroups& metadata) override;
    void SetRawData(const std::vector<int16_t>& samples) override;
    // Inverse of the scaling, clamped to the 16-bit range (NaN gives 0).
    void SetScaledRawData(const std::vector<float>& samples) override;
    std::shared_ptr<AnalysisData> AddAnalysisData(const std::string& name,
                                                  const AttributeMap& attributes) override;

private:
    void LoadMetaData();
    void ApplyMetaData(const AttributeGroups& groups, bool write);

    std::string file_name_;
    double offset_ = 0.0;
    double digitisation_ = 0.0;
    double range_ = 0.0;
    RawReadFile file_;
};

}  // namespace DataAPI::SimpleRaw
